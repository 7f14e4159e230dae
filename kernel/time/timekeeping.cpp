// The timekeeper: turns the current clocksource's counter into the
// monotonic, raw, wall, boot and TAI clocks, advances them once per tick,
// and publishes them to lock-free readers.

#include <kavro/timekeeping.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/clocksource.h>
#include <kavro/jiffies.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/math64.h>
#include <kavro/bitops.h>
#include <kavro/notifier.h>
#include <kavro/bug.h>
#include <kavro/timex.h>
#include <kavro/time.h>
#include "tick-internal.h"

extern "C" {

static constexpr u64 NTP_INTERVAL_LENGTH = TICK_NSEC;	// one tick
static constexpr int NTP_SCALE_SHIFT = 32;

static struct {
	seqcount_t seq;
	struct timekeeper timekeeper;
} tk_core;

static DEFINE_RAW_SPINLOCK(timekeeper_lock);
static struct timekeeper shadow_timekeeper;
int timekeeping_suspended;
int persistent_clock_is_local;
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

static ktime_t *const offsets[TK_OFFS_MAX] = {
	&tk_core.timekeeper.offs_real,
	&tk_core.timekeeper.offs_boot,
	&tk_core.timekeeper.offs_tai,
};

// --- Fast, NMI-safe readers ---------------------------------------------

struct tk_fast {
	seqcount_latch_t seq;
	struct tk_read_base base[2];
};

static u64 cycles_at_suspend;

// Before timekeeping starts, and while it is suspended, the fast clocks
// read this: the scheduler clock, or the counter at suspend.
static u64 dummy_clock_read(struct clocksource *cs)
{
	if (timekeeping_suspended)
		return cycles_at_suspend;
	return local_clock();
}

static struct clocksource dummy_clock = [] {
	struct clocksource cs = {};
	cs.read = dummy_clock_read;
	return cs;
}();

#define FAST_TK_INIT { .clock = &dummy_clock, .mask = ~0ULL, .cycle_last = 0, .mult = 1, \
		       .shift = 0, .xtime_nsec = 0, .base = 0, .base_real = 0 }

static struct tk_fast tk_fast_mono = { {{0}}, { FAST_TK_INIT, FAST_TK_INIT } };
static struct tk_fast tk_fast_raw = { {{0}}, { FAST_TK_INIT, FAST_TK_INIT } };

void add_device_randomness(const void *buf, size_t len);

static inline u64 tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

const struct timekeeper *timekeeper_published(void)
{
	return &tk_core.timekeeper;
}

static inline void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

static inline struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	struct timespec64 ts;

	ts.tv_sec = (time64_t)tk->xtime_sec;
	ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	return ts;
}

static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	// offs_real must always be the negation of wall_to_monotonic.
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -wtm.tv_nsec);
	tk->offs_real = timespec64_to_ktime(tmp);
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

static inline void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
	tk->offs_boot = ktime_add(tk->offs_boot, delta);
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

static u64 delta_to_ns_safe(const struct tk_read_base *tkr, u64 delta)
{
	return (u64)(((unsigned __int128)delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift);
}

static inline u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	u64 mask = tkr->mask, delta = (cycles - tkr->cycle_last) & mask;

	if (unlikely(delta > tkr->clock->max_cycles)) {
		// More than half the range: the counter went back, not forward.
		if (delta & ~(mask >> 1))
			return tkr->xtime_nsec >> tkr->shift;
		return delta_to_ns_safe(tkr, delta);
	}
	return ((delta * tkr->mult) + tkr->xtime_nsec) >> tkr->shift;
}

static inline u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
	return timekeeping_cycles_to_ns(tkr, tkr->clock->read(tkr->clock));
}

static void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;

	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base, tkr, sizeof(*base));
	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base + 1, base, sizeof(*base));
}

static __always_inline u64 __ktime_get_fast_ns(struct tk_fast *tkf)
{
	struct tk_read_base *tkr;
	unsigned int seq;
	u64 now;

	do {
		seq = raw_read_seqcount_latch(&tkf->seq);
		tkr = tkf->base + (seq & 0x01);
		now = (u64)tkr->base + timekeeping_get_ns(tkr);
	} while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
	return now;
}

u64 ktime_get_mono_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_raw); }

u64 ktime_get_boot_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.timekeeper.offs_boot);
}

u64 ktime_get_tai_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.timekeeper.offs_tai);
}

u64 ktime_get_real_fast_ns(void)
{
	struct tk_read_base *tkr;
	unsigned int seq;
	u64 now;

	do {
		seq = raw_read_seqcount_latch(&tk_fast_mono.seq);
		tkr = tk_fast_mono.base + (seq & 0x01);
		now = tkr->base_real + timekeeping_get_ns(tkr);
	} while (raw_read_seqcount_latch_retry(&tk_fast_mono.seq, seq));
	return now;
}

// Freezes the fast clocks at the suspend instant.
static void halt_fast_timekeeper(const struct timekeeper *tk)
{
	static struct tk_read_base tkr_dummy;
	const struct tk_read_base *tkr = &tk->tkr_mono;

	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	cycles_at_suspend = tk_clock_read(tkr);
	tkr_dummy.clock = &dummy_clock;
	tkr_dummy.base_real = (u64)(tkr->base + tk->offs_real);
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	tkr = &tk->tkr_raw;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	tkr_dummy.clock = &dummy_clock;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

unsigned long random_get_entropy_fallback(void)
{
	struct clocksource *clock = READ_ONCE(tk_core.timekeeper.tkr_mono.clock);

	if (unlikely(timekeeping_suspended || !clock))
		return 0;
	return (unsigned long)clock->read(clock);
}

void ktime_get_fast_timestamps(struct ktime_timestamps *snapshot)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct tk_read_base *tkr;
	unsigned int seq;
	u64 delta;

	do {
		seq = raw_read_seqcount_latch(&tk_fast_mono.seq);
		tkr = tk_fast_mono.base + (seq & 0x01);
		delta = timekeeping_get_ns(tkr);
		snapshot->mono = (u64)tkr->base + delta;
		snapshot->real = tkr->base_real + delta;
	} while (raw_read_seqcount_latch_retry(&tk_fast_mono.seq, seq));
	snapshot->boot = snapshot->mono + (u64)READ_ONCE(tk->offs_boot);
}

// --- Writers ------------------------------------------------------------

static void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	u64 interval, tmp, ntpinterval;
	struct clocksource *old_clock;

	++tk->cs_was_changed_seq;
	old_clock = tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);

	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	// Cycles in one NTP interval, rounded to the nearest.
	tmp = NTP_INTERVAL_LENGTH;
	tmp <<= clock->shift;
	ntpinterval = tmp;
	tmp += clock->mult / 2;
	do_div(tmp, clock->mult);
	if (tmp == 0)
		tmp = 1;

	interval = tmp;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	if (old_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}

	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;

	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;

	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

static void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

static inline void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds;
	u32 nsec;

	seconds = (u64)(tk->xtime_sec + tk->wall_to_monotonic.tv_sec);
	nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	tk->tkr_mono.base = ns_to_ktime(seconds * NSEC_PER_SEC + nsec);

	// The whole seconds of the monotonic clock, with the carry from the
	// accumulated nanoseconds.
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = seconds;

	tk->tkr_raw.base = ns_to_ktime(tk->raw_sec * NSEC_PER_SEC);
}

static void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_UPD_NTP_RESET) {
		tk->ntp_error = 0;
		ntp_clear();
	}

	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);

	update_vsyscall(tk);
	raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_UPD_CLOCK_SET) ? 1 : 0, tk);

	tk->tkr_mono.base_real = (u64)(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);

	if (action & TK_UPD_CLOCK_SET)
		tk->clock_was_set_seq++;

	if (action & TK_UPD_SYNC_SHADOW)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

// Brings the clock up to now without NTP accounting, before a change.
static void timekeeping_forward_now(struct timekeeper *tk)
{
	u64 cycle_now, delta;

	cycle_now = tk_clock_read(&tk->tkr_mono);
	delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask,
				  tk->tkr_mono.clock->max_raw_delta);
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;

	while (delta > 0) {
		u64 max = tk->tkr_mono.clock->max_cycles;
		u64 incr = delta < max ? delta : max;

		tk->tkr_mono.xtime_nsec += incr * tk->tkr_mono.mult;
		tk->tkr_raw.xtime_nsec += incr * tk->tkr_raw.mult;
		tk_normalize_xtime(tk);
		delta -= incr;
	}
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

// --- Readers ------------------------------------------------------------

ktime_t ktime_get(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

u32 ktime_get_resolution_ns(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u32 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return nsecs;
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base, *offset = offsets[offs];
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = ktime_add(tk->tkr_mono.base, *offset);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base, *offset = offsets[offs];
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = ktime_add(tk->tkr_mono.base, *offset);
		nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t *offset = offsets[offs];
	unsigned int seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		tconv = ktime_add(tmono, *offset);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tconv;
}

ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_raw.base;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	unsigned int seq;
	u64 nsec;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	ts->tv_sec += tomono.tv_sec;
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsec + (u64)tomono.tv_nsec);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->raw_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		*ts = tk_xtime(tk);
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_xtime(tk);
		mono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, now.tv_nsec + mono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return (time64_t)READ_ONCE(tk_core.timekeeper.ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	return (time64_t)READ_ONCE(tk_core.timekeeper.xtime_sec);
}

time64_t __ktime_get_real_seconds(void)
{
	return (time64_t)tk_core.timekeeper.xtime_sec;
}

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t t = ktime_sub(tk->offs_real, tk->offs_boot);

	*ts = ktime_to_timespec64(t);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real,
				     ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		base = ktime_add_ns(base, (s64)nsecs);

		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}

		// A pending leap second is already in effect for timers.
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

u64 timekeeping_max_deferment(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

int timekeeping_valid_for_hres(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

bool timekeeping_clocksource_has_base(enum clocksource_ids id)
{
	struct clocksource_base *base = READ_ONCE(tk_core.timekeeper.tkr_mono.clock->base);
	return base ? base->id == id : false;
}

// --- Snapshots and cross timestamps ------------------------------------------

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real, now;

	WARN_ON_ONCE(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_clock_read(&tk->tkr_mono);
		systime_snapshot->cs_id = tk->tkr_mono.clock->id;
		systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
		systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	systime_snapshot->cycles = now;
	systime_snapshot->real = ktime_add_ns(base_real, (s64)nsec_real);
	systime_snapshot->raw = ktime_add_ns(base_raw, (s64)nsec_raw);
}

// base * mult / div without overflowing, or -EOVERFLOW.
static int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	u64 tmp, rem;

	tmp = div64_u64_rem(*base, div, &rem);
	if (((int)sizeof(u64) * 8 - fls64(mult) < fls64(tmp)) ||
	    ((int)sizeof(u64) * 8 - fls64(mult) < fls64(rem)))
		return -EOVERFLOW;
	tmp *= mult;
	rem = div64_u64(rem * mult, div);
	*base = tmp + rem;
	return 0;
}

static int adjust_historical_crosststamp(struct system_time_snapshot *history, u64 partial_history_cycles,
					 u64 total_history_cycles, bool discontinuity,
					 struct system_device_crosststamp *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 corr_raw, corr_real;
	bool interp_forward;
	int ret;

	if (total_history_cycles == 0 || partial_history_cycles == 0)
		return 0;

	// Interpolate from the nearer end.
	interp_forward = partial_history_cycles > total_history_cycles / 2;
	partial_history_cycles = interp_forward ? total_history_cycles - partial_history_cycles :
						  partial_history_cycles;

	corr_raw = (u64)ktime_to_ns(ktime_sub(ts->sys_monoraw, history->raw));
	ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_raw);
	if (ret)
		return ret;

	// Across a clock set the wall clock cannot be interpolated: scale
	// the raw correction by the current multipliers instead.
	if (discontinuity) {
		u32 m = tk->tkr_mono.mult, r = tk->tkr_raw.mult;
		// corr_raw * m / r without a 128-bit division.
		corr_real = (corr_raw / r) * m + ((corr_raw % r) * m) / r;
	} else {
		corr_real = (u64)ktime_to_ns(ktime_sub(ts->sys_realtime, history->real));
		ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_real);
		if (ret)
			return ret;
	}

	if (interp_forward) {
		ts->sys_monoraw = ktime_add_ns(history->raw, (s64)corr_raw);
		ts->sys_realtime = ktime_add_ns(history->real, (s64)corr_real);
	} else {
		ts->sys_monoraw = ktime_sub_ns(ts->sys_monoraw, (s64)corr_raw);
		ts->sys_realtime = ktime_sub_ns(ts->sys_realtime, (s64)corr_real);
	}
	return 0;
}

static bool timestamp_in_interval(u64 start, u64 end, u64 ts)
{
	if (ts >= start && ts <= end)
		return true;
	if (start > end && (ts >= start || ts <= end))
		return true;
	return false;
}

static bool convert_clock(u64 *val, u32 numerator, u32 denominator)
{
	u64 rem, res;

	if (!numerator || !denominator)
		return false;
	res = div64_u64_rem(*val, denominator, &rem) * numerator;
	*val = res + div_u64(rem * numerator, denominator);
	return true;
}

static bool convert_base_to_cs(struct system_counterval_t *scv)
{
	struct clocksource *cs = tk_core.timekeeper.tkr_mono.clock;
	struct clocksource_base *base;
	u32 num, den;

	if (cs->id == scv->cs_id)
		return true;

	base = cs->base;
	if (!base || base->id != scv->cs_id)
		return false;

	num = scv->use_nsecs ? cs->freq_khz : base->numerator;
	den = scv->use_nsecs ? USEC_PER_SEC : base->denominator;
	if (!convert_clock(&scv->cycles, num, den))
		return false;
	scv->cycles += base->offset;
	return true;
}

static bool convert_cs_to_base(u64 *cycles, enum clocksource_ids base_id)
{
	struct clocksource *cs = tk_core.timekeeper.tkr_mono.clock;
	struct clocksource_base *base = cs->base;

	if (!base || base->id != base_id)
		return false;
	*cycles -= base->offset;
	return convert_clock(cycles, base->denominator, base->numerator);
}

static bool convert_ns_to_cs(u64 *delta)
{
	struct tk_read_base *tkr = &tk_core.timekeeper.tkr_mono;

	if (((fls64(*delta) + (int)tkr->shift + 7) / 8) >= 8)
		return false;
	// Between the base and the last accumulation: before the counter
	// value the conversion starts from, not a huge count after it.
	if ((*delta << tkr->shift) < tkr->xtime_nsec)
		return false;
	*delta = div_u64((*delta << tkr->shift) - tkr->xtime_nsec, tkr->mult);
	return true;
}

bool ktime_real_to_base_clock(ktime_t treal, enum clocksource_ids base_id, u64 *cycles)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 delta;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		if ((u64)treal < tk->tkr_mono.base_real)
			return false;
		delta = (u64)treal - tk->tkr_mono.base_real;
		if (!convert_ns_to_cs(&delta))
			return false;
		*cycles = tk->tkr_mono.cycle_last + delta;
		if (!convert_cs_to_base(cycles, base_id))
			return false;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return true;
}

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *sys_counterval,
						     void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp)
{
	struct system_counterval_t system_counterval = {};
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 cycles, now, interval_start;
	unsigned int clock_was_set_seq = 0;
	ktime_t base_real, base_raw;
	u64 nsec_real, nsec_raw;
	u8 cs_was_changed_seq = 0;
	unsigned int seq;
	bool do_interp = false;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
		if (ret)
			return ret;

		if (system_counterval.cs_id == CSID_GENERIC || !convert_base_to_cs(&system_counterval))
			return -ENODEV;
		cycles = system_counterval.cycles;

		// A captured value before the current interval needs the history.
		now = tk_clock_read(&tk->tkr_mono);
		interval_start = tk->tkr_mono.cycle_last;
		if (!timestamp_in_interval(interval_start, now, cycles)) {
			clock_was_set_seq = tk->clock_was_set_seq;
			cs_was_changed_seq = tk->cs_was_changed_seq;
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}

		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, cycles);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, cycles);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	xtstamp->sys_realtime = ktime_add_ns(base_real, (s64)nsec_real);
	xtstamp->sys_monoraw = ktime_add_ns(base_raw, (s64)nsec_raw);

	if (do_interp) {
		u64 partial_history_cycles, total_history_cycles;
		bool discontinuity;

		if (!history_begin ||
		    !timestamp_in_interval(history_begin->cycles, cycles, system_counterval.cycles) ||
		    history_begin->cs_was_changed_seq != cs_was_changed_seq)
			return -EINVAL;
		partial_history_cycles = cycles - system_counterval.cycles;
		total_history_cycles = cycles - history_begin->cycles;
		discontinuity = history_begin->clock_was_set_seq != clock_was_set_seq;

		ret = adjust_historical_crosststamp(history_begin, partial_history_cycles,
						    total_history_cycles, discontinuity, xtstamp);
		if (ret)
			return ret;
	}
	return 0;
}

// --- The tick's accumulation -----------------------------------------------

static void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->cycle_interval;

	if (mult_adj == 0) {
		return;
	} else if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}

	if ((mult_adj > 0) && (tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj)) {
		WARN_ON_ONCE(1);
		return;
	}

	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	// Time already elapsed in this interval is not rescaled.
	tk->tkr_mono.xtime_nsec -= (u64)offset;
}

static void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	u64 ntp_tl = ntp_tick_length();
	u32 mult;

	if (likely(tk->ntp_tick == ntp_tl)) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tl;
		mult = (u32)div64_u64((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder,
				      tk->cycle_interval);
	}

	// A clock behind NTP runs one step fast until it caught up.
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;

	timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	if (unlikely(tk->tkr_mono.clock->maxadj &&
		     (abs_s64((s64)tk->tkr_mono.mult - (s64)tk->tkr_mono.clock->mult) >
		      (s64)tk->tkr_mono.clock->maxadj))) {
		printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n",
			    tk->tkr_mono.clock->name, (long)tk->tkr_mono.mult,
			    (long)tk->tkr_mono.clock->mult + tk->tkr_mono.clock->maxadj);
	}

	// The correction may have taken a whole second back.
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

static inline unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		int leap;

		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;

		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}

		leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			struct timespec64 ts;

			tk->xtime_sec += (u64)(s64)leap;
			ts.tv_sec = leap;
			ts.tv_nsec = 0;
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			tk->tai_offset -= leap;
			tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
			clock_set = TK_UPD_CLOCK_SET;
		}
	}
	return clock_set;
}

static u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift,
				    unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	u64 snsec_per_sec;

	if (offset < interval)
		return offset;

	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder)
			       << (tk->ntp_error_shift + shift));
	return offset;
}

bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	int shift = 0, maxshift;
	unsigned long flags;
	u64 offset;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);

	if (unlikely(timekeeping_suspended))
		goto out;

	offset = clocksource_delta(tk_clock_read(&tk->tkr_mono), tk->tkr_mono.cycle_last,
				   tk->tkr_mono.mask, tk->tkr_mono.clock->max_raw_delta);

	if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
		goto out;

	// After a long pause fold the elapsed cycles in chunks of 2^shift
	// intervals, largest first.
	shift = ilog2(offset) - ilog2(tk->cycle_interval);
	shift = max(0, shift);
	maxshift = (64 - (ilog2(ntp_tick_length()) + 1)) - 1;
	shift = min(shift, maxshift);
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, (s64)offset);
	clock_set |= accumulate_nsecs_to_secs(tk);

	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
out:
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return !!clock_set;
}

void update_wall_time(void)
{
	if (timekeeping_advance(TK_ADV_TICK))
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 = jiffies_64 + ticks;
	calc_global_load();
}

// --- Setting time and changing the clocksource ------------------------------

__weak void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

__weak void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time,
						 struct timespec64 *boot_offset)
{
	read_persistent_clock64(wall_time);
	*boot_offset = ns_to_timespec64((s64)local_clock());
}

static bool persistent_clock_exists;
static bool suspend_timing_needed;
static struct timespec64 timekeeping_suspend_time;
static unsigned int sleep_time_bin[32];

void timekeeping_init(void)
{
	struct timespec64 wall_time, boot_offset, wall_to_mono;
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock;
	unsigned long flags;

	read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
	if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
		persistent_clock_exists = true;
	} else if (timespec64_to_ns(&wall_time) != 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = {0, 0};
	}

	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = {0, 0};

	// wall_to_mono = boot time minus wall time, so monotonic time starts
	// at the boot offset.
	wall_to_mono = timespec64_sub(boot_offset, wall_time);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;

	tk_set_wall_to_mono(tk, wall_to_mono);

	timekeeping_update(tk, TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts_delta, xt;
	unsigned long flags;
	int ret = 0;

	if (!timespec64_valid_settod(ts))
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);

	xt = tk_xtime(tk);
	ts_delta = timespec64_sub(*ts, xt);

	// The new wall time must not lie before boot.
	if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
		ret = -EINVAL;
		goto out;
	}

	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
	tk_set_xtime(tk, ts);
out:
	timekeeping_update(tk, TK_UPD_NTP_RESET | TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(0xaa);

	if (!ret)
		add_device_randomness(ts, sizeof(*ts));
	return ret;
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	struct timespec64 tmp;
	int ret = 0;

	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);

	tmp = timespec64_add(tk_xtime(tk), *ts);
	if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&tmp)) {
		ret = -EINVAL;
		goto error;
	}

	tk_xtime_add(tk, ts);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));

error:
	timekeeping_update(tk, TK_UPD_NTP_RESET | TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(0xaa);
	return ret;
}

// The first time zone set without a time: the persistent clock kept
// local time, so the wall clock moves by the zone once.
void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		struct timespec64 adjust;

		persistent_clock_is_local = 1;
		adjust.tv_sec = sys_tz.tz_minuteswest * 60;
		adjust.tv_nsec = 0;
		timekeeping_inject_offset(&adjust);
	}
}

static int change_clocksource(void *data)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *new_cs = static_cast<struct clocksource *>(data), *old = nullptr;
	unsigned long flags;
	bool change = false;

	// Built-in clocksources need no module reference.
	if (!new_cs->enable || new_cs->enable(new_cs) == 0)
		change = true;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);

	if (change) {
		old = tk->tkr_mono.clock;
		tk_setup_internals(tk, new_cs);
	}

	timekeeping_update(tk, TK_UPD_NTP_RESET | TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	if (old && old->disable)
		old->disable(old);
	return 0;
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	if (tk->tkr_mono.clock == clock)
		return 0;
	// No other CPU can read the counter meanwhile: only this one runs
	// until secondary CPUs are started, and the switch runs with
	// interrupts off.
	local_irq_save(flags);
	change_clocksource(clock);
	local_irq_restore(flags);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

void ntp_notify_cmos_timer(bool offset_set);
void tick_suspend(void);
void tick_resume(void);
void clockevents_suspend(void);
void clockevents_resume(void);

// The sleep-time histogram, for the debug file and tests.
unsigned int timekeeping_sleep_time_bin(int bin)
{
	return bin >= 0 && bin < 32 ? sleep_time_bin[bin] : 0;
}

static int timekeeping_validate_timex(const struct __kernel_timex *txc)
{
	if (txc->modes & TX_MODE_OLD_ADJTIME) {
		// The single-shot slew needs an offset.
		if (!(txc->modes & TX_MODE_OFFSET))
			return -EINVAL;
		if (!(txc->modes & TX_MODE_OLD_ADJTIME_READONLY) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		// The tick may move by at most 10 % of 10,000 us.
		if ((txc->modes & TX_MODE_TICK) && (txc->tick < 900000 / USER_HZ ||
						    txc->tick > 1100000 / USER_HZ))
			return -EINVAL;
	}

	if (txc->modes & TX_MODE_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if (txc->modes & TX_MODE_NANO) {
			if (txc->time.tv_usec >= NSEC_PER_SEC)
				return -EINVAL;
		} else {
			if (txc->time.tv_usec >= USEC_PER_SEC)
				return -EINVAL;
		}
	}

	// freq * 65,536,000 must not overflow 64 bits.
	if (txc->modes & TX_MODE_FREQUENCY) {
		if (txc->freq > 140737488355ll || txc->freq < -140737488355ll)
			return -EINVAL;
	}
	return 0;
}

int do_adjtimex(struct __kernel_timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts;
	unsigned long flags;
	bool clock_set = false;
	bool offset_set = false;
	s32 orig_tai, tai;
	int ret;

	ret = timekeeping_validate_timex(txc);
	if (ret)
		return ret;
	add_device_randomness(txc, sizeof(*txc));

	if (txc->modes & TX_MODE_SETOFFSET) {
		struct timespec64 delta;

		delta.tv_sec = txc->time.tv_sec;
		delta.tv_nsec = txc->time.tv_usec;
		if (!(txc->modes & TX_MODE_NANO))
			delta.tv_nsec *= 1000;
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
		offset_set = delta.tv_sec != 0;
	}

	ktime_get_real_ts64(&ts);
	add_device_randomness(&ts, sizeof(ts));

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	orig_tai = tai = tk->tai_offset;
	ret = __do_adjtimex(txc, &ts, &tai);

	if (tai != orig_tai) {
		tk->tai_offset = tai;
		tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai, 0));
		timekeeping_update(tk, TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);
		clock_set = true;
	}
	tk_update_leap_state(tk);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	// A new frequency counts at once.
	if (txc->modes & (TX_MODE_FREQUENCY | TX_MODE_TICK))
		clock_set |= timekeeping_advance(TK_ADV_FREQ);

	if (clock_set)
		clock_was_set(0xaa);

	ntp_notify_cmos_timer(offset_set);
	return ret;
}

static void tk_debug_account_sleep_time(const struct timespec64 *t)
{
	// Bin = log2 of the slept seconds' low 32 bits, at most 31.
	int bin = min(fls((unsigned int)t->tv_sec), 31);

	sleep_time_bin[bin]++;
	printk_deferred(KERN_DEBUG "Timekeeping suspended for %lld.%03lu seconds\n",
			(long long)t->tv_sec, (unsigned long)(t->tv_nsec / NSEC_PER_MSEC));
}

static void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
	tk_debug_account_sleep_time(delta);
}

bool timekeeping_rtc_skipresume(void)
{
	return !suspend_timing_needed;
}

bool timekeeping_rtc_skipsuspend(void)
{
	return persistent_clock_exists;
}

void timekeeping_inject_sleeptime64(const struct timespec64 *delta)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	suspend_timing_needed = false;
	timekeeping_forward_now(tk);
	__timekeeping_inject_sleeptime(tk, delta);
	timekeeping_update(tk, TK_UPD_NTP_RESET | TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(0xee);
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	struct timespec64 delta, delta_delta;
	static struct timespec64 old_delta;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timekeeping_suspended = 1;
	clocksource_start_suspend_timing(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);

	if (persistent_clock_exists) {
		// A persistent clock of one-second resolution must not add a
		// second of drift per suspend: keep the first difference unless
		// the time was changed meanwhile.
		delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
		delta_delta = timespec64_sub(delta, old_delta);
		if (abs_s64(delta_delta.tv_sec) >= 2) {
			old_delta = delta;
		} else {
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
		}
	}

	timekeeping_update(tk, TK_UPD_SYNC_SHADOW);
	halt_fast_timekeeper(tk);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->tkr_mono.clock;
	struct timespec64 ts_new, ts_delta;
	bool inject_sleeptime = false;
	unsigned long flags;
	u64 cycle_now, nsec;

	read_persistent_clock64(&ts_new);

	clockevents_resume();
	clocksource_resume();

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	// Sleep time, by preference from a clocksource that kept counting,
	// else from the persistent clock; else the RTC driver injects it.
	cycle_now = tk_clock_read(&tk->tkr_mono);
	nsec = clocksource_stop_suspend_timing(clock, cycle_now);
	if (nsec > 0) {
		ts_delta = ns_to_timespec64((s64)nsec);
		inject_sleeptime = true;
	} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
		ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
		inject_sleeptime = true;
	}

	if (inject_sleeptime) {
		suspend_timing_needed = false;
		__timekeeping_inject_sleeptime(tk, &ts_delta);
	}

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(tk, TK_UPD_SYNC_SHADOW | TK_UPD_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_resume();
}

} // extern "C"

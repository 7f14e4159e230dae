// High-resolution timers: per-CPU, eight clock bases (four clocks, hard
// and soft expiry), each a time-ordered tree; run from the tick in
// low-resolution mode or from the clock event interrupt in high-resolution
// mode.

#include <kavro/hrtimer.h>
#include <kavro/lockdep.h>
#include <kavro/timekeeping.h>
#include <kavro/interrupt.h>
#include <kavro/clockchips.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/bug.h>
#include "tick-internal.h"

extern "C" {

unsigned int hrtimer_resolution = TICK_NSEC;
static bool hrtimer_hres_enabled = true;

#define HRTIMER_ACTIVE_HARD ((1U << HRTIMER_BASE_MONOTONIC_SOFT) - 1)
#define HRTIMER_ACTIVE_SOFT (HRTIMER_ACTIVE_HARD << HRTIMER_BASE_MONOTONIC_SOFT)
#define HRTIMER_ACTIVE_ALL (HRTIMER_ACTIVE_SOFT | HRTIMER_ACTIVE_HARD)

static ktime_t ktime_get_real_base(void) { return ktime_get_real(); }
static ktime_t ktime_get_boottime_base(void) { return ktime_get_boottime(); }
static ktime_t ktime_get_clocktai_base(void) { return ktime_get_clocktai(); }

static DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

// Each timer in transit between CPUs points here; lockers spin until it
// has arrived.
static struct hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

static inline bool is_migration_base(struct hrtimer_clock_base *base)
{
	return base == &migration_base;
}

static void hrtimer_base_setup(struct hrtimer_cpu_base *cpu_base)
{
	static ktime_t (*const get_time[4])(void) = {
		ktime_get, ktime_get_real_base, ktime_get_boottime_base, ktime_get_clocktai_base,
	};
	static const int clockids[4] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};

	raw_spin_lock_init(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		cpu_base->clock_base[i].index = (unsigned int)i;
		cpu_base->clock_base[i].clockid = clockids[i & 3];
		cpu_base->clock_base[i].get_time = get_time[i & 3];
	}
}

static inline int hrtimer_clockid_to_base(int clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_MONOTONIC:
		return HRTIMER_BASE_MONOTONIC;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return HRTIMER_BASE_MONOTONIC;
	}
}

static struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (likely(!is_migration_base(base))) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

static inline void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	bool softtimer = !!(mode & HRTIMER_MODE_SOFT);
	struct hrtimer_cpu_base *cpu_base;
	int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;

	memset(timer, 0, sizeof(struct hrtimer));
	cpu_base = raw_cpu_ptr(&hrtimer_bases);

	// Relative real-time timers do not follow clock settings.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;

	base += hrtimer_clockid_to_base(clock_id);
	timer->is_soft = softtimer;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timer->base = &cpu_base->clock_base[base];
	timerqueue_init(&timer->node);
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = READ_ONCE(timer->base);
		seq = read_seqcount_begin(&base->seq);
		if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
			return true;
	} while (read_seqcount_retry(&base->seq, seq) || base != READ_ONCE(timer->base));
	return false;
}

// --- Next event -----------------------------------------------------------

static struct hrtimer_clock_base *__next_base(struct hrtimer_cpu_base *cpu_base, unsigned int *active)
{
	unsigned int idx;

	if (!*active)
		return nullptr;
	idx = (unsigned int)__builtin_ctz(*active);
	*active &= ~(1U << idx);
	return &cpu_base->clock_base[idx];
}

#define for_each_active_base(base, cpu_base, active) \
	while ((base = __next_base((cpu_base), &(active))))

static ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base,
					 const struct hrtimer *exclude, unsigned int active,
					 ktime_t expires_next)
{
	struct hrtimer_clock_base *base;
	ktime_t expires;

	for_each_active_base(base, cpu_base, active) {
		struct timerqueue_node *next;
		struct hrtimer *timer;

		next = timerqueue_getnext(&base->active);
		timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
		if (expires < expires_next) {
			expires_next = expires;
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	// Right after a clock was set an expiry can lie before 0.
	if (expires_next < 0)
		expires_next = 0;
	return expires_next;
}

static ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
	unsigned int active;
	struct hrtimer *next_timer = nullptr;
	ktime_t expires_next = KTIME_MAX;

	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
		cpu_base->softirq_next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, KTIME_MAX);
		next_timer = cpu_base->softirq_next_timer;
	}

	if (active_mask & HRTIMER_ACTIVE_HARD) {
		active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, expires_next);
	}
	return expires_next;
}

static ktime_t hrtimer_update_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next, soft = KTIME_MAX;

	// The device is programmed for the first soft timer too, so that the
	// interrupt raises the softirq on time.
	if (!cpu_base->softirq_activated) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
		cpu_base->softirq_expires_next = soft;
	}

	expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

static inline ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;

	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot,
						   offs_tai);

	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

static inline int hrtimer_hres_active(struct hrtimer_cpu_base *cpu_base)
{
	return cpu_base->hres_active;
}

static void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, struct hrtimer *next_timer,
				ktime_t expires_next)
{
	cpu_base->expires_next = expires_next;

	// While a hang is being worked off the hang delay stays programmed.
	if (!hrtimer_hres_active(cpu_base) || cpu_base->hang_detected)
		return;
	tick_program_event(expires_next, 1);
}

static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	__hrtimer_reprogram(cpu_base, cpu_base->next_timer, expires_next);
}

static void hrtimer_reprogram(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;

		if (timer_cpu_base->softirq_activated)
			return;
		if (!(expires < timer_cpu_base->softirq_expires_next))
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (!(expires < timer_cpu_base->expires_next) || !reprogram)
			return;
	}

	// Another CPU's device is never programmed from here.
	if (base->cpu_base != cpu_base)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	// The interrupt reprograms when it finishes the queues.
	if (cpu_base->in_hrtirq)
		return;

	cpu_base->next_timer = timer;
	__hrtimer_reprogram(cpu_base, timer, expires);
}

// --- Enqueue and removal ---------------------------------------------------

static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
			    enum hrtimer_mode mode)
{
	lockdep_assert_held(&base->cpu_base->lock);
	WARN_ON_ONCE(!base->cpu_base->online);
	base->cpu_base->active_bases |= 1U << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate,
			     int reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;

	lockdep_assert_held(&cpu_base->lock);
	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;

	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1U << base->index);

	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, 1);
}

static inline int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
				 bool restart, bool keep_local)
{
	u8 state = timer->state;

	if (state & HRTIMER_STATE_ENQUEUED) {
		// Removal on another CPU is never reprogrammed remotely: that
		// CPU takes one spurious interrupt.
		bool reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);

		reprogram &= !keep_local;
		if (!restart)
			state = HRTIMER_STATE_INACTIVE;
		__remove_hrtimer(timer, base, state, reprogram);
		return 1;
	}
	return 0;
}

// Tickless timer placement comes with the tickless layer; until then every
// timer stays on the CPU that starts it.
static struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, int pinned)
{
	return base;
}

static struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
						      struct hrtimer_clock_base *base, int pinned)
{
	struct hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_cpu_base *new_cpu_base = get_target_base(this_cpu_base, pinned);
	struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];

	if (base != new_base) {
		// A running callback keeps the timer where it is.
		if (unlikely(base->running == timer))
			return base;
		WRITE_ONCE(timer->base, &migration_base);
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		WRITE_ONCE(timer->base, new_base);
	}
	return new_base;
}

static bool __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
				     const enum hrtimer_mode mode, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *new_base;
	bool force_local, first;

	// Restarting the CPU's own first timer: program the device once.
	force_local = base->cpu_base == this_cpu_base;
	force_local &= base->cpu_base->next_timer == timer;
	force_local &= this_cpu_base->online;

	remove_hrtimer(timer, base, true, force_local);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());

	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	if (!force_local)
		new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	else
		new_base = base;

	first = enqueue_hrtimer(timer, new_base, mode);
	if (!force_local)
		return first;

	hrtimer_force_reprogram(new_base->cpu_base, 1);
	return false;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			    const enum hrtimer_mode mode)
{
	struct hrtimer_clock_base *base;
	unsigned long flags;

	if (WARN_ON_ONCE(!timer->function))
		return;
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);

	base = lock_hrtimer_base(timer, &flags);
	if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base))
		hrtimer_reprogram(timer, true);
	unlock_hrtimer_base(timer, &flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned long flags;
	int ret = -1;

	if (!hrtimer_active(timer))
		return 0;

	base = lock_hrtimer_base(timer, &flags);
	if (base->running != timer)
		ret = remove_hrtimer(timer, base, false, false);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;

	do {
		ret = hrtimer_try_to_cancel(timer);
		if (ret < 0)
			cpu_relax();
	} while (ret < 0);
	return ret;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;
	ktime_t rem;

	lock_hrtimer_base(timer, &flags);
	rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

u64 hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!hrtimer_hres_active(cpu_base))
		expires = (u64)__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

u64 hrtimer_next_event_without(const struct hrtimer *exclude)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (hrtimer_hres_active(cpu_base)) {
		unsigned int active;

		if (!cpu_base->softirq_activated) {
			active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
			expires = (u64)__hrtimer_next_event_base(cpu_base, exclude, active, KTIME_MAX);
		}
		active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		expires = (u64)__hrtimer_next_event_base(cpu_base, exclude, active, (ktime_t)expires);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta;

	delta = ktime_sub(now, hrtimer_get_expires(timer));
	if (delta < 0)
		return 0;

	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;

	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;

	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		orun = (u64)(ktime_divns(delta, incr));
		timer->node.expires += incr * (s64)orun;
		timer->_softexpires += incr * (s64)orun;
		if (hrtimer_get_expires(timer) > now)
			return orun;
		orun++;
	}
	hrtimer_add_expires_ns(timer, (u64)interval);
	return orun;
}

// --- Expiry -------------------------------------------------------------

static void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
			  struct hrtimer *timer, ktime_t *now, unsigned long flags)
{
	enum hrtimer_restart (*fn)(struct hrtimer *);
	enum hrtimer_restart restart;

	lockdep_assert_held(&cpu_base->lock);
	base->running = timer;
	// hrtimer_active() must never see the timer inactive and not running
	// while its callback re-queues it.
	raw_write_seqcount_barrier(&base->seq);

	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, 0);
	fn = timer->function;

	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	restart = fn(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);

	raw_write_seqcount_barrier(&base->seq);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
}

static void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now,
				 unsigned long flags, unsigned int active_mask)
{
	struct hrtimer_clock_base *base;
	unsigned int active = cpu_base->active_bases & active_mask;

	for_each_active_base(base, cpu_base, active) {
		struct timerqueue_node *node;
		ktime_t basenow = ktime_add(now, base->offset);

		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			// Ordered by hard expiry: a later timer whose soft expiry
			// passed waits for the next event.
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer, &now, flags);
		}
	}
}

static void hrtimer_run_softirq(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	ktime_t now;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);

	cpu_base->softirq_activated = 0;
	__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
	if (cpu_base->softirq_next_timer)
		hrtimer_reprogram(cpu_base->softirq_next_timer, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires_next, now, entry_time, delta;
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	entry_time = now = hrtimer_update_base(cpu_base);
retry:
	cpu_base->in_hrtirq = 1;
	cpu_base->expires_next = KTIME_MAX;

	if (!(now < cpu_base->softirq_expires_next)) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}

	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);

	expires_next = hrtimer_update_next_event(cpu_base);
	cpu_base->expires_next = expires_next;
	cpu_base->in_hrtirq = 0;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	if (!tick_program_event(expires_next, 0)) {
		cpu_base->hang_detected = 0;
		return;
	}

	// The next event is already past: run the queues again, at most
	// three passes in one interrupt.
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	cpu_base->nr_retries++;
	if (++retries < 3)
		goto retry;

	// Give the system room to make progress: the next interrupt waits as
	// long as this one took, at most 100 ms.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	delta = ktime_sub(now, entry_time);
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	if (delta > 100 * NSEC_PER_MSEC)
		expires_next = ktime_add_ns(now, 100 * NSEC_PER_MSEC);
	else
		expires_next = ktime_add(now, delta);
	tick_program_event(expires_next, 1);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)ktime_to_ns(delta));
}

static void retrigger_next_event(void *arg)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	if (hrtimer_hres_active(base))
		hrtimer_force_reprogram(base, 0);
	else
		hrtimer_update_next_event(base);
	raw_spin_unlock(&base->lock);
}

static void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;

	tick_setup_sched_timer(true);
	retrigger_next_event(nullptr);
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	ktime_t now;

	if (hrtimer_hres_active(cpu_base))
		return;

	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);

	if (!(now < cpu_base->softirq_expires_next)) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}

	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimers_resume_local(void)
{
	unsigned long flags;

	local_irq_save(flags);
	retrigger_next_event(nullptr);
	local_irq_restore(flags);
}

// Timers on the real, boot and TAI clocks see the new offsets at the next
// event; this CPU's is refreshed now.
void clock_was_set(unsigned int bases)
{
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	unsigned long flags;

	if (!hrtimer_hres_active(cpu_base))
		return;
	local_irq_save(flags);
	retrigger_next_event(nullptr);
	local_irq_restore(flags);
}

// From the tick, after a leap second. The deferral to a work item needs
// kernel threads; until then the offsets are refreshed at the next event.
void clock_was_set_delayed(void)
{
	pr_warn_once("hrtimer: clock_was_set_delayed: deferred clock-set work needs kernel threads (not built yet); timers see the new offsets at their next event\n");
}

int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

	hrtimer_base_setup(cpu_base);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *clock_b = &cpu_base->clock_base[i];

		clock_b->cpu_base = cpu_base;
		seqcount_init(&clock_b->seq);
		timerqueue_init_head(&clock_b->active);
	}
	cpu_base->cpu = cpu;
	return 0;
}

int hrtimers_cpu_starting(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);

	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_base->online = 1;
	return 0;
}

static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
	struct timerqueue_node *node;

	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);

		BUG_ON(old_base->running == timer);
		// Still enqueued to every other CPU's eyes while it moves.
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, 0);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base, HRTIMER_MODE_ABS);
	}
}

// On the dying CPU, interrupts off, the others held in stop-machine: its
// timers go to the first active CPU, which expires what is due and
// reprograms.
int hrtimers_cpu_dying(unsigned int dying_cpu)
{
	int ncpu = (int)cpumask_first(cpu_active_mask);
	struct hrtimer_cpu_base *old_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_cpu_base *new_base = &per_cpu(hrtimer_bases, ncpu);

	raw_spin_lock(&old_base->lock);
	raw_spin_lock_nested(&new_base->lock, 1);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	smp_call_function_single(ncpu, retrigger_next_event, nullptr, 0);
	raw_spin_unlock(&new_base->lock);
	old_base->online = 0;
	raw_spin_unlock(&old_base->lock);
	return 0;
}

void __init hrtimers_init(void)
{
	migration_cpu_base.clock_base[0].cpu_base = &migration_cpu_base;
	hrtimers_prepare_cpu(smp_processor_id());
	hrtimers_cpu_starting(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

static int __init setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

// For tests: the CPU base of the running CPU.
struct hrtimer_cpu_base *hrtimer_this_cpu_base(void)
{
	return this_cpu_ptr(&hrtimer_bases);
}

} // extern "C"

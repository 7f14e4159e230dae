// The kernel half of NTP clock discipline: the length of each timekeeping
// interval, the once-a-second leap-second state machine, error growth,
// phase-offset feed and old-style slewing.

#include <kavro/timekeeper_internal.h>
#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/math64.h>
#include <kavro/timex.h>

extern "C" {


static constexpr long NTP_PHASE_LIMIT = 16000000;	// µs
static constexpr long MAXFREQ_SCALED = 500000L;
static constexpr int NTP_SCALE_SHIFT = 32;
static constexpr long MAX_TICKADJ = 500;		// µs per second
static constexpr u64 MAX_TICKADJ_SCALED = (((u64)MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / HZ;

unsigned long tick_usec = 10000;	// user tick
unsigned long tick_nsec;
static u64 tick_length;
static u64 tick_length_base;
static int time_state = NTP_LEAP_NONE;
static int time_status = TX_ST_UNSYNC;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t ntp_next_leap_sec = TIME64_MAX;
static time64_t time_reftime;
static constexpr long MAXTC = 10;
static constexpr long MAXPHASE = 500000000;	// ns
static constexpr long MAXFREQ = 500000;	// ns per s
static constexpr int SHIFT_PLL = 2;
static constexpr int SHIFT_FLL = 2;
static constexpr long MINSEC = 256;
static constexpr long MAXSEC = 2048;
static constexpr s64 MAXFREQ_SCALED_64 = (s64)MAXFREQ << 32;
static constexpr s64 PPM_SCALE = (s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16);	// 65,536,000
static constexpr long PPM_SCALE_INV_SHIFT = 19;
static constexpr s64 PPM_SCALE_INV = ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1);

static void ntp_update_frequency(void)
{
	u64 second_length, new_base;

	second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;

	tick_nsec = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
	new_base = second_length / HZ;

	// The new frequency counts at once, not from the next second.
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= TX_ST_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;

	ntp_update_frequency();

	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = TIME64_MAX;
}

void ntp_init(void)
{
	ntp_clear();
}

u64 ntp_tick_length(void)
{
	return tick_length;
}

ktime_t ntp_get_next_leap(void)
{
	if (time_state == NTP_LEAP_INSERT && (time_status & TX_ST_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

// The shift applies to the magnitude: negative offsets round toward zero.
static inline s64 shift_right(s64 x, int s)
{
	return x < 0 ? -((-x) >> s) : x >> s;
}

int second_overflow(time64_t secs)
{
	s64 delta;
	int leap = 0;
	s32 rem;

	switch (time_state) {
	case NTP_LEAP_NONE:
		if (time_status & TX_ST_INS) {
			time_state = NTP_LEAP_INSERT;
			div_s64_rem(secs, 86400, &rem);
			ntp_next_leap_sec = secs + 86400 - rem;
		} else if (time_status & TX_ST_DEL) {
			time_state = NTP_LEAP_DELETE;
			div_s64_rem(secs + 1, 86400, &rem);
			ntp_next_leap_sec = secs + 86400 - rem;
		}
		break;
	case NTP_LEAP_INSERT:
		if (!(time_status & TX_ST_INS)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = NTP_LEAP_NONE;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = NTP_LEAP_IN_PROGRESS;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case NTP_LEAP_DELETE:
		if (!(time_status & TX_ST_DEL)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = NTP_LEAP_NONE;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_MAX;
			time_state = NTP_LEAP_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case NTP_LEAP_IN_PROGRESS:
		ntp_next_leap_sec = TIME64_MAX;
		time_state = NTP_LEAP_WAIT;
		break;
	case NTP_LEAP_WAIT:
		if (!(time_status & (TX_ST_INS | TX_ST_DEL)))
			time_state = NTP_LEAP_NONE;
		break;
	}

	time_maxerror += MAX_TICKADJ;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= TX_ST_UNSYNC;
	}

	tick_length = tick_length_base;
	delta = shift_right(time_offset, 2 + (int)time_constant);
	time_offset -= delta;
	tick_length += (u64)delta;

	if (!time_adjust)
		return leap;

	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += MAX_TICKADJ_SCALED;
	} else if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= MAX_TICKADJ_SCALED;
	} else {
		tick_length += (u64)((s64)time_adjust * NSEC_PER_USEC / HZ) << NTP_SCALE_SHIFT;
		time_adjust = 0;
	}
	return leap;
}

static inline s64 clamp_s64(s64 v, s64 lo, s64 hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

// The frequency-locked part of an offset update: only for updates at least
// MINSEC apart, and with FLL off only beyond MAXSEC.
static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~TX_ST_MODE;

	if (secs < MINSEC)
		return 0;
	if (!(time_status & TX_ST_FLL) && (secs <= MAXSEC))
		return 0;

	time_status |= TX_ST_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_update_offset(long offset, time64_t now_sec)
{
	s64 freq_adj, offset64;
	long secs, real_secs;

	if (!(time_status & TX_ST_PLL))
		return;

	if (!(time_status & TX_ST_NANO)) {
		offset = (long)clamp_s64(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC;
	}
	offset = (long)clamp_s64(offset, -MAXPHASE, MAXPHASE);

	real_secs = (long)(now_sec - time_reftime);
	secs = (time_status & TX_ST_FREQHOLD) ? 0 : real_secs;
	time_reftime = now_sec;

	offset64 = offset;
	freq_adj = ntp_update_offset_fll(offset64, secs);

	// The phase-locked part: at most 2^(3 + constant) seconds count.
	if (unlikely(time_constant > 30 - SHIFT_PLL))
		secs = 0;
	else if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + time_constant);
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));

	freq_adj = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED_64, MAXFREQ_SCALED_64);
	time_freq = freq_adj;

	offset64 = offset64 << NTP_SCALE_SHIFT;
	time_offset = offset64 / HZ;
}

static void process_adj_status(const struct __kernel_timex *txc, time64_t now_sec)
{
	if ((time_status & TX_ST_PLL) && !(txc->status & TX_ST_PLL)) {
		time_state = NTP_LEAP_NONE;
		time_status = TX_ST_UNSYNC;
		ntp_next_leap_sec = TIME64_MAX;
	}
	// Turning the PLL on starts its reference time now.
	if (!(time_status & TX_ST_PLL) && (txc->status & TX_ST_PLL))
		time_reftime = now_sec;

	time_status &= TX_ST_RONLY;
	time_status |= txc->status & ~TX_ST_RONLY;
}

static void process_adjtimex_modes(const struct __kernel_timex *txc, s32 *time_tai, time64_t now_sec)
{
	if (txc->modes & TX_MODE_STATUS)
		process_adj_status(txc, now_sec);

	if (txc->modes & TX_MODE_NANO)
		time_status |= TX_ST_NANO;
	if (txc->modes & TX_MODE_MICRO)
		time_status &= ~TX_ST_NANO;

	if (txc->modes & TX_MODE_FREQUENCY) {
		time_freq = txc->freq * PPM_SCALE;
		time_freq = clamp_s64(time_freq, -MAXFREQ_SCALED_64, MAXFREQ_SCALED_64);
	}

	if (txc->modes & TX_MODE_MAXERROR)
		time_maxerror = (long)clamp_s64(txc->maxerror, 0, NTP_PHASE_LIMIT);
	if (txc->modes & TX_MODE_ESTERROR)
		time_esterror = (long)clamp_s64(txc->esterror, 0, NTP_PHASE_LIMIT);

	if (txc->modes & TX_MODE_TIMECONST) {
		time_constant = (long)clamp_s64(txc->constant, 0, MAXTC);
		if (!(time_status & TX_ST_NANO))
			time_constant += 4;
		time_constant = (long)clamp_s64(time_constant, 0, MAXTC);
	}

	if ((txc->modes & TX_MODE_TAI) && txc->constant >= 0 && txc->constant <= 100000)
		*time_tai = (s32)txc->constant;

	if (txc->modes & TX_MODE_OFFSET)
		ntp_update_offset((long)txc->offset, now_sec);

	if (txc->modes & TX_MODE_TICK)
		tick_usec = (unsigned long)txc->tick;

	if (txc->modes & (TX_MODE_TICK | TX_MODE_FREQUENCY | TX_MODE_OFFSET))
		ntp_update_frequency();
}

// The magnitude is shifted, the sign kept.
static inline s64 shift_right_signed(s64 x, int s)
{
	return x < 0 ? -((-x) >> s) : x >> s;
}

int __do_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai)
{
	int result;

	if (txc->modes & TX_MODE_OLD_ADJTIME) {
		long save_adjust = time_adjust;

		if (!(txc->modes & TX_MODE_OLD_ADJTIME_READONLY)) {
			time_adjust = (long)txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, time_tai, ts->tv_sec);

		txc->offset = shift_right_signed(time_offset * HZ, NTP_SCALE_SHIFT);
		if (!(time_status & TX_ST_NANO))
			txc->offset = txc->offset / (s64)NSEC_PER_USEC;
	}

	result = time_state;
	if (time_status & (TX_ST_UNSYNC | TX_ST_CLOCKERR))
		result = NTP_CLOCK_ERROR;

	txc->freq = shift_right_signed((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV,
				       NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED_64 / PPM_SCALE;
	txc->tick = (s64)tick_usec;
	txc->tai = *time_tai;
	txc->ppsfreq = txc->jitter = txc->shift = 0;
	txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;

	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & TX_ST_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	// The caller sees the leap second before the tick applies it.
	if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
		if ((time_state == NTP_LEAP_INSERT) && (time_status & TX_ST_INS)) {
			result = NTP_LEAP_IN_PROGRESS;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if ((time_state == NTP_LEAP_DELETE) && (time_status & TX_ST_DEL)) {
			result = NTP_LEAP_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if ((time_state == NTP_LEAP_IN_PROGRESS) && (ts->tv_sec == ntp_next_leap_sec))
			result = NTP_LEAP_WAIT;
	}
	return result;
}

// Setting the hardware clock while synchronised needs the work queue and
// the RTC class; until then the CMOS clock keeps what the firmware set.
void ntp_notify_cmos_timer(bool offset_set)
{
}

// Test and adjtimex hooks into the state above.
void ntp_set_status_for_test(int status) { time_status = status; }
int ntp_get_state_for_test(void) { return time_state; }

static int __init ntp_tick_adj_setup(char *str)
{
	int rc = kstrtos64(str, 0, &ntp_tick_adj);
	if (rc)
		return rc;
	ntp_tick_adj <<= NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

} // extern "C"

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

extern "C" {

enum {
	NTP_LEAP_NONE = 0,
	NTP_LEAP_INSERT = 1,
	NTP_LEAP_DELETE = 2,
	NTP_LEAP_IN_PROGRESS = 3,
	NTP_LEAP_WAIT = 4,
};

#define TX_ST_PLL 0x0001
#define TX_ST_INS 0x0010
#define TX_ST_DEL 0x0020
#define TX_ST_UNSYNC 0x0040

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

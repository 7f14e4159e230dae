// Time forms and their conversions: nanoseconds, seconds and nanoseconds,
// jiffies at 250 Hz and the 100 Hz user tick, with their exact rounding.

#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include <kavro/time.h>
#include <kavro/math64.h>

extern "C" {

struct timezone sys_tz;

// One step per second of excess and no division: callers pass values that
// are at most a few seconds off.
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = {0, 0};

	if (nsec > 0) {
		ts.tv_sec = nsec / NSEC_PER_SEC;
		ts.tv_nsec = (long)(nsec % NSEC_PER_SEC);
	} else if (nsec < 0) {
		// Seconds round towards minus infinity, nanoseconds stay positive.
		u64 neg = (u64)(-(nsec + 1));
		ts.tv_sec = -(time64_t)(neg / NSEC_PER_SEC) - 1;
		ts.tv_nsec = (long)(NSEC_PER_SEC - 1 - (long)(neg % NSEC_PER_SEC));
	}
	return ts;
}

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	struct __kernel_old_timeval tv;

	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs)
{
	struct timespec64 res;

	set_normalized_timespec64(&res, (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec),
				  lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

// Gregorian date to seconds since 1970, with February moved to the end of
// the year so that the leap day is the last day of a year.
time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day,
		  unsigned int hour, unsigned int min, unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	if (0 >= (int)(mon -= 2)) {	// March is month 1, February month 12
		mon += 12;
		year -= 1;
	}
	return ((((time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
		  (time64_t)year * 365 - 719499) *
			 24 +
		 hour) * 60 +
		min) * 60 +
	       sec;
}

unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)(j * (MSEC_PER_SEC / HZ));
}

unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)(j * (USEC_PER_SEC / HZ));
}

u64 jiffies64_to_nsecs(u64 j)
{
	return j * (NSEC_PER_SEC / HZ);
}

u64 jiffies64_to_msecs(u64 j)
{
	return j * (MSEC_PER_SEC / HZ);
}

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	constexpr unsigned int per = USEC_PER_SEC / HZ;
	// The microsecond value of the largest jiffies offset, in 32 bits.
	if (u > (unsigned int)((unsigned long)MAX_JIFFY_OFFSET * per))
		return MAX_JIFFY_OFFSET;
	return (unsigned int)(u + per - 1) / per;
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)(n / (NSEC_PER_SEC / HZ));
}

u64 nsecs_to_jiffies64(u64 n)
{
	return n / (NSEC_PER_SEC / HZ);
}

// Seconds with 24 fraction bits and nanoseconds with 53, so that the
// nanoseconds can be rounded up to a whole tick without a division.
static constexpr int SEC_JIFFIE_SC = 31 - 7;	// 32 - ilog2(HZ) - 1 with HZ 250
static constexpr int NSEC_JIFFIE_SC = SEC_JIFFIE_SC + 29;
static constexpr u64 SEC_CONVERSION = ((u64)TICK_NSEC << SEC_JIFFIE_SC) > 0 ?
	(((u64)NSEC_PER_SEC << SEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC : 0;
static constexpr u64 NSEC_CONVERSION = (((u64)1 << NSEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC;
static_assert(SEC_CONVERSION == 4194304000ull);
static_assert(NSEC_CONVERSION == 2251799814ull);

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	u64 sec = (u64)value->tv_sec;
	long nsec = value->tv_nsec + TICK_NSEC - 1;

	if (sec >= 2199023255ull) {
		sec = 2199023255ull;
		nsec = 0;
	}
	return (unsigned long)((sec * SEC_CONVERSION) +
			       (((u64)nsec * NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
	       SEC_JIFFIE_SC;
}

void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value)
{
	u64 ns = (u64)jiffies * TICK_NSEC;

	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

long jiffies_to_clock_t(unsigned long x)
{
	return (long)(((u64)x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ));
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	// The product needs more than 64 bits long before the limit above.
	return (unsigned long)((unsigned __int128)x * HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 x)
{
	return (x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ);
}

u64 nsec_to_clock_t(u64 x)
{
	return x / (NSEC_PER_SEC / USER_HZ);
}

} // extern "C"

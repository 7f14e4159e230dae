/* Time as seconds and nanoseconds, and the unit constants. */
#pragma once

#include <kavro/types.h>

typedef s64 time64_t;
typedef u64 timeu64_t;

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define PSEC_PER_SEC 1000000000000LL
#define FSEC_PER_SEC 1000000000000000LL

/* The largest second count a ktime_t can hold. */
#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define TIME64_MAX ((s64)~((u64)1 << 63))
#define TIME64_MIN (-TIME64_MAX - 1)
/* Thirty years of uptime must still fit in a ktime_t after a clock set. */
#define KTIME_UPTIME_SEC (30LL * 365 * 24 * 3600)
#define TIME_UPTIME_SEC_MAX (KTIME_SEC_MAX - KTIME_UPTIME_SEC)

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

/* User layouts. */
struct __kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};
struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};
struct old_itimerspec32 {
	struct old_timespec32 it_interval;
	struct old_timespec32 it_value;
};
struct __kernel_old_timeval {
	s64 tv_sec;
	s64 tv_usec;
};
struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

static_assert(sizeof(struct __kernel_timespec) == 16);
static_assert(sizeof(struct old_timespec32) == 8);
static_assert(sizeof(struct __kernel_itimerspec) == 32);
static_assert(sizeof(struct old_itimerspec32) == 16);
static_assert(sizeof(struct __kernel_old_timeval) == 16);
static_assert(sizeof(struct old_timeval32) == 8);
static_assert(sizeof(struct timezone) == 8);

static inline int timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* <0, 0 or >0 as lhs is before, at or after rhs (both normalised). */
static inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return (int)(lhs->tv_nsec - rhs->tv_nsec);
}

extern "C" {
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs);
time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day,
		  unsigned int hour, unsigned int min, unsigned int sec);
}

static inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts;
	set_normalized_timespec64(&ts, lhs.tv_sec + rhs.tv_sec, lhs.tv_nsec + rhs.tv_nsec);
	return ts;
}

static inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts;
	set_normalized_timespec64(&ts, lhs.tv_sec - rhs.tv_sec, lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
	if (ts->tv_sec < 0)
		return false;
	if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return false;
	return true;
}

/* Valid as a wall-clock value to set: leaves room for 30 years of uptime. */
static inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	if (!timespec64_valid(ts))
		return false;
	if ((unsigned long long)ts->tv_sec >= (unsigned long long)TIME_UPTIME_SEC_MAX)
		return false;
	return true;
}

static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	if (!timespec64_valid(ts))
		return false;
	if ((unsigned long long)ts->tv_sec >= (unsigned long long)KTIME_SEC_MAX)
		return false;
	return true;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	if (ts->tv_sec <= -KTIME_SEC_MAX)
		return -KTIME_MAX;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

/* Adds nanoseconds one second at a time: ns is known to be small. */
static inline void timespec64_add_ns(struct timespec64 *a, u64 ns)
{
	u64 total = (u64)a->tv_nsec + ns;
	a->tv_sec += (time64_t)(total / NSEC_PER_SEC);
	a->tv_nsec = (long)(total % NSEC_PER_SEC);
}

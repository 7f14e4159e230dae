// Time forms and their conversions: nanoseconds, seconds and nanoseconds,
// jiffies at 250 Hz and the 100 Hz user tick, with their exact rounding.

#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include <kavro/time.h>
#include <kavro/math64.h>
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <kavro/uaccess.h>
#include <asm/ptrace.h>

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
	// x * 250 / 100 = 2x + x/2 exactly; the plain product needs more
	// than 64 bits long before the limit above.
	static_assert(HZ * 2 == USER_HZ * 5);
	return 2 * x + x / 2;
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

// --- Copies from and to user memory ------------------------------------------

extern "C" {
// 32-bit and x32 system calls arrive with the system-call entry.
bool in_compat_syscall(void);
bool in_x32_syscall(void);

int get_timespec64(struct timespec64 *ts, UserPtr<const struct __kernel_timespec> uts)
{
	struct __kernel_timespec kts;

	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	// A 32-bit caller's nanoseconds are the low half only.
	if (in_compat_syscall())
		kts.tv_nsec &= 0xFFFFFFFFUL;
	ts->tv_nsec = (long)kts.tv_nsec;
	return 0;
}

int put_timespec64(const struct timespec64 *ts, UserPtr<struct __kernel_timespec> uts)
{
	struct __kernel_timespec kts = {ts->tv_sec, ts->tv_nsec};

	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

static int __get_old_timespec32(struct timespec64 *ts64, UserPtr<const struct old_timespec32> cts)
{
	struct old_timespec32 ts;

	if (copy_from_user(&ts, cts, sizeof(ts)))
		return -EFAULT;
	ts64->tv_sec = ts.tv_sec;
	ts64->tv_nsec = ts.tv_nsec;
	return 0;
}

static int __put_old_timespec32(const struct timespec64 *ts64, UserPtr<struct old_timespec32> cts)
{
	struct old_timespec32 ts = {(s32)ts64->tv_sec, (s32)ts64->tv_nsec};

	return copy_to_user(cts, &ts, sizeof(ts)) ? -EFAULT : 0;
}

int get_old_timespec32(struct timespec64 *ts, UserPtr<const void> uts)
{
	if (in_x32_syscall())
		return get_timespec64(ts, user_ptr_cast<const struct __kernel_timespec>(uts));
	return __get_old_timespec32(ts, user_ptr_cast<const struct old_timespec32>(uts));
}

int put_old_timespec32(const struct timespec64 *ts, UserPtr<void> uts)
{
	if (in_x32_syscall())
		return put_timespec64(ts, user_ptr_cast<struct __kernel_timespec>(uts));
	return __put_old_timespec32(ts, user_ptr_cast<struct old_timespec32>(uts));
}

int get_itimerspec64(struct itimerspec64 *it, UserPtr<const struct __kernel_itimerspec> uit)
{
	int ret = get_timespec64(&it->it_interval,
				 user_ptr_cast<const struct __kernel_timespec>(uit));
	if (ret)
		return ret;
	return get_timespec64(&it->it_value,
			      user_ptr_cast<const struct __kernel_timespec>(uit) + 1);
}

int put_itimerspec64(const struct itimerspec64 *it, UserPtr<struct __kernel_itimerspec> uit)
{
	int ret = put_timespec64(&it->it_interval, user_ptr_cast<struct __kernel_timespec>(uit));
	if (ret)
		return ret;
	return put_timespec64(&it->it_value, user_ptr_cast<struct __kernel_timespec>(uit) + 1);
}

int get_old_itimerspec32(struct itimerspec64 *its, UserPtr<const struct old_itimerspec32> uits)
{
	UserPtr<const struct old_timespec32> p = user_ptr_cast<const struct old_timespec32>(uits);

	if (__get_old_timespec32(&its->it_interval, p) || __get_old_timespec32(&its->it_value, p + 1))
		return -EFAULT;
	return 0;
}

int put_old_itimerspec32(const struct itimerspec64 *its, UserPtr<struct old_itimerspec32> uits)
{
	UserPtr<struct old_timespec32> p = user_ptr_cast<struct old_timespec32>(uits);

	if (__put_old_timespec32(&its->it_interval, p) || __put_old_timespec32(&its->it_value, p + 1))
		return -EFAULT;
	return 0;
}

} // extern "C"

// --- Time-of-day system calls --------------------------------------------------

extern "C" {

struct old_timex32 {
	s32 modes, offset, freq, maxerror, esterror, status, constant, precision, tolerance;
	struct old_timeval32 time;
	s32 tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	s32 pad[11];
};
static_assert(sizeof(struct old_timex32) == 128);
static_assert(__builtin_offsetof(struct old_timex32, time) == 36);
static_assert(__builtin_offsetof(struct old_timex32, tai) == 80);

int get_old_timex32(struct __kernel_timex *txc, UserPtr<const struct old_timex32> utp)
{
	struct old_timex32 tx32;

	memset(txc, 0, sizeof(*txc));
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;

	txc->modes = (u32)tx32.modes;
	txc->offset = tx32.offset;
	txc->freq = tx32.freq;
	txc->maxerror = tx32.maxerror;
	txc->esterror = tx32.esterror;
	txc->status = tx32.status;
	txc->constant = tx32.constant;
	txc->precision = tx32.precision;
	txc->tolerance = tx32.tolerance;
	txc->time.tv_sec = tx32.time.tv_sec;
	txc->time.tv_usec = tx32.time.tv_usec;
	txc->tick = tx32.tick;
	txc->ppsfreq = tx32.ppsfreq;
	txc->jitter = tx32.jitter;
	txc->shift = tx32.shift;
	txc->stabil = tx32.stabil;
	txc->jitcnt = tx32.jitcnt;
	txc->calcnt = tx32.calcnt;
	txc->errcnt = tx32.errcnt;
	txc->stbcnt = tx32.stbcnt;
	// The TAI offset is never taken from a 32-bit caller.
	return 0;
}

int put_old_timex32(UserPtr<struct old_timex32> utp, const struct __kernel_timex *txc)
{
	struct old_timex32 tx32;

	memset(&tx32, 0, sizeof(tx32));
	tx32.modes = (s32)txc->modes;
	tx32.offset = (s32)txc->offset;
	tx32.freq = (s32)txc->freq;
	tx32.maxerror = (s32)txc->maxerror;
	tx32.esterror = (s32)txc->esterror;
	tx32.status = txc->status;
	tx32.constant = (s32)txc->constant;
	tx32.precision = (s32)txc->precision;
	tx32.tolerance = (s32)txc->tolerance;
	tx32.time.tv_sec = (s32)txc->time.tv_sec;
	tx32.time.tv_usec = (s32)txc->time.tv_usec;
	tx32.tick = (s32)txc->tick;
	tx32.ppsfreq = (s32)txc->ppsfreq;
	tx32.jitter = (s32)txc->jitter;
	tx32.shift = txc->shift;
	tx32.stabil = (s32)txc->stabil;
	tx32.jitcnt = (s32)txc->jitcnt;
	tx32.calcnt = (s32)txc->calcnt;
	tx32.errcnt = (s32)txc->errcnt;
	tx32.stbcnt = (s32)txc->stbcnt;
	tx32.tai = txc->tai;
	return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
void update_vsyscall_tz(void);
void timekeeping_warp_clock(void);

long __do_sys_time(UserPtr<s64> tloc)
{
	s64 i = ktime_get_real_seconds();

	if (tloc && copy_to_user(tloc, &i, sizeof(i)))
		return -EFAULT;
	return (long)i;
}

long __do_sys_gettimeofday(UserPtr<struct __kernel_old_timeval> tv, UserPtr<struct timezone> tz)
{
	if (tv) {
		struct timespec64 ts;
		struct __kernel_old_timeval kt;

		ktime_get_real_ts64(&ts);
		kt.tv_sec = ts.tv_sec;
		kt.tv_usec = ts.tv_nsec / 1000;
		if (copy_to_user(tv, &kt, sizeof(kt)))
			return -EFAULT;
	}
	if (tz) {
		if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
			return -EFAULT;
	}
	return 0;
}

static bool firsttime = true;

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	int error;

	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;

	error = security_settime64(tv, tz);
	if (error)
		return error;

	if (tz) {
		// Zones span at most 15 hours either way.
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;

		sys_tz = *tz;
		update_vsyscall_tz();
		if (firsttime) {
			firsttime = false;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

long __do_sys_settimeofday(UserPtr<const struct __kernel_old_timeval> tv,
			   UserPtr<const struct timezone> tz)
{
	struct timespec64 new_ts;
	struct timezone new_tz;

	if (tv) {
		struct __kernel_old_timeval kt;

		if (copy_from_user(&kt, tv, sizeof(kt)))
			return -EFAULT;
		if (kt.tv_usec > USEC_PER_SEC || kt.tv_usec < 0)
			return -EINVAL;
		new_ts.tv_sec = kt.tv_sec;
		new_ts.tv_nsec = (long)(kt.tv_usec * NSEC_PER_USEC);
	}
	if (tz) {
		if (copy_from_user(&new_tz, tz, sizeof(new_tz)))
			return -EFAULT;
	}
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long __do_sys_adjtimex(UserPtr<struct __kernel_timex> txc_p)
{
	struct __kernel_timex txc;
	int ret;

	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

} // extern "C"

// The entries of the system-call table, over the bodies above (which keep
// their names for the tests that call them directly).
#define TIME_ARG(T, reg) UserPtr<T>::from_addr(regs->reg)

extern "C" long __x64_sys_time(const struct pt_regs *regs)
{
	return __do_sys_time(TIME_ARG(s64, di));
}

extern "C" long __x64_sys_gettimeofday(const struct pt_regs *regs)
{
	return __do_sys_gettimeofday(TIME_ARG(struct __kernel_old_timeval, di), TIME_ARG(struct timezone, si));
}

extern "C" long __x64_sys_settimeofday(const struct pt_regs *regs)
{
	return __do_sys_settimeofday(TIME_ARG(const struct __kernel_old_timeval, di),
				     TIME_ARG(const struct timezone, si));
}

extern "C" long __x64_sys_adjtimex(const struct pt_regs *regs)
{
	return __do_sys_adjtimex(TIME_ARG(struct __kernel_timex, di));
}

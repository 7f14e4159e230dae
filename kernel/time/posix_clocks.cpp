// The clocks user space names by id and the system calls that read, set,
// adjust and query them. Ids 0 to 11 index a table of static clocks; the
// wall, monotonic, boot and TAI clocks read the timekeeper at full
// resolution, the coarse ones the time of the last tick.

#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/kernel.h>
#include <kavro/posix-timers.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <kavro/uaccess.h>

extern "C" {
int get_timespec64(struct timespec64 *ts, UserPtr<const struct __kernel_timespec> uts);
int put_timespec64(const struct timespec64 *ts, UserPtr<struct __kernel_timespec> uts);
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);
}

namespace {

constexpr long TICK_NSEC_COARSE = 4000000; // one tick at 250 Hz

int posix_get_hrtimer_res(clockid_t, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

int posix_get_coarse_res(clockid_t, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(TICK_NSEC_COARSE);
	return 0;
}

int posix_get_realtime_timespec(clockid_t, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}

ktime_t posix_get_realtime_ktime(clockid_t)
{
	return ktime_get_with_offset(TK_OFFS_REAL);
}

int posix_clock_realtime_set(clockid_t, const struct timespec64 *tp)
{
	return do_sys_settimeofday64(tp, nullptr);
}

int posix_clock_realtime_adj(clockid_t, struct __kernel_timex *t)
{
	return do_adjtimex(t);
}

// Time namespaces do not exist here: every caller is in the initial one,
// whose offsets are zero.
int posix_get_monotonic_timespec(clockid_t, struct timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}

ktime_t posix_get_monotonic_ktime(clockid_t)
{
	return ktime_get();
}

int posix_get_monotonic_raw(clockid_t, struct timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

ktime_t posix_get_boottime_ktime(clockid_t)
{
	return ktime_get_with_offset(TK_OFFS_BOOT);
}

int posix_get_boottime_timespec(clockid_t id, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(posix_get_boottime_ktime(id));
	return 0;
}

ktime_t posix_get_tai_ktime(clockid_t)
{
	return ktime_get_with_offset(TK_OFFS_TAI);
}

int posix_get_tai_timespec(clockid_t id, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(posix_get_tai_ktime(id));
	return 0;
}

// Timers and sleeps on these clocks come with the POSIX timers and the
// sleeping system calls; their slots stay empty until then.
constexpr struct k_clock clock_realtime = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_set = posix_clock_realtime_set,
	.clock_get_timespec = posix_get_realtime_timespec,
	.clock_get_ktime = posix_get_realtime_ktime,
	.clock_adj = posix_clock_realtime_adj,
};

constexpr struct k_clock clock_monotonic = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_monotonic_timespec,
	.clock_get_ktime = posix_get_monotonic_ktime,
};

constexpr struct k_clock clock_monotonic_raw = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_monotonic_raw,
};

constexpr struct k_clock clock_realtime_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get_timespec = posix_get_realtime_coarse,
};

constexpr struct k_clock clock_monotonic_coarse = {
	.clock_getres = posix_get_coarse_res,
	.clock_get_timespec = posix_get_monotonic_coarse,
};

constexpr struct k_clock clock_boottime = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_boottime_timespec,
	.clock_get_ktime = posix_get_boottime_ktime,
};

constexpr struct k_clock clock_tai = {
	.clock_getres = posix_get_hrtimer_res,
	.clock_get_timespec = posix_get_tai_timespec,
	.clock_get_ktime = posix_get_tai_ktime,
};

// The CPU-time clocks (2, 3, negative ids), the alarm clocks (8, 9) and
// the dynamic clocks have no tables yet: their ids name no clock.
constexpr const struct k_clock *posix_clocks[] = {
	&clock_realtime,	 // CLOCK_REALTIME
	&clock_monotonic,	 // CLOCK_MONOTONIC
	nullptr,		 // CLOCK_PROCESS_CPUTIME_ID
	nullptr,		 // CLOCK_THREAD_CPUTIME_ID
	&clock_monotonic_raw,	 // CLOCK_MONOTONIC_RAW
	&clock_realtime_coarse,	 // CLOCK_REALTIME_COARSE
	&clock_monotonic_coarse, // CLOCK_MONOTONIC_COARSE
	&clock_boottime,	 // CLOCK_BOOTTIME
	nullptr,		 // CLOCK_REALTIME_ALARM
	nullptr,		 // CLOCK_BOOTTIME_ALARM
	nullptr,		 // 10: no clock
	&clock_tai,		 // CLOCK_TAI
};
static_assert(ARRAY_SIZE(posix_clocks) == 12);

int do_clock_adjtime(const clockid_t which_clock, struct __kernel_timex *ktx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	return kc->clock_adj(which_clock, ktx);
}

} // namespace

extern "C" const struct k_clock *clockid_to_kclock(const clockid_t id)
{
	if (id < 0)
		return nullptr;
	if ((unsigned int)id >= ARRAY_SIZE(posix_clocks))
		return nullptr;
	// Clamped again without a branch, so that even a mispredicted check
	// cannot read past the table.
	size_t idx = (size_t)id;
	idx &= -(size_t)(idx < ARRAY_SIZE(posix_clocks));
	return posix_clocks[idx];
}

SYSCALL_DEFINE2(clock_settime, const clockid_t, which_clock, UserPtr<const struct __kernel_timespec>, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 new_tp;

	if (!kc || !kc->clock_set)
		return -EINVAL;
	if (get_timespec64(&new_tp, tp))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

SYSCALL_DEFINE2(clock_gettime, const clockid_t, which_clock, UserPtr<struct __kernel_timespec>, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 kernel_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_get_timespec(which_clock, &kernel_tp);
	if (!error && put_timespec64(&kernel_tp, tp))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(clock_adjtime, const clockid_t, which_clock, UserPtr<struct __kernel_timex>, utx)
{
	struct __kernel_timex ktx;
	int err;

	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	err = do_clock_adjtime(which_clock, &ktx);
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

SYSCALL_DEFINE2(clock_getres, const clockid_t, which_clock, UserPtr<struct __kernel_timespec>, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 rtn_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_getres(which_clock, &rtn_tp);
	if (!error && tp && put_timespec64(&rtn_tp, tp))
		error = -EFAULT;
	return error;
}

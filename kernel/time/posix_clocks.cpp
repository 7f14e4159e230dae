// The clocks user space names by id and the system calls that read, set,
// adjust, query and sleep on them. Ids 0 to 11 index a table of static
// clocks; the wall, monotonic, boot and TAI clocks read the timekeeper at
// full resolution, the coarse ones the time of the last tick. Negative ids
// name the CPU-time clock of a process or thread, or (low bits 3) a clock
// opened through a file.

#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/kernel.h>
#include <kavro/posix-timers.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>

#include "posix-timers.h"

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

} // namespace

// Time namespaces do not exist here, so the namespaced sleeps need no
// conversion of an absolute time.
#define common_nsleep_timens common_nsleep

constexpr struct k_clock clock_realtime =
	hrtimer_clock(posix_get_hrtimer_res, posix_clock_realtime_set, posix_get_realtime_timespec,
		      posix_get_realtime_ktime, posix_clock_realtime_adj, common_nsleep);

constexpr struct k_clock clock_monotonic = hrtimer_clock(posix_get_hrtimer_res, nullptr, posix_get_monotonic_timespec,
							 posix_get_monotonic_ktime, nullptr, common_nsleep_timens);

namespace {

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

constexpr struct k_clock clock_boottime = hrtimer_clock(posix_get_hrtimer_res, nullptr, posix_get_boottime_timespec,
							posix_get_boottime_ktime, nullptr, common_nsleep_timens);

constexpr struct k_clock clock_tai = hrtimer_clock(posix_get_hrtimer_res, nullptr, posix_get_tai_timespec,
						   posix_get_tai_ktime, nullptr, common_nsleep);

// The alarm clocks (8, 9) need a wake-capable real-time clock, which this
// kernel does not drive: their ids name no clock.
constexpr const struct k_clock *posix_clocks[] = {
	&clock_realtime,	 // CLOCK_REALTIME
	&clock_monotonic,	 // CLOCK_MONOTONIC
	&clock_process,		 // CLOCK_PROCESS_CPUTIME_ID
	&clock_thread,		 // CLOCK_THREAD_CPUTIME_ID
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
		return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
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

extern "C" int common_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	ktime_t texp = timespec64_to_ktime(*rqtp);

	return (int)hrtimer_nanosleep(texp, flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				      which_clock);
}

SYSCALL_DEFINE4(clock_nanosleep, const clockid_t, which_clock, int, flags,
		UserPtr<const struct __kernel_timespec>, rqtp, UserPtr<struct __kernel_timespec>, rmtp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 t;

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (get_timespec64(&t, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&t))
		return -EINVAL;
	// An absolute sleep has no remaining time to report.
	if (flags & TIMER_ABSTIME)
		rmtp = UserPtr<struct __kernel_timespec>{};
	struct restart_block *restart = &current->restart_block;
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
	return kc->nsleep(which_clock, flags, &t);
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

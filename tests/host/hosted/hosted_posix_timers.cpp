// POSIX timers and CPU-time clocks for the host tests of the clock calls.
// The hosted tasks run no process with CPU time, signals or timers: no
// CPU clock id names a clock whose time could be read, and no timer is
// ever made, armed or slept on here (the clock table only refers to the
// timer operations). No descriptor is a dynamic clock either.
#include <kavro/errno.h>
#include <kavro/posix-timers.h>

namespace {

int no_cpu_clock(const clockid_t, struct timespec64 *)
{
	return -EINVAL;
}

int no_cpu_clock_set(const clockid_t, const struct timespec64 *)
{
	return -EINVAL;
}

} // namespace

constexpr struct k_clock clock_posix_cpu = {
	.clock_getres = no_cpu_clock,
	.clock_set = no_cpu_clock_set,
	.clock_get_timespec = no_cpu_clock,
};
constexpr struct k_clock clock_process = {
	.clock_getres = no_cpu_clock,
	.clock_get_timespec = no_cpu_clock,
};
constexpr struct k_clock clock_posix_dynamic = {
	.clock_getres = no_cpu_clock,
	.clock_set = no_cpu_clock_set,
	.clock_get_timespec = no_cpu_clock,
};
constexpr struct k_clock clock_thread = {
	.clock_getres = no_cpu_clock,
	.clock_get_timespec = no_cpu_clock,
};

extern "C" {

int common_timer_create(struct k_itimer *) { return -EOPNOTSUPP; }
int common_timer_set(struct k_itimer *, int, struct itimerspec64 *, struct itimerspec64 *) { return -EINVAL; }
int common_timer_del(struct k_itimer *) { return 0; }
void common_timer_get(struct k_itimer *, struct itimerspec64 *) {}
void common_hrtimer_rearm(struct k_itimer *) {}
s64 common_hrtimer_forward(struct k_itimer *, ktime_t) { return 0; }
ktime_t common_hrtimer_remaining(struct k_itimer *, ktime_t) { return 0; }
int common_hrtimer_try_to_cancel(struct k_itimer *) { return 0; }
void common_hrtimer_arm(struct k_itimer *, ktime_t, bool, bool) {}
void common_timer_wait_running(struct k_itimer *) {}
long hrtimer_nanosleep(ktime_t, const enum hrtimer_mode, const clockid_t) { return -EOPNOTSUPP; }
void run_posix_cpu_timers(void) {}
// No hosted call is ever restarted.
long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

} // extern "C"

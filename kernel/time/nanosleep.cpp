// Sleeping for a time: nanosleep and clock_nanosleep on the monotonic,
// boot-time and wall clocks, through a high-resolution timer that wakes the
// sleeper. A signal ends the sleep early with -EINTR and, for a relative
// sleep, the time that was left.
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>

extern "C" {
int get_timespec64(struct timespec64 *ts, UserPtr<const struct __kernel_timespec> uts);
int put_timespec64(const struct timespec64 *ts, UserPtr<struct __kernel_timespec> uts);
}

namespace {

constexpr int TIMER_ABSTIME = 1;

struct sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

enum hrtimer_restart sleeper_wakeup(struct hrtimer *timer)
{
	struct sleeper *s = container_of(timer, struct sleeper, timer);
	struct task_struct *task = s->task;
	WRITE_ONCE(s->task, nullptr);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

long do_nanosleep(clockid_t clock, ktime_t expires, bool absolute, UserPtr<struct __kernel_timespec> rmtp)
{
	struct sleeper s;
	hrtimer_init(&s.timer, clock, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	s.timer.function = sleeper_wakeup;
	s.task = current;
	set_current_state(TASK_INTERRUPTIBLE);
	hrtimer_start(&s.timer, expires, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	while (READ_ONCE(s.task) && !signal_pending(current)) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	hrtimer_cancel(&s.timer);
	if (!s.task)
		return 0;
	// Interrupted: a relative sleep reports what was left of it.
	if (!absolute && rmtp) {
		ktime_t left = hrtimer_get_remaining(&s.timer);
		if (left < 0)
			left = 0;
		struct timespec64 ts = ktime_to_timespec64(left);
		if (put_timespec64(&ts, rmtp))
			return -EFAULT;
	}
	return -EINTR;
}

} // namespace

SYSCALL_DEFINE2(nanosleep, UserPtr<const struct __kernel_timespec>, rqtp, UserPtr<struct __kernel_timespec>, rmtp)
{
	struct timespec64 tu;
	if (get_timespec64(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	return do_nanosleep(CLOCK_MONOTONIC, timespec64_to_ktime(tu), false, rmtp);
}

SYSCALL_DEFINE4(clock_nanosleep, clockid_t, which_clock, int, flags, UserPtr<const struct __kernel_timespec>, rqtp,
		UserPtr<struct __kernel_timespec>, rmtp)
{
	if (which_clock != CLOCK_REALTIME && which_clock != CLOCK_MONOTONIC && which_clock != CLOCK_BOOTTIME &&
	    which_clock != CLOCK_TAI)
		return -EINVAL;
	struct timespec64 t;
	if (get_timespec64(&t, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&t))
		return -EINVAL;
	bool absolute = flags & TIMER_ABSTIME;
	return do_nanosleep(which_clock, timespec64_to_ktime(t), absolute, absolute ? UserPtr<struct __kernel_timespec>{} : rmtp);
}

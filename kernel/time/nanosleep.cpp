// Sleeping for a time: nanosleep and the sleep of clock_nanosleep on the
// hrtimer clocks, through a high-resolution timer that wakes the sleeper.
//
// A signal ends the sleep early. If a handler runs, the call fails with
// EINTR and a relative sleep reports the time that was left; if no
// handler runs (a stop and continue, an ignored signal), the call resumes
// through the task's restart block and sleeps only until the expiry the
// first call computed, so the total sleep does not grow.
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/posix-timers.h>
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

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task; // cleared when the timer fired
};

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	WRITE_ONCE(t->task, nullptr);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = current;
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	ktime_t soft = hrtimer_get_softexpires(&sl->timer);
	hrtimer_start_range_ns(&sl->timer, soft, (u64)(hrtimer_get_expires(&sl->timer) - soft), mode);
}

long do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	struct restart_block *restart;

	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (likely(READ_ONCE(t->task)))
			schedule();
		hrtimer_cancel(&t->timer);
		// Started again, the timer keeps the first expiry.
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(t->task) && !signal_pending(current));

	__set_current_state(TASK_RUNNING);
	if (!t->task)
		return 0;

	restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = ktime_sub(hrtimer_get_expires(&t->timer), t->timer.base->get_time());
		if (rem <= 0)
			return 0;
		struct timespec64 rmt = ktime_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

} // namespace

extern "C" int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_NATIVE:
		if (put_timespec64(ts, user_ptr_cast<struct __kernel_timespec>(restart->nanosleep.rmtp)))
			return -EFAULT;
		break;
	default:
		// Only 64-bit sleeps are offered: no other form is ever recorded.
		BUG();
	}
	return -ERESTART_RESTARTBLOCK;
}

extern "C" long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
{
	struct restart_block *restart;
	struct hrtimer_sleeper t;
	long ret;

	hrtimer_init_sleeper(&t, clockid, mode);
	// No per-task timer slack is kept: soft and hard expiry coincide.
	hrtimer_set_expires(&t.timer, rqtp);
	ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;

	// An absolute sleep is simply repeated by the restarted call.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	restart = &current->restart_block;
	// The base, not the caller's clock id: a relative wall-clock sleep
	// runs on the monotonic clock.
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	restart->fn = hrtimer_nanosleep_restart;
	return ret;
}

SYSCALL_DEFINE2(nanosleep, UserPtr<const struct __kernel_timespec>, rqtp, UserPtr<struct __kernel_timespec>, rmtp)
{
	struct timespec64 tu;

	if (get_timespec64(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;

	struct restart_block *restart = &current->restart_block;
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
	return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

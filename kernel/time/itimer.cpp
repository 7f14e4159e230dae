/*
 * The three interval timers of a process: ITIMER_REAL (elapsed time on the
 * monotonic clock, SIGALRM), ITIMER_VIRTUAL (user CPU time, SIGVTALRM) and
 * ITIMER_PROF (user + system CPU time, SIGPROF), and alarm().
 *
 * ITIMER_REAL is one hrtimer per process whose period is reloaded when
 * its signal is taken; the two CPU timers are values the CPU-timer pass
 * checks and fires. All three are guarded by the signal lock.
 */
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/posix-timers.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <asm/processor.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct __kernel_old_itimerval {
	struct __kernel_old_timeval it_interval;
	struct __kernel_old_timeval it_value;
};
static_assert(sizeof(struct __kernel_old_itimerval) == 32);

namespace {

// An active timer never reads as disarmed: one that is due but whose
// signal has not been sent yet has 1 us left.
ktime_t itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);

	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return rem;
}

void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerspec64 *const value)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u64 val, interval;

	spin_lock_irq(&tsk->sighand->siglock);
	val = it->expires;
	interval = it->incr;
	if (val) {
		u64 samples[CPUCLOCK_MAX];
		thread_group_sample_cputime(tsk, samples);
		u64 t = samples[clock_id];
		// Already past: it fires at the next tick.
		val = val < t ? (u64)TICK_NSEC : val - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	value->it_value = ns_to_timespec64((s64)val);
	value->it_interval = ns_to_timespec64((s64)interval);
}

int do_getitimer(int which, struct itimerspec64 *value)
{
	struct task_struct *tsk = current;

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = ktime_to_timespec64(itimer_get_remtime(&tsk->signal->real_timer));
		value->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		break;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerspec64 *const value,
		    struct itimerspec64 *const ovalue)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u64 oval, nval, ointerval, ninterval;

	nval = (u64)timespec64_to_ktime(value->it_value);
	ninterval = (u64)timespec64_to_ktime(value->it_interval);

	spin_lock_irq(&tsk->sighand->siglock);
	oval = it->expires;
	ointerval = it->incr;
	if (oval || nval) {
		// The tick that is under way when it is set does not count.
		if (nval > 0)
			nval += TICK_NSEC;
		set_process_cpu_timer(tsk, clock_id, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	spin_unlock_irq(&tsk->sighand->siglock);

	if (ovalue) {
		ovalue->it_value = ns_to_timespec64((s64)oval);
		ovalue->it_interval = ns_to_timespec64((s64)ointerval);
	}
}

int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue)
{
	struct task_struct *tsk = current;
	struct hrtimer *timer;
	ktime_t expires;

	switch (which) {
	case ITIMER_REAL:
	again:
		spin_lock_irq(&tsk->sighand->siglock);
		timer = &tsk->signal->real_timer;
		if (ovalue) {
			ovalue->it_value = ktime_to_timespec64(itimer_get_remtime(timer));
			ovalue->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
		}
		// Its expiry function runs right now: let it finish.
		if (hrtimer_try_to_cancel(timer) < 0) {
			spin_unlock_irq(&tsk->sighand->siglock);
			cpu_relax();
			goto again;
		}
		expires = timespec64_to_ktime(value->it_value);
		if (expires != 0) {
			tsk->signal->it_real_incr = timespec64_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		break;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int put_itimerval(UserPtr<struct __kernel_old_itimerval> o, const struct itimerspec64 *i)
{
	struct __kernel_old_itimerval v;

	v.it_interval.tv_sec = i->it_interval.tv_sec;
	v.it_interval.tv_usec = i->it_interval.tv_nsec / NSEC_PER_USEC;
	v.it_value.tv_sec = i->it_value.tv_sec;
	v.it_value.tv_usec = i->it_value.tv_nsec / NSEC_PER_USEC;
	return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

inline bool timeval_valid(const struct __kernel_old_timeval *tv)
{
	// Negative microseconds compare as huge.
	return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < USEC_PER_SEC;
}

int get_itimerval(struct itimerspec64 *o, UserPtr<const struct __kernel_old_itimerval> i)
{
	struct __kernel_old_itimerval v;

	if (copy_from_user(&v, i, sizeof(v)))
		return -EFAULT;
	if (!timeval_valid(&v.it_value) || !timeval_valid(&v.it_interval))
		return -EINVAL;
	o->it_interval.tv_sec = v.it_interval.tv_sec;
	o->it_interval.tv_nsec = v.it_interval.tv_usec * NSEC_PER_USEC;
	o->it_value.tv_sec = v.it_value.tv_sec;
	o->it_value.tv_nsec = v.it_value.tv_usec * NSEC_PER_USEC;
	return 0;
}

} // namespace

extern "C" enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);

	// The period is reloaded when the signal is taken.
	kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->pids[PIDTYPE_TGID]);
	return HRTIMER_NORESTART;
}

SYSCALL_DEFINE2(getitimer, int, which, UserPtr<struct __kernel_old_itimerval>, value)
{
	struct itimerspec64 get_buffer;
	int error = do_getitimer(which, &get_buffer);

	if (!error && put_itimerval(value, &get_buffer))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE3(setitimer, int, which, UserPtr<const struct __kernel_old_itimerval>, value,
		UserPtr<struct __kernel_old_itimerval>, ovalue)
{
	struct itimerspec64 set_buffer, get_buffer;
	int error;

	if (value) {
		error = get_itimerval(&set_buffer, value);
		if (error)
			return error;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
		printk_once(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
					 " Misfeature support will be removed\n",
			    current->comm);
	}

	error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	if (put_itimerval(ovalue, &get_buffer))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE1(alarm, unsigned int, seconds)
{
	struct itimerspec64 it_new = {}, it_old = {};

	it_new.it_value.tv_sec = seconds;
	do_setitimer(ITIMER_REAL, &it_new, &it_old);
	return posix_timer_math::alarm_seconds_left(it_old.it_value.tv_sec, it_old.it_value.tv_nsec);
}

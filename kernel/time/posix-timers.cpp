/*
 * POSIX interval timers: timer_create, timer_settime, timer_gettime,
 * timer_getoverrun and timer_delete, and the expiry-and-rearm protocol.
 *
 * A timer belongs to the process that made it and is named by a small id
 * unique in that process. Each expiry sends the timer's own preallocated
 * signal entry; a periodic timer is not restarted by its expiry but when
 * its signal is taken (posixtimer_rearm), so a signal that sits blocked
 * costs nothing and the intervals that went by meanwhile are counted as
 * overruns. The generation bits of it_requeue_pending tell a signal of an
 * older setting from one of the current setting.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/posix-timers.h>
#include <kavro/process.h>
#include <kavro/rculist.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <asm/processor.h>

#include "posix-timers.h"

extern "C" {
int get_itimerspec64(struct itimerspec64 *it, UserPtr<const struct __kernel_itimerspec> uit);
int put_itimerspec64(const struct itimerspec64 *it, UserPtr<struct __kernel_itimerspec> uit);
}

/* The user's event record: 64 bytes, the thread id first in the union. */
struct sigevent_user {
	union sigval sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[12];
		int _tid;
	} _sigev_un;
};
static_assert(sizeof(struct sigevent_user) == 64);

namespace {

struct kmem_cache *posix_timers_cache;

constexpr unsigned int HASH_BITS = 9;
struct hlist_head posix_timers_hashtable[1U << HASH_BITS];
DEFINE_SPINLOCK(hash_lock);

constexpr int TIMER_RETRY = 1;

unsigned int hash(struct signal_struct *sig, unsigned int nr)
{
	unsigned long p = (unsigned long)sig;
	u32 v = (u32)p ^ (u32)(p >> 32) ^ nr;
	return (u32)(v * 0x61C88647U) >> (32 - HASH_BITS);
}

struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, int id)
{
	struct k_itimer *timer;

	hlist_for_each_entry_rcu(timer, head, t_hash) {
		// The owner is read once: deletion clears it concurrently.
		if (READ_ONCE(timer->it_signal) == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

struct k_itimer *posix_timer_by_id(int id)
{
	struct signal_struct *sig = current->signal;
	return __posix_timers_find(&posix_timers_hashtable[hash(sig, (unsigned int)id)], sig, id);
}

// Takes the next free id of the process and hashes the timer under it.
// The timer is hashed but invisible until its owner is set.
int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;

	for (unsigned int cnt = 0; cnt <= 0x7fffffffU; cnt++) {
		SpinLockGuard<spinlock_t> g(&hash_lock);
		int id = (int)sig->next_posix_timer_id;
		sig->next_posix_timer_id = (unsigned int)(id + 1) & 0x7fffffffU;
		struct hlist_head *head = &posix_timers_hashtable[hash(sig, (unsigned int)id)];
		bool taken = false;
		struct k_itimer *t;
		hlist_for_each_entry(t, head, t_hash) {
			if (t->it_signal == sig && t->it_id == id) {
				taken = true;
				break;
			}
		}
		if (!taken) {
			timer->it_id = id;
			hlist_add_head_rcu(&timer->t_hash, head);
			return id;
		}
	}
	// Every id is in use.
	return -EAGAIN;
}

void k_itimer_rcu_free(struct rcu_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);
	kmem_cache_free(posix_timers_cache, tmr);
}

void posix_timer_unhash_and_free(struct k_itimer *tmr)
{
	{
		SpinLockGuard<spinlock_t> g(&hash_lock);
		hlist_del_rcu(&tmr->t_hash);
	}
	if (tmr->it_pid)
		put_pid(tmr->it_pid);
	if (tmr->sigq)
		sigqueue_free(tmr->sigq);
	call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

// Finds the caller's timer and returns it locked, or null.
struct k_itimer *lock_timer(int timer_id, unsigned long *flags)
{
	if (timer_id < 0)
		return nullptr;
	rcu_read_lock();
	struct k_itimer *timr = posix_timer_by_id(timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		// Deletion clears the owner under this lock.
		if (timr->it_signal == current->signal) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

inline void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

// The expiry function runs right now: let it finish, then find the timer
// again (it may be gone).
struct k_itimer *timer_wait_running(struct k_itimer *timer, unsigned long *flags)
{
	const struct k_clock *kc = READ_ONCE(timer->kclock);
	int timer_id = READ_ONCE(timer->it_id);

	rcu_read_lock();
	unlock_timer(timer, *flags);
	if (!WARN_ON_ONCE(!kc->timer_wait_running))
		kc->timer_wait_running(timer);
	rcu_read_unlock();
	return lock_timer(timer_id, flags);
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;

	spin_lock_irqsave(&timr->it_lock, flags);
	// An ignored signal is never delivered, so nothing would re-arm a
	// periodic timer: it re-arms itself, at most once a tick so that a
	// short period cannot storm.
	if (posix_timer_queue_signal(timr) && timr->it_interval != 0) {
		ktime_t now = timer->base->get_time();
		if (timr->it_interval < (ktime_t)TICK_NSEC)
			now = ktime_add(now, (ktime_t)TICK_NSEC);
		timr->it_overrun += (s64)hrtimer_forward(timer, now, timr->it_interval);
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
		timr->it_active = 1;
	}
	spin_unlock_irqrestore(&timr->it_lock, flags);
	return ret;
}

// The pid the notification goes to, or null when the event is invalid.
struct pid *good_sigevent(const struct sigevent_user *event)
{
	struct pid *pid = task_tgid(current);

	switch (event->sigev_notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
		pid = find_vpid(event->_sigev_un._tid);
		struct task_struct *rtn = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
		if (!rtn || !same_thread_group(rtn, current))
			return nullptr;
	}
		fallthrough;
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		if (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX)
			return nullptr;
		fallthrough;
	case SIGEV_NONE:
		return pid;
	default:
		return nullptr;
	}
}

int do_timer_create(clockid_t which_clock, const struct sigevent_user *event,
		    UserPtr<int> created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct k_itimer *new_timer;
	int error, new_timer_id;

	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	new_timer = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!new_timer)
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	new_timer->sigq = sigqueue_alloc();
	if (!new_timer->sigq) {
		kmem_cache_free(posix_timers_cache, new_timer);
		return -EAGAIN;
	}
	clear_siginfo(&new_timer->sigq->info);

	new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		sigqueue_free(new_timer->sigq);
		kmem_cache_free(posix_timers_cache, new_timer);
		return new_timer_id;
	}

	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->kclock = kc;
	new_timer->it_overrun = -1LL;

	if (event) {
		rcu_read_lock();
		struct pid *pid = good_sigevent(event);
		new_timer->it_pid = pid ? get_pid(pid) : nullptr;
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
		new_timer->it_sigev_notify = event->sigev_notify;
		new_timer->sigq->info.si_signo = event->sigev_signo;
		new_timer->sigq->info.si_value = event->sigev_value;
	} else {
		new_timer->it_sigev_notify = SIGEV_SIGNAL;
		new_timer->sigq->info.si_signo = SIGALRM;
		new_timer->sigq->info.si_value.sival_ptr = 0;
		new_timer->sigq->info.si_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_tgid(current));
	}

	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	// From here on the timer is valid: lookups find it.
	spin_lock_irq(&new_timer->it_lock);
	spin_lock(&current->sighand->siglock);
	WRITE_ONCE(new_timer->it_signal, current->signal);
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock(&current->sighand->siglock);
	spin_unlock_irq(&new_timer->it_lock);
	return 0;

out:
	posix_timer_unhash_and_free(new_timer);
	return error;
}

int do_timer_settime(int timer_id, int tmr_flags, struct itimerspec64 *new_spec64,
		     struct itimerspec64 *old_spec64)
{
	struct k_itimer *timr;
	unsigned long flags;
	int error;

	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		memset(old_spec64, 0, sizeof(*old_spec64));

	timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	if (old_spec64)
		old_spec64->it_interval = ktime_to_timespec64(timr->it_interval);

	for (;;) {
		const struct k_clock *kc = timr->kclock;
		if (WARN_ON_ONCE(!kc->timer_set)) {
			error = -EINVAL;
			break;
		}
		error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
		if (error != TIMER_RETRY)
			break;
		// The old setting was read on the first pass.
		old_spec64 = nullptr;
		timr = timer_wait_running(timr, &flags);
		if (!timr)
			return -EINVAL;
	}
	unlock_timer(timr, flags);
	return error;
}

int do_timer_gettime(int timer_id, struct itimerspec64 *setting)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	int ret = 0;

	if (!timr)
		return -EINVAL;
	memset(setting, 0, sizeof(*setting));
	const struct k_clock *kc = timr->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

int timer_delete_hook(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;

	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return -EINVAL;
	return kc->timer_del(timer);
}

} // namespace

extern "C" {

bool posix_timer_queue_signal(struct k_itimer *timr)
{
	int si_private = 0;

	timr->it_active = 0;
	if (timr->it_interval)
		si_private = ++timr->it_requeue_pending;
	timr->sigq->info.si_sys_private = si_private;
	enum pid_type type = (timr->it_sigev_notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
	return send_sigqueue(timr->sigq, timr->it_pid, type) > 0;
}

void posix_timer_set_common(struct k_itimer *timer, struct itimerspec64 *new_setting)
{
	if (new_setting->it_interval.tv_sec || new_setting->it_interval.tv_nsec)
		timer->it_interval = timespec64_to_ktime(new_setting->it_interval);
	else
		timer->it_interval = 0;
	// A new generation: signals of the old setting no longer re-arm.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1LL;
}

void posixtimer_rearm(struct kernel_siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(info->si_tid, &flags);

	if (!timr)
		return;
	if (timr->it_interval && timr->it_requeue_pending == info->si_sys_private) {
		timr->kclock->timer_rearm(timr);
		timr->it_active = 1;
		timr->it_overrun_last = timr->it_overrun;
		timr->it_overrun = -1LL;
		++timr->it_requeue_pending;
		info->si_overrun = posix_timer_math::clamp_overrun(timr->it_overrun_last + info->si_overrun);
	}
	unlock_timer(timr, flags);
}

int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_REL);
	return 0;
}

void common_hrtimer_rearm(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;

	timr->it_overrun += (s64)hrtimer_forward(timer, timer->base->get_time(), timr->it_interval);
	hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer),
			       hrtimer_get_expires(timer) - hrtimer_get_softexpires(timer), HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)hrtimer_forward(&timr->it.real.timer, now, timr->it_interval);
}

ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now)
{
	return ktime_sub(hrtimer_get_expires(&timr->it.real.timer), now);
}

int common_hrtimer_try_to_cancel(struct k_itimer *timr)
{
	return hrtimer_try_to_cancel(&timr->it.real.timer);
}

void common_timer_wait_running(struct k_itimer *timer)
{
	cpu_relax();
}

void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *timer = &timr->it.real.timer;
	enum hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;

	// An absolute wall-clock timer follows clock settings; a relative
	// one measures elapsed time.
	if (timr->it_clock == CLOCK_REALTIME)
		timr->kclock = absolute ? &clock_realtime : &clock_monotonic;

	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, timer->base->get_time());
	hrtimer_set_expires(timer, expires);
	if (!sigev_none)
		hrtimer_start(timer, expires, HRTIMER_MODE_ABS);
}

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
	const struct k_clock *kc = timr->kclock;
	ktime_t now, remaining, iv;
	bool sig_none = timr->it_sigev_notify == SIGEV_NONE;

	iv = timr->it_interval;
	if (iv) {
		cur_setting->it_interval = ktime_to_timespec64(iv);
	} else if (!timr->it_active) {
		// A one-shot timer that fired or was never armed; a SIGEV_NONE
		// timer is never started, so its expiry is still worked out.
		if (!sig_none)
			return;
	}

	now = kc->clock_get_ktime(timr->it_clock);
	// A periodic timer whose signal is out (or that never signals) is
	// moved past now, so the next expiry is reported.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sig_none))
		timr->it_overrun += kc->timer_forward(timr, now);

	remaining = kc->timer_remaining(timr, now);
	if (remaining <= 0) {
		// Due but not fired yet: the signal is still coming.
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec64(remaining);
	}
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting)
{
	const struct k_clock *kc = timr->kclock;
	bool sigev_none;
	ktime_t expires;

	if (old_setting)
		common_timer_get(timr, old_setting);

	// No re-arm from an expiry that runs concurrently.
	timr->it_interval = 0;
	if (kc->timer_try_to_cancel(timr) < 0)
		return TIMER_RETRY;

	timr->it_active = 0;
	posix_timer_set_common(timr, new_setting);

	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	expires = timespec64_to_ktime(new_setting->it_value);
	sigev_none = timr->it_sigev_notify == SIGEV_NONE;
	kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	timr->it_active = !sigev_none;
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;

	timer->it_interval = 0;
	if (kc->timer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	timer->it_active = 0;
	return 0;
}

void exit_itimers(struct task_struct *tsk)
{
	struct list_head timers;
	struct k_itimer *tmr, *n;

	if (list_empty(&tsk->signal->posix_timers))
		return;

	spin_lock_irq(&tsk->sighand->siglock);
	list_replace_init(&tsk->signal->posix_timers, &timers);
	spin_unlock_irq(&tsk->sighand->siglock);

	list_for_each_entry_safe(tmr, n, &timers, list) {
		unsigned long flags;

		spin_lock_irqsave(&tmr->it_lock, flags);
		// No other thread of the process is left to delete it meanwhile.
		while (timer_delete_hook(tmr) == TIMER_RETRY) {
			spin_unlock_irqrestore(&tmr->it_lock, flags);
			rcu_read_lock();
			tmr->kclock->timer_wait_running(tmr);
			rcu_read_unlock();
			spin_lock_irqsave(&tmr->it_lock, flags);
		}
		list_del(&tmr->list);
		WRITE_ONCE(tmr->it_signal, nullptr);
		spin_unlock_irqrestore(&tmr->it_lock, flags);
		posix_timer_unhash_and_free(tmr);
	}
}

} // extern "C"

static int __init init_posix_timers(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
device_initcall(init_posix_timers);

SYSCALL_DEFINE3(timer_create, const clockid_t, which_clock, UserPtr<struct sigevent_user>, timer_event_spec,
		UserPtr<int>, created_timer_id)
{
	if (timer_event_spec) {
		struct sigevent_user event;
		if (copy_from_user(&event, timer_event_spec, sizeof(event)))
			return -EFAULT;
		return do_timer_create(which_clock, &event, created_timer_id);
	}
	return do_timer_create(which_clock, nullptr, created_timer_id);
}

SYSCALL_DEFINE4(timer_settime, int, timer_id, int, flags, UserPtr<const struct __kernel_itimerspec>, new_setting,
		UserPtr<struct __kernel_itimerspec>, old_setting)
{
	struct itimerspec64 new_spec, old_spec;
	struct itimerspec64 *rtn = old_setting ? &old_spec : nullptr;
	int error;

	if (!new_setting)
		return -EINVAL;
	if (get_itimerspec64(&new_spec, new_setting))
		return -EFAULT;
	error = do_timer_settime(timer_id, flags, &new_spec, rtn);
	if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(timer_gettime, int, timer_id, UserPtr<struct __kernel_itimerspec>, setting)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);

	if (!ret && put_itimerspec64(&cur_setting, setting))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE1(timer_getoverrun, int, timer_id)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);

	if (!timr)
		return -EINVAL;
	int overrun = posix_timer_math::clamp_overrun(timr->it_overrun_last);
	unlock_timer(timr, flags);
	return overrun;
}

SYSCALL_DEFINE1(timer_delete, int, timer_id)
{
	unsigned long flags;
	struct k_itimer *timer = lock_timer(timer_id, &flags);

	if (!timer)
		return -EINVAL;
	while (timer_delete_hook(timer) == TIMER_RETRY) {
		timer = timer_wait_running(timer, &flags);
		if (!timer)
			return -EINVAL;
	}
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	// Lookups fail from now on.
	WRITE_ONCE(timer->it_signal, nullptr);
	unlock_timer(timer, flags);
	posix_timer_unhash_and_free(timer);
	return 0;
}

/*
 * The task-level scheduling calls: choosing a policy and its parameters
 * (the old-style calls and the attribute calls), reading them back, the
 * priority ranges, the round-robin interval, and nice.
 *
 * Every setter ends in __sched_setscheduler, which checks the request and
 * the caller's rights and moves the task to its new class under its
 * runqueue lock.
 */
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/jiffies.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <asm/page.h>
#include <uapi/kavro/sched.h>

#include "sched.h"

namespace {

constexpr unsigned long kSchedFlagGovernor = 0x10000000;
// The deadline flags the deadline entity keeps.
constexpr unsigned long kDlFlags = SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | kSchedFlagGovernor;
// A custom slice of a fair task stays within 0.1 ms .. 100 ms.
constexpr u64 kSliceMin = 100000ULL;
constexpr u64 kSliceMax = 100000000ULL;
// The shortest and longest deadline period, in microseconds.
constexpr u64 kDlPeriodMinUs = 100;
constexpr u64 kDlPeriodMaxUs = 1ULL << 22;

bool valid_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_FIFO ||
	       policy == SCHED_RR || policy == SCHED_DEADLINE;
}

bool fair_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH;
}

bool rt_policy(int policy)
{
	return policy == SCHED_FIFO || policy == SCHED_RR;
}

int policy_normal_prio(int policy, int rt_prio, int nice)
{
	if (policy == SCHED_DEADLINE)
		return -1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - rt_prio;
	return NICE_TO_PRIO(nice);
}

// Runtime <= deadline <= period, within the period limits, and nothing
// large enough to wrap the deadline arithmetic.
bool checkparam_dl(const struct sched_attr *attr)
{
	if (attr->sched_flags & kSchedFlagGovernor)
		return true;
	if (!attr->sched_deadline || attr->sched_runtime < (1ULL << 10))
		return false;
	if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
		return false;
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	if (period < attr->sched_deadline || attr->sched_deadline < attr->sched_runtime)
		return false;
	return period >= kDlPeriodMinUs * 1000 && period <= kDlPeriodMaxUs * 1000;
}

bool dl_param_changed(const struct task_struct *p, const struct sched_attr *attr)
{
	return p->dl.dl_runtime != attr->sched_runtime || p->dl.dl_deadline != attr->sched_deadline ||
	       p->dl.dl_period != attr->sched_period || p->dl.flags != (attr->sched_flags & kDlFlags);
}

// Whether the request changes anything the task has now.
bool sched_attr_changes(const struct task_struct *p, const struct sched_attr *attr, int policy)
{
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
		return true;
	if (fair_policy(policy))
		return attr->sched_nice != task_nice(p) || attr->sched_runtime != p->se.slice;
	if (rt_policy(policy))
		return attr->sched_priority != p->rt_priority;
	if (policy == SCHED_DEADLINE)
		return dl_param_changed(p, attr);
	return false;
}

// Whether the request needs the nice capability: the first rule that
// asks for it decides.
bool needs_privilege(struct task_struct *p, const struct sched_attr *attr, int policy, int reset_on_fork)
{
	long nice_limit = (long)task_rlimit(p, RLIMIT_NICE);

	if (fair_policy(policy) && attr->sched_nice < task_nice(p) && 20 - attr->sched_nice > nice_limit)
		return true;
	if (rt_policy(policy)) {
		unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
		if (policy != (int)p->policy && !rlim_rtprio)
			return true;
		if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
			return true;
	}
	if (policy == SCHED_DEADLINE)
		return true;
	if (task_has_idle_policy(p) && policy != SCHED_IDLE && 20 - task_nice(p) > nice_limit)
		return true;
	if (!check_same_owner(p))
		return true;
	return p->sched_reset_on_fork && !reset_on_fork;
}

// Stores the requested parameters; the task is off its queue.
void set_sched_params(struct task_struct *p, const struct sched_attr *attr, int policy)
{
	p->policy = (unsigned int)policy;
	if (policy == SCHED_DEADLINE) {
		p->dl.dl_runtime = attr->sched_runtime;
		p->dl.dl_deadline = attr->sched_deadline;
		p->dl.dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
		p->dl.flags = (unsigned int)(attr->sched_flags & kDlFlags);
	} else if (fair_policy(policy)) {
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
		if (attr->sched_runtime) {
			p->se.custom_slice = 1;
			p->se.slice = clamp_t(u64, attr->sched_runtime, kSliceMin, kSliceMax);
		} else {
			p->se.custom_slice = 0;
			p->se.slice = sysctl_sched_base_slice;
		}
	}
	p->rt_priority = attr->sched_priority;
	p->normal_prio = policy_normal_prio(policy, (int)p->rt_priority, PRIO_TO_NICE(p->static_prio));
	set_load_weight(p, true);
}

} // namespace

extern "C" {

// The task a pid names (0: the caller), with a reference.
struct task_struct *find_get_task_by_pid(pid_t pid)
{
	if (!pid)
		return get_task_struct(current);
	RcuReadGuard g;
	struct task_struct *p = find_task_by_vpid(pid);

	return p ? get_task_struct(p) : nullptr;
}

// The caller's effective id is the target's real or effective id.
bool check_same_owner(struct task_struct *p)
{
	if (p == current)
		return true;
	const struct cred *tcred = get_task_cred(p);
	kuid_t euid = current_euid();
	bool same = uid_eq(euid, tcred->euid) || uid_eq(euid, tcred->uid);

	put_cred(tcred);
	return same;
}

int can_nice(const struct task_struct *p, int nice)
{
	return 20 - nice <= (long)task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	int oldpolicy = -1;
	int policy = (int)attr->sched_policy;
	int reset_on_fork;

	BUG_ON(pi && in_interrupt());
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(SCHED_FLAG_ALL | kSchedFlagGovernor))
		return -EINVAL;
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if (policy == SCHED_DEADLINE) {
		if (!checkparam_dl(attr) || attr->sched_priority)
			return -EINVAL;
	} else if (rt_policy(policy) != (attr->sched_priority != 0)) {
		return -EINVAL;
	}
	if (user) {
		if (needs_privilege(p, attr, policy, reset_on_fork) && !capable(CAP_SYS_NICE))
			return -EPERM;
		if (attr->sched_flags & kSchedFlagGovernor)
			return -EINVAL;
	}
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
		return -EOPNOTSUPP;

	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &rf);
		return -EINVAL;
	}
	if (policy == (int)p->policy && !sched_attr_changes(p, attr, policy)) {
		p->sched_reset_on_fork = reset_on_fork;
		task_rq_unlock(rq, p, &rf);
		return 0;
	}
	// The policy was read before the lock: start again if it moved.
	if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, p, &rf);
		goto recheck;
	}
	// The deadline class cannot run a task yet, so admission has no
	// bandwidth to hand out: every deadline request is refused.
	if (policy == SCHED_DEADLINE || dl_prio(p->prio)) {
		task_rq_unlock(rq, p, &rf);
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	int oldprio = p->prio;
	int newprio = policy_normal_prio(policy, (int)attr->sched_priority, attr->sched_nice);
	int queue_flags = DEQUEUE_SAVE_STATE | DEQUEUE_REPOSITION | DEQUEUE_CLOCK_FRESH;
	// An inherited boost stays until the lock that gave it is released.
	if (pi && p->pi_top_task && p->pi_top_task->prio < newprio)
		newprio = p->pi_top_task->prio;
	if (newprio == oldprio)
		queue_flags &= ~DEQUEUE_REPOSITION;

	const struct sched_class *prev_class = p->sched_class;
	const struct sched_class *next_class = __setscheduler_class(policy, newprio);
	if (prev_class != next_class && p->se.sched_delayed)
		dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED_TASK | DEQUEUE_CLOCK_FRESH);

	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, queue_flags);
	if (running)
		put_prev_task(rq, p, p);

	if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
		set_sched_params(p, attr, policy);
		p->sched_class = next_class;
		p->prio = newprio;
	}
	if (prev_class != p->sched_class && p->sched_class->switching_to)
		p->sched_class->switching_to(rq, p);

	if (queued) {
		int enqueue_flags = queue_flags;
		if (oldprio < p->prio)
			enqueue_flags |= ENQUEUE_AT_HEAD;
		enqueue_task(rq, p, enqueue_flags);
	}
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);

	preempt_disable();
	__balance_callbacks(rq);
	task_rq_unlock(rq, p, &rf);
	if (pi)
		rt_mutex_adjust_pi(p);
	preempt_enable();
	return 0;
}

} // extern "C"

namespace {

// The old-style request: a policy and a priority, the task's own nice
// value and custom slice kept.
int setscheduler_old(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	struct sched_attr attr = {};
	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = PRIO_TO_NICE(p->static_prio);
	if (p->se.custom_slice)
		attr.sched_runtime = p->se.slice;
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
	}
	return __sched_setscheduler(p, &attr, check, true);
}

} // namespace

extern "C" {

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return setscheduler_old(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return setscheduler_old(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, false, true);
}

void sched_set_fifo(struct task_struct *p)
{
	struct sched_param sp = {MAX_RT_PRIO / 2};

	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(struct task_struct *p)
{
	struct sched_param sp = {1};

	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(struct task_struct *p, int nice)
{
	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = nice;

	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

} // extern "C"

/* ---- System calls ---- */

namespace {

// Reads the caller's block: 0, -EFAULT, -E2BIG (with the size this kernel
// knows written back) or -EINVAL.
int sched_copy_attr(UserPtr<struct sched_attr> uattr, struct sched_attr *attr)
{
	u32 size;

	memset(attr, 0, sizeof(*attr));
	if (get_user(size, UserPtr<u32>::from_addr(uattr.addr())))
		return -EFAULT;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	bool too_big = size < SCHED_ATTR_SIZE_VER0 || size > PAGE_SIZE;
	if (!too_big) {
		if (copy_from_user(attr, uattr, min_t(size_t, size, sizeof(*attr))))
			return -EFAULT;
		if (size > sizeof(*attr)) {
			int ret = check_zeroed_user(UserPtr<const void>::from_addr(uattr.addr() + sizeof(*attr)),
						    size - sizeof(*attr));
			if (ret < 0)
				return ret;
			too_big = !ret;
		}
	}
	if (too_big) {
		(void)put_user((u32)sizeof(*attr), UserPtr<u32>::from_addr(uattr.addr()));
		return -E2BIG;
	}
	if (size < SCHED_ATTR_SIZE_VER1 && (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP))
		return -EINVAL;
	attr->sched_nice = clamp(attr->sched_nice, MIN_NICE, MAX_NICE);
	return 0;
}

// The task's current parameters, as sched_getattr reports them.
void get_params(struct task_struct *p, struct sched_attr *attr)
{
	if (p->policy == SCHED_DEADLINE) {
		attr->sched_priority = p->rt_priority;
		attr->sched_runtime = p->dl.dl_runtime;
		attr->sched_deadline = p->dl.dl_deadline;
		attr->sched_period = p->dl.dl_period;
		attr->sched_flags = (attr->sched_flags & ~kDlFlags) | p->dl.flags;
	} else if (rt_policy((int)p->policy)) {
		attr->sched_priority = p->rt_priority;
	} else {
		attr->sched_nice = task_nice(p);
		attr->sched_runtime = p->se.slice;
	}
}

long do_sched_setscheduler(pid_t pid, int policy, UserPtr<struct sched_param> param)
{
	struct sched_param lparam;

	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	struct task_struct *p = find_get_task_by_pid(pid);
	if (!p)
		return -ESRCH;
	long ret = sched_setscheduler(p, policy, &lparam);
	put_task_struct(p);
	return ret;
}

// The task a reader names, under the RCU read lock the caller holds:
// -EINVAL for a negative pid, -ESRCH when there is none.
struct task_struct *find_task_rcu(pid_t pid)
{
	if (pid < 0)
		return (struct task_struct *)ERR_PTR(-EINVAL);
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	return p ? p : (struct task_struct *)ERR_PTR(-ESRCH);
}

} // namespace

SYSCALL_DEFINE3(sched_setscheduler, pid_t, pid, int, policy, UserPtr<struct sched_param>, param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

SYSCALL_DEFINE2(sched_setparam, pid_t, pid, UserPtr<struct sched_param>, param)
{
	return do_sched_setscheduler(pid, -1, param);
}

SYSCALL_DEFINE3(sched_setattr, pid_t, pid, UserPtr<struct sched_attr>, uattr, unsigned int, flags)
{
	struct sched_attr attr;

	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	int ret = sched_copy_attr(uattr, &attr);
	if (ret)
		return ret;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
		attr.sched_policy = (u32)-1;
	struct task_struct *p = find_get_task_by_pid(pid);
	if (!p)
		return -ESRCH;
	if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
		get_params(p, &attr);
	ret = sched_setattr(p, &attr);
	put_task_struct(p);
	return ret;
}

SYSCALL_DEFINE1(sched_getscheduler, pid_t, pid)
{
	RcuReadGuard g;
	struct task_struct *p = find_task_rcu(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long policy = p->policy;
	if (p->sched_reset_on_fork)
		policy |= SCHED_RESET_ON_FORK;
	return policy;
}

SYSCALL_DEFINE2(sched_getparam, pid_t, pid, UserPtr<struct sched_param>, param)
{
	struct sched_param lp = {0};

	if (!param || pid < 0)
		return -EINVAL;
	{
		RcuReadGuard g;
		struct task_struct *p = find_task_rcu(pid);
		if (IS_ERR(p))
			return PTR_ERR(p);
		if (rt_policy((int)p->policy))
			lp.sched_priority = (int)p->rt_priority;
	}
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(sched_getattr, pid_t, pid, UserPtr<struct sched_attr>, uattr, unsigned int, usize, unsigned int,
		flags)
{
	struct sched_attr kattr = {};

	if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > PAGE_SIZE || flags)
		return -EINVAL;
	{
		RcuReadGuard g;
		struct task_struct *p = find_task_rcu(pid);
		if (IS_ERR(p))
			return PTR_ERR(p);
		kattr.sched_policy = p->policy;
		if (p->sched_reset_on_fork)
			kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		get_params(p, &kattr);
		kattr.sched_flags &= SCHED_FLAG_ALL;
	}
	if (!access_ok(uattr, usize))
		return -EFAULT;
	kattr.size = min_t(unsigned int, usize, sizeof(kattr));
	return copy_to_user(uattr, &kattr, kattr.size) ? -EFAULT : 0;
}

// The real-time policies' bound, 0 for the others, -EINVAL for what is
// no policy.
static long priority_bound(int policy, long rt_bound)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return rt_bound;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
	case 7:
		return 0;
	}
	return -EINVAL;
}

SYSCALL_DEFINE1(sched_get_priority_max, int, policy)
{
	return priority_bound(policy, MAX_RT_PRIO - 1);
}

SYSCALL_DEFINE1(sched_get_priority_min, int, policy)
{
	return priority_bound(policy, 1);
}

extern "C" int sched_rr_get_interval(pid_t pid, struct timespec64 *t)
{
	unsigned int time_slice = 0;

	RcuReadGuard g;
	struct task_struct *p = find_task_rcu(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);
	{
		TaskRqLockGuard lock(p);
		if (p->sched_class->get_rr_interval)
			time_slice = p->sched_class->get_rr_interval(lock.rq(), p);
	}
	jiffies_to_timespec64(time_slice, t);
	return 0;
}

SYSCALL_DEFINE2(sched_rr_get_interval, pid_t, pid, UserPtr<struct __kernel_timespec>, interval)
{
	struct timespec64 t;
	int ret = sched_rr_get_interval(pid, &t);

	if (ret)
		return ret;
	struct __kernel_timespec kts = {t.tv_sec, t.tv_nsec};
	return copy_to_user(interval, &kts, sizeof(kts)) ? -EFAULT : 0;
}

// Only the 32-bit system-call table has a row for nice; 64-bit programs
// use setpriority.
SYSCALL_DEFINE1(nice, int, increment)
{
	increment = clamp(increment, -NICE_WIDTH, NICE_WIDTH);
	long nice = clamp(task_nice(current) + increment, (long)MIN_NICE, (long)MAX_NICE);

	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;
	set_user_nice(current, nice);
	return 0;
}

/*
 * Signals: generation (the decision to keep or drop, the queues, the
 * choice of the thread that takes a process-wide signal, the group kill a
 * fatal signal starts), delivery (dequeue, default actions, job-control
 * stops), masks, dispositions and the system calls.
 *
 * Everything signal-related in a process is guarded by its handlers'
 * siglock.
 */
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/init.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/entry-common.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/posix-timers.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/task_work.h>
#include <kavro/uaccess.h>
#include <asm/ptrace.h>

static struct kmem_cache *sigqueue_cachep;

extern "C" {

static inline void signal_wake_up(struct task_struct *t, bool fatal);

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;

	for (;;) {
		sighand = READ_ONCE(tsk->sighand);
		if (unlikely(sighand == nullptr))
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		// The task may have been released meanwhile.
		if (likely(sighand == tsk->sighand))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	return sighand;
}

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
}

// Takes part in a group stop; true when this thread completed it and the
// parent must be told.
bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		sig->flags = SIGNAL_STOP_STOPPED;
		return true;
	}
	return false;
}

int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace)
		return nullptr;
	if (p->signal->flags & SIGNAL_STOP_STOPPED)
		return &p->signal->group_exit_code;
	return nullptr;
}

void set_special_state(unsigned int state)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	WRITE_ONCE(current->__state, state);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}

int __group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	return send_signal_locked(sig, info, p, PIDTYPE_TGID);
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 0, p);
}

// Every other thread of the group gets SIGKILL; returns how many.
int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;
	int count = 0;

	p->signal->group_stop_count = 0;
	while_each_thread(p, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t->exit_state)
			continue;
		count++;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

unsigned long current_user_stack_pointer(void)
{
	return current_pt_regs()->sp;
}

void __init signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 0, SLAB_PANIC, nullptr);
}

static inline __sighandler_t sig_handler(struct task_struct *t, int sig)
{
	return t->sighand->action[sig - 1].sa.sa_handler;
}

static inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	__sighandler_t handler = sig_handler(t, sig);

	// The first process of the system ignores default-handled signals
	// unless the kernel forces them.
	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL &&
	    !(force && sig_kernel_only(sig)))
		return true;
	if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
		return true;
	return sig_handler_ignored(handler, sig);
}

static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	// A blocked signal stays queued: the handler may change before it
	// is unblocked.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	return sig_task_ignored(t, sig, force);
}

static inline bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

static bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
	    has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up_state(t, 0);
}

void recalc_sigpending(void)
{
	if (!recalc_sigpending_tsk(current))
		clear_thread_flag(TIF_SIGPENDING);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

static inline void signal_wake_up(struct task_struct *t, bool fatal)
{
	unsigned int state = 0;
	if (fatal) {
		t->jobctl &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
		state = TASK_WAKEKILL | __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}

bool signal_pending(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_SIGPENDING) || test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
}

bool fatal_signal_pending(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_SIGPENDING) && sigismember(&p->pending.signal, SIGKILL);
}

/* ---- Queues ---- */

static struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp,
					 bool override_rlimit)
{
	(void)sig;
	(void)t;
	(void)override_rlimit;
	struct sigqueue *q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp);
	if (q) {
		INIT_LIST_HEAD(&q->list);
		q->flags = 0;
	}
	return q;
}

// A timer's own entry stays with the timer; it is freed by the timer's
// deletion (or here, once the timer has given it up).
static void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	kmem_cache_free(sigqueue_cachep, q);
}

struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, false);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	spinlock_t *lock = &current->sighand->siglock;
	unsigned long flags;

	// Still queued: the dequeue or flush that takes it off frees it.
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	if (!list_empty(&q->list))
		q = nullptr;
	spin_unlock_irqrestore(lock, flags);
	if (q)
		__sigqueue_free(q);
}

void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void flush_signals(struct task_struct *t)
{
	SpinLockIrqSaveGuard g(&t->sighand->siglock);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];
	for (int i = _NSIG; i != 0; i--, ka++) {
		if (force_default || ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = 0;
		sigemptyset(&ka->sa.sa_mask);
	}
}

// Removes the signals in mask from a queue; true when any was pending.
static bool flush_sigqueue_mask(struct sigpending *s, const sigset_t *mask)
{
	sigset_t m;
	m.sig[0] = mask->sig[0] & s->signal.sig[0];
	if (sigisemptyset(&m))
		return false;
	sigandnsets(&s->signal, &s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	return true;
}

/* ---- Generation ---- */

// Stop and continue signals cancel each other; a fatal group exit drops
// everything. Returns whether the signal should be queued.
static bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & SIGNAL_GROUP_EXIT) {
		if (signal->core_state)
			return sig == SIGKILL;
		return false;
	} else if (sig_kernel_stop(sig)) {
		sigemptyset(&flush);
		sigaddset(&flush, SIGCONT);
		flush_sigqueue_mask(&signal->shared_pending, &flush);
		for_each_thread(p, t)
			flush_sigqueue_mask(&t->pending, &flush);
	} else if (sig == SIGCONT) {
		unsigned int why;
		sigemptyset(&flush);
		flush.sig[0] = SIG_KERNEL_STOP_MASK;
		flush_sigqueue_mask(&signal->shared_pending, &flush);
		for_each_thread(p, t) {
			flush_sigqueue_mask(&t->pending, &flush);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			if (likely(!(t->ptrace & PT_SEIZED))) {
				t->jobctl &= ~JOBCTL_STOPPED;
				wake_up_state(t, __TASK_STOPPED);
			}
		}
		why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why |= SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= SIGNAL_CLD_STOPPED;
		if (why) {
			signal->flags = why | SIGNAL_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

static inline bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (task_is_stopped_or_traced(p))
		return false;
	return task_curr(p) || !task_sigpending(p);
}

static void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if ((type == PIDTYPE_PID) || thread_group_empty(p)) {
		return;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	// A fatal signal takes the whole group down at once.
	if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) &&
	    !sigismember(&t->real_blocked, sig) &&
	    (sig == SIGKILL || !p->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			t = p;
			do {
				task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
				sigaddset(&t->pending.signal, SIGKILL);
				signal_wake_up(t, true);
			} while_each_thread(p, t);
			return;
		}
	}
	signal_wake_up(t, sig == SIGKILL);
}

static inline bool legacy_queue(struct sigpending *signals, int sig)
{
	return (sig < SIGRTMIN) && sigismember(&signals->signal, sig);
}

static int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t,
				enum pid_type type, bool force)
{
	struct sigpending *pending;
	struct sigqueue *q;
	int ret = 0;

	if (!prepare_signal(sig, t, force))
		return 0;

	pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;

	if ((sig == SIGKILL) || (t->flags & PF_KTHREAD))
		goto out_set;

	q = __sigqueue_alloc(sig, t, GFP_ATOMIC, sig < SIGRTMIN || info == SEND_SIG_PRIV ||
							 (info != SEND_SIG_NOINFO && info->si_code >= 0));
	if (q) {
		list_add_tail(&q->list, &pending->list);
		if (info == SEND_SIG_NOINFO) {
			clear_siginfo(&q->info);
			q->info.si_signo = sig;
			q->info.si_errno = 0;
			q->info.si_code = SI_USER;
			q->info.si_pid = task_tgid_vnr(current);
			q->info.si_uid = current_uid().val;
		} else if (info == SEND_SIG_PRIV) {
			clear_siginfo(&q->info);
			q->info.si_signo = sig;
			q->info.si_errno = 0;
			q->info.si_code = SI_KERNEL;
			q->info.si_pid = 0;
			q->info.si_uid = 0;
		} else {
			q->info = *info;
		}
	} else if (sig >= SIGRTMIN && info != SEND_SIG_NOINFO && info != SEND_SIG_PRIV &&
		   info->si_code != SI_USER) {
		// A real-time signal with information that could not be queued.
		return -EAGAIN;
	}

out_set:
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, type);
	return ret;
}

int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t,
		       enum pid_type type)
{
	bool force = info == SEND_SIG_PRIV || (info != SEND_SIG_NOINFO && info->si_code == SI_KERNEL);
	return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (lock_task_sighand(p, &flags)) {
		ret = send_signal_locked(sig, info, p, (enum pid_type)type);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

static bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *cred = current_cred();
	const struct cred *tcred = t->real_cred;

	return uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
	       uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid) || capable(CAP_KILL);
}

static int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (info == SEND_SIG_PRIV || (info != SEND_SIG_NOINFO && info->si_code == SI_KERNEL))
		return 0;
	if (same_thread_group(current, t))
		return 0;
	if (!kill_ok_by_cred(t)) {
		// SIGCONT goes to anything in the caller's session.
		if (sig != SIGCONT || task_session(current) != task_session(t))
			return -EPERM;
	}
	return 0;
}

int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type)
{
	int ret = check_kill_permission(sig, info, p);
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp)
{
	struct task_struct *p;
	int retval = -ESRCH, success = 0;

	if (!pgrp)
		return -ESRCH;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	return __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, int type)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	return group_send_sig_info(sig, info, p, type);
}

int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid)
{
	return kill_pid_info_type(sig, info, pid, PIDTYPE_TGID);
}

static int kill_something_info(int sig, struct kernel_siginfo *info, int pid)
{
	if (pid > 0)
		return kill_pid_info(sig, info, find_vpid(pid));
	// -INT_MIN has no positive counterpart.
	if (pid == INT_MIN)
		return -ESRCH;

	ReadLockIrqSaveGuard g(&tasklist_lock);
	if (pid != -1)
		return __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));

	int retval = 0, count = 0;
	struct task_struct *p;
	for_each_process(p) {
		if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
			int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
			++count;
			if (err != -EPERM)
				retval = err;
		}
	}
	return count ? retval : -ESRCH;
}

/* Forced signals: a fault in the task itself, which must take it. */
static int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t, bool fatal)
{
	unsigned long flags;
	int sig = info->si_signo;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = action->sa.sa_handler == SIG_IGN;
	bool blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored || fatal) {
		action->sa.sa_handler = SIG_DFL;
		if (blocked)
			sigdelset(&t->blocked, sig);
	}
	// A fault in the first process still takes it down.
	if (action->sa.sa_handler == SIG_DFL && (!t->ptrace || fatal))
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
	recalc_sigpending_and_wake(t);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

int force_sig_info(struct kernel_siginfo *info)
{
	return force_sig_info_to_task(info, current, false);
}

void force_sig(int sig)
{
	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = SI_KERNEL;
	force_sig_info(&info);
}

void force_fatal_sig(int sig)
{
	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = SI_KERNEL;
	force_sig_info_to_task(&info, current, true);
}

void force_sigsegv(int sig)
{
	if (sig == SIGSEGV)
		force_fatal_sig(SIGSEGV);
	else
		force_sig(SIGSEGV);
}

void force_sig_fault(int sig, int code, void *addr)
{
	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = code;
	info.si_addr = (unsigned long)addr;
	force_sig_info(&info);
}

// Queues a timer's entry: 0 when queued (or, still queued from the last
// expiry, counted as an overrun), 1 when the signal is ignored, -1 when
// the target is gone.
int send_sigqueue(struct sigqueue *q, struct pid *pid, int type)
{
	int sig = q->info.si_signo;
	struct sigpending *pending;
	struct task_struct *t;
	unsigned long flags;
	int ret = -1;

	rcu_read_lock();
	t = pid_task(pid, (enum pid_type)type);
	if (!t)
		goto out_rcu;
	ret = 1;
	if (!lock_task_sighand(t, &flags))
		goto out_rcu;
	if (!prepare_signal(sig, t, false))
		goto out;
	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		q->info.si_overrun++;
		goto out;
	}
	q->info.si_overrun = 0;
	pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
	list_add_tail(&q->list, &pending->list);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, (enum pid_type)type);
out:
	unlock_task_sighand(t, &flags);
out_rcu:
	rcu_read_unlock();
	return ret;
}

/* ---- Delivery ---- */

static int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
	if (!x)
		return 0;
	// Synchronous faults first, so a handler sees the fault it caused.
	unsigned long sync = x & (sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) |
				  sigmask(SIGTRAP) | sigmask(SIGFPE) | sigmask(SIGSYS));
	if (sync)
		x = sync;
	return __builtin_ctzl(x) + 1;
}

static void collect_signal(int sig, struct sigpending *list, struct kernel_siginfo *info,
			   bool *resched_timer)
{
	struct sigqueue *q, *first = nullptr;

	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (first) {
still_pending:
		list_del_init(&first->list);
		*info = first->info;
		// A periodic timer's signal: the timer is re-armed on delivery.
		*resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER &&
				 info->si_sys_private;
		__sigqueue_free(first);
	} else {
		// The record could not be allocated or was never needed.
		clear_siginfo(info);
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, struct kernel_siginfo *info,
			    bool *resched_timer)
{
	int sig = next_signal(pending, mask);
	if (sig)
		collect_signal(sig, pending, info, resched_timer);
	return sig;
}

int dequeue_signal(sigset_t *mask, struct kernel_siginfo *info, int *type)
{
	struct task_struct *tsk = current;

	bool resched_timer = false;

	*type = PIDTYPE_PID;
	int signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
	if (!signr) {
		*type = PIDTYPE_TGID;
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
		// ITIMER_REAL with an interval reloads when its signal is taken.
		if (unlikely(signr == SIGALRM)) {
			struct hrtimer *tmr = &tsk->signal->real_timer;
			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
				hrtimer_start_range_ns(tmr, hrtimer_get_softexpires(tmr),
						       hrtimer_get_expires(tmr) - hrtimer_get_softexpires(tmr),
						       HRTIMER_MODE_ABS);
			}
		}
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOBCTL_STOP_DEQUEUED;
	if (unlikely(resched_timer)) {
		// The timer's lock comes before the signal lock.
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
	}
	// The timer's generation is no business of the handler's.
	if (info->si_code == SI_TIMER)
		info->si_sys_private = 0;
	return signr;
}

// The group stop: every thread of the process stops; the last one to
// stop tells the parent.
static bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;

	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		struct task_struct *t;

		if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(sig->flags & SIGNAL_GROUP_EXIT) ||
		    unlikely(sig->group_exec_task))
			return false;
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, signr | gstop))
			sig->group_stop_count++;
		t = current;
		while_each_thread(current, t) {
			if (!task_is_stopped(t) && task_set_jobctl_pending(t, signr | gstop)) {
				sig->group_stop_count++;
				signal_wake_up(t, false);
			}
		}
	}

	int notify = 0;
	if (task_participate_group_stop(current))
		notify = CLD_STOPPED;
	current->jobctl |= JOBCTL_STOPPED;
	set_special_state(TASK_STOPPED);
	spin_unlock_irq(&current->sighand->siglock);

	if (notify) {
		ReadLockIrqSaveGuard g(&tasklist_lock);
		do_notify_parent_cldstop(current, false, notify);
	}
	schedule();
	return true;
}

bool get_signal(struct ksignal *ksig)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	if (unlikely(task_work_pending(current)))
		task_work_run();

	clear_thread_flag(TIF_NOTIFY_SIGNAL);

relock:
	spin_lock_irq(&sighand->siglock);

	// Tell the parent about a stop or continue it has not heard of.
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		{
			ReadLockIrqSaveGuard g(&tasklist_lock);
			do_notify_parent_cldstop(current, false, why);
		}
		goto relock;
	}

	for (;;) {
		struct k_sigaction *ka;

		// A group exit in progress: this thread goes too.
		if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exec_task) {
			signr = SIGKILL;
			sigdelset(&current->pending.signal, SIGKILL);
			recalc_sigpending();
			goto fatal;
		}

		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;

		int type;
		signr = dequeue_signal(&current->blocked, &ksig->info, &type);
		if (!signr)
			break;

		ka = &sighand->action[signr - 1];
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa.sa_flags & SA_RESETHAND)
				ka->sa.sa_handler = SIG_DFL;
			break;
		}

		if (sig_kernel_ignore(signr))
			continue;
		// The first process takes only what the kernel forces on it.
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;

		if (sig_kernel_stop(signr)) {
			// Terminal stops of an orphaned process group are dropped.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(signr)))
				goto relock;
			continue;
		}

	fatal:
		spin_unlock_irq(&sighand->siglock);
		current->flags |= PF_SIGNALED;
		// The dump stops the other threads and, once written, leaves
		// the core-dumped bit in the group's exit code.
		if (sig_kernel_coredump(signr))
			do_coredump(&ksig->info);
		do_group_exit(signr);
	}
	spin_unlock_irq(&sighand->siglock);
	ksig->sig = signr;
	return signr > 0;
}

static void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	tsk->blocked = *newset;
	recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;

	if (tsk->blocked.sig[0] == newset->sig[0])
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(newset);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	(void)stepping;
	if (failed) {
		force_sigsegv(ksig->sig);
		return;
	}
	// The handler runs with its mask and, unless it asked otherwise,
	// its own signal blocked.
	sigset_t blocked;
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
	if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	// The mask a sigsuspend-style call saved is in the frame now, and
	// the handler's return brings it back. Left set, the flag would make
	// the next signal's frame record that old mask instead of the one
	// the program has by then.
	clear_restore_sigmask();
	if (current->sas_ss_flags & SS_AUTODISARM) {
		current->sas_ss_sp = 0;
		current->sas_ss_size = 0;
	}
}

void exit_signals(struct task_struct *tsk)
{
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	spin_unlock_irq(&tsk->sighand->siglock);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;

	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	set_current_blocked(&newset);
	return 0;
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current, *t;

	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct k_sigaction *k = &p->sighand->action[sig - 1];

	spin_lock_irq(&p->sighand->siglock);
	if (oact)
		*oact = *k;
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		*k = *act;
		// Setting a signal to be ignored discards its pending
		// instances, in every thread.
		if (sig_handler_ignored(k->sa.sa_handler, sig)) {
			sigset_t mask;
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			flush_sigqueue_mask(&p->signal->shared_pending, &mask);
			for_each_thread(p, t)
				flush_sigqueue_mask(&t->pending, &mask);
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

/* ---- Alternate stacks ---- */

bool on_sig_stack(unsigned long sp)
{
	struct task_struct *t = current;
	if (t->sas_ss_flags & SS_AUTODISARM)
		return false;
	return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

static int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

unsigned long sigsp(unsigned long sp, struct ksignal *ksig)
{
	if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && !sas_ss_flags(sp))
		return current->sas_ss_sp + current->sas_ss_size;
	return sp;
}

static int do_sigaltstack(const struct stack_t_user *ss, struct stack_t_user *oss, unsigned long sp,
			  size_t min_ss_size)
{
	struct task_struct *t = current;

	if (oss) {
		memset(oss, 0, sizeof(*oss));
		oss->ss_sp = t->sas_ss_sp;
		oss->ss_size = t->sas_ss_size;
		oss->ss_flags = sas_ss_flags(sp) | t->sas_ss_flags;
	}
	if (ss) {
		unsigned long ss_sp = ss->ss_sp;
		size_t ss_size = ss->ss_size;
		unsigned int ss_flags = ss->ss_flags;

		if (unlikely(on_sig_stack(sp)))
			return -EPERM;
		unsigned int ss_mode = ss_flags & ~SS_FLAG_BITS;
		if (unlikely(ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0))
			return -EINVAL;
		if (ss_mode == SS_DISABLE) {
			ss_size = 0;
			ss_sp = 0;
		} else if (unlikely(ss_size < min_ss_size)) {
			return -ENOMEM;
		}
		t->sas_ss_sp = ss_sp;
		t->sas_ss_size = ss_size;
		t->sas_ss_flags = ss_flags & SS_FLAG_BITS;
	}
	return 0;
}

int restore_altstack(UserPtr<const struct stack_t_user> uss)
{
	struct stack_t_user nw;
	if (copy_from_user(&nw, uss, sizeof(nw)))
		return -EFAULT;
	(void)do_sigaltstack(&nw, nullptr, current_user_stack_pointer(), MINSIGSTKSZ);
	return 0;
}

int __save_altstack(UserPtr<struct stack_t_user> uss, unsigned long sp)
{
	struct task_struct *t = current;
	struct stack_t_user s = {};
	s.ss_sp = t->sas_ss_sp;
	s.ss_flags = sas_ss_flags(sp) | t->sas_ss_flags;
	s.ss_size = t->sas_ss_size;
	if (copy_to_user(uss, &s, sizeof(s)))
		return -EFAULT;
	if (t->sas_ss_flags & SS_AUTODISARM) {
		t->sas_ss_sp = 0;
		t->sas_ss_size = 0;
	}
	return 0;
}

int copy_siginfo_to_user(UserPtr<struct siginfo_user> to, const struct kernel_siginfo *from)
{
	struct siginfo_user u;
	memset(&u, 0, sizeof(u));
	u.k = *from;
	return copy_to_user(to, &u, sizeof(u)) ? -EFAULT : 0;
}

} // extern "C"

/* ---- The calls ---- */

SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
{
	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = SI_USER;
	info.si_pid = task_tgid_vnr(current);
	info.si_uid = current_uid().val;
	return kill_something_info(sig, &info, pid);
}

static int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p || (tgid > 0 && task_tgid_vnr(p) != tgid))
		return -ESRCH;
	int error = check_kill_permission(sig, info, p);
	if (!error && sig) {
		error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
		if (unlikely(error == -ESRCH))
			error = 0;
	}
	return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = SI_TKILL;
	info.si_pid = task_tgid_vnr(current);
	info.si_uid = current_uid().val;
	return do_send_specific(tgid, pid, sig, &info);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

SYSCALL_DEFINE2(tkill, pid_t, pid, int, sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

SYSCALL_DEFINE4(rt_sigaction, int, sig, UserPtr<const struct sigaction_k>, act,
		UserPtr<struct sigaction_k>, oact, size_t, sigsetsize)
{
	struct k_sigaction new_sa, old_sa;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
		return -EFAULT;
	int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
	if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE4(rt_sigprocmask, int, how, UserPtr<const sigset_t>, nset, UserPtr<sigset_t>, oset,
		size_t, sigsetsize)
{
	sigset_t old_set, new_set;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	old_set = current->blocked;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(rt_sigpending, UserPtr<sigset_t>, uset, size_t, sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t pending;
	spin_lock_irq(&current->sighand->siglock);
	sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	pending.sig[0] &= current->blocked.sig[0];
	if (copy_to_user(uset, &pending, sigsetsize))
		return -EFAULT;
	return 0;
}

// The temporary mask of pselect6, ppoll and epoll_pwait: installed for the
// call, the old one saved to come back when the call ends, or after the
// handler's frame is set up when a signal interrupted it.
extern "C" int set_user_sigmask(UserPtr<const sigset_t> umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t kmask;
	if (copy_from_user(&kmask, umask, sizeof(kmask)))
		return -EFAULT;
	set_restore_sigmask();
	current->saved_sigmask = current->blocked;
	set_current_blocked(&kmask);
	return 0;
}

extern "C" void restore_saved_sigmask_unless(bool interrupted)
{
	if (interrupted)
		return;
	if (test_and_clear_restore_sigmask())
		set_current_blocked(&current->saved_sigmask);
}

static int sigsuspend(sigset_t *set)
{
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	set_restore_sigmask();
	return -ERESTARTNOHAND;
}

SYSCALL_DEFINE2(rt_sigsuspend, UserPtr<const sigset_t>, unewset, size_t, sigsetsize)
{
	sigset_t newset;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}

SYSCALL_DEFINE0(pause)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}

SYSCALL_DEFINE2(sigaltstack, UserPtr<const struct stack_t_user>, uss, UserPtr<struct stack_t_user>,
		uoss)
{
	struct stack_t_user nw, old;
	if (uss && copy_from_user(&nw, uss, sizeof(nw)))
		return -EFAULT;
	int err = do_sigaltstack(uss ? &nw : nullptr, uoss ? &old : nullptr,
				 current_user_stack_pointer(), MINSIGSTKSZ);
	if (!err && uoss && copy_to_user(uoss, &old, sizeof(old)))
		err = -EFAULT;
	return err;
}

SYSCALL_DEFINE0(restart_syscall)
{
	struct restart_block *restart = &current->restart_block;
	return restart->fn(restart);
}

extern "C" long do_no_restart_syscall(struct restart_block *param)
{
	return -EINTR;
}

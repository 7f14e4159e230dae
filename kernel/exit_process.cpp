/*
 * The end of a user process: leaving the address space, the descriptor
 * table and the file-system context, telling the parent (the zombie and
 * its exit signal), handing the children to a reaper, group exit, and the
 * wait family of calls that reap zombies and report stops.
 */
#include <kavro/nsproxy.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/completion.h>
#include <kavro/rculist.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/fdtable.h>
#include <kavro/futex.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/namei.h>
#include <kavro/pidfd.h>
#include <kavro/err.h>
#include <kavro/posix-timers.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/kernel_stat.h>
#include <kavro/sched.h>
#include <kavro/tty.h>
#include <kavro/sched/signal.h>
#include <kavro/sched/cputime.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/task_work.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

extern "C" {

// What a thread owes others when it leaves an address space, by exit or
// exec: a thread waiting on its clear-tid word is woken and a vfork
// parent may run again.
static void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (tsk->clear_child_tid) {
		if (mm && mm_has_other_users(mm)) {
			// Nobody else would see it in a dead address space.
			(void)put_user(0, tsk->clear_child_tid);
			futex_wake_user(tsk->clear_child_tid, 1);
		}
		tsk->clear_child_tid = UserPtr<int>{};
	}
	if (tsk->vfork_done) {
		struct completion *vd = tsk->vfork_done;
		tsk->vfork_done = nullptr;
		complete_all(vd);
	}
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release(tsk, mm);
}

// Called by exec while the old address space is still the current one:
// the robust list and the clear-tid word are addresses in it.
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release(tsk, mm);
}

void exit_mm(void)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;

	exit_mm_release(tsk, mm);
	if (mm)
		exit_mm_drop(tsk);
}

/* ---- Reaping ---- */

static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct tty_struct *tty = nullptr;

	spin_lock(&tsk->sighand->siglock);
	if (!group_dead) {
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exec_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
	}
	// Its CPU timers stay allocated until their ids are deleted.
	posix_cpu_timers_exit(tsk);
	if (group_dead)
		posix_cpu_timers_exit_group(tsk);
	// Group sums read these and the live threads under the sequence
	// count: the thread's time moves from one to the other in one step.
	raw_spin_lock(&sig->stats_lock.lock);
	write_seqcount_begin(&sig->stats_lock.seqcount);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	task_io_accounting_add(&sig->ioac, &tsk->ioac);
	sig->nr_threads--;

	detach_pid(tsk, PIDTYPE_PID);
	if (group_dead) {
		tty = sig->tty;
		sig->tty = nullptr;
		detach_pid(tsk, PIDTYPE_TGID);
		detach_pid(tsk, PIDTYPE_PGID);
		detach_pid(tsk, PIDTYPE_SID);
		list_del_init(&tsk->sibling);
	}
	// Readers walk the thread list under RCU: the node keeps its way on.
	list_del_rcu(&tsk->thread_node);
	write_seqcount_end(&sig->stats_lock.seqcount);
	raw_spin_unlock(&sig->stats_lock.lock);
	list_del_rcu(&tsk->tasks);
	nr_threads--;

	struct sighand_struct *sighand = tsk->sighand;
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (group_dead) {
		flush_sigqueue(&sig->shared_pending);
	}
	flush_sigqueue(&tsk->pending);
	// The final free of a tty runs from the work queue, never here.
	tty_kref_put(tty);
}

// Takes a dead task off every list; the record goes with its last
// reference.
void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	int zap_leader;
repeat:
	{
		WriteLockIrqGuard g(&tasklist_lock);
		if (p->sighand)
			__exit_signal(p);
		else {
			list_del_rcu(&p->tasks);
			nr_threads--;
		}

		// A non-leader thread that was the last one lets a zombie
		// leader be reported.
		zap_leader = 0;
		leader = p->group_leader;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			zap_leader = do_notify_parent(leader, leader->exit_signal);
			if (zap_leader)
				leader->exit_state = EXIT_DEAD;
		}
	}
	exit_creds_at_release(p);
	put_task_struct_rcu_user(p);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

// Whether no member of the group (other than ignored_task) has a parent in
// another group of the same session: such a parent is what keeps a job
// under a shell's control. The caller holds tasklist_lock.
static int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	if (!pgrp)
		return 1;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	}
	return 1;
}

int is_current_pgrp_orphaned(void)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	return will_become_orphaned_pgrp(task_pgrp(current), nullptr);
}

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	}
	return false;
}

// A stopped job that loses the last parent able to continue it would stay
// stopped for ever: it gets SIGHUP, then SIGCONT. parent is null when tsk
// itself exits, else the exiting parent tsk is being taken from.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

struct task_struct *init_process(void)
{
	return find_task_by_vpid(1);
}

void exit_creds_at_release(struct task_struct *p)
{
	if (p->cred)
		exit_creds(p);
}

void exit_thread(struct task_struct *tsk)
{
	(void)tsk;
}

static struct task_struct *find_child_reaper(struct task_struct *father)
{
	(void)father;
	return init_process();
}

static void reparent_leader(struct task_struct *father, struct task_struct *p,
			    struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	p->exit_signal = SIGCHLD;
	// A zombie that nobody will wait for now goes at once.
	if (p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
			return;
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	if (list_empty(&father->children))
		return;
	struct task_struct *reaper = find_child_reaper(father);
	struct task_struct *p, *t;
	list_for_each_entry(p, &father->children, sibling) {
		for_each_thread(p, t) {
			t->real_parent = reaper;
			if (t->parent == father)
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, int group_dead)
{
	bool autoreap;
	struct task_struct *p, *n;
	LIST_HEAD(dead);

	{
		WriteLockIrqGuard g(&tasklist_lock);
		forget_original_parent(tsk, &dead);
		if (group_dead)
			kill_orphaned_pgrp(tsk->group_leader, nullptr);

		// A zombie from here on for whoever is told: the parent and the
		// pollers of the task's descriptors.
		tsk->exit_state = EXIT_ZOMBIE;
		if (tsk->flags & PF_KTHREAD) {
			// Nobody waits for a kernel thread.
			autoreap = true;
		} else if (thread_group_leader(tsk)) {
			autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
		} else {
			autoreap = true;
		}
		tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
		if (tsk->exit_state == EXIT_DEAD)
			list_add(&tsk->ptrace_entry, &dead);
		// Pollers of a thread's descriptor, and of a process's whose last
		// thread this is, learn of the exit.
		if (!thread_group_leader(tsk) || thread_group_empty(tsk))
			do_notify_pidfd(tsk);
		if (unlikely(tsk->signal->notify_count < 0))
			wake_up_process(tsk->signal->group_exec_task);
	}
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

// The process-level and task-level parts of an exit, in order; called by
// do_exit for every task that belongs to a user process.
void exit_process_parts(struct task_struct *tsk, long code)
{
	// While the process dumps core its threads wait here, their
	// registers and address space untouched.
	coredump_task_exit(tsk);
	exit_signals(tsk);
	int group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		// The first process must not end: nothing would reap orphans.
		if (unlikely(is_global_init(tsk)))
			panic("Attempted to kill init! exitcode=0x%08x\n", tsk->signal->group_exit_code ?: (int)code);
	}
	if (group_dead) {
		tsk->signal->group_exit_code = tsk->signal->group_exit_code ?: (int)code;
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk);
	}
	tsk->exit_code = (int)code;

	exit_mm();
	exit_files(tsk);
	exit_fs(tsk);
	exit_task_namespaces(tsk);
	if (group_dead)
		disassociate_ctty(1);
	task_work_run();
	exit_thread(tsk);
	exit_notify(tsk, group_dead);
}

void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->group_exec_task) {
		exit_code = 0;
	} else {
		struct sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else if (sig->group_exec_task) {
			exit_code = 0;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

} // extern "C"

SYSCALL_DEFINE1(exit, int, error_code)
{
	do_exit((error_code & 0xff) << 8);
}

SYSCALL_DEFINE1(exit_group, int, error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

/* ---- Waiting ---- */

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct kernel_siginfo *wo_info;
	int wo_stat;
	struct rusage_user *wo_rusage;
	struct wait_queue_entry child_wait;
	int notask_error;
};

static bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// __WCLONE waits for children that signal their parent with
	// something else than SIGCHLD; __WALL for both.
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE) && !ptrace &&
	    !(wo->wo_flags & __WALL))
		return 0;
	return 1;
}

// The child's usage as wait reports it: its whole group's times, split as
// user space sees them, plus those of the children it collected.
static void fill_wait_rusage(struct wait_opts *wo, struct task_struct *p)
{
	if (!wo->wo_rusage)
		return;
	memset(wo->wo_rusage, 0, sizeof(*wo->wo_rusage));
	u64 u, s;
	thread_group_cputime_adjusted(p, &u, &s);
	u += p->signal->cutime;
	s += p->signal->cstime;
	wo->wo_rusage->ru_utime_sec = u / 1000000000ULL;
	wo->wo_rusage->ru_utime_usec = (u % 1000000000ULL) / 1000;
	wo->wo_rusage->ru_stime_sec = s / 1000000000ULL;
	wo->wo_rusage->ru_stime_usec = (s % 1000000000ULL) / 1000;
}

static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
	pid_t pid = task_pid_vnr(p);
	int state, status;

	if (!(wo->wo_flags & WEXITED))
		return 0;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		goto out_info;
	}

	state = EXIT_ZOMBIE;
	if (!__atomic_compare_exchange_n(&p->exit_state, &state, EXIT_DEAD, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return 0;
	// The zombie is ours now; the lock is no longer needed for it.
	read_unlock(&tasklist_lock);

	u64 tgutime, tgstime;
	// Every thread of the group has exited: the group's times are final.
	thread_group_cputime_adjusted(p, &tgutime, &tgstime);
	{
		struct signal_struct *psig = current->signal;
		struct signal_struct *sig = p->signal;
		spin_lock_irq(&current->sighand->siglock);
		psig->cutime += tgutime + sig->cutime;
		psig->cstime += tgstime + sig->cstime;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		spin_unlock_irq(&current->sighand->siglock);
	}
	status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	get_task_struct(p);
	fill_wait_rusage(wo, p);
	wo->wo_stat = status;
	release_task(p);
	goto out;

out_info:
	fill_wait_rusage(wo, p);
	wo->wo_stat = status;
out:
	if (wo->wo_info) {
		struct kernel_siginfo *infop = wo->wo_info;
		if ((status & 0x7f) == 0) {
			infop->si_code = CLD_EXITED;
			infop->si_status = status >> 8;
		} else {
			infop->si_code = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
			infop->si_status = status & 0x7f;
		}
		infop->si_pid = pid;
		infop->si_uid = p->real_cred ? p->real_cred->uid.val : 0;
	}
	put_task_struct(p);
	return pid;
}

static int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	int exit_code = 0;
	spin_lock_irq(&p->sighand->siglock);
	int *p_code = task_stopped_code(p, ptrace);
	if (unlikely(!p_code))
		goto unlock_sig;
	exit_code = *p_code;
	if (!exit_code)
		goto unlock_sig;
	if (!(wo->wo_flags & WNOWAIT))
		*p_code = 0;
unlock_sig:
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;

	get_task_struct(p);
	pid_t pid = task_pid_vnr(p);
	read_unlock(&tasklist_lock);
	fill_wait_rusage(wo, p);
	wo->wo_stat = (exit_code << 8) | 0x7f;
	if (wo->wo_info) {
		wo->wo_info->si_code = ptrace ? CLD_TRAPPED : CLD_STOPPED;
		wo->wo_info->si_status = exit_code;
		wo->wo_info->si_pid = pid;
		wo->wo_info->si_uid = p->real_cred->uid.val;
	}
	put_task_struct(p);
	return pid;
}

static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;

	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	uid_t uid = p->real_cred->uid.val;
	spin_unlock_irq(&p->sighand->siglock);

	pid_t pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	fill_wait_rusage(wo, p);
	if (!wo->wo_info) {
		wo->wo_stat = 0xffff;
	} else {
		wo->wo_info->si_code = CLD_CONTINUED;
		wo->wo_info->si_status = SIGCONT;
		wo->wo_info->si_pid = pid;
		wo->wo_info->si_uid = uid;
	}
	put_task_struct(p);
	return pid;
}

// Returns a pid (reported, lock dropped), 0 (nothing to report) or an
// error (lock dropped).
static int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);

	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	int ret = eligible_child(wo, ptrace, p);
	if (!ret)
		return ret;
	if (exit_state == EXIT_ZOMBIE) {
		// A group leader is reported once all its threads are gone.
		if (!delay_group_leader(p))
			return wait_task_zombie(wo, p);
		wo->notask_error = 0;
		return 0;
	}
	wo->notask_error = 0;
	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, 0, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int child_wait_callback(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct task_struct *p = (struct task_struct *)key;

	if (p && !eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && p && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

static long do_wait(struct wait_opts *wo)
{
	long retval;

	init_waitqueue_entry(&wo->child_wait, current);
	wo->child_wait.func = child_wait_callback;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		wo->notask_error = -ECHILD;
		if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_task(wo->wo_pid, wo->wo_type)))
			goto notask;

		read_lock(&tasklist_lock);
		{
			struct task_struct *tsk = current;
			do {
				retval = do_wait_thread(wo, tsk);
				if (retval)
					goto end;
				if (wo->wo_flags & __WNOTHREAD)
					break;
			} while_each_thread(current, tsk);
		}
		read_unlock(&tasklist_lock);
notask:
		retval = wo->notask_error;
		if (!retval && !(wo->wo_flags & WNOHANG)) {
			retval = -ERESTARTSYS;
			if (!signal_pending(current)) {
				schedule();
				continue;
			}
		}
		break;
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

extern "C" long kernel_wait4(int upid, UserPtr<int> stat_addr, int options, UserPtr<struct rusage_user> ru)
{
	struct wait_opts wo;
	struct rusage_user r;
	struct pid *pid = nullptr;
	enum pid_type type;

	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	// -INT_MIN has no positive counterpart.
	if (upid == INT_MIN)
		return -ESRCH;

	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		ReadLockIrqSaveGuard g(&tasklist_lock);
		pid = get_pid(task_pgrp(current));
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	memset(&wo, 0, sizeof(wo));
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = 0;
	wo.wo_rusage = ru ? &r : nullptr;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
		ret = -EFAULT;
	if (ret > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE4(wait4, pid_t, upid, UserPtr<int>, stat_addr, int, options,
		UserPtr<struct rusage_user>, ru)
{
	return kernel_wait4(upid, stat_addr, options, ru);
}

SYSCALL_DEFINE5(waitid, int, which, pid_t, upid, UserPtr<struct siginfo_user>, infop, int, options,
		UserPtr<struct rusage_user>, ru)
{
	struct wait_opts wo;
	struct kernel_siginfo info;
	struct rusage_user r;
	struct pid *pid = nullptr;
	enum pid_type type;
	unsigned int f_flags = 0;

	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE |
			__WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		pid = find_get_pid(upid);
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid < 0)
			return -EINVAL;
		if (upid) {
			pid = find_get_pid(upid);
		} else {
			ReadLockIrqSaveGuard g(&tasklist_lock);
			pid = get_pid(task_pgrp(current));
		}
		break;
	case P_PIDFD:
		type = PIDTYPE_PID;
		if (upid < 0)
			return -EINVAL;
		pid = pidfd_get_pid((unsigned int)upid, &f_flags);
		if (IS_ERR(pid))
			return PTR_ERR(pid);
		break;
	default:
		return -EINVAL;
	}
	// A non-blocking descriptor does not wait, and says so.
	bool pidfd_nohang = (f_flags & O_NONBLOCK) && !(options & WNOHANG);
	if (pidfd_nohang)
		options |= WNOHANG;

	memset(&wo, 0, sizeof(wo));
	clear_siginfo(&info);
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = &info;
	wo.wo_rusage = ru ? &r : nullptr;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret < 0)
		return ret;
	if (!ret && pidfd_nohang)
		return -EAGAIN;
	if (ru && copy_to_user(ru, &r, sizeof(r)))
		return -EFAULT;
	if (!infop)
		return 0;
	// Nothing to report (WNOHANG): the record reads as zero.
	if (ret > 0) {
		info.si_signo = SIGCHLD;
		info.si_errno = 0;
	}
	if (copy_siginfo_to_user(infop, &info))
		return -EFAULT;
	return 0;
}

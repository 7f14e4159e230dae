/*
 * Controlling terminals and job control: which session a tty belongs to
 * and which of its process groups is in the foreground, how a session
 * leader gains and loses its terminal, the background check that stops a
 * background job touching the terminal, and the job-control ioctls.
 *
 * A process's terminal (signal->tty) is a counted reference changed under
 * its signal lock; the tty's session and foreground group are counted pid
 * references changed under ctrl.lock. Locks, outermost first: the tty
 * lock, the process list (read), a task's signal lock, ctrl.lock. The
 * secure attention key lives here too: it walks the same process list.
 */
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>
#include <kavro/tty_ldisc.h>
#include <kavro/uaccess.h>
#include <uapi/asm/signal.h>

#include "tty_internal.h"

// Whether the tty is the caller's controlling terminal.
extern "C" int tty_jobctrl_is_ctty(struct tty_struct *tty)
{
	return tty && READ_ONCE(current->signal->tty) == tty;
}

// A signal the caller can neither receive nor be stopped by.
static bool is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) ||
	       current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

// Makes the tty the caller's controlling terminal, with the caller's
// session and process group; the caller's signal lock is held.
static void __proc_set_tty(struct tty_struct *tty)
{
	{
		SpinLockIrqSaveGuard g(&tty->ctrl.lock);
		put_pid(tty->ctrl.session);
		put_pid(tty->ctrl.pgrp);
		tty->ctrl.pgrp = get_pid(task_pgrp(current));
		tty->ctrl.session = get_pid(task_session(current));
	}
	struct signal_struct *sig = current->signal;
	if (sig->tty) {
		tty_debug(tty, "current tty %s not NULL!!\n", sig->tty->name);
		tty_kref_put(sig->tty);
	}
	put_pid(sig->tty_old_pgrp);
	sig->tty_old_pgrp = nullptr;
	sig->tty = tty_kref_get(tty);
}

static void proc_set_tty(struct tty_struct *tty)
{
	SpinLockIrqGuard g(&current->sighand->siglock);
	__proc_set_tty(tty);
}

// Every process of the session loses its terminal; the process list is
// read-locked by the caller.
static void __session_clear_tty(struct pid *session)
{
	if (!session)
		return;
	struct task_struct *p;
	hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID])
		proc_clear_tty(p);
}

// The session the group belongs to: that of its first member, or of the
// process whose number it is while the group has no member.
static struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
	if (!p)
		p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session(p) : nullptr;
}

extern "C" {

struct tty_struct *get_current_tty(void)
{
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	struct tty_struct *tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

int __tty_check_change(struct tty_struct *tty, int sig)
{
	if (!tty_jobctrl_is_ctty(tty))
		return 0;

	int ret = 0;
	struct pid *tty_pgrp;
	{
		RcuReadGuard rcu;
		struct pid *pgrp = task_pgrp(current);
		{
			SpinLockIrqSaveGuard g(&tty->ctrl.lock);
			tty_pgrp = tty->ctrl.pgrp;
		}
		if (tty_pgrp && pgrp != tty_pgrp) {
			if (is_ignored(sig)) {
				// A background job that cannot be stopped may change
				// the terminal, but it gets nothing to read.
				if (sig == SIGTTIN)
					ret = -EIO;
			} else if (is_current_pgrp_orphaned()) {
				// Nobody would continue an orphaned job it stopped.
				ret = -EIO;
			} else {
				kill_pgrp(pgrp, sig, 1);
				set_thread_flag(TIF_SIGPENDING);
				ret = -ERESTARTSYS;
			}
		}
	}
	if (!tty_pgrp)
		tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
	return ret;
}

int tty_check_change(struct tty_struct *tty)
{
	return __tty_check_change(tty, SIGTTOU);
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	SpinLockIrqSaveGuard g(&tty->ctrl.lock);
	return get_pid(tty->ctrl.pgrp);
}

int tty_signal_pgrp(struct tty_struct *tty, int sig)
{
	struct pid *pgrp = tty_get_pgrp(tty);
	if (pgrp) {
		kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

// A session leader without a terminal that opens one for reading, which
// belongs to no session yet, takes it as its controlling terminal.
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	SpinLockGuard<spinlock_t> sg(&current->sighand->siglock);
	if (current->signal->leader && !current->signal->tty && !tty->ctrl.session &&
	    (filp->f_mode & FMODE_READ))
		__proc_set_tty(tty);
}

void proc_clear_tty(struct task_struct *p)
{
	struct tty_struct *tty;
	{
		SpinLockIrqSaveGuard g(&p->sighand->siglock);
		tty = p->signal->tty;
		p->signal->tty = nullptr;
	}
	tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	__session_clear_tty(session);
}

void disassociate_ctty(int on_exit)
{
	if (!current->signal->leader)
		return;

	struct tty_struct *tty = get_current_tty();
	if (tty) {
		// A leaving leader hangs up a real line; a pseudo-terminal's
		// master may still want it, so its foreground job only hears
		// of it.
		if (on_exit && tty->driver->type != TTYDRV_TYPE_PTY) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		// The terminal was hung up earlier: the foreground job it had
		// then hears of the leader's end now.
		struct pid *old_pgrp;
		{
			SpinLockIrqGuard g(&current->sighand->siglock);
			old_pgrp = current->signal->tty_old_pgrp;
			current->signal->tty_old_pgrp = nullptr;
		}
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	// The hang-up above may already have taken the terminal away.
	tty = get_current_tty();
	if (tty) {
		tty_lock(tty);
		{
			SpinLockIrqSaveGuard g(&tty->ctrl.lock);
			put_pid(tty->ctrl.session);
			put_pid(tty->ctrl.pgrp);
			tty->ctrl.session = nullptr;
			tty->ctrl.pgrp = nullptr;
		}
		tty_unlock(tty);
		tty_kref_put(tty);
	}

	// Cleared after the tty's group, which a hang-up running meanwhile
	// could have stored here again.
	{
		SpinLockIrqGuard g(&current->sighand->siglock);
		put_pid(current->signal->tty_old_pgrp);
		current->signal->tty_old_pgrp = nullptr;
	}
	session_clear_tty(task_session(current));
}

void no_tty(void)
{
	struct task_struct *tsk = current;
	disassociate_ctty(0);
	proc_clear_tty(tsk);
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	int refs = 0;
	struct pid *tty_pgrp = nullptr;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		struct pid *session = tty->ctrl.session;
		struct task_struct *p;
		if (session) {
			hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID]) {
				SpinLockGuard<spinlock_t> sg(&p->sighand->siglock);
				// The caller drops the references once no lock is held.
				if (p->signal->tty == tty) {
					p->signal->tty = nullptr;
					refs++;
				}
				if (!p->signal->leader)
					continue;
				send_signal_locked(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
				send_signal_locked(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
				put_pid(p->signal->tty_old_pgrp);
				p->signal->tty_old_pgrp = nullptr;
				SpinLockGuard<spinlock_t> cg(&tty->ctrl.lock);
				put_pid(tty_pgrp);
				tty_pgrp = get_pid(tty->ctrl.pgrp);
				if (tty->ctrl.pgrp)
					p->signal->tty_old_pgrp = get_pid(tty->ctrl.pgrp);
			}
		}
	}
	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

// The lowest descriptor by which the task has the tty open for reading,
// or -1; the task is locked.
static int tty_open_fd(struct task_struct *p, struct tty_struct *tty)
{
	struct files_struct *files = p->files;
	if (!files)
		return -1;
	SpinLockGuard<spinlock_t> g(&files->file_lock);
	for (unsigned int fd = 0; fd < files->max_fds; fd++) {
		struct file *f = files->fd[fd];
		if (f && tty_file_reads(f, tty))
			return (int)fd;
	}
	return -1;
}

// The secure attention key: everyone who could be listening on the tty
// is killed, so that what is typed next reaches a fresh login.
void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	struct pid *session;
	{
		SpinLockIrqSaveGuard g(&tty->ctrl.lock);
		session = get_pid(tty->ctrl.session);
	}
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		struct task_struct *p, *t;
		if (session) {
			hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID]) {
				tty_notice(tty, "SAK: killed process %d (%s): by session\n", task_pid_nr(p),
					   p->comm);
				group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
			}
		}
		for_each_process(p) {
			for_each_thread(p, t) {
				if (t->signal->tty == tty) {
					tty_notice(tty, "SAK: killed process %d (%s): by controlling tty\n",
						   task_pid_nr(t), t->comm);
					group_send_sig_info(SIGKILL, SEND_SIG_PRIV, t, PIDTYPE_SID);
					continue;
				}
				task_lock(t);
				int fd = tty_open_fd(t, tty);
				if (fd >= 0) {
					tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n",
						   task_pid_nr(t), t->comm, fd);
					group_send_sig_info(SIGKILL, SEND_SIG_PRIV, t, PIDTYPE_SID);
				}
				task_unlock(t);
			}
		}
	}
	put_pid(session);
}

} // extern "C"

// TTYIOC_SET_CTTY: a session leader without a terminal takes this one.
// The tty lock and the process list are held.
static long __tiocsctty(struct tty_struct *tty, struct file *file, unsigned long arg)
{
	struct signal_struct *sig = current->signal;
	if (sig->leader && task_session(current) == tty->ctrl.session)
		return 0;
	if (!sig->leader || sig->tty)
		return -EPERM;
	if (tty->ctrl.session) {
		// Only the administrator takes a terminal away from the session
		// that has it, and only when asking to.
		if (arg != 1 || !capable(TTY_CAP_SYS_ADMIN))
			return -EPERM;
		__session_clear_tty(tty->ctrl.session);
	}
	if (!(file->f_mode & FMODE_READ) && !capable(TTY_CAP_SYS_ADMIN))
		return -EPERM;
	proc_set_tty(tty);
	return 0;
}

static long tiocsctty(struct tty_struct *tty, struct file *file, unsigned long arg)
{
	tty_lock(tty);
	long ret;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		ret = __tiocsctty(tty, file, arg);
	}
	tty_unlock(tty);
	return ret;
}

// TTYIOC_SET_PGRP: the caller's terminal gets another foreground group
// of the caller's session.
static long tiocspgrp(struct tty_struct *real_tty, UserPtr<const int> p)
{
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;

	int pgrp_nr;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	SpinLockIrqGuard g(&real_tty->ctrl.lock);
	if (!tty_jobctrl_is_ctty(real_tty) || real_tty->ctrl.session != task_session(current))
		return -ENOTTY;
	RcuReadGuard rcu;
	struct pid *pgrp = find_vpid(pgrp_nr);
	if (!pgrp)
		return -ESRCH;
	if (session_of_pgrp(pgrp) != task_session(current))
		return -EPERM;
	put_pid(real_tty->ctrl.pgrp);
	real_tty->ctrl.pgrp = get_pid(pgrp);
	return 0;
}

extern "C" long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty,
				  struct file *file, unsigned int cmd, unsigned long arg)
{
	// A pseudo-terminal's master answers for its slave to anyone.
	bool master = tty != real_tty;

	switch (cmd) {
	case TTYIOC_DROP_CTTY:
		if (!tty_jobctrl_is_ctty(tty))
			return -ENOTTY;
		no_tty();
		return 0;
	case TTYIOC_SET_CTTY:
		return tiocsctty(real_tty, file, arg);
	case TTYIOC_GET_PGRP: {
		if (!master && !tty_jobctrl_is_ctty(real_tty))
			return -ENOTTY;
		struct pid *pgrp = tty_get_pgrp(real_tty);
		int nr = pid_vnr(pgrp);
		put_pid(pgrp);
		return put_user(nr, UserPtr<int>::from_addr(arg));
	}
	case TTYIOC_SET_PGRP:
		return tiocspgrp(real_tty, UserPtr<const int>::from_addr(arg));
	case TTYIOC_GET_SID: {
		if (!master && !tty_jobctrl_is_ctty(real_tty))
			return -ENOTTY;
		int nr;
		{
			SpinLockIrqSaveGuard g(&real_tty->ctrl.lock);
			if (!real_tty->ctrl.session)
				return -ENOTTY;
			nr = pid_vnr(real_tty->ctrl.session);
		}
		return put_user(nr, UserPtr<int>::from_addr(arg));
	}
	}
	return -ENOIOCTLCMD;
}

/*
 * Controlling terminals and job control: the background check, the
 * foreground process group, and the job-control ioctls.
 *
 * Sessions, process groups and the per-process controlling-terminal slot
 * belong to the process layer; until it keeps them no process has a
 * controlling terminal, so every check below takes the "not the caller's
 * terminal" branch and opens never acquire one.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>
#include <uapi/asm/signal.h>

#include "tty_internal.h"

extern "C" {
/* Process layer. */
int kill_pgrp(struct pid *pid, int sig, int priv);
int pid_vnr(struct pid *pid);
struct pid *get_pid(struct pid *pid);
void put_pid(struct pid *pid);
}

// Whether the tty is the caller's controlling terminal.
extern "C" int tty_jobctrl_is_ctty(struct tty_struct *tty)
{
	struct tty_struct *ctty = get_current_tty();
	tty_kref_put(ctty);
	return ctty && ctty == tty;
}

extern "C" {

struct tty_struct *get_current_tty(void)
{
	return nullptr;
}

int __tty_check_change(struct tty_struct *tty, int sig)
{
	if (!tty_jobctrl_is_ctty(tty))
		return 0;

	struct pid *tty_pgrp;
	{
		SpinLockIrqSaveGuard g(&tty->ctrl.lock);
		tty_pgrp = tty->ctrl.pgrp;
	}
	if (!tty_pgrp)
		tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
	return 0;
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

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty) {}

void proc_clear_tty(struct task_struct *p) {}

void session_clear_tty(struct pid *session) {}

void disassociate_ctty(int on_exit) {}

void no_tty(void)
{
	disassociate_ctty(0);
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	// No process holds the tty as its controlling terminal; the
	// foreground group still hears of the hang-up when the session ends.
	if (exit_session)
		tty_signal_pgrp(tty, SIGHUP);
	return 0;
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg)
{
	bool master = tty->driver->type == TTYDRV_TYPE_PTY &&
		      tty->driver->subtype == TTYDRV_SUB_PTY_MASTER;

	switch (cmd) {
	case TTYIOC_DROP_CTTY:
		if (!tty_jobctrl_is_ctty(tty))
			return -ENOTTY;
		no_tty();
		return 0;
	case TTYIOC_SET_CTTY:
		// Only a session leader may take a controlling terminal.
		return -EPERM;
	case TTYIOC_GET_PGRP: {
		if (!master && !tty_jobctrl_is_ctty(real_tty))
			return -ENOTTY;
		struct pid *pgrp = tty_get_pgrp(real_tty);
		int nr = pid_vnr(pgrp);
		put_pid(pgrp);
		return put_user(nr, UserPtr<int>::from_addr(arg));
	}
	case TTYIOC_SET_PGRP: {
		int retval = tty_check_change(real_tty);
		if (retval == -EIO)
			return -ENOTTY;
		if (retval)
			return retval;
		int pgrp_nr;
		if (get_user(pgrp_nr, UserPtr<const int>::from_addr(arg)))
			return -EFAULT;
		if (pgrp_nr < 0)
			return -EINVAL;
		if (!tty_jobctrl_is_ctty(real_tty))
			return -ENOTTY;
		return -ESRCH;
	}
	case TTYIOC_GET_SID: {
		if (!master && !tty_jobctrl_is_ctty(real_tty))
			return -ENOTTY;
		struct pid *sid;
		{
			SpinLockIrqSaveGuard g(&real_tty->ctrl.lock);
			sid = real_tty->ctrl.session;
		}
		if (!sid)
			return -ENOTTY;
		return put_user(pid_vnr(sid), UserPtr<int>::from_addr(arg));
	}
	}
	return -ENOIOCTLCMD;
}

} // extern "C"

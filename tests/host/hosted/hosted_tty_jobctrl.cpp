// Job control for host tests: hosted tasks have no sessions or process
// groups, so no tty is anyone's controlling terminal, the background check
// always lets the caller through and the job-control ioctls find nothing.
#include "hosted_api.h"
#include <kavro/errno.h>
#include <kavro/tty.h>
#include <kavro/tty_ldisc.h>

extern "C" {

int tty_jobctrl_is_ctty(struct tty_struct *tty)
{
	return 0;
}

struct tty_struct *get_current_tty(void)
{
	return nullptr;
}

int __tty_check_change(struct tty_struct *tty, int sig)
{
	return 0;
}

int tty_check_change(struct tty_struct *tty)
{
	return 0;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	return nullptr;
}

int tty_signal_pgrp(struct tty_struct *tty, int sig)
{
	return 0;
}

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty) {}

void proc_clear_tty(struct task_struct *p) {}

void session_clear_tty(struct pid *session) {}

void disassociate_ctty(int on_exit) {}

void no_tty(void) {}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	return 0;
}

// Nobody holds a hosted tty: the secure attention key only flushes it.
void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TTYIOC_DROP_CTTY:
	case TTYIOC_GET_PGRP:
	case TTYIOC_SET_PGRP:
	case TTYIOC_GET_SID:
		return -ENOTTY;
	case TTYIOC_SET_CTTY:
		return -EPERM;
	}
	return -ENOIOCTLCMD;
}

} // extern "C"

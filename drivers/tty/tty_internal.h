// What the files of the terminal core share among themselves.
#pragma once

#include <kavro/tty.h>
#include <kavro/tty_port.h>

#define TTY_CAP_SYS_MODULE 16
#define TTY_CAP_SYS_ADMIN 21
#define TTY_CAP_CHECKPOINT_RESTORE 40

/* The tick is 250 Hz: 5 seconds of discipline-lock wait. */
#define TTY_LDISC_LOCK_TIMEOUT (5 * HZ)

#define tty_msg(level, tty, fmt, ...) \
	printk(level "%s %s: " fmt, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_err(tty, fmt, ...) tty_msg(KERN_ERR, tty, fmt, ##__VA_ARGS__)
#define tty_warn(tty, fmt, ...) tty_msg(KERN_WARNING, tty, fmt, ##__VA_ARGS__)
#define tty_notice(tty, fmt, ...) tty_msg(KERN_NOTICE, tty, fmt, ##__VA_ARGS__)
#define tty_info(tty, fmt, ...) tty_msg(KERN_INFO, tty, fmt, ##__VA_ARGS__)
#define tty_debug(tty, fmt, ...) tty_msg(KERN_DEBUG, tty, fmt, ##__VA_ARGS__)

static inline bool tty_test_flag(const struct tty_struct *tty, int bit)
{
	return (READ_ONCE(tty->flags) >> bit) & 1;
}

extern "C" {
void tty_buffer_set_halted_for_test(struct tty_port *port);
void __tty_hangup(struct tty_struct *tty, int exit_session);
void tty_ldisc_hangup_wake(struct tty_struct *tty);
ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter);
int tty_jobctrl_is_ctty(struct tty_struct *tty);
/* Whether a file is the console redirection (its writes are redirected). */
bool tty_file_is_console(struct file *file);
struct tty_struct *tty_file_tty(struct file *file);
int tty_signal_pgrp(struct tty_struct *tty, int sig);
bool tty_file_reads(struct file *file, struct tty_struct *tty);
}

#include <kavro/sched.h>

// Sleeps interruptibly until cond() holds: 0, or -ERESTARTSYS on a signal.
template <typename Cond>
static inline int tty_wait_interruptible(wait_queue_head_t *wq, Cond cond)
{
	if (cond())
		return 0;
	struct wait_queue_entry entry;
	init_wait_entry(&entry, 0);
	int ret = 0;
	for (;;) {
		prepare_to_wait(wq, &entry, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(wq, &entry);
	return ret;
}

// The same with a limit in ticks: the time left (at least 1) when cond()
// held, 0 when the time ran out, -ERESTARTSYS on a signal.
template <typename Cond>
static inline long tty_wait_interruptible_timeout(wait_queue_head_t *wq, Cond cond, long timeout)
{
	if (cond())
		return timeout ? timeout : 1;
	struct wait_queue_entry entry;
	init_wait_entry(&entry, 0);
	long ret;
	for (;;) {
		prepare_to_wait(wq, &entry, TASK_INTERRUPTIBLE);
		if (cond()) {
			ret = timeout ? timeout : 1;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!timeout) {
			ret = 0;
			break;
		}
		timeout = schedule_timeout(timeout);
	}
	finish_wait(wq, &entry);
	return ret;
}

#define MIN_CHAR(tty) CC_CHAR(tty, VMIN)
#define TIME_CHAR(tty) CC_CHAR(tty, VTIME)

// A wait entry that remembers a wake-up arriving between the caller's
// test and its sleep, so that it is never lost (the entry stays queued).
static inline int tty_woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode,
					  int sync, void *key)
{
	smp_mb();
	WRITE_ONCE(wq_entry->flags, wq_entry->flags | WQ_FLAG_WOKEN);
	return default_wake_function(wq_entry, mode, sync, key);
}

static inline void tty_init_woken_entry(struct wait_queue_entry *wq_entry)
{
	wq_entry->flags = 0;
	wq_entry->private_ = current;
	wq_entry->func = tty_woken_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline long tty_wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout)
{
	set_current_state(mode);
	if (!(READ_ONCE(wq_entry->flags) & WQ_FLAG_WOKEN) && !signal_pending(current))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(wq_entry->flags, wq_entry->flags & ~WQ_FLAG_WOKEN);
	smp_mb();
	return timeout;
}

static inline long tty_sleep_interruptible(long ticks)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(ticks);
}

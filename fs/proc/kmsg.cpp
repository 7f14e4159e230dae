// /proc/kmsg: the destructive reader of the kernel log that syslog
// daemons use; every operation goes through the syslog actions.

#include "internal.h"
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/poll.h>
#include <kavro/uio.h>
#include <kavro/wait.h>

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_FROM_PROC 1

extern "C" {
int do_syslog(int type, UserPtr<char> buf, int len, int source);
extern struct wait_queue_head log_wait;
}

static int kmsg_open(struct inode *inode, struct file *file)
{
	return do_syslog(SYSLOG_ACTION_OPEN, UserPtr<char>(), 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(struct inode *inode, struct file *file)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, UserPtr<char>(), 0, SYSLOG_FROM_PROC);
	return 0;
}

// The log is copied straight to the reader's buffer, so only reads into
// user memory are served.
static ssize_t kmsg_read(struct kiocb *iocb, struct iov_iter *to)
{
	if (!user_backed_iter(to))
		return -EINVAL;
	if ((iocb->ki_filp->f_flags & O_NONBLOCK) &&
	    !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, UserPtr<char>(), 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	const struct iovec *iov = iter_iov(to);
	size_t len = iov->iov_len - to->iov_offset;
	if (len > iov_iter_count(to))
		len = iov_iter_count(to);
	if (len > INT_MAX)
		len = INT_MAX;
	UserPtr<char> buf = user_ptr_cast<char>(iov->iov_base) + to->iov_offset;
	int n = do_syslog(SYSLOG_ACTION_READ, buf, (int)len, SYSLOG_FROM_PROC);
	if (n > 0)
		iov_iter_advance(to, (size_t)n);
	return n;
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, UserPtr<char>(), 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

static const struct proc_ops kmsg_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = kmsg_open,
	.proc_read_iter = kmsg_read,
	.proc_lseek = generic_file_llseek,
	.proc_release = kmsg_release,
	.proc_poll = kmsg_poll,
};

static int __init proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &kmsg_proc_ops);
	return 0;
}
fs_initcall(proc_kmsg_init);

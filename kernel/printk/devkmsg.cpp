/*
 * The kernel log for user space: /dev/kmsg (one structured record per
 * read, each reader with its own position; writes inject messages) and
 * the syslog call (text lines with their priority prefix, one shared
 * reader position, clearing).
 */
#include <stdarg.h>
#include <kavro/syscalls.h>
#include <kavro/errno.h>
#include <kavro/kstrtox.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/wait.h>
#include <uapi/kavro/fcntl.h>

#include "internal.h"
#include "printk_ringbuffer.h"

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3

#define LOG_LINE_MAX 1024
#define CAP_SYSLOG 34

extern "C" {
bool capable(int cap);
extern u64 syslog_seq;
extern u32 log_buf_len;
}

DECLARE_WAIT_QUEUE_HEAD(log_wait);

/* Writes to /dev/kmsg: logged (on), dropped (off), or rate-limited (0). */
#define DEVKMSG_LOG_MASK_ON 1
#define DEVKMSG_LOG_MASK_OFF 2
#define DEVKMSG_LOG_MASK_LOCK 4
static int devkmsg_log;

int dmesg_restrict = 1;

/* The first record after the last clear. */
static u64 clear_seq;
static DEFINE_MUTEX(syslog_lock);
static size_t syslog_partial;
static bool syslog_time;
static int saved_console_loglevel = -1;

static size_t syslog_prefix_len(const struct printk_info *info, bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	return info_print_prefix(info, true, time, prefix);
}

static __printf(3, 4) void devkmsg_emit(int facility, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
}

// Sleeps until a record exists at seq: 0, or the interruption.
static int wait_for_record(u64 seq)
{
	struct wait_queue_entry w;
	int ret = 0;

	init_wait_entry(&w, 0);
	for (;;) {
		prepare_to_wait(&log_wait, &w, TASK_INTERRUPTIBLE);
		if (prb_read_valid(prb, seq, nullptr))
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&log_wait, &w);
	return ret;
}

struct devkmsg_user {
	u64 seq;
	struct ratelimit_state rs;
	struct mutex lock;
	struct printk_buffers pbufs;
};

extern "C" int __control_devkmsg(const char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		devkmsg_log = 0;
		return 9;
	}
	return -EINVAL;
}

// Reads through /proc/kmsg need no further check; the others need the
// syslog capability unless the action only reads.
static int check_syslog_permissions(int type, int source)
{
	if (source == 1 && type != 1)
		return 0;
	if ((dmesg_restrict || (type != 3 && type != 10)) && !capable(CAP_SYSLOG))
		return -EPERM;
	return 0;
}

static int devkmsg_open(struct inode *inode, struct file *file)
{
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;

	if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
		int err = check_syslog_permissions(3, 0);
		if (err)
			return err;
	}

	struct devkmsg_user *user = (struct devkmsg_user *)kvmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;
	ratelimit_default_init(&user->rs);
	ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
	mutex_init(&user->lock);
	user->seq = prb_first_valid_seq(prb);
	file->private_data = user;
	return 0;
}

static int devkmsg_release(struct inode *inode, struct file *file)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	if (!user)
		return 0;
	if (user->rs.missed)
		printk(KERN_WARNING "printk: %s: %d output lines suppressed due to ratelimiting\n",
		       current->comm, user->rs.missed);
	kvfree(user);
	return 0;
}

static ssize_t devkmsg_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	struct printk_message pmsg = {.pbufs = &user->pbufs};
	size_t count = iov_iter_count(to);
	ssize_t ret;

	MutexGuard g(&user->lock);
	if (!printk_get_next_message(&pmsg, user->seq, true, false)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		g.unlock();
		ret = wait_for_record(READ_ONCE(user->seq));
		if (ret)
			return ret;
		g.lock(&user->lock);
		if (!printk_get_next_message(&pmsg, user->seq, true, false))
			return -EAGAIN;
	}

	if (pmsg.dropped) {
		// The reader learns that it lost records and goes on with the
		// oldest one left.
		user->seq = pmsg.seq;
		return -EPIPE;
	}

	user->seq = pmsg.seq + 1;
	if (pmsg.outbuf_len > count)
		return -EINVAL;
	if (copy_to_iter(pmsg.pbufs->outbuf, pmsg.outbuf_len, to) != pmsg.outbuf_len)
		return -EFAULT;
	return (ssize_t)pmsg.outbuf_len;
}

static ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct devkmsg_user *user = (struct devkmsg_user *)iocb->ki_filp->private_data;
	size_t len = iov_iter_count(from);
	int facility = 1; // user
	int level = default_message_loglevel;

	if (len > LOG_LINE_MAX)
		return -EINVAL;
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return (ssize_t)len;
	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && user && !___ratelimit(&user->rs, current->comm))
		return (ssize_t)len;

	char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (buf == nullptr)
		return -ENOMEM;
	buf[len] = '\0';
	if (copy_from_iter(buf, len, from) != len) {
		kfree(buf);
		return -EFAULT;
	}

	char *line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned int u = (unsigned int)simple_strtoul(line + 1, &endp, 10);
		if (endp && endp[0] == '>') {
			level = (int)(u & 7);
			if (u >> 3)
				facility = (int)((u >> 3) & 0xff);
			endp++;
			line = endp;
		}
	}

	devkmsg_emit(facility, level, "%s", line);
	kfree(buf);
	return (ssize_t)len;
}

static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;

	if (offset)
		return -ESPIPE;

	switch (whence) {
	case SEEK_SET:
		user->seq = prb_first_valid_seq(prb);
		return 0;
	case SEEK_DATA:
		user->seq = READ_ONCE(clear_seq);
		return 0;
	case SEEK_END:
		user->seq = prb_next_seq(prb);
		return 0;
	default:
		return -EINVAL;
	}
}

static unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	struct printk_info info;
	unsigned int ret = 0;

	poll_wait(file, &log_wait, wait);

	if (prb_read_valid_info(prb, user->seq, &info, nullptr)) {
		if (info.seq != user->seq)
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		else
			ret = POLLIN | POLLRDNORM;
	}
	return ret;
}

extern const struct file_operations kmsg_fops;
const struct file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read_iter = devkmsg_read,
	.write_iter = devkmsg_write,
	.open = devkmsg_open,
	.release = devkmsg_release,
	.poll = devkmsg_poll,
};

/* ---- syslog ---- */

static u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool time)
{
	struct printk_info info;
	unsigned int line_count;
	size_t len = 0;
	u64 seq;

	prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
		if (info.seq >= max_seq)
			break;
		len += info.text_len + line_count * syslog_prefix_len(&info, time) + 1;
	}
	if (seq < max_seq)
		max_seq = seq;

	prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
		if (len <= size || info.seq >= max_seq)
			break;
		len -= info.text_len + line_count * syslog_prefix_len(&info, time) + 1;
	}
	return seq;
}

// Reads the whole log (the newest part that fits) into a kernel buffer
// without moving the shared reader position.
extern "C" int syslog_print_all_kernel(char *out, size_t size, bool clear)
{
	struct printk_info info;
	struct printk_record r;
	char *text = (char *)kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL);
	size_t len = 0;
	u64 seq;
	bool time = printk_time;

	if (!text)
		return -ENOMEM;

	seq = find_first_fitting_seq(READ_ONCE(clear_seq), -1ULL, size, time);
	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);
	prb_for_each_record(seq, prb, seq, &r) {
		size_t textlen = record_print_text(&r, true, time);
		if (len + textlen > size) {
			seq--;
			break;
		}
		memcpy(out + len, text, textlen);
		len += textlen;
	}
	if (clear) {
		MutexGuard g(&syslog_lock);
		WRITE_ONCE(clear_seq, seq);
	}
	kfree(text);
	return (int)len;
}

static int syslog_print_all(UserPtr<char> buf, int size, bool clear)
{
	char *kbuf = (char *)kvmalloc((size_t)size, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	int len = syslog_print_all_kernel(kbuf, (size_t)size, clear);
	if (len > 0 && copy_to_user(buf, kbuf, (size_t)len))
		len = -EFAULT;
	kvfree(kbuf);
	return len;
}

// The shared reader: waits for records and consumes them, a record that
// does not fit a small buffer in parts.
static int syslog_print(UserPtr<char> buf, int size)
{
	struct printk_info info;
	struct printk_record r;
	char *text = (char *)kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL);
	int len = 0;

	if (!text)
		return -ENOMEM;
	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);

	MutexGuard g(&syslog_lock);
	while (!prb_read_valid(prb, syslog_seq, nullptr)) {
		g.unlock();
		int err = wait_for_record(syslog_seq);
		if (err) {
			kfree(text);
			return err;
		}
		g.lock(&syslog_lock);
	}

	while (size > 0) {
		size_t n, skip;

		if (!prb_read_valid(prb, syslog_seq, &r))
			break;
		if (r.info->seq != syslog_seq) {
			syslog_seq = r.info->seq;
			syslog_partial = 0;
		}
		if (!syslog_partial)
			syslog_time = printk_time;

		skip = syslog_partial;
		n = record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= (size_t)size) {
			syslog_seq++;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			n = (size_t)size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		if (!n)
			break;

		g.unlock();
		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			g.lock(&syslog_lock);
			break;
		}
		g.lock(&syslog_lock);
		len += (int)n;
		size -= (int)n;
		buf = buf + n;
	}
	g.unlock();
	kfree(text);
	return len;
}

extern "C" int do_syslog(int type, UserPtr<char> buf, int len, int source)
{
	int error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case 0: // close
	case 1: // open
		return 0;
	case 2: // read
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		return syslog_print(buf, len);
	case 3: // read all
	case 4: // read and clear
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		return syslog_print_all(buf, len, type == 4);
	case 5: { // clear
		MutexGuard g(&syslog_lock);
		WRITE_ONCE(clear_seq, prb_next_seq(prb));
		return 0;
	}
	case 6: // console off
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case 7: // console on
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case 8: // console level
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		saved_console_loglevel = -1;
		return 0;
	case 9: { // size unread
		struct printk_info info;
		unsigned int line_count;
		u64 seq;
		MutexGuard g(&syslog_lock);
		if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr))
			return 0;
		if (info.seq != syslog_seq) {
			syslog_seq = info.seq;
			syslog_partial = 0;
		}
		if (source == 1) {
			error = (int)(prb_next_seq(prb) - syslog_seq);
		} else {
			bool time = syslog_partial ? syslog_time : printk_time;
			error = 0;
			prb_for_each_info(syslog_seq, prb, seq, &info, &line_count) {
				error += (int)(info.text_len + line_count * syslog_prefix_len(&info, time) + 1);
				time = printk_time;
			}
			error -= (int)syslog_partial;
		}
		return error;
	}
	case 10: // size of buffer
		return (int)log_buf_len;
	default:
		return -EINVAL;
	}
}

extern "C" long ksys_syslog(int type, UserPtr<char> buf, int len)
{
	return do_syslog(type, buf, len, 0);
}

SYSCALL_DEFINE3(syslog, int, type, UserPtr<char>, buf, int, len)
{
	return ksys_syslog(type, buf, len);
}

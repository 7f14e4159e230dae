/*
 * Process descriptors: a file that holds a pid, opened by pidfd_open or
 * by clone with CLONE_PIDFD. It polls readable once the process (or, for
 * a thread descriptor, the thread) has exited, takes signals for its
 * target (pidfd_send_signal), lends the target's descriptors
 * (pidfd_getfd) and names a child to waitid.
 *
 * The file is an anonymous-inode file whose private data is a reference
 * to the pid; the thread flag lives in the file's flags.
 */
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/lock_guard.h>
#include <kavro/pidfd.h>
#include <kavro/poll.h>
#include <kavro/process.h>
#include <kavro/ptrace.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>

namespace {

int pidfd_release(struct inode *, struct file *file)
{
	put_pid((struct pid *)file->private_data);
	return 0;
}

// Readable once the target has exited: a thread descriptor when its
// thread has, a process descriptor when the leader is a zombie with no
// thread left; hung up once nothing uses the pid any more.
unsigned int pidfd_poll(struct file *file, struct poll_table_struct *pts)
{
	struct pid *pid = (struct pid *)file->private_data;
	bool thread = file->f_flags & PIDFD_THREAD;
	unsigned int mask = 0;

	poll_wait(file, &pid->wait_pidfd, pts);
	RcuReadGuard g;
	struct task_struct *task = pid_task(pid, thread ? PIDTYPE_PID : PIDTYPE_TGID);
	if (!task)
		mask = POLLIN | POLLRDNORM | POLLHUP;
	else if (READ_ONCE(task->exit_state) && (thread || thread_group_empty(task)))
		mask = POLLIN | POLLRDNORM;
	return mask;
}

const struct file_operations pidfd_fops = {
	.release = pidfd_release,
	.poll = pidfd_poll,
};

} // namespace

extern "C" {

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op != &pidfd_fops)
		return (struct pid *)ERR_PTR(-EBADF);
	return (struct pid *)file->private_data;
}

struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags)
{
	struct file *file = anon_inode_getfile("[pidfd]", &pidfd_fops, get_pid(pid), (int)(flags | O_RDWR));

	if (IS_ERR(file)) {
		put_pid(pid);
		return file;
	}
	// The file layer keeps only the access mode and O_NONBLOCK.
	file->f_flags |= flags & PIDFD_THREAD;
	return file;
}

int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
	{
		RcuReadGuard g;
		if (!pid || !pid_task(pid, (flags & PIDFD_THREAD) ? PIDTYPE_PID : PIDTYPE_TGID))
			return -EINVAL;
	}
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = pidfs_alloc_file(pid, flags | O_RDWR);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	*ret = file;
	return fd;
}

struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
	struct file *file = fget(fd);

	if (!file)
		return (struct pid *)ERR_PTR(-EBADF);
	struct pid *pid = pidfd_pid(file);
	if (!IS_ERR(pid)) {
		get_pid(pid);
		*flags = file->f_flags;
	}
	fput(file);
	return pid;
}

void do_notify_pidfd(struct task_struct *task)
{
	WARN_ON(!task->exit_state);
	wake_up_all(&task_pid(task)->wait_pidfd);
}

} // extern "C"

SYSCALL_DEFINE2(pidfd_open, pid_t, upid, unsigned int, flags)
{
	struct file *file;

	if (flags & ~(PIDFD_NONBLOCK | PIDFD_THREAD))
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	struct pid *pid = find_get_pid(upid);
	if (!pid)
		return -ESRCH;
	int fd = pidfd_prepare(pid, flags, &file);
	if (fd >= 0)
		fd_install((unsigned int)fd, file);
	put_pid(pid);
	return fd;
}

namespace {

int do_pidfd_getfd(struct pid *pid, int fd)
{
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	struct file *file = nullptr;

	if (!task)
		return -ESRCH;
	// The check and the lookup hold off an exec that would change what
	// the check allowed.
	int ret = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (ret) {
		put_task_struct(task);
		return ret;
	}
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
		ret = -EPERM;
	else if (fd >= 0)
		file = fget_task(task, (unsigned int)fd);
	mutex_unlock(&task->signal->cred_guard_mutex);
	if (!ret && !file)
		ret = (task->flags & PF_EXITING) ? -ESRCH : -EBADF;
	put_task_struct(task);
	if (ret)
		return ret;
	int newfd = get_unused_fd_flags(O_CLOEXEC);
	if (newfd < 0)
		fput(file);
	else
		fd_install((unsigned int)newfd, file);
	return newfd;
}

} // namespace

SYSCALL_DEFINE3(pidfd_getfd, int, pidfd, int, fd, unsigned int, flags)
{
	unsigned int f_flags;

	if (flags)
		return -EINVAL;
	struct pid *pid = pidfd_get_pid((unsigned int)pidfd, &f_flags);
	if (IS_ERR(pid))
		return PTR_ERR(pid);
	int ret = do_pidfd_getfd(pid, fd);
	put_pid(pid);
	return ret;
}

/* ---- Signals through a process descriptor ---- */

namespace {

// The caller's record: the first 48 bytes are what the kernel keeps, the
// rest must be zero.
int copy_user_siginfo(struct kernel_siginfo *info, UserPtr<struct siginfo_user> uinfo)
{
	static_assert(sizeof(struct kernel_siginfo) <= sizeof(struct siginfo_user));
	constexpr size_t kept = sizeof(struct kernel_siginfo);

	if (copy_from_user(info, uinfo, kept))
		return -EFAULT;
	int ret = check_zeroed_user(UserPtr<const void>::from_addr(uinfo.addr() + kept),
				    sizeof(struct siginfo_user) - kept);
	if (ret < 0)
		return ret;
	return ret ? 0 : -E2BIG;
}

} // namespace

SYSCALL_DEFINE4(pidfd_send_signal, int, pidfd, int, sig, UserPtr<struct siginfo_user>, uinfo, unsigned int,
		flags)
{
	struct kernel_siginfo kinfo;
	enum pid_type type;
	unsigned int f_flags;

	if (flags & ~(PIDFD_SIGNAL_THREAD | PIDFD_SIGNAL_THREAD_GROUP | PIDFD_SIGNAL_PROCESS_GROUP))
		return -EINVAL;
	if (flags & (flags - 1))
		return -EINVAL;
	struct pid *pid = pidfd_get_pid((unsigned int)pidfd, &f_flags);
	if (IS_ERR(pid))
		return PTR_ERR(pid);

	switch (flags) {
	case 0:
		type = (f_flags & PIDFD_THREAD) ? PIDTYPE_PID : PIDTYPE_TGID;
		break;
	case PIDFD_SIGNAL_THREAD:
		type = PIDTYPE_PID;
		break;
	case PIDFD_SIGNAL_THREAD_GROUP:
		type = PIDTYPE_TGID;
		break;
	default:
		type = PIDTYPE_PGID;
		break;
	}

	long ret;
	if (uinfo) {
		ret = copy_user_siginfo(&kinfo, uinfo);
		if (ret)
			goto out;
		ret = -EINVAL;
		if (kinfo.si_signo != sig)
			goto out;
		// Only a signal to the caller's own thread may claim to come
		// from the kernel or a queue.
		ret = -EPERM;
		if ((task_pid(current) != pid || type > PIDTYPE_TGID) &&
		    (kinfo.si_code >= 0 || kinfo.si_code == SI_TKILL))
			goto out;
	} else {
		clear_siginfo(&kinfo);
		kinfo.si_signo = sig;
		kinfo.si_errno = 0;
		kinfo.si_code = type == PIDTYPE_PID ? SI_TKILL : SI_USER;
		kinfo.si_pid = task_tgid_vnr(current);
		kinfo.si_uid = current_uid().val;
	}

	if (type == PIDTYPE_PGID) {
		ReadLockIrqSaveGuard g(&tasklist_lock);
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		ret = p ? __kill_pgrp_info(sig, &kinfo, task_pgrp(p)) : -ESRCH;
	} else {
		ret = kill_pid_info_type(sig, &kinfo, pid, type);
	}
out:
	put_pid(pid);
	return ret;
}

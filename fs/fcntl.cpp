// fcntl: descriptor duplication and flags, the file-status flags that may
// change after open, and the hand-off of pipe and write-hint commands.

#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/uaccess.h>
#include <kavro/errno.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"

// The status flags F_SETFL may change: append, non-blocking, direct I/O
// and no access time.
static constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

static int setfl(int, struct file *filp, unsigned int arg)
{
	struct inode *inode = file_inode(filp);
	if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
		if (!inode_owner_or_capable(&nop_mnt_idmap, inode))
			return -EPERM;
	// On FIFOs the direct flag selects packet mode; no other file here
	// does direct I/O.
	if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode))
		return -EINVAL;
	spin_lock(&filp->f_lock);
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	spin_unlock(&filp->f_lock);
	return 0;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	switch (cmd) {
	case F_DUPFD:
		return f_dupfd(arg, filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd(arg, filp, O_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec(fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec(fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return filp->f_flags;
	case F_SETFL:
		return setfl(fd, filp, arg);
	case F_DUPFD_QUERY: {
		struct file *other = fget_raw((unsigned int)arg);
		if (!other)
			return -EBADF;
		long same = other == filp;
		fput(other);
		return same;
	}
	case F_CREATED_QUERY:
		return (filp->f_mode & FMODE_CREATED) ? 1 : 0;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_fcntl(filp, cmd, arg);
	case F_GET_RW_HINT: {
		u64 h = file_inode(filp)->i_write_hint;
		if (copy_to_user(UserPtr<void>::from_addr(arg), &h, sizeof(h)))
			return -EFAULT;
		return 0;
	}
	case F_SET_RW_HINT: {
		u64 h;
		if (copy_from_user(&h, UserPtr<const void>::from_addr(arg), sizeof(h)))
			return -EFAULT;
		if (h > 5)
			return -EINVAL;
		file_inode(filp)->i_write_hint = (u8)h;
		if (filp->f_mapping->host != file_inode(filp))
			filp->f_mapping->host->i_write_hint = (u8)h;
		return 0;
	}
	default:
		// Record locks, leases, directory notification, owners for
		// signal-driven I/O and seals belong to facilities not built.
		return -EINVAL;
	}
}

static bool check_fcntl_cmd(unsigned cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_DUPFD_QUERY:
	case F_CREATED_QUERY:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

extern "C" long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	long err;
	if ((f->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd))
		err = -EBADF;
	else
		err = do_fcntl(fd, cmd, arg, f);
	fput(f);
	return err;
}

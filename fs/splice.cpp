// sendfile and copy_file_range: bytes move from one open file to another
// inside the kernel. Without page-sharing pipe buffers for files yet, the
// data go through a kernel bounce buffer, one chunk at a time.

#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/uio.h>
#include <kavro/sched.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"

static constexpr size_t SPLICE_CHUNK = 16 * PAGE_SIZE;

// Copies up to len bytes from in at *ppos to out at *out_pos (out_pos
// NULL: the output's own position, as for pipes). Returns the bytes moved,
// or the first error when none moved.
extern "C" ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out,
				    loff_t *out_pos, size_t len, unsigned int)
{
	if (!len)
		return 0;
	size_t bufsize = len < SPLICE_CHUNK ? len : SPLICE_CHUNK;
	char *buf = static_cast<char *>(kvmalloc(bufsize, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t done = 0;
	ssize_t err = 0;
	while ((size_t)done < len) {
		size_t want = len - done < bufsize ? len - done : bufsize;
		loff_t rpos = *ppos;
		ssize_t got = kernel_read(in, buf, want, &rpos);
		if (got <= 0) {
			err = got;
			break;
		}
		ssize_t put = 0;
		while (put < got) {
			loff_t wpos = out_pos ? *out_pos : out->f_pos;
			ssize_t n = kernel_write(out, buf + put, got - put, &wpos);
			if (n <= 0) {
				err = n ? n : -EIO;
				break;
			}
			if (out_pos)
				*out_pos = wpos;
			else
				out->f_pos = wpos;
			put += n;
		}
		// Only what reached the output counts as read.
		*ppos += put;
		done += put;
		if (put < got || got < (ssize_t)want)
			break;
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
	kvfree(buf);
	return done ? done : err;
}

extern "C" long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct file *in = fget(in_fd);
	if (!in)
		return -EBADF;
	long retval = -EBADF;
	struct file *out = nullptr;
	loff_t pos, out_pos;
	if (!(in->f_mode & FMODE_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in->f_pos;
	} else {
		pos = *ppos;
		if (!(in->f_mode & FMODE_PREAD))
			goto fput_in;
	}
	retval = -EINVAL;
	if ((ssize_t)count < 0 || pos < 0)
		goto fput_in;
	if (count > (size_t)MAX_RW_COUNT)
		count = MAX_RW_COUNT;

	retval = -EBADF;
	out = fget(out_fd);
	if (!out)
		goto fput_in;
	if (!(out->f_mode & FMODE_WRITE))
		goto fput_out;
	out_pos = out->f_pos;

	if (!max) {
		max = file_inode(in)->i_sb->s_maxbytes;
		if (file_inode(out)->i_sb->s_maxbytes < max)
			max = file_inode(out)->i_sb->s_maxbytes;
	}
	if ((u64)pos + count > (u64)max) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = max - pos;
	}
	if (get_pipe_info(out, true)) {
		// A pipe takes the data at its own end; its O_NONBLOCK decides
		// whether a full pipe makes us wait.
		retval = do_splice_direct(in, &pos, out, nullptr, count, 0);
	} else {
		retval = -EINVAL;
		if (out_pos < 0)
			goto fput_out;
		retval = do_splice_direct(in, &pos, out, &out_pos, count, 0);
	}
	if (retval > 0) {
		if (!get_pipe_info(out, true))
			out->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in->f_pos = pos;
	}
	if (pos > max)
		retval = -EOVERFLOW;
fput_out:
	fput(out);
fput_in:
	fput(in);
	return retval;
}

extern "C" long ksys_sendfile64(int out_fd, int in_fd, UserPtr<loff_t> offset, size_t count)
{
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(loff_t)))
			return -EFAULT;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (copy_to_user(offset, &pos, sizeof(loff_t)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

static int generic_copy_file_checks(struct file *in, loff_t pos_in, struct file *out,
				    loff_t pos_out, size_t *req_count, unsigned int flags)
{
	struct inode *inode_in = file_inode(in);
	struct inode *inode_out = file_inode(out);
	size_t count = *req_count;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE) ||
	    (out->f_flags & O_APPEND))
		return -EBADF;
	// Without a copy method of their own, only files of one file system
	// copy, unless the caller asked for a splice copy.
	if (!(flags & 0x1) && inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	if (IS_IMMUTABLE(inode_out))
		return -EPERM;
	if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
		return -EOVERFLOW;
	loff_t size_in = i_size_read(inode_in);
	if (pos_in >= size_in)
		count = 0;
	else if ((loff_t)count > size_in - pos_in)
		count = size_in - pos_in;
	loff_t limit = inode_out->i_sb->s_maxbytes;
	if (pos_out >= limit)
		return -EFBIG;
	if ((loff_t)count > limit - pos_out)
		count = limit - pos_out;
	if (inode_in == inode_out && (u64)pos_out + count > (u64)pos_in &&
	    (u64)pos_out < (u64)pos_in + count)
		return -EINVAL;
	*req_count = count;
	return 0;
}

extern "C" ssize_t vfs_copy_file_range(struct file *in, loff_t pos_in, struct file *out,
				       loff_t pos_out, size_t len, unsigned int flags)
{
	if (flags & ~0x1U)
		return -EINVAL;
	int ret = generic_copy_file_checks(in, pos_in, out, pos_out, &len, flags);
	if (ret)
		return ret;
	if (pos_in < 0 || pos_out < 0)
		return -EINVAL;
	if (len == 0)
		return 0;
	if (len > (size_t)MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	return do_splice_direct(in, &pos_in, out, &pos_out, len, 0);
}

extern "C" long ksys_copy_file_range(int fd_in, UserPtr<loff_t> off_in, int fd_out,
				     UserPtr<loff_t> off_out, size_t len, unsigned int flags)
{
	struct file *in = fget(fd_in);
	if (!in)
		return -EBADF;
	struct file *out = fget(fd_out);
	long ret = -EBADF;
	loff_t pos_in, pos_out;
	if (!out)
		goto out_in;
	ret = -EFAULT;
	if (off_in) {
		if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
			goto out;
	} else {
		pos_in = in->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
			goto out;
	} else {
		pos_out = out->f_pos;
	}
	ret = -EINVAL;
	if (flags != 0)
		goto out;
	ret = vfs_copy_file_range(in, pos_in, out, pos_out, len, flags);
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (off_in) {
			if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			in->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			out->f_pos = pos_out;
		}
	}
out:
	fput(out);
out_in:
	fput(in);
	return ret;
}

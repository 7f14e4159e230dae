/*
 * The system-call wrappers of the file calls whose bodies live in the VFS
 * (fs_syscalls.h): each turns the registers into the body's arguments.
 */
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/poll_wait.h>
#include <kavro/syscalls.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/mount.h>

SYSCALL_DEFINE3(read, unsigned int, fd, UserPtr<char>, buf, size_t, count)
{
	return ksys_read(fd, buf, count);
}

SYSCALL_DEFINE3(write, unsigned int, fd, UserPtr<const char>, buf, size_t, count)
{
	return ksys_write(fd, buf, count);
}

SYSCALL_DEFINE4(pread64, unsigned int, fd, UserPtr<char>, buf, size_t, count, loff_t, pos)
{
	return ksys_pread64(fd, buf, count, pos);
}

SYSCALL_DEFINE4(pwrite64, unsigned int, fd, UserPtr<const char>, buf, size_t, count, loff_t, pos)
{
	return ksys_pwrite64(fd, buf, count, pos);
}

SYSCALL_DEFINE3(open, UserPtr<const char>, filename, int, flags, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, filename, flags | O_LARGEFILE, mode);
}

SYSCALL_DEFINE4(openat, int, dfd, UserPtr<const char>, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, flags | O_LARGEFILE, mode);
}

SYSCALL_DEFINE2(creat, UserPtr<const char>, pathname, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

SYSCALL_DEFINE1(close, unsigned int, fd)
{
	return ksys_close(fd);
}

SYSCALL_DEFINE3(lseek, unsigned int, fd, loff_t, offset, unsigned int, whence)
{
	return ksys_lseek(fd, offset, whence);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes)
{
	return ksys_dup(fildes);
}

SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd)
{
	return ksys_dup2(oldfd, newfd);
}

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
{
	return ksys_dup3(oldfd, newfd, flags);
}

SYSCALL_DEFINE2(mkdir, UserPtr<const char>, pathname, umode_t, mode)
{
	return ksys_mkdirat(AT_FDCWD, pathname, mode);
}

SYSCALL_DEFINE3(mkdirat, int, dfd, UserPtr<const char>, pathname, umode_t, mode)
{
	return ksys_mkdirat(dfd, pathname, mode);
}

SYSCALL_DEFINE3(mknod, UserPtr<const char>, filename, umode_t, mode, unsigned int, dev)
{
	return ksys_mknodat(AT_FDCWD, filename, mode, dev);
}

SYSCALL_DEFINE4(mknodat, int, dfd, UserPtr<const char>, filename, umode_t, mode, unsigned int, dev)
{
	return ksys_mknodat(dfd, filename, mode, dev);
}

SYSCALL_DEFINE1(unlink, UserPtr<const char>, pathname)
{
	return ksys_unlinkat(AT_FDCWD, pathname, 0);
}

SYSCALL_DEFINE1(rmdir, UserPtr<const char>, pathname)
{
	return ksys_unlinkat(AT_FDCWD, pathname, AT_REMOVEDIR);
}

SYSCALL_DEFINE3(unlinkat, int, dfd, UserPtr<const char>, pathname, int, flag)
{
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	return ksys_unlinkat(dfd, pathname, flag);
}

SYSCALL_DEFINE2(symlink, UserPtr<const char>, oldname, UserPtr<const char>, newname)
{
	return ksys_symlinkat(oldname, AT_FDCWD, newname);
}

SYSCALL_DEFINE3(symlinkat, UserPtr<const char>, oldname, int, newdfd, UserPtr<const char>, newname)
{
	return ksys_symlinkat(oldname, newdfd, newname);
}

SYSCALL_DEFINE2(link, UserPtr<const char>, oldname, UserPtr<const char>, newname)
{
	return ksys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

SYSCALL_DEFINE5(linkat, int, olddfd, UserPtr<const char>, oldname, int, newdfd,
		UserPtr<const char>, newname, int, flags)
{
	return ksys_linkat(olddfd, oldname, newdfd, newname, flags);
}

SYSCALL_DEFINE2(rename, UserPtr<const char>, oldname, UserPtr<const char>, newname)
{
	return ksys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

SYSCALL_DEFINE4(renameat, int, olddfd, UserPtr<const char>, oldname, int, newdfd,
		UserPtr<const char>, newname)
{
	return ksys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

SYSCALL_DEFINE5(renameat2, int, olddfd, UserPtr<const char>, oldname, int, newdfd,
		UserPtr<const char>, newname, unsigned int, flags)
{
	return ksys_renameat2(olddfd, oldname, newdfd, newname, flags);
}

SYSCALL_DEFINE1(chdir, UserPtr<const char>, filename)
{
	return ksys_chdir(filename);
}

SYSCALL_DEFINE1(fchdir, unsigned int, fd)
{
	return ksys_fchdir(fd);
}

SYSCALL_DEFINE2(getcwd, UserPtr<char>, buf, unsigned long, size)
{
	return ksys_getcwd(buf, size);
}

SYSCALL_DEFINE2(newstat, UserPtr<const char>, filename, UserPtr<struct stat>, statbuf)
{
	return ksys_newfstatat(AT_FDCWD, filename, statbuf, 0);
}

SYSCALL_DEFINE2(newlstat, UserPtr<const char>, filename, UserPtr<struct stat>, statbuf)
{
	return ksys_newfstatat(AT_FDCWD, filename, statbuf, AT_SYMLINK_NOFOLLOW);
}

SYSCALL_DEFINE4(newfstatat, int, dfd, UserPtr<const char>, filename, UserPtr<struct stat>, statbuf,
		int, flag)
{
	return ksys_newfstatat(dfd, filename, statbuf, flag);
}

SYSCALL_DEFINE2(newfstat, unsigned int, fd, UserPtr<struct stat>, statbuf)
{
	return ksys_newfstat(fd, statbuf);
}

SYSCALL_DEFINE5(statx, int, dfd, UserPtr<const char>, filename, unsigned int, flags, unsigned int,
		mask, UserPtr<struct statx>, buffer)
{
	return ksys_statx(dfd, filename, flags, mask, buffer);
}

SYSCALL_DEFINE2(ftruncate, unsigned int, fd, loff_t, length)
{
	return ksys_ftruncate(fd, length);
}

SYSCALL_DEFINE3(getdents64, unsigned int, fd, UserPtr<void>, dirent, unsigned int, count)
{
	return ksys_getdents64(fd, dirent, count);
}

SYSCALL_DEFINE3(getdents, unsigned int, fd, UserPtr<void>, dirent, unsigned int, count)
{
	return ksys_getdents(fd, dirent, count);
}

SYSCALL_DEFINE1(pipe, UserPtr<int>, fildes)
{
	return ksys_pipe2(fildes, 0);
}

SYSCALL_DEFINE2(pipe2, UserPtr<int>, fildes, int, flags)
{
	return ksys_pipe2(fildes, flags);
}

SYSCALL_DEFINE6(splice, int, fd_in, UserPtr<loff_t>, off_in, int, fd_out, UserPtr<loff_t>, off_out,
		size_t, len, unsigned int, flags)
{
	return ksys_splice(fd_in, off_in, fd_out, off_out, len, flags);
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
	return ksys_tee(fdin, fdout, len, flags);
}

SYSCALL_DEFINE4(vmsplice, int, fd, UserPtr<const struct iovec>, uiov, unsigned long, nr_segs,
		unsigned int, flags)
{
	return ksys_vmsplice(fd, uiov, nr_segs, flags);
}

SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, UserPtr<loff_t>, offset, size_t, count)
{
	return ksys_sendfile64(out_fd, in_fd, offset, count);
}

SYSCALL_DEFINE6(copy_file_range, int, fd_in, UserPtr<loff_t>, off_in, int, fd_out,
		UserPtr<loff_t>, off_out, size_t, len, unsigned int, flags)
{
	return ksys_copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
}

SYSCALL_DEFINE5(mount, UserPtr<const char>, dev_name, UserPtr<const char>, dir_name,
		UserPtr<const char>, type, unsigned long, flags, UserPtr<const void>, data)
{
	return ksys_mount(dev_name, dir_name, type, flags, data);
}

SYSCALL_DEFINE2(umount, UserPtr<const char>, name, int, flags)
{
	return ksys_umount(name, flags);
}

SYSCALL_DEFINE2(pivot_root, UserPtr<const char>, new_root, UserPtr<const char>, put_old)
{
	return ksys_pivot_root(new_root, put_old);
}

SYSCALL_DEFINE3(readlink, UserPtr<const char>, path, UserPtr<char>, buf, int, bufsiz)
{
	return ksys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

SYSCALL_DEFINE4(readlinkat, int, dfd, UserPtr<const char>, path, UserPtr<char>, buf, int, bufsiz)
{
	return ksys_readlinkat(dfd, path, buf, bufsiz);
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	return ksys_fcntl(fd, cmd, arg);
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	return ksys_ioctl(fd, cmd, arg);
}

SYSCALL_DEFINE2(statfs, UserPtr<const char>, pathname, UserPtr<struct statfs>, buf)
{
	return ksys_statfs(pathname, buf);
}

SYSCALL_DEFINE2(fstatfs, unsigned int, fd, UserPtr<struct statfs>, buf)
{
	return ksys_fstatfs(fd, buf);
}

SYSCALL_DEFINE2(ustat, unsigned, dev, UserPtr<struct ustat>, ubuf)
{
	return ksys_ustat(dev, ubuf);
}

SYSCALL_DEFINE3(readv, unsigned long, fd, UserPtr<const struct iovec>, vec, unsigned long, vlen)
{
	return ksys_readv(fd, vec, vlen, 0);
}

SYSCALL_DEFINE3(writev, unsigned long, fd, UserPtr<const struct iovec>, vec, unsigned long, vlen)
{
	return ksys_writev(fd, vec, vlen, 0);
}

// The position comes in two registers for the 32-bit ABI's sake; on this
// one the low register holds all of it.
SYSCALL_DEFINE5(preadv, unsigned long, fd, UserPtr<const struct iovec>, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	loff_t pos = (loff_t)pos_l;
	if (pos < 0)
		return -EINVAL;
	return ksys_preadv(fd, vec, vlen, pos, 0);
}

SYSCALL_DEFINE5(pwritev, unsigned long, fd, UserPtr<const struct iovec>, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	loff_t pos = (loff_t)pos_l;
	if (pos < 0)
		return -EINVAL;
	return ksys_pwritev(fd, vec, vlen, pos, 0);
}

SYSCALL_DEFINE6(preadv2, unsigned long, fd, UserPtr<const struct iovec>, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h, int, flags)
{
	return ksys_preadv(fd, vec, vlen, (loff_t)pos_l, flags);
}

SYSCALL_DEFINE6(pwritev2, unsigned long, fd, UserPtr<const struct iovec>, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h, int, flags)
{
	return ksys_pwritev(fd, vec, vlen, (loff_t)pos_l, flags);
}

SYSCALL_DEFINE3(poll, UserPtr<struct pollfd>, ufds, unsigned int, nfds, int, timeout_msecs)
{
	return ksys_poll(ufds, nfds, timeout_msecs);
}

SYSCALL_DEFINE5(ppoll, UserPtr<struct pollfd>, ufds, unsigned int, nfds, UserPtr<struct __kernel_timespec>, tsp,
		UserPtr<const void>, sigmask, size_t, sigsetsize)
{
	return ksys_ppoll(ufds, nfds, tsp, sigmask, sigsetsize);
}

SYSCALL_DEFINE5(select, int, n, UserPtr<unsigned long>, inp, UserPtr<unsigned long>, outp,
		UserPtr<unsigned long>, exp, UserPtr<struct __kernel_old_timeval>, tvp)
{
	return ksys_select(n, inp, outp, exp, tvp);
}

SYSCALL_DEFINE6(pselect6, int, n, UserPtr<unsigned long>, inp, UserPtr<unsigned long>, outp,
		UserPtr<unsigned long>, exp, UserPtr<struct __kernel_timespec>, tsp, UserPtr<const void>, sig)
{
	return ksys_pselect6(n, inp, outp, exp, tsp, sig);
}

SYSCALL_DEFINE2(fsopen, UserPtr<const char>, fs_name, unsigned int, flags)
{
	return ksys_fsopen(fs_name, flags);
}

SYSCALL_DEFINE3(fspick, int, dfd, UserPtr<const char>, path, unsigned int, flags)
{
	return ksys_fspick(dfd, path, flags);
}

SYSCALL_DEFINE5(fsconfig, int, fd, unsigned int, cmd, UserPtr<const char>, key,
		UserPtr<const void>, value, int, aux)
{
	return ksys_fsconfig(fd, cmd, key, value, aux);
}

SYSCALL_DEFINE3(fsmount, int, fs_fd, unsigned int, flags, unsigned int, attr_flags)
{
	return ksys_fsmount(fs_fd, flags, attr_flags);
}

SYSCALL_DEFINE5(mount_setattr, int, dfd, UserPtr<const char>, path, unsigned int, flags,
		UserPtr<struct mount_attr>, uattr, size_t, usize)
{
	return ksys_mount_setattr(dfd, path, flags, uattr, usize);
}

SYSCALL_DEFINE3(open_tree, int, dfd, UserPtr<const char>, filename, unsigned int, flags)
{
	return ksys_open_tree(dfd, filename, flags);
}

SYSCALL_DEFINE5(move_mount, int, from_dfd, UserPtr<const char>, from_pathname, int, to_dfd,
		UserPtr<const char>, to_pathname, unsigned int, flags)
{
	return ksys_move_mount(from_dfd, from_pathname, to_dfd, to_pathname, flags);
}

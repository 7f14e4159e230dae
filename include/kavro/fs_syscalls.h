/*
 * The bodies of the file-system calls, for the system-call entry to call
 * with the caller's arguments: user addresses arrive as UserPtr, results
 * are the call's return value or a negative error number.
 */
#pragma once

#include <kavro/fs.h>
#include <kavro/user_ptr.h>
#include <uapi/kavro/stat.h>

struct iovec;

extern "C" {
long do_sys_open(int dfd, UserPtr<const char> filename, int flags, umode_t mode);
long ksys_close(unsigned int fd);
long ksys_read(unsigned int fd, UserPtr<char> buf, size_t count);
long ksys_write(unsigned int fd, UserPtr<const char> buf, size_t count);
long ksys_pread64(unsigned int fd, UserPtr<char> buf, size_t count, loff_t pos);
long ksys_pwrite64(unsigned int fd, UserPtr<const char> buf, size_t count, loff_t pos);
long ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence);
long ksys_dup(unsigned int fildes);
long ksys_dup2(unsigned int oldfd, unsigned int newfd);
long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long ksys_mkdirat(int dfd, UserPtr<const char> pathname, umode_t mode);
long ksys_mknodat(int dfd, UserPtr<const char> filename, umode_t mode, unsigned int dev);
long ksys_unlinkat(int dfd, UserPtr<const char> pathname, int flag);
long ksys_symlinkat(UserPtr<const char> oldname, int newdfd, UserPtr<const char> newname);
long ksys_linkat(int olddfd, UserPtr<const char> oldname, int newdfd, UserPtr<const char> newname,
		 int flags);
long ksys_renameat2(int olddfd, UserPtr<const char> oldname, int newdfd,
		    UserPtr<const char> newname, unsigned int flags);
long ksys_chdir(UserPtr<const char> filename);
long ksys_fchdir(unsigned int fd);
long ksys_getcwd(UserPtr<char> buf, unsigned long size);
long ksys_newfstatat(int dfd, UserPtr<const char> filename, UserPtr<struct stat> statbuf, int flag);
long ksys_newfstat(unsigned int fd, UserPtr<struct stat> statbuf);
long ksys_statx(int dfd, UserPtr<const char> filename, unsigned int flags, unsigned int mask,
		UserPtr<struct statx> buffer);
long ksys_ftruncate(unsigned int fd, loff_t length);
long ksys_getdents64(unsigned int fd, UserPtr<void> dirent, unsigned int count);
long ksys_getdents(unsigned int fd, UserPtr<void> dirent, unsigned int count);
long ksys_pipe2(UserPtr<int> fildes, int flags);
long ksys_readv(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, int flags);
long ksys_writev(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, int flags);
long ksys_preadv(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, loff_t pos, int flags);
long ksys_pwritev(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, loff_t pos, int flags);
long do_sys_truncate(UserPtr<const char> pathname, loff_t length);
long do_faccessat(int dfd, UserPtr<const char> filename, int mode, int flags);
long ksys_chroot(UserPtr<const char> filename);
long do_fchmodat(int dfd, UserPtr<const char> filename, umode_t mode, int flags);
long ksys_fchmod(unsigned int fd, umode_t mode);
long do_fchownat(int dfd, UserPtr<const char> filename, uid_t user, gid_t group, int flag);
long ksys_fchown(unsigned int fd, uid_t user, gid_t group);
long do_utimes(int dfd, UserPtr<const char> filename, struct timespec64 *times, int flags);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
long ksys_fsync(unsigned int fd, int datasync);
long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long ksys_mount(UserPtr<const char> dev_name, UserPtr<const char> dir_name,
		UserPtr<const char> type, unsigned long flags, UserPtr<const void> data);
long ksys_umount(UserPtr<const char> name, int flags);
long ksys_pivot_root(UserPtr<const char> new_root, UserPtr<const char> put_old);
long ksys_readlinkat(int dfd, UserPtr<const char> pathname, UserPtr<char> buf, int bufsiz);
long ksys_fsopen(UserPtr<const char> fs_name, unsigned int flags);
long ksys_fspick(int dfd, UserPtr<const char> path, unsigned int flags);
long ksys_fsconfig(int fd, unsigned int cmd, UserPtr<const char> key, UserPtr<const void> value,
		   int aux);
long ksys_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags);
struct mount_attr;
long ksys_mount_setattr(int dfd, UserPtr<const char> path, unsigned int flags,
			UserPtr<struct mount_attr> uattr, size_t usize);
long ksys_open_tree(int dfd, UserPtr<const char> filename, unsigned int flags);
long ksys_move_mount(int from_dfd, UserPtr<const char> from_pathname, int to_dfd,
		     UserPtr<const char> to_pathname, unsigned int flags);
long ksys_statfs(UserPtr<const char> pathname, UserPtr<struct statfs> buf);
long ksys_fstatfs(unsigned int fd, UserPtr<struct statfs> buf);
long ksys_ustat(unsigned dev, UserPtr<struct ustat> ubuf);
long ksys_sendfile64(int out_fd, int in_fd, UserPtr<loff_t> offset, size_t count);
long ksys_copy_file_range(int fd_in, UserPtr<loff_t> off_in, int fd_out, UserPtr<loff_t> off_out,
			  size_t len, unsigned int flags);
long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, size_t len, unsigned int flags);
long ksys_splice(int fd_in, UserPtr<loff_t> off_in, int fd_out, UserPtr<loff_t> off_out,
		 size_t len, unsigned int flags);
long ksys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long ksys_vmsplice(int fd, UserPtr<const struct iovec> uiov, unsigned long nr_segs,
		   unsigned int flags);
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos,
			 size_t len, unsigned int flags);
}

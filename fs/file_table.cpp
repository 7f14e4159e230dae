// Descriptor tables: allocation of the lowest free number, installation,
// lookup with a reference, closing, duplication; and the system-call
// bodies that work on descriptors and user names.

#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/lockdep.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/bitmap.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/user_ptr.h>
#include <kavro/fs_syscalls.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include "internal.h"

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.max_fds = 0,
	.next_fd = 0,
	.nofile = 1024,
	.fd = nullptr,
	.open_fds = nullptr,
	.close_on_exec = nullptr,
};

// Grows the table to hold nr descriptors; file_lock, which the caller
// holds, is dropped and retaken around the allocation. Returns 1 when the
// table changed.
static int expand_files(struct files_struct *files, unsigned int nr)
{
	lockdep_assert_held(&files->file_lock);
	if (nr < files->max_fds)
		return 0;
	if (nr >= files->nofile || nr >= NR_OPEN_MAX)
		return -EMFILE;
	unsigned int want = files->max_fds ? files->max_fds : NR_OPEN_DEFAULT;
	while (want <= nr)
		want *= 2;
	if (want > files->nofile)
		want = (files->nofile + BITS_PER_LONG - 1) & ~(BITS_PER_LONG - 1);
	spin_unlock(&files->file_lock);
	struct file **fd = static_cast<struct file **>(kvzalloc(want * sizeof(*fd), GFP_KERNEL));
	unsigned long *open = bitmap_zalloc(want, GFP_KERNEL);
	unsigned long *cloexec = bitmap_zalloc(want, GFP_KERNEL);
	spin_lock(&files->file_lock);
	if (!fd || !open || !cloexec) {
		kvfree(fd);
		bitmap_free(open);
		bitmap_free(cloexec);
		return -ENOMEM;
	}
	if (want <= files->max_fds) { // another thread grew it meanwhile
		kvfree(fd);
		bitmap_free(open);
		bitmap_free(cloexec);
		return 1;
	}
	if (files->max_fds) {
		memcpy(fd, files->fd, files->max_fds * sizeof(*fd));
		bitmap_copy(open, files->open_fds, files->max_fds);
		bitmap_copy(cloexec, files->close_on_exec, files->max_fds);
	}
	struct file **old_fd = files->fd;
	unsigned long *old_open = files->open_fds, *old_cloexec = files->close_on_exec;
	files->fd = fd;
	files->open_fds = open;
	files->close_on_exec = cloexec;
	files->max_fds = want;
	// Lookups read the table under file_lock, so the old one can go now.
	kvfree(old_fd);
	bitmap_free(old_open);
	bitmap_free(old_cloexec);
	return 1;
}

static int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	int error;
repeat:
	{
		unsigned int fd = start < files->next_fd ? files->next_fd : start;
		if (fd < files->max_fds)
			fd = find_next_zero_bit(files->open_fds, files->max_fds, fd);
		error = -EMFILE;
		if (fd >= end)
			goto out;
		error = expand_files(files, fd);
		if (error < 0)
			goto out;
		if (error)
			goto repeat;
		if (start <= files->next_fd)
			files->next_fd = fd + 1;
		__set_bit(fd, files->open_fds);
		if (flags & O_CLOEXEC)
			__set_bit(fd, files->close_on_exec);
		else
			__clear_bit(fd, files->close_on_exec);
		error = fd;
	}
out:
	spin_unlock(&files->file_lock);
	return error;
}

extern "C" int get_unused_fd_flags(unsigned int flags)
{
	return alloc_fd(0, current_files()->nofile, flags);
}

// The lowest free descriptor at or above from, sharing file.
extern "C" int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
	unsigned int nofile = current_files()->nofile;
	if (from >= nofile)
		return -EINVAL;
	int fd = alloc_fd(from, nofile, flags);
	if (fd >= 0) {
		get_file(file);
		fd_install(fd, file);
	}
	return fd;
}

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	__clear_bit(fd, files->open_fds);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

extern "C" void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
}

extern "C" void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	BUG_ON(fd >= files->max_fds || files->fd[fd]);
	files->fd[fd] = file;
	spin_unlock(&files->file_lock);
}

static struct file *__fget_files(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	struct file *file = nullptr;
	spin_lock(&files->file_lock);
	if (fd < files->max_fds) {
		file = files->fd[fd];
		if (file && (file->f_mode & mask))
			file = nullptr;
		if (file)
			get_file(file);
	}
	spin_unlock(&files->file_lock);
	return file;
}

extern "C" struct file *fget(unsigned int fd) { return __fget_files(current_files(), fd, FMODE_PATH); }
extern "C" struct file *fget_raw(unsigned int fd) { return __fget_files(current_files(), fd, 0); }

extern "C" struct file *fget_task(struct task_struct *task, unsigned int fd)
{
	struct file *file = nullptr;

	// The task lock keeps the table from going away under an exit.
	task_lock(task);
	if (task->files)
		file = __fget_files(task->files, fd, FMODE_PATH);
	task_unlock(task);
	return file;
}

static struct file *pick_file(struct files_struct *files, unsigned int fd)
{
	if (fd >= files->max_fds)
		return nullptr;
	struct file *file = files->fd[fd];
	if (file) {
		files->fd[fd] = nullptr;
		__put_unused_fd(files, fd);
	}
	return file;
}

extern "C" int close_fd(unsigned int fd)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	struct file *file = pick_file(files, fd);
	spin_unlock(&files->file_lock);
	if (!file)
		return -EBADF;
	return filp_close(file, files);
}

extern "C" bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	bool res = fd < files->max_fds && test_bit(fd, files->close_on_exec);
	spin_unlock(&files->file_lock);
	return res;
}

extern "C" void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	if (fd < files->max_fds) {
		if (flag)
			__set_bit(fd, files->close_on_exec);
		else
			__clear_bit(fd, files->close_on_exec);
	}
	spin_unlock(&files->file_lock);
}

// Puts file at fd, closing what was there; drops the table's lock, which
// the caller took. A slot reserved but not yet installed is busy.
static int do_dup2(struct files_struct *files, struct file *file, unsigned int fd,
		   unsigned int flags)
{
	lockdep_assert_held(&files->file_lock);
	struct file *tofree = files->fd[fd];
	if (!tofree && test_bit(fd, files->open_fds)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	files->fd[fd] = file;
	__set_bit(fd, files->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(fd, files->close_on_exec);
	else
		__clear_bit(fd, files->close_on_exec);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return fd;
}

extern "C" int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current_files();
	if (!file)
		return close_fd(fd);
	if (fd >= files->nofile)
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, fd);
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

// --- Bodies of the descriptor calls ---

extern "C" long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current_files();
	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;
	if (newfd >= files->nofile)
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, newfd);
	struct file *file = oldfd < files->max_fds ? files->fd[oldfd] : nullptr;
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err == -EMFILE ? -EBADF : err;
	}
	return do_dup2(files, file, newfd, flags);
}

extern "C" long ksys_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (oldfd == newfd) {
		struct file *f = fget_raw(oldfd);
		if (!f)
			return -EBADF;
		fput(f);
		return newfd;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

extern "C" long ksys_dup(unsigned int fildes)
{
	struct file *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(fd, file);
	else
		fput(file);
	return fd;
}

// The open flags a caller may pass; the rest are dropped as the call
// always has.
#define VALID_OPEN_FLAGS                                                                        \
	(O_RDONLY | O_WRONLY | O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND |     \
	 O_NONBLOCK | O_DSYNC | O_DIRECT | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | \
	 O_CLOEXEC | __O_SYNC | O_PATH | __O_TMPFILE)

extern "C" long do_sys_open(int dfd, UserPtr<const char> filename, int flags, umode_t mode)
{
	flags &= VALID_OPEN_FLAGS;
	if (flags & __O_TMPFILE) {
		// An unnamed file needs a directory and write access.
		if ((flags & O_TMPFILE) != O_TMPFILE || flags & O_CREAT)
			return -EINVAL;
	}
	if (flags & O_PATH)
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC;
	if (!(flags & (O_CREAT | __O_TMPFILE)))
		mode = 0;
	mode &= S_IALLUGO;
	struct filename *tmp = getname_flags(filename, 0);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	int fd = get_unused_fd_flags(flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, flags | O_LARGEFILE, mode);
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = PTR_ERR(f);
		} else {
			fd_install(fd, f);
		}
	}
	putname(tmp);
	return fd;
}

extern "C" long ksys_close(unsigned int fd)
{
	int retval = close_fd(fd);
	// The interrupted-call results have no meaning after a close.
	if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
	    retval == -ERESTART_RESTARTBLOCK)
		retval = -EINTR;
	return retval;
}

static ssize_t rw_check(struct file *file, const loff_t *pos, bool write)
{
	if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (!(file->f_mode & (write ? FMODE_CAN_WRITE : FMODE_CAN_READ)))
		return -EINVAL;
	if (pos && *pos < 0)
		return -EINVAL;
	return 0;
}

// One transfer through the file's iterator operations; pos is null for a
// stream.
static ssize_t rw_iter(struct file *file, struct iov_iter *iter, loff_t *pos, bool write, int ki_flags)
{
	struct kiocb kiocb = {.ki_filp = file, .ki_pos = pos ? *pos : 0, .ki_flags = ki_flags};
	if (write && (file->f_flags & O_APPEND))
		kiocb.ki_flags |= IOCB_APPEND;
	ssize_t ret;
	if (write) {
		if (!file->f_op->write_iter)
			return -EINVAL;
		file_start_write(file);
		ret = file->f_op->write_iter(&kiocb, iter);
		file_end_write(file);
	} else {
		if (!file->f_op->read_iter)
			return -EINVAL;
		ret = file->f_op->read_iter(&kiocb, iter);
	}
	if (pos)
		*pos = kiocb.ki_pos;
	return ret;
}

// Every read or write call counts, and so do the bytes it moved.
static void account_rw(ssize_t ret, bool write)
{
	struct task_io_accounting *ioac = &current->ioac;
	if (write) {
		if (ret > 0)
			ioac->wchar += (u64)ret;
		ioac->syscw++;
	} else {
		if (ret > 0)
			ioac->rchar += (u64)ret;
		ioac->syscr++;
	}
}

static ssize_t rw_user_uncounted(struct file *file, UserPtr<char> buf, size_t count, loff_t *pos,
		       bool write)
{
	ssize_t err = rw_check(file, pos, write);
	if (err)
		return err;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (!access_ok(buf, count))
		return -EFAULT;
	struct iov_iter iter;
	iov_iter_ubuf(&iter, write ? ITER_SOURCE : ITER_DEST, buf, count);
	return rw_iter(file, &iter, pos, write, 0);
}

static ssize_t rw_user(struct file *file, UserPtr<char> buf, size_t count, loff_t *pos,
		       bool write)
{
	ssize_t ret = rw_user_uncounted(file, buf, count, pos, write);
	account_rw(ret, write);
	return ret;
}

// The vector forms: the whole vector is one transfer; an empty one
// transfers nothing without calling the file.
static ssize_t rw_vec(struct file *file, UserPtr<const struct iovec> vec, unsigned long vlen,
		      loff_t *pos, bool write, int ki_flags)
{
	ssize_t ret = rw_check(file, pos, write);
	if (ret)
		return ret;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct iov_iter iter;
	ret = import_iovec(write ? ITER_SOURCE : ITER_DEST, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	if (iov_iter_count(&iter))
		ret = rw_iter(file, &iter, pos, write, ki_flags);
	kfree(iov);
	account_rw(ret, write);
	return ret;
}

// RWF_ flags of preadv2/pwritev2: the synchronous-write ones mean nothing
// for memory-backed files; RWF_NOWAIT is refused (no file here promises
// not to block); RWF_APPEND appends.
static int rwf_to_ki_flags(int rwf, bool write, int *ki_flags)
{
	constexpr int RWF_HIPRI = 0x1, RWF_DSYNC = 0x2, RWF_SYNC = 0x4, RWF_NOWAIT = 0x8, RWF_APPEND = 0x10;
	if (rwf & ~(RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT | RWF_APPEND))
		return -EOPNOTSUPP;
	if (rwf & RWF_NOWAIT)
		return -EOPNOTSUPP;
	*ki_flags = (write && (rwf & RWF_APPEND)) ? IOCB_APPEND : 0;
	return 0;
}

// pos -1 (preadv2/pwritev2) uses and moves the file position like readv.
static ssize_t vec_fd(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, loff_t pos,
		      bool positioned, int rwf, bool write)
{
	int ki_flags = 0;
	int err = rwf_to_ki_flags(rwf, write, &ki_flags);
	if (err)
		return err;
	if (positioned && pos < 0 && pos != -1)
		return -EINVAL;
	struct file *f = fget((unsigned int)fd);
	if (!f)
		return -EBADF;
	ssize_t ret;
	if (positioned && pos != -1) {
		ret = -ESPIPE;
		if (f->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD))
			ret = rw_vec(f, vec, vlen, &pos, write, ki_flags);
	} else if (!(f->f_mode & FMODE_LSEEK)) {
		ret = rw_vec(f, vec, vlen, nullptr, write, ki_flags);
	} else {
		mutex_lock(&f->f_pos_lock);
		loff_t p = f->f_pos;
		ret = rw_vec(f, vec, vlen, &p, write, ki_flags);
		if (ret >= 0)
			f->f_pos = p;
		mutex_unlock(&f->f_pos_lock);
	}
	fput(f);
	return ret;
}

extern "C" long ksys_readv(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, int flags)
{
	return vec_fd(fd, vec, vlen, 0, false, flags, false);
}

extern "C" long ksys_writev(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, int flags)
{
	return vec_fd(fd, vec, vlen, 0, false, flags, true);
}

extern "C" long ksys_preadv(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, loff_t pos,
			    int flags)
{
	return vec_fd(fd, vec, vlen, pos, true, flags, false);
}

extern "C" long ksys_pwritev(unsigned long fd, UserPtr<const struct iovec> vec, unsigned long vlen, loff_t pos,
			     int flags)
{
	return vec_fd(fd, vec, vlen, pos, true, flags, true);
}

static ssize_t rw_fd(unsigned int fd, UserPtr<char> buf, size_t count, bool write)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	bool stream = !(f->f_mode & FMODE_LSEEK);
	loff_t pos;
	if (!stream) {
		mutex_lock(&f->f_pos_lock);
		pos = f->f_pos;
	}
	ssize_t ret = rw_user(f, buf, count, stream ? nullptr : &pos, write);
	if (!stream) {
		if (ret >= 0)
			f->f_pos = pos;
		mutex_unlock(&f->f_pos_lock);
	}
	fput(f);
	return ret;
}

extern "C" long ksys_read(unsigned int fd, UserPtr<char> buf, size_t count)
{
	return rw_fd(fd, buf, count, false);
}

extern "C" long ksys_write(unsigned int fd, UserPtr<const char> buf, size_t count)
{
	return rw_fd(fd, user_ptr_cast<char>(buf), count, true);
}

static ssize_t prw_fd(unsigned int fd, UserPtr<char> buf, size_t count, loff_t pos, bool write)
{
	if (pos < 0)
		return -EINVAL;
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD))
		ret = rw_user(f, buf, count, &pos, write);
	fput(f);
	return ret;
}

extern "C" long ksys_pread64(unsigned int fd, UserPtr<char> buf, size_t count, loff_t pos)
{
	return prw_fd(fd, buf, count, pos, false);
}

extern "C" long ksys_pwrite64(unsigned int fd, UserPtr<const char> buf, size_t count, loff_t pos)
{
	return prw_fd(fd, user_ptr_cast<char>(buf), count, pos, true);
}

extern "C" long ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	long ret = -EINVAL;
	if (whence <= SEEK_MAX)
		ret = vfs_llseek(f, offset, whence);
	fput(f);
	return ret;
}

// Descriptor-relative lookups: the directory the descriptor names.
extern "C" int fd_get_path(int fd, struct path *path, bool need_dir)
{
	struct file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	int err = 0;
	if (need_dir && !S_ISDIR(file_inode(f)->i_mode))
		err = -ENOTDIR;
	if (!err) {
		*path = f->f_path;
		path_get(path);
	}
	fput(f);
	return err;
}

extern "C" long ksys_mkdirat(int dfd, UserPtr<const char> pathname, umode_t mode)
{
	return do_mkdirat(dfd, getname_flags(pathname, 0), mode);
}

extern "C" long ksys_mknodat(int dfd, UserPtr<const char> filename, umode_t mode, unsigned int dev)
{
	return do_mknodat(dfd, getname_flags(filename, 0), mode, dev);
}

extern "C" long ksys_unlinkat(int dfd, UserPtr<const char> pathname, int flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, getname_flags(pathname, 0));
	return do_unlinkat(dfd, getname_flags(pathname, 0));
}

extern "C" long ksys_symlinkat(UserPtr<const char> oldname, int newdfd,
			       UserPtr<const char> newname)
{
	return do_symlinkat(getname_flags(oldname, 0), newdfd, getname_flags(newname, 0));
}

extern "C" long ksys_linkat(int olddfd, UserPtr<const char> oldname, int newdfd,
			    UserPtr<const char> newname, int flags)
{
	return do_linkat(olddfd, getname_flags(oldname, (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0),
			 newdfd, getname_flags(newname, 0), flags);
}

extern "C" long ksys_renameat2(int olddfd, UserPtr<const char> oldname, int newdfd,
			       UserPtr<const char> newname, unsigned int flags)
{
	return do_renameat2(olddfd, getname_flags(oldname, 0), newdfd, getname_flags(newname, 0),
			    flags);
}

extern "C" long ksys_chdir(UserPtr<const char> filename)
{
	struct filename *name = getname_flags(filename, 0);
	struct path path;
	int error = filename_lookup(AT_FDCWD, name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path, nullptr);
	putname(name);
	if (error)
		return error;
	error = inode_permission(mnt_idmap(path.mnt), path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (!error)
		set_fs_pwd(current_fs_struct(), &path);
	path_put(&path);
	return error;
}

extern "C" long ksys_fchdir(unsigned int fd)
{
	struct path path;
	int error = fd_get_path(fd, &path, true);
	if (error)
		return error;
	error = inode_permission(mnt_idmap(path.mnt), path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (!error)
		set_fs_pwd(current_fs_struct(), &path);
	path_put(&path);
	return error;
}

extern "C" long ksys_getcwd(UserPtr<char> buf, unsigned long size)
{
	char *page = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	struct path pwd;
	get_fs_pwd(current_fs_struct(), &pwd);
	long error = -ENOENT;
	if (!d_unhashed(pwd.dentry) || IS_ROOT(pwd.dentry)) {
		char *cwd = d_path(&pwd, page, PATH_MAX);
		error = PTR_ERR_OR_ZERO(cwd);
		if (!error) {
			unsigned long len = page + PATH_MAX - cwd;
			error = -ERANGE;
			if (len <= size) {
				error = len;
				if (copy_to_user(buf, cwd, len))
					error = -EFAULT;
			}
		}
	}
	path_put(&pwd);
	kfree(page);
	return error;
}

static int cp_new_stat(const struct kstat *stat, UserPtr<struct stat> statbuf)
{
	struct stat tmp = {};
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = stat->ino;
	tmp.st_nlink = stat->nlink;
	tmp.st_mode = stat->mode;
	tmp.st_uid = __kuid_val(stat->uid);
	tmp.st_gid = __kgid_val(stat->gid);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_atime = stat->atime.tv_sec;
	tmp.st_atime_nsec = stat->atime.tv_nsec;
	tmp.st_mtime = stat->mtime.tv_sec;
	tmp.st_mtime_nsec = stat->mtime.tv_nsec;
	tmp.st_ctime = stat->ctime.tv_sec;
	tmp.st_ctime_nsec = stat->ctime.tv_nsec;
	tmp.st_blocks = stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int fstatat_user(int dfd, UserPtr<const char> filename, struct kstat *stat, int flags)
{
	struct filename *name = getname_flags(filename, (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int error;
	if (!*name->name && (flags & AT_EMPTY_PATH)) {
		struct path path;
		error = fd_get_path(dfd, &path, false);
		if (!error) {
			error = vfs_getattr(&path, stat, STATX_BASIC_STATS, flags);
			path_put(&path);
		}
	} else {
		error = vfs_fstatat(dfd, name->name, stat, flags);
	}
	putname(name);
	return error;
}

extern "C" long ksys_newfstatat(int dfd, UserPtr<const char> filename,
				UserPtr<struct stat> statbuf, int flag)
{
	struct kstat stat;
	int error = fstatat_user(dfd, filename, &stat, flag);
	if (error)
		return error;
	return cp_new_stat(&stat, statbuf);
}

// A symbolic link's text, not NUL-terminated, cut to the buffer.
extern "C" long ksys_readlinkat(int dfd, UserPtr<const char> pathname, UserPtr<char> buf,
				int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	struct path path;
	int error = user_path_at(dfd, pathname, 0, &path);
	if (error)
		return error;
	error = -EINVAL;
	if (S_ISLNK(path.dentry->d_inode->i_mode)) {
		char *kbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
		error = -ENOMEM;
		if (kbuf) {
			error = vfs_readlink(path.dentry, kbuf, bufsiz < PATH_MAX ? bufsiz : PATH_MAX);
			if (error > 0 && copy_to_user(buf, kbuf, error))
				error = -EFAULT;
			kfree(kbuf);
			touch_atime(&path);
		}
	}
	path_put(&path);
	return error;
}

extern "C" long ksys_newfstat(unsigned int fd, UserPtr<struct stat> statbuf)
{
	struct file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	struct kstat stat;
	int error = vfs_getattr(&f->f_path, &stat, STATX_BASIC_STATS, 0);
	fput(f);
	if (error)
		return error;
	return cp_new_stat(&stat, statbuf);
}

extern "C" long ksys_statx(int dfd, UserPtr<const char> filename, unsigned int flags,
			   unsigned int mask, UserPtr<struct statx> buffer)
{
	if (mask & STATX__RESERVED)
		return -EINVAL;
	if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	struct kstat stat;
	int error = fstatat_user(dfd, filename, &stat, flags);
	if (error)
		return error;
	struct statx tmp = {};
	tmp.stx_mask = stat.result_mask;
	tmp.stx_blksize = stat.blksize;
	tmp.stx_attributes = stat.attributes;
	tmp.stx_nlink = stat.nlink;
	tmp.stx_uid = __kuid_val(stat.uid);
	tmp.stx_gid = __kgid_val(stat.gid);
	tmp.stx_mode = stat.mode;
	tmp.stx_ino = stat.ino;
	tmp.stx_size = stat.size;
	tmp.stx_blocks = stat.blocks;
	tmp.stx_attributes_mask = stat.attributes_mask;
	tmp.stx_atime.tv_sec = stat.atime.tv_sec;
	tmp.stx_atime.tv_nsec = stat.atime.tv_nsec;
	tmp.stx_btime.tv_sec = stat.btime.tv_sec;
	tmp.stx_btime.tv_nsec = stat.btime.tv_nsec;
	tmp.stx_ctime.tv_sec = stat.ctime.tv_sec;
	tmp.stx_ctime.tv_nsec = stat.ctime.tv_nsec;
	tmp.stx_mtime.tv_sec = stat.mtime.tv_sec;
	tmp.stx_mtime.tv_nsec = stat.mtime.tv_nsec;
	tmp.stx_rdev_major = MAJOR(stat.rdev);
	tmp.stx_rdev_minor = MINOR(stat.rdev);
	tmp.stx_dev_major = MAJOR(stat.dev);
	tmp.stx_dev_minor = MINOR(stat.dev);
	tmp.stx_mnt_id = stat.mnt_id;
	return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" long ksys_ftruncate(unsigned int fd, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error = -EINVAL;
	struct inode *inode = file_inode(f);
	if (S_ISREG(inode->i_mode) && (f->f_mode & FMODE_WRITE)) {
		error = -EPERM;
		if (!IS_APPEND(inode))
			error = do_truncate(mnt_idmap(f->f_path.mnt), f->f_path.dentry, length,
					    ATTR_MTIME | ATTR_CTIME, f);
	}
	fput(f);
	return error;
}

// Directory reading into the caller's buffer: getdents64 records carry
// the type before the name, getdents records in their last byte.
struct kavro_dirent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

struct kavro_dirent {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	char d_name[];
};

static_assert(offsetof(struct kavro_dirent64, d_name) == 19);
static_assert(offsetof(struct kavro_dirent, d_name) == 18);
// Both records sit the resume position at the same place.
static_assert(offsetof(struct kavro_dirent64, d_off) == offsetof(struct kavro_dirent, d_off));

struct getdents_callback {
	struct dir_context ctx;
	UserPtr<char> current_dir;
	int prev_reclen;
	int count;
	int error;
	bool dirent64;
};

// Each record's d_off is where reading resumes after it: the position of
// the entry that follows, written into the record before it when that
// entry comes, and for the last record the directory's position once the
// listing stops. Positions need not be consecutive.
static bool filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		    unsigned int d_type)
{
	struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
	// Both layouts: 18 or 19 bytes of header, the name, its NUL and
	// (getdents) the type byte, to a multiple of 8.
	int reclen = (namlen + 27) & ~7;
	if (namlen < 1 || namlen >= PATH_MAX || memchr(name, '/', namlen)) {
		buf->error = -EIO; // a file system handed out a name no path can hold
		return false;
	}
	buf->error = -EINVAL; // reported only if nothing fits
	if (reclen > buf->count)
		return false;
	if (buf->prev_reclen && signal_pending(current))
		return false;
	s64 off = offset;
	if (buf->prev_reclen &&
	    copy_to_user(buf->current_dir - buf->prev_reclen + offsetof(struct kavro_dirent, d_off),
			 &off, sizeof(off))) {
		buf->error = -EFAULT;
		return false;
	}
	char small[sizeof(struct kavro_dirent64) + NAME_MAX + 8];
	char *rec = small;
	if (reclen > (int)sizeof(small)) {
		rec = static_cast<char *>(kmalloc(reclen, GFP_KERNEL));
		if (!rec) {
			buf->error = -ENOMEM;
			return false;
		}
	}
	memset(rec, 0, reclen);
	if (buf->dirent64) {
		struct kavro_dirent64 *d = reinterpret_cast<struct kavro_dirent64 *>(rec);
		d->d_ino = ino;
		d->d_off = off; // replaced by the next entry's position
		d->d_reclen = reclen;
		d->d_type = d_type;
		memcpy(d->d_name, name, namlen);
	} else {
		struct kavro_dirent *d = reinterpret_cast<struct kavro_dirent *>(rec);
		d->d_ino = ino;
		d->d_off = off;
		d->d_reclen = reclen;
		memcpy(d->d_name, name, namlen);
		rec[reclen - 1] = (char)d_type;
	}
	bool fault = copy_to_user(buf->current_dir, rec, reclen);
	if (rec != small)
		kfree(rec);
	if (fault) {
		buf->error = -EFAULT;
		return false;
	}
	buf->error = 0;
	buf->prev_reclen = reclen;
	buf->current_dir = buf->current_dir + reclen;
	buf->count -= reclen;
	return true;
}

static long do_getdents(unsigned int fd, UserPtr<void> dirent, unsigned int count, bool dirent64)
{
	if ((int)count < 0)
		return -EINVAL;
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	struct getdents_callback buf = {};
	buf.ctx.actor = filldir;
	buf.current_dir = user_ptr_cast<char>(dirent);
	buf.count = count;
	buf.dirent64 = dirent64;
	int error = iterate_dir(f, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		s64 off = buf.ctx.pos;
		if (copy_to_user(buf.current_dir - buf.prev_reclen + offsetof(struct kavro_dirent, d_off),
				 &off, sizeof(off)))
			error = -EFAULT;
		else
			error = count - buf.count;
	}
	fput(f);
	return error;
}

extern "C" long ksys_getdents64(unsigned int fd, UserPtr<void> dirent, unsigned int count)
{
	return do_getdents(fd, dirent, count, true);
}

extern "C" long ksys_getdents(unsigned int fd, UserPtr<void> dirent, unsigned int count)
{
	return do_getdents(fd, dirent, count, false);
}

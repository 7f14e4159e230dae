/*
 * The calls that act on a file by name or descriptor without reading or
 * writing it: truncate, access checks, chroot, mode and owner changes,
 * file times and the sync family. Each looks the
 * object up, checks what the caller may do and hands the change to the
 * attribute layer (notify_change) or the file's own operations.
 */
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"

namespace {

// The *at calls take only these flags; the lookup follows a final link
// unless told not to and accepts an empty name with AT_EMPTY_PATH.
constexpr int AT_NOFOLLOW_OR_EMPTY = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;

unsigned int lookup_flags_of(int flags)
{
	unsigned int lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lf |= LOOKUP_EMPTY;
	return lf;
}

// A path held for the length of a call.
struct HeldPath {
	struct path p = {};
	bool held = false;
	int lookup(int dfd, UserPtr<const char> name, unsigned int flags)
	{
		int err = user_path_at(dfd, name, flags, &p);
		held = !err;
		return err;
	}
	~HeldPath()
	{
		if (held)
			path_put(&p);
	}
};

// The file a descriptor names, for the length of a call.
struct HeldFile {
	struct file *f;
	explicit HeldFile(unsigned int fd, bool raw = false) : f(raw ? fget_raw(fd) : fget(fd)) {}
	~HeldFile()
	{
		if (f)
			fput(f);
	}
	explicit operator bool() const { return f; }
};

} // namespace

extern "C" {

long do_sys_truncate(UserPtr<const char> pathname, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	HeldPath path;
	int error = path.lookup(AT_FDCWD, pathname, LOOKUP_FOLLOW);
	if (!error)
		error = vfs_truncate(&path.p, length);
	return error;
}

// access() answers for the real ids: the check runs under a copy of the
// caller's credentials with the file-system ids set to the real ones and,
// for an ordinary user, no effective capabilities.
static const struct cred *access_override_creds(void)
{
	const struct cred *old = current_cred();
	struct cred *override = prepare_creds();
	if (!override)
		return nullptr;
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	if (!(old->securebits & (1u << 2))) { // SECURE_NO_SETUID_FIXUP
		if (override->uid.val != 0)
			override->cap_effective = CAP_EMPTY_SET;
		else
			override->cap_effective = override->cap_permitted;
	}
	const struct cred *saved = override_creds(override);
	put_cred(override);
	return saved;
}

static bool access_needs_override(void)
{
	const struct cred *c = current_cred();
	if (!uid_eq(c->fsuid, c->uid) || !gid_eq(c->fsgid, c->gid))
		return true;
	if (c->securebits & (1u << 2))
		return false;
	if (c->uid.val != 0)
		return c->cap_effective.val != 0;
	return c->cap_effective.val != c->cap_permitted.val;
}

long do_faccessat(int dfd, UserPtr<const char> filename, int mode, int flags)
{
	if (mode & ~(MAY_READ | MAY_WRITE | MAY_EXEC))
		return -EINVAL;
	if (flags & ~(AT_EACCESS | AT_NOFOLLOW_OR_EMPTY))
		return -EINVAL;

	const struct cred *saved = nullptr;
	if (!(flags & AT_EACCESS) && access_needs_override()) {
		saved = access_override_creds();
		if (!saved)
			return -ENOMEM;
	}
	HeldPath path;
	int res = path.lookup(dfd, filename, lookup_flags_of(flags));
	if (!res) {
		struct inode *inode = path.p.dentry->d_inode;
		if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode) && (path.p.mnt->mnt_flags & MNT_NOEXEC))
			res = -EACCES;
		if (!res)
			res = inode_permission(mnt_idmap(path.p.mnt), inode, mode | MAY_ACCESS);
		// Writing to a device, FIFO or socket does not touch the mount.
		if (!res && (mode & MAY_WRITE) && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode) &&
		    !S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode) && __mnt_is_readonly(path.p.mnt))
			res = -EROFS;
	}
	if (saved)
		revert_creds(saved);
	return res;
}

long ksys_chroot(UserPtr<const char> filename)
{
	HeldPath path;
	int error = path.lookup(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY);
	if (error)
		return error;
	error = inode_permission(mnt_idmap(path.p.mnt), path.p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (error)
		return error;
	if (!capable(CAP_SYS_CHROOT))
		return -EPERM;
	set_fs_root(current_fs_struct(), &path.p);
	return 0;
}

long do_fchmodat(int dfd, UserPtr<const char> filename, umode_t mode, int flags)
{
	if (flags & ~AT_NOFOLLOW_OR_EMPTY)
		return -EINVAL;
	HeldPath path;
	int error = path.lookup(dfd, filename, lookup_flags_of(flags));
	if (!error)
		error = chmod_common(&path.p, mode);
	return error;
}

long ksys_fchmod(unsigned int fd, umode_t mode)
{
	HeldFile f(fd);
	if (!f)
		return -EBADF;
	return vfs_fchmod(f.f, mode);
}

long do_fchownat(int dfd, UserPtr<const char> filename, uid_t user, gid_t group, int flag)
{
	if (flag & ~AT_NOFOLLOW_OR_EMPTY)
		return -EINVAL;
	HeldPath path;
	int error = path.lookup(dfd, filename, lookup_flags_of(flag));
	if (error)
		return error;
	error = mnt_want_write(path.p.mnt);
	if (error)
		return error;
	error = chown_common(&path.p, user, group);
	mnt_drop_write(path.p.mnt);
	return error;
}

long ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	HeldFile f(fd);
	if (!f)
		return -EBADF;
	return vfs_fchown(f.f, user, group);
}

long do_utimes(int dfd, UserPtr<const char> filename, struct timespec64 *times, int flags)
{
	// A null name with a descriptor stands for the descriptor's file.
	if (!filename && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		HeldFile f(dfd);
		if (!f)
			return -EBADF;
		return vfs_utimes(&f.f->f_path, times);
	}
	if (flags & ~AT_NOFOLLOW_OR_EMPTY)
		return -EINVAL;
	HeldPath path;
	int error = path.lookup(dfd, filename, lookup_flags_of(flags));
	if (!error)
		error = vfs_utimes(&path.p, times);
	return error;
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, start, end, datasync);
}

long ksys_fsync(unsigned int fd, int datasync)
{
	HeldFile f(fd);
	if (!f)
		return -EBADF;
	return vfs_fsync_range(f.f, 0, LLONG_MAX, datasync);
}

} // extern "C"

SYSCALL_DEFINE2(truncate, UserPtr<const char>, path, long, length)
{
	return do_sys_truncate(path, length);
}

SYSCALL_DEFINE2(access, UserPtr<const char>, filename, int, mode)
{
	return do_faccessat(AT_FDCWD, filename, mode, 0);
}

SYSCALL_DEFINE3(faccessat, int, dfd, UserPtr<const char>, filename, int, mode)
{
	return do_faccessat(dfd, filename, mode, 0);
}

SYSCALL_DEFINE4(faccessat2, int, dfd, UserPtr<const char>, filename, int, mode, int, flags)
{
	return do_faccessat(dfd, filename, mode, flags);
}

SYSCALL_DEFINE1(chroot, UserPtr<const char>, filename)
{
	return ksys_chroot(filename);
}

SYSCALL_DEFINE2(chmod, UserPtr<const char>, filename, umode_t, mode)
{
	return do_fchmodat(AT_FDCWD, filename, mode, 0);
}

SYSCALL_DEFINE2(fchmod, unsigned int, fd, umode_t, mode)
{
	return ksys_fchmod(fd, mode);
}

SYSCALL_DEFINE3(fchmodat, int, dfd, UserPtr<const char>, filename, umode_t, mode)
{
	return do_fchmodat(dfd, filename, mode, 0);
}

SYSCALL_DEFINE4(fchmodat2, int, dfd, UserPtr<const char>, filename, umode_t, mode, unsigned int, flags)
{
	return do_fchmodat(dfd, filename, mode, (int)flags);
}

SYSCALL_DEFINE3(chown, UserPtr<const char>, filename, uid_t, user, gid_t, group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, 0);
}

SYSCALL_DEFINE3(lchown, UserPtr<const char>, filename, uid_t, user, gid_t, group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

SYSCALL_DEFINE3(fchown, unsigned int, fd, uid_t, user, gid_t, group)
{
	return ksys_fchown(fd, user, group);
}

SYSCALL_DEFINE5(fchownat, int, dfd, UserPtr<const char>, filename, uid_t, user, gid_t, group, int, flag)
{
	return do_fchownat(dfd, filename, user, group, flag);
}

struct user_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};
struct user_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

SYSCALL_DEFINE4(utimensat, int, dfd, UserPtr<const char>, filename, UserPtr<const struct user_timespec>, utimes,
		int, flags)
{
	struct timespec64 t[2];
	if (utimes) {
		struct user_timespec u[2];
		if (copy_from_user(u, utimes, sizeof(u)))
			return -EFAULT;
		for (int i = 0; i < 2; i++)
			t[i] = {u[i].tv_sec, u[i].tv_nsec};
		if (t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? t : nullptr, flags);
}

// The microsecond forms: no UTIME_NOW/UTIME_OMIT, microseconds below a
// million.
static long utimes_from_timevals(int dfd, UserPtr<const char> filename, UserPtr<const struct user_timeval> utimes)
{
	struct timespec64 t[2];
	if (utimes) {
		struct user_timeval u[2];
		if (copy_from_user(u, utimes, sizeof(u)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if ((u64)u[i].tv_usec >= 1000000)
				return -EINVAL;
			t[i] = {u[i].tv_sec, u[i].tv_usec * 1000};
		}
	}
	return do_utimes(dfd, filename, utimes ? t : nullptr, 0);
}

SYSCALL_DEFINE2(utimes, UserPtr<const char>, filename, UserPtr<const struct user_timeval>, utimes)
{
	return utimes_from_timevals(AT_FDCWD, filename, utimes);
}

SYSCALL_DEFINE3(futimesat, int, dfd, UserPtr<const char>, filename, UserPtr<const struct user_timeval>, utimes)
{
	return utimes_from_timevals(dfd, filename, utimes);
}

struct user_utimbuf {
	s64 actime;
	s64 modtime;
};

SYSCALL_DEFINE2(utime, UserPtr<const char>, filename, UserPtr<const struct user_utimbuf>, times)
{
	struct timespec64 t[2];
	if (times) {
		struct user_utimbuf u;
		if (copy_from_user(&u, times, sizeof(u)))
			return -EFAULT;
		t[0] = {u.actime, 0};
		t[1] = {u.modtime, 0};
	}
	return do_utimes(AT_FDCWD, filename, times ? t : nullptr, 0);
}

SYSCALL_DEFINE1(fsync, unsigned int, fd)
{
	return ksys_fsync(fd, 0);
}

SYSCALL_DEFINE1(fdatasync, unsigned int, fd)
{
	return ksys_fsync(fd, 1);
}

// Every file system here keeps its data in memory: there is nothing to
// write back, and sync has no result.
SYSCALL_DEFINE0(sync)
{
	return 0;
}

SYSCALL_DEFINE1(syncfs, int, fd)
{
	HeldFile f(fd);
	return f ? 0 : -EBADF;
}

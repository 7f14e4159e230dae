// File-system statistics: the super block fills the record, the mount
// and super block flags make the flag word, and the calls copy it out.

#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/uaccess.h>
#include <kavro/string.h>
#include <kavro/errno.h>
#include "internal.h"

static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;
	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	if (mnt_flags & MNT_NOSYMFOLLOW)
		flags |= ST_NOSYMFOLLOW;
	return flags;
}

// The super block's read-only, synchronous and mandatory-locking bits
// have the values of the statfs bits.
static int flags_by_sb(unsigned long s_flags) { return (int)(s_flags & 0x51); }

extern "C" int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op || !dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

extern "C" int vfs_get_fsid(struct dentry *dentry, __kernel_fsid_t *fsid)
{
	struct kstatfs st;
	int error = statfs_by_dentry(dentry, &st);
	if (error)
		return error;
	*fsid = st.f_fsid;
	return 0;
}

extern "C" int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) |
			       flags_by_sb(path->dentry->d_sb->s_flags);
	return error;
}

static int user_statfs(UserPtr<const char> pathname, struct kstatfs *st)
{
	struct path path;
	int error = user_path_at(AT_FDCWD, pathname, LOOKUP_FOLLOW, &path);
	if (error)
		return error;
	error = vfs_statfs(&path, st);
	path_put(&path);
	return error;
}

static int fd_statfs(int fd, struct kstatfs *st)
{
	struct file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	int error = vfs_statfs(&f->f_path, st);
	fput(f);
	return error;
}

static long do_statfs_native(struct kstatfs *st, UserPtr<struct statfs> p)
{
	struct statfs buf;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = st->f_type;
	buf.f_bsize = st->f_bsize;
	buf.f_blocks = st->f_blocks;
	buf.f_bfree = st->f_bfree;
	buf.f_bavail = st->f_bavail;
	buf.f_files = st->f_files;
	buf.f_ffree = st->f_ffree;
	buf.f_fsid.val[0] = st->f_fsid.val[0];
	buf.f_fsid.val[1] = st->f_fsid.val[1];
	buf.f_namelen = st->f_namelen;
	buf.f_frsize = st->f_frsize;
	buf.f_flags = st->f_flags;
	if (copy_to_user(p, &buf, sizeof(buf)))
		return -EFAULT;
	return 0;
}

extern "C" long ksys_statfs(UserPtr<const char> pathname, UserPtr<struct statfs> buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

extern "C" long ksys_fstatfs(unsigned int fd, UserPtr<struct statfs> buf)
{
	struct kstatfs st;
	int error = fd_statfs(fd, &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

extern "C" long ksys_ustat(unsigned dev, UserPtr<struct ustat> ubuf)
{
	dev_t kdev = new_decode_dev(dev);
	struct super_block *s = user_get_super(kdev);
	if (!s)
		return -EINVAL;
	struct kstatfs sbuf;
	int err = statfs_by_dentry(s->s_root, &sbuf);
	drop_super(s);
	if (err)
		return err;
	struct ustat tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (int)sbuf.f_bfree;
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

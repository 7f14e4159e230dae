// Path operations for the boot, before any process has descriptors:
// each works on names relative to the boot's root and working directory.

#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include "internal.h"

extern "C" int init_mount(const char *dev_name, const char *dir_name, const char *type_page,
			  unsigned long flags, void *data_page)
{
	struct path path;
	int ret = kern_path(dir_name, LOOKUP_FOLLOW, &path);
	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

extern "C" int init_umount(const char *name, int flags)
{
	int lookup_flags = LOOKUP_MOUNTPOINT;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	struct path path;
	int ret = kern_path(name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

extern "C" int init_chdir(const char *filename)
{
	struct path path;
	int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
	if (error)
		return error;
	error = inode_permission(&nop_mnt_idmap, path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (!error)
		set_fs_pwd(current_fs_struct(), &path);
	path_put(&path);
	return error;
}

extern "C" int init_chroot(const char *filename)
{
	struct path path;
	int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
	if (error)
		return error;
	error = inode_permission(&nop_mnt_idmap, path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
	if (!error && !capable(CAP_SYS_CHROOT))
		error = -EPERM;
	if (!error)
		set_fs_root(current_fs_struct(), &path);
	path_put(&path);
	return error;
}

extern "C" int init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
	int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	struct path path;
	int error = kern_path(filename, lookup_flags, &path);
	if (error)
		return error;
	error = chown_common(&path, user, group);
	path_put(&path);
	return error;
}

extern "C" int init_chmod(const char *filename, umode_t mode)
{
	struct path path;
	int error = kern_path(filename, LOOKUP_FOLLOW, &path);
	if (error)
		return error;
	error = chmod_common(&path, mode);
	path_put(&path);
	return error;
}

extern "C" int init_eaccess(const char *filename)
{
	struct path path;
	int error = kern_path(filename, LOOKUP_FOLLOW, &path);
	if (error)
		return error;
	error = inode_permission(&nop_mnt_idmap, path.dentry->d_inode, MAY_ACCESS);
	path_put(&path);
	return error;
}

extern "C" int init_stat(const char *filename, struct kstat *stat, int flags)
{
	int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	struct path path;
	int error = kern_path(filename, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_getattr(&path, stat, STATX_BASIC_STATS, flags | AT_NO_AUTOMOUNT);
	path_put(&path);
	return error;
}

extern "C" int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	if (S_ISFIFO(mode) || S_ISSOCK(mode))
		dev = 0;
	else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
		return -EINVAL;
	struct path path;
	struct dentry *d = kern_path_create(AT_FDCWD, filename, &path, 0);
	if (IS_ERR(d))
		return PTR_ERR(d);
	mode &= ~current_umask();
	int error = vfs_mknod(&nop_mnt_idmap, path.dentry->d_inode, d, mode, new_decode_dev(dev));
	done_path_create(&path, d);
	return error;
}

extern "C" int init_link(const char *oldname, const char *newname)
{
	struct path old_path, new_path;
	int error = kern_path(oldname, 0, &old_path);
	if (error)
		return error;
	struct dentry *d = kern_path_create(AT_FDCWD, newname, &new_path, 0);
	error = PTR_ERR_OR_ZERO(d);
	if (!error) {
		if (old_path.mnt != new_path.mnt)
			error = -EXDEV;
		else
			error = vfs_link(old_path.dentry, &nop_mnt_idmap, new_path.dentry->d_inode, d,
					 nullptr);
		done_path_create(&new_path, d);
	}
	path_put(&old_path);
	return error;
}

extern "C" int init_symlink(const char *oldname, const char *newname)
{
	struct path path;
	struct dentry *d = kern_path_create(AT_FDCWD, newname, &path, 0);
	if (IS_ERR(d))
		return PTR_ERR(d);
	int error = vfs_symlink(&nop_mnt_idmap, path.dentry->d_inode, d, oldname);
	done_path_create(&path, d);
	return error;
}

extern "C" int init_unlink(const char *pathname)
{
	return do_unlinkat(AT_FDCWD, getname_kernel(pathname));
}

extern "C" int init_mkdir(const char *pathname, umode_t mode)
{
	struct path path;
	struct dentry *d = kern_path_create(AT_FDCWD, pathname, &path, LOOKUP_DIRECTORY);
	if (IS_ERR(d))
		return PTR_ERR(d);
	mode &= ~current_umask();
	int error = vfs_mkdir(&nop_mnt_idmap, path.dentry->d_inode, d, mode);
	done_path_create(&path, d);
	return error;
}

extern "C" int init_rmdir(const char *pathname)
{
	return do_rmdir(AT_FDCWD, getname_kernel(pathname));
}

extern "C" int init_utimes(char *filename, struct timespec64 *ts)
{
	struct path path;
	int error = kern_path(filename, 0, &path);
	if (error)
		return error;
	error = vfs_utimes(&path, ts);
	path_put(&path);
	return error;
}

// A new reference to file in the lowest free descriptor of the current task.
extern "C" int init_dup(struct file *file)
{
	int fd = get_unused_fd_flags(0);
	if (fd < 0)
		return fd;
	fd_install(fd, get_file(file));
	return 0;
}

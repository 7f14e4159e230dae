// Devtmpfs: one in-memory file system of device nodes that the kernel
// keeps in step with its numbered devices. A node appears when a device
// with a number is added and goes when it is deleted; user space mounts
// the same single instance wherever it wants.
//
// Without kernel threads the requests are served in the caller's context,
// one at a time under a mutex, on the internal mount's tree. Only nodes
// and directories made here carry the ownership mark, and only marked
// entries are ever removed.

#include "base.h"
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {
int ramfs_init_fs_context(struct fs_context *fc);
void ramfs_kill_sb(struct super_block *sb);
int init_mount(const char *dev_name, const char *dir_name, const char *type_page,
	       unsigned long flags, void *data_page);
}

static struct vfsmount *mnt;
static bool running;
static DEFINE_MUTEX(devtmpfs_lock);
// The address every inode made here keeps in i_private.
static char devtmpfs_mark;
static int mount_dev;

static int __init mount_param(char *str)
{
	unsigned long v;
	if (!kstrtoul(str, 0, &v))
		mount_dev = v != 0;
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

static struct file_system_type internal_fs_type = {
	.name = "devtmpfs",
	.init_fs_context = ramfs_init_fs_context,
	.kill_sb = ramfs_kill_sb,
};

// Every mount of "devtmpfs" shows the one internal instance.
static int devtmpfs_get_tree(struct fs_context *fc)
{
	struct super_block *sb = mnt->mnt_sb;
	atomic_inc(&sb->s_active);
	fc->root = dget(mnt->mnt_root);
	return 0;
}

static int devtmpfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	int ret = vfs_parse_fs_param_source(fc, param);
	return ret == -ENOPARAM ? 0 : ret;
}

static const struct fs_context_operations devtmpfs_context_ops = {
	.parse_param = devtmpfs_parse_param,
	.get_tree = devtmpfs_get_tree,
};

static int devtmpfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &devtmpfs_context_ops;
	return 0;
}

static struct file_system_type dev_fs_type = {
	.name = "devtmpfs",
	.init_fs_context = devtmpfs_init_fs_context,
};

static bool is_ours(struct inode *inode) { return inode->i_private == &devtmpfs_mark; }

// The directory holding the last component of name, referenced; missing
// directories on the way are made when create is set. *last points at
// the last component.
static struct dentry *walk_parent(const char *name, bool create, const char **last)
{
	struct dentry *dir = dget(mnt->mnt_root);
	const char *p = name;
	const char *slash;

	while ((slash = strchr(p, '/'))) {
		int len = slash - p;
		struct inode *inode = d_inode(dir);
		inode_lock(inode);
		struct dentry *d = lookup_one_len(p, dir, len);
		if (!IS_ERR(d) && d_is_negative(d)) {
			if (!create) {
				dput(d);
				d = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
			} else {
				int err = vfs_mkdir(&nop_mnt_idmap, inode, d, 0755);
				if (err && err != -EEXIST) {
					dput(d);
					d = static_cast<struct dentry *>(ERR_PTR(err));
				} else if (!err) {
					d_inode(d)->i_private = &devtmpfs_mark;
				}
			}
		}
		inode_unlock(inode);
		dput(dir);
		if (IS_ERR(d))
			return d;
		if (!d_is_positive(d) || !S_ISDIR(d_inode(d)->i_mode)) {
			dput(d);
			return static_cast<struct dentry *>(ERR_PTR(-ENOTDIR));
		}
		dir = d;
		p = slash + 1;
	}
	*last = p;
	return dir;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid,
			 struct device *dev)
{
	const char *last;
	struct dentry *dir = walk_parent(nodename, true, &last);
	if (IS_ERR(dir))
		return PTR_ERR(dir);
	struct inode *dinode = d_inode(dir);
	inode_lock(dinode);
	struct dentry *d = lookup_one_len(last, dir, strlen(last));
	int err;
	if (IS_ERR(d)) {
		err = PTR_ERR(d);
	} else {
		if (d_is_positive(d))
			err = -EEXIST;
		else
			err = vfs_mknod(&nop_mnt_idmap, dinode, d, mode, dev->devt);
		if (!err) {
			struct iattr newattrs = {};
			newattrs.ia_mode = mode;
			newattrs.ia_uid = uid;
			newattrs.ia_gid = gid;
			newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
			inode_lock(d_inode(d));
			notify_change(&nop_mnt_idmap, d, &newattrs, nullptr);
			inode_unlock(d_inode(d));
			d_inode(d)->i_private = &devtmpfs_mark;
		}
		dput(d);
	}
	inode_unlock(dinode);
	dput(dir);
	return err;
}

// Removes the directories of name from the innermost out, as long as
// they are ours and empty.
static void delete_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return;
	for (;;) {
		char *base = strrchr(path, '/');
		if (!base)
			break;
		base[0] = '\0';
		const char *last;
		struct dentry *dir = walk_parent(path, false, &last);
		if (IS_ERR(dir))
			break;
		struct inode *dinode = d_inode(dir);
		inode_lock(dinode);
		struct dentry *d = lookup_one_len(last, dir, strlen(last));
		int err = IS_ERR(d) ? PTR_ERR(d) : 0;
		if (!err) {
			if (d_is_negative(d))
				err = -ENOENT;
			else if (!is_ours(d_inode(d)))
				err = -EPERM;
			else
				err = vfs_rmdir(&nop_mnt_idmap, dinode, d);
			dput(d);
		}
		inode_unlock(dinode);
		dput(dir);
		if (err)
			break;
	}
	kfree(path);
}

static bool dev_mynode(struct device *dev, struct inode *inode)
{
	if (!is_ours(inode))
		return false;
	// No block layer yet: every node here is a character node.
	if (!S_ISCHR(inode->i_mode))
		return false;
	return inode->i_rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev)
{
	const char *last;
	struct dentry *dir = walk_parent(nodename, false, &last);
	if (IS_ERR(dir))
		return PTR_ERR(dir);
	struct inode *dinode = d_inode(dir);
	inode_lock(dinode);
	struct dentry *d = lookup_one_len(last, dir, strlen(last));
	int err = 0;
	bool ours = false;
	if (IS_ERR(d)) {
		err = PTR_ERR(d);
	} else {
		if (d_is_negative(d)) {
			err = -ENOENT;
		} else if (dev_mynode(dev, d_inode(d))) {
			// Other hard links to the node become useless.
			struct iattr newattrs = {};
			newattrs.ia_uid = GLOBAL_ROOT_UID;
			newattrs.ia_gid = GLOBAL_ROOT_GID;
			newattrs.ia_mode = d_inode(d)->i_mode & ~0777;
			newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
			inode_lock(d_inode(d));
			notify_change(&nop_mnt_idmap, d, &newattrs, nullptr);
			inode_unlock(d_inode(d));
			err = vfs_unlink(&nop_mnt_idmap, dinode, d, nullptr);
			ours = true;
		}
		dput(d);
	}
	inode_unlock(dinode);
	dput(dir);
	if (ours && (!err || err == -ENOENT) && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

extern "C" int devtmpfs_create_node(struct device *dev)
{
	const char *tmp = nullptr;
	umode_t mode = 0;
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;

	if (!running)
		return 0;
	const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
	if (!name)
		return -ENOMEM;
	if (mode == 0)
		mode = 0600;
	mode |= S_IFCHR;
	int err;
	{
		MutexGuard g(&devtmpfs_lock);
		err = handle_create(name, mode, uid, gid, dev);
	}
	kfree(tmp);
	return err;
}

extern "C" int devtmpfs_delete_node(struct device *dev)
{
	const char *tmp = nullptr;
	if (!running)
		return 0;
	const char *name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
	if (!name)
		return -ENOMEM;
	int err;
	{
		MutexGuard g(&devtmpfs_lock);
		err = handle_remove(name, dev);
	}
	kfree(tmp);
	return err;
}

extern "C" int devtmpfs_mount(void)
{
	if (!mount_dev || !running)
		return 0;
	int err = init_mount("devtmpfs", "dev", "devtmpfs", SB_SILENT, nullptr);
	if (err)
		pr_info("devtmpfs: error mounting %d\n", err);
	else
		pr_info("devtmpfs: mounted\n");
	return err;
}

extern "C" int __init devtmpfs_init(void)
{
	char opts[] = "mode=0755";
	mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
	if (IS_ERR(mnt)) {
		pr_err("devtmpfs: unable to create devtmpfs %ld\n", PTR_ERR(mnt));
		return PTR_ERR(mnt);
	}
	int err = register_filesystem(&dev_fs_type);
	if (err) {
		pr_err("devtmpfs: unable to register devtmpfs type %d\n", err);
		return err;
	}
	running = true;
	pr_info("devtmpfs: initialized\n");
	return 0;
}

// Mounts and the mount tree of the initial mount namespace.
//
// mount_lock covers every mount's reference count and its links in the
// tree; namespace_sem serialises changes of the tree's shape (mount,
// move, unmount), which may sleep.

#include <kavro/fs.h>
#include <kavro/lockdep.h>
#include <kavro/shmem_fs.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/fs_context.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/idr.h>
#include <kavro/uaccess.h>
#include <kavro/fs_syscalls.h>
#include <kavro/seq_file.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include "internal.h"
#include <kavro/kernfs.h>
#include <kavro/sysfs.h>

static DEFINE_SPINLOCK(mount_lock);
static DEFINE_MUTEX(namespace_sem);
static DEFINE_IDA(mnt_id_ida);
static long nr_mnt;
struct mnt_namespace init_mnt_ns;

struct mnt_idmap {
	int unused;
};
struct mnt_idmap nop_mnt_idmap;

static struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = static_cast<struct mount *>(kzalloc(sizeof(*mnt), GFP_KERNEL));
	if (!mnt)
		return nullptr;
	int id = ida_alloc_min(&mnt_id_ida, 1, GFP_KERNEL);
	if (id < 0) {
		kfree(mnt);
		return nullptr;
	}
	mnt->mnt_id = id;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->mnt_devname) {
			ida_free(&mnt_id_ida, id);
			kfree(mnt);
			return nullptr;
		}
	}
	mnt->mnt_count = 1;
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_LIST_HEAD(&mnt->mnt_list);
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	spin_lock(&mount_lock);
	nr_mnt++;
	spin_unlock(&mount_lock);
	return mnt;
}

static void free_vfsmnt(struct mount *mnt)
{
	kfree_const(mnt->mnt_devname);
	ida_free(&mnt_id_ida, mnt->mnt_id);
	kfree(mnt);
}

extern "C" struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	if (!fc->root)
		return static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
	struct mount *mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
	if (!mnt)
		return static_cast<struct vfsmount *>(ERR_PTR(-ENOMEM));
	struct super_block *sb = fc->root->d_sb;
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	spin_lock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	spin_unlock(&mount_lock);
	return &mnt->mnt;
}

extern "C" struct vfsmount *fc_mount(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);
	if (err)
		return static_cast<struct vfsmount *>(ERR_PTR(err));
	struct super_block *sb = fc->root->d_sb;
	struct vfsmount *mnt = vfs_create_mount(fc);
	// The context's references pass to the mount (or go on failure).
	dput(fc->root);
	fc->root = nullptr;
	deactivate_super(sb);
	return mnt;
}

extern "C" struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags,
					   const char *name, void *data)
{
	if (!type)
		return static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
	struct fs_context *fc = fs_context_for_mount(type, flags);
	if (IS_ERR(fc))
		return static_cast<struct vfsmount *>(ERR_CAST(fc));
	int ret = 0;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_mount_data(fc, data);
	struct vfsmount *mnt = ret ? static_cast<struct vfsmount *>(ERR_PTR(ret)) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

extern "C" struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = nullptr; // internal: never in a namespace
	return mnt;
}

extern "C" void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt))
		mntput(mnt);
}

extern "C" struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt) {
		spin_lock(&mount_lock);
		real_mount(mnt)->mnt_count++;
		spin_unlock(&mount_lock);
	}
	return mnt;
}

extern "C" void mntput(struct vfsmount *m)
{
	if (!m)
		return;
	struct mount *mnt = real_mount(m);
	spin_lock(&mount_lock);
	BUG_ON(mnt->mnt_count <= 0);
	if (--mnt->mnt_count) {
		spin_unlock(&mount_lock);
		return;
	}
	list_del_init(&mnt->mnt_instance);
	nr_mnt--;
	spin_unlock(&mount_lock);
	struct super_block *sb = m->mnt_sb;
	dput(m->mnt_root);
	deactivate_super(sb);
	free_vfsmnt(mnt);
}

extern "C" int mnt_want_write(struct vfsmount *mnt)
{
	if (mnt && __mnt_is_readonly(mnt))
		return -EROFS;
	return 0;
}

extern "C" void mnt_drop_write(struct vfsmount *) {}

extern "C" bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SB_RDONLY);
}

// The topmost mount attached at (mnt, dentry).
extern "C" struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	lockdep_assert_held(&mount_lock);
	struct mount *p, *found = nullptr;
	list_for_each_entry(p, &real_mount(mnt)->mnt_mounts, mnt_child)
		if (p->mnt_mountpoint == dentry)
			found = p;
	return found;
}

extern "C" struct vfsmount *lookup_mnt(const struct path *path)
{
	spin_lock(&mount_lock);
	struct mount *child = __lookup_mnt(path->mnt, path->dentry);
	struct vfsmount *m = child ? &child->mnt : nullptr;
	if (m)
		child->mnt_count++;
	spin_unlock(&mount_lock);
	return m;
}

static void set_mountpoint_flag(struct dentry *d, bool on)
{
	dcache_lock_acquire();
	if (on)
		d->d_flags |= DCACHE_MOUNTED;
	else
		d->d_flags &= ~DCACHE_MOUNTED;
	dcache_lock_release();
}

// Is any mount still attached on dentry (in any mount)?
static bool dentry_still_mounted(struct dentry *d, struct mount *except)
{
	lockdep_assert_held(&mount_lock);
	struct mount *m;
	list_for_each_entry(m, &init_mnt_ns.list, mnt_list)
		if (m != except && m->mnt_parent != m && m->mnt_mountpoint == d)
			return true;
	return false;
}

// Attaches mnt at (parent, mountpoint); the tree takes mnt's reference.
static void attach_mnt(struct mount *mnt, struct mount *parent, struct dentry *mountpoint)
{
	spin_lock(&mount_lock);
	mnt->mnt_parent = parent;
	parent->mnt_count++;
	mnt->mnt_mountpoint = mountpoint;
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	mnt->mnt_ns = &init_mnt_ns;
	list_add_tail(&mnt->mnt_list, &init_mnt_ns.list);
	init_mnt_ns.nr_mounts++;
	init_mnt_ns.seq++;
	spin_unlock(&mount_lock);
	dget(mountpoint);
	set_mountpoint_flag(mountpoint, true);
}

// Detaches mnt from its parent; returns the parent's mount and mountpoint
// references for the caller to drop.
static void detach_mnt(struct mount *mnt, struct path *old_path)
{
	spin_lock(&mount_lock);
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_list);
	init_mnt_ns.nr_mounts--;
	init_mnt_ns.seq++;
	mnt->mnt_ns = nullptr;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	bool still = dentry_still_mounted(old_path->dentry, mnt);
	spin_unlock(&mount_lock);
	if (!still)
		set_mountpoint_flag(old_path->dentry, false);
}

static int graft_tree(struct mount *mnt, const struct path *path)
{
	if (d_is_negative(path->dentry))
		return -ENOENT;
	if (S_ISDIR(path->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt.mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	if (d_unhashed(path->dentry) && !IS_ROOT(path->dentry))
		return -ENOENT;
	attach_mnt(mnt, real_mount(path->mnt), path->dentry);
	return 0;
}

extern "C" int do_new_mount_fc(struct fs_context *fc, struct path *mountpoint, int mnt_flags)
{
	struct vfsmount *mnt = fc_mount(fc);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	mnt->mnt_flags |= mnt_flags;
	mutex_lock(&namespace_sem);
	int err = graft_tree(real_mount(mnt), mountpoint);
	mutex_unlock(&namespace_sem);
	if (err)
		mntput(mnt);
	return err;
}

static int do_new_mount(struct path *path, const char *fstype, int sb_flags, int mnt_flags,
			const char *name, void *data)
{
	if (!fstype)
		return -EINVAL;
	struct file_system_type *type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	struct fs_context *fc = fs_context_for_mount(type, sb_flags);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	int err = 0;
	if (name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err)
		err = do_new_mount_fc(fc, path, mnt_flags);
	put_fs_context(fc);
	return err;
}

static bool path_mounted(const struct path *path) { return path->mnt->mnt_root == path->dentry; }

// Moving a mount: the source must be a mount's root, attached, and the
// destination must not lie inside the subtree being moved.
static int do_move_mount_old(struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
	if (err)
		return err;
	mutex_lock(&namespace_sem);
	struct mount *old = real_mount(old_path.mnt);
	struct mount *p = real_mount(path->mnt);
	err = -EINVAL;
	if (!path_mounted(&old_path) || !mnt_has_parent(old) || old->mnt_ns != &init_mnt_ns)
		goto out;
	for (struct mount *q = p;; q = q->mnt_parent) {
		if (q == old)
			goto out; // would move a mount beneath itself
		if (!mnt_has_parent(q))
			break;
	}
	if (S_ISDIR(path->dentry->d_inode->i_mode) != S_ISDIR(old_path.dentry->d_inode->i_mode)) {
		err = -ENOTDIR;
		goto out;
	}
	{
		struct path parent_path;
		detach_mnt(old, &parent_path);
		attach_mnt(old, p, path->dentry);
		spin_lock(&mount_lock);
		real_mount(parent_path.mnt)->mnt_count--; // the tree's reference on the old parent
		spin_unlock(&mount_lock);
		dput(parent_path.dentry);
	}
	err = 0;
out:
	mutex_unlock(&namespace_sem);
	path_put(&old_path);
	return err;
}

// The next mount below root in tree order, depth first.
static struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

// Flags locked by a less privileged copy of a mount stay as they are.
static bool can_change_locked_flags(struct mount *mnt, unsigned int mnt_flags)
{
	unsigned int fl = mnt->mnt.mnt_flags;
	if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return false;
	if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return false;
	if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return false;
	if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return false;
	if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return false;
	return true;
}

static int do_loopback(struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
	if (err)
		return err;
	if (old_path.mnt->mnt_flags & MNT_UNBINDABLE) {
		path_put(&old_path);
		return -EINVAL;
	}
	struct mount *m = alloc_vfsmnt(real_mount(old_path.mnt)->mnt_devname);
	if (!m) {
		path_put(&old_path);
		return -ENOMEM;
	}
	struct super_block *sb = old_path.mnt->mnt_sb;
	atomic_inc(&sb->s_active);
	m->mnt.mnt_sb = sb;
	m->mnt.mnt_root = dget(old_path.dentry);
	m->mnt.mnt_flags = old_path.mnt->mnt_flags & ~(MNT_LOCKED | MNT_SHARED | MNT_UNBINDABLE);
	m->mnt_parent = m;
	m->mnt_mountpoint = m->mnt.mnt_root;
	spin_lock(&mount_lock);
	list_add_tail(&m->mnt_instance, &sb->s_mounts);
	spin_unlock(&mount_lock);
	mutex_lock(&namespace_sem);
	err = graft_tree(m, path);
	mutex_unlock(&namespace_sem);
	if (err)
		mntput(&m->mnt);
	path_put(&old_path);
	return err;
}

// Changes only the per-mount flags of a mount's root.
static int do_reconfigure_mnt(struct path *path, unsigned int mnt_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!path_mounted(path) || mnt->mnt_ns != &init_mnt_ns)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	spin_lock(&mount_lock);
	mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags & ~0xff) | mnt_flags;
	spin_unlock(&mount_lock);
	return 0;
}

// Changes the super block's options through its file system, then the
// mount's own flags.
static int do_remount(struct path *path, int sb_flags, unsigned int mnt_flags, void *data)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!path_mounted(path) || mnt->mnt_ns != &init_mnt_ns)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	struct fs_context *fc = fs_context_for_reconfigure(path->dentry, sb_flags, 0x2800051U);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	int err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		struct super_block *sb = path->mnt->mnt_sb;
		mutex_lock(&sb->s_umount);
		err = reconfigure_super(fc);
		if (!err) {
			spin_lock(&mount_lock);
			mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags & ~0xff) | mnt_flags;
			spin_unlock(&mount_lock);
		}
		mutex_unlock(&sb->s_umount);
	}
	put_fs_context(fc);
	return err;
}

// Records a mount's propagation type. Mount events are not yet copied
// between peers: the type is kept for listings and for the unbindable
// check of bind mounts.
static int do_change_type(struct path *path, unsigned long ms_flags)
{
	if (!path_mounted(path))
		return -EINVAL;
	unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
	const unsigned long types = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
	if (!type || (type & ~types) || (type & (type - 1)))
		return -EINVAL;
	struct mount *mnt = real_mount(path->mnt);
	mutex_lock(&namespace_sem);
	if (mnt->mnt_ns != &init_mnt_ns) {
		mutex_unlock(&namespace_sem);
		return -EINVAL;
	}
	spin_lock(&mount_lock);
	for (struct mount *m = mnt; m; m = (ms_flags & MS_REC) ? next_mnt(m, mnt) : nullptr) {
		m->mnt.mnt_flags &= ~(MNT_SHARED | MNT_UNBINDABLE);
		if (type == MS_SHARED)
			m->mnt.mnt_flags |= MNT_SHARED;
		else if (type == MS_UNBINDABLE)
			m->mnt.mnt_flags |= MNT_UNBINDABLE;
	}
	spin_unlock(&mount_lock);
	mutex_unlock(&namespace_sem);
	return 0;
}

extern "C" int path_mount(const char *dev_name, struct path *path, const char *type_page,
			  unsigned long flags, void *data_page)
{
	// The old magic number in the top half of the flags is ignored.
	if ((flags & 0xffff0000UL) == 0xC0ED0000UL)
		flags &= ~0xffff0000UL;
	if (data_page)
		static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;
	if (flags > 0x7fffffffUL)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & MS_MANDLOCK)
		pr_warn_once("=======================================================\n"
			     "WARNING: The mand mount option has been deprecated and\n"
			     "         and is ignored by this kernel. Remove the mand\n"
			     "         option from the mount to silence this warning.\n"
			     "=======================================================\n");
	unsigned int mnt_flags = 0;
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;
	// A remount that says nothing about access times keeps the mount's.
	if ((flags & MS_REMOUNT) &&
	    !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path->mnt->mnt_flags & MNT_ATIME_MASK;
	}
	int sb_flags = flags & 0x28180d1;
	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return do_reconfigure_mnt(path, mnt_flags);
	if (flags & MS_REMOUNT)
		return do_remount(path, sb_flags, mnt_flags, data_page);
	if (flags & MS_BIND)
		return do_loopback(path, dev_name);
	if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return do_change_type(path, flags);
	if (flags & MS_MOVE)
		return do_move_mount_old(path, dev_name);
	return do_new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

extern "C" bool may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	spin_lock(&mount_lock);
	// The tree's own reference and the caller's are expected.
	bool free = mnt->mnt_count <= 2 && list_empty(&mnt->mnt_mounts);
	spin_unlock(&mount_lock);
	return free;
}

extern "C" int path_umount(struct path *path, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	struct mount *mnt = real_mount(path->mnt);
	int err = -EINVAL;
	mutex_lock(&namespace_sem);
	if (!path_mounted(path) || mnt->mnt_ns != &init_mnt_ns || !mnt_has_parent(mnt))
		goto out;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	if (!(flags & MNT_DETACH) && !may_umount_tree(&mnt->mnt)) {
		err = -EBUSY;
		goto out;
	}
	if (!list_empty(&mnt->mnt_mounts)) {
		// A lazy unmount of a mount with children detaches them too.
		while (!list_empty(&mnt->mnt_mounts)) {
			struct mount *child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
			struct path pp;
			detach_mnt(child, &pp);
			spin_lock(&mount_lock);
			real_mount(pp.mnt)->mnt_count--;
			spin_unlock(&mount_lock);
			dput(pp.dentry);
			mntput(&child->mnt);
		}
	}
	{
		struct path parent;
		detach_mnt(mnt, &parent);
		mutex_unlock(&namespace_sem);
		mntput(parent.mnt);
		dput(parent.dentry);
		mntput(&mnt->mnt); // the tree's reference
		path_put(path);
		return 0;
	}
out:
	mutex_unlock(&namespace_sem);
	path_put(path);
	return err;
}

extern "C" long nr_mounts(void)
{
	spin_lock(&mount_lock);
	long n = nr_mnt;
	spin_unlock(&mount_lock);
	return n;
}

// --- The initial tree: rootfs at the namespace's root ---

static int rootfs_init_fs_context(struct fs_context *fc);
extern "C" void ramfs_kill_sb(struct super_block *sb);

extern bool is_tmpfs;

static void rootfs_kill_sb(struct super_block *sb)
{
	if (sb->s_magic == TMPFS_MAGIC)
		kill_litter_super(sb);
	else
		ramfs_kill_sb(sb);
}

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_init_fs_context,
	.kill_sb = rootfs_kill_sb,
};

extern "C" int ramfs_init_fs_context(struct fs_context *fc);

static int rootfs_init_fs_context(struct fs_context *fc)
{
	if (is_tmpfs)
		return shmem_init_fs_context(fc);
	return ramfs_init_fs_context(fc);
}

extern "C" void init_mount_tree(void)
{
	INIT_LIST_HEAD(&init_mnt_ns.list);
	struct vfsmount *mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	struct mount *m = real_mount(mnt);
	m->mnt_ns = &init_mnt_ns;
	init_mnt_ns.root = m;
	list_add(&m->mnt_list, &init_mnt_ns.list);
	init_mnt_ns.nr_mounts = 1;
	struct path root = {.mnt = mnt, .dentry = mnt->mnt_root};
	mnt->mnt_flags |= MNT_LOCKED;
	set_fs_pwd(&init_fs, &root);
	set_fs_root(&init_fs, &root);
}

extern "C" void mnt_init(void)
{
	// Kernel objects get sysfs directories from the first initcall on.
	kernfs_init();
	if (sysfs_init())
		panic("sysfs_init failed");
	register_filesystem(&rootfs_fs_type);
	init_rootfs();
	// tmpfs first: rootfs may be one.
	shmem_init();
	init_ramfs_fs_early();
	init_mount_tree();
}

// --- The mount and umount calls ---

// The option page of the old mount call: as much of 4096 bytes as user
// memory gives, the rest zeroes; a fault on the first byte is an error.
static void *copy_mount_options(UserPtr<const void> data)
{
	if (!data)
		return nullptr;
	char *copy = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!copy)
		return ERR_PTR(-ENOMEM);
	unsigned long left = copy_from_user(copy, data, PAGE_SIZE);
	if (left) {
		unsigned long offset = PAGE_SIZE - left;
		while (offset < PAGE_SIZE) {
			char c;
			if (copy_from_user(&c, UserPtr<const void>::from_addr(data.addr() + offset), 1))
				break;
			copy[offset++] = c;
		}
		if (offset == 0) {
			kfree(copy);
			return ERR_PTR(-EFAULT);
		}
	}
	return copy;
}

static char *copy_mount_string(UserPtr<const char> s)
{
	return s ? strndup_user(s, PATH_MAX) : nullptr;
}

extern "C" long ksys_mount(UserPtr<const char> dev_name, UserPtr<const char> dir_name,
			   UserPtr<const char> type, unsigned long flags, UserPtr<const void> data)
{
	char *kernel_type = copy_mount_string(type);
	long ret = PTR_ERR_OR_ZERO(kernel_type);
	if (IS_ERR(kernel_type))
		return ret;
	char *kernel_dev = copy_mount_string(dev_name);
	if (IS_ERR(kernel_dev)) {
		ret = PTR_ERR(kernel_dev);
		goto out_type;
	}
	{
		void *options = copy_mount_options(data);
		if (IS_ERR(options)) {
			ret = PTR_ERR(options);
			goto out_dev;
		}
		struct path path;
		ret = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &path);
		if (!ret) {
			ret = path_mount(kernel_dev, &path, kernel_type, flags, options);
			path_put(&path);
		}
		kfree(options);
	}
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}

extern "C" long ksys_umount(UserPtr<const char> name, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	int lookup_flags = LOOKUP_MOUNTPOINT;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	struct path path;
	int ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

// --- The namespace's mounts as seq_file records ---

static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	mutex_lock(&namespace_sem);
	return seq_list_start(&p->ns->list, *pos);
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	return seq_list_next(v, &p->ns->list, pos);
}

static void m_stop(struct seq_file *, void *) { mutex_unlock(&namespace_sem); }

static int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	struct mount *r = list_entry(static_cast<struct list_head *>(v), struct mount, mnt_list);
	return p->show(m, &r->mnt);
}

const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

// Mounts, mount trees, mount namespaces and pivot_root.
//
// mount_lock covers every mount's reference count, its links in the tree
// and in its peer group, and the namespaces' mount lists; namespace_sem
// serialises changes of a tree's shape (mount, move, unmount, copies of a
// namespace), which may sleep. A mount attached to a parent holds a
// reference on the parent and on its mount point's dentry; the tree holds
// the mount's own first reference.
//
// mount_seq is bumped around every change of a mount's place in a tree
// (parent, mount point, children), always under mount_lock, so that a path
// walk without references can tell the tree it climbed held still. Mounts
// are freed a grace period after their last reference went.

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
#include <kavro/sched/task.h>
#include <kavro/nsproxy.h>
#include <kavro/proc_ns.h>
#include <kavro/proc_fs.h>
#include <kavro/cred.h>
#include <kavro/user_namespace.h>
#include <kavro/spinlock.h>
#include <kavro/sched/signal.h>
#include "internal.h"
#include "pnode.h"
#include <kavro/kernfs.h>
#include <kavro/sysfs.h>

static DEFINE_SPINLOCK(mount_lock);
static seqcount_t mount_seq = SEQCNT_ZERO(mount_seq);
static DEFINE_MUTEX(namespace_sem);
static DEFINE_IDA(mnt_id_ida);
static long nr_mnt;
// Every mount that has a parent, for the question whether a dentry is
// still a mount point in any tree.
static LIST_HEAD(attached_mounts);
// Namespace ids: the initial namespace gets 2, every later one the next.
static u64 mnt_ns_seq = 1;
static u64 mnt_event;
struct mnt_namespace init_mnt_ns;

extern "C" void lock_mount_hash(void) { spin_lock(&mount_lock); }
extern "C" void unlock_mount_hash(void) { spin_unlock(&mount_lock); }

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
	mnt->mnt_writers = alloc_percpu(int);
	if (!mnt->mnt_writers) {
		ida_free(&mnt_id_ida, id);
		kfree(mnt);
		return nullptr;
	}
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->mnt_devname) {
			free_percpu(mnt->mnt_writers);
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
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_umounting);
	INIT_LIST_HEAD(&mnt->mnt_attached);
	mnt->mnt.mnt_idmap = &nop_mnt_idmap;
	spin_lock(&mount_lock);
	nr_mnt++;
	spin_unlock(&mount_lock);
	return mnt;
}

static int mnt_get_writers(struct mount *mnt)
{
	int count = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(mnt->mnt_writers, cpu);
	return count;
}

static void free_vfsmnt_rcu(struct rcu_head *head)
{
	struct mount *mnt = container_of(head, struct mount, mnt_rcu);
	free_percpu(mnt->mnt_writers);
	kfree_const(mnt->mnt_devname);
	kfree(mnt);
}

static void free_vfsmnt(struct mount *mnt)
{
	// A writer left behind would be a write access never given back.
	WARN_ON(mnt_get_writers(mnt));
	ida_free(&mnt_id_ida, mnt->mnt_id);
	call_rcu(&mnt->mnt_rcu, free_vfsmnt_rcu);
}

static void mount_tree_change_begin(void)
{
	lockdep_assert_held(&mount_lock);
	write_seqcount_begin(&mount_seq);
}

static void mount_tree_change_end(void) { write_seqcount_end(&mount_seq); }

extern "C" unsigned mount_seq_begin(void) { return read_seqcount_begin(&mount_seq); }
extern "C" bool mount_seq_retry(unsigned seq) { return read_seqcount_retry(&mount_seq, seq); }

// A reference on a mount reached without one, provided no mount moved
// since seq was sampled and the mount is not on its way out.
extern "C" bool legitimize_mnt(struct vfsmount *m, unsigned seq)
{
	struct mount *mnt = real_mount(m);
	spin_lock(&mount_lock);
	bool ok = !read_seqcount_retry(&mount_seq, seq) && mnt->mnt_count > 0;
	if (ok)
		mnt->mnt_count++;
	spin_unlock(&mount_lock);
	return ok;
}

// The mount on (mnt, dentry) for a walk without references; valid until
// the caller leaves its RCU read-side section.
// Children hang on plain lists that an unmount re-initialises, so they
// are read under mount_lock even here.
extern "C" struct vfsmount *lookup_mnt_rcu(struct vfsmount *mnt, struct dentry *dentry)
{
	spin_lock(&mount_lock);
	struct mount *child = __lookup_mnt(mnt, dentry);
	spin_unlock(&mount_lock);
	return child ? &child->mnt : nullptr;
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

extern "C" bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SB_RDONLY);
}

// Also read-only while its super block is being switched read-only.
extern "C" bool mnt_is_readonly(struct vfsmount *mnt)
{
	if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
		return true;
	// Pairs with the barrier that publishes s_readonly_remount.
	smp_rmb();
	return __mnt_is_readonly(mnt);
}

// Write access on a mount: counted on this CPU, so that switching the
// mount read-only can see every holder.
extern "C" int mnt_get_write_access(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int ret = 0;
	preempt_disable();
	this_cpu_inc(*mnt->mnt_writers);
	// The count is visible before the hold flag is read; pairs with
	// mnt_hold_writers.
	smp_mb();
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	// The read-only flag set by the holder is seen after the hold ends.
	smp_rmb();
	if (mnt_is_readonly(m)) {
		this_cpu_dec(*mnt->mnt_writers);
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

extern "C" void mnt_put_write_access(struct vfsmount *m)
{
	preempt_disable();
	this_cpu_dec(*real_mount(m)->mnt_writers);
	preempt_enable();
}

extern "C" int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = mnt_get_write_access(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

extern "C" void mnt_drop_write(struct vfsmount *m)
{
	mnt_put_write_access(m);
	sb_end_write(m->mnt_sb);
}

// A file open for writing already holds write access on its mount; only
// a read-only switch of the super block since then refuses it.
static int mnt_get_write_access_file(struct file *file)
{
	if (file->f_mode & FMODE_WRITER) {
		if (__mnt_is_readonly(file->f_path.mnt))
			return -EROFS;
		return 0;
	}
	return mnt_get_write_access(file->f_path.mnt);
}

static void mnt_put_write_access_file(struct file *file)
{
	if (!(file->f_mode & FMODE_WRITER))
		mnt_put_write_access(file->f_path.mnt);
}

extern "C" int mnt_want_write_file(struct file *file)
{
	struct super_block *sb = file_inode(file)->i_sb;
	sb_start_write(sb);
	int ret = mnt_get_write_access_file(file);
	if (ret)
		sb_end_write(sb);
	return ret;
}

extern "C" void mnt_drop_write_file(struct file *file)
{
	mnt_put_write_access_file(file);
	sb_end_write(file_inode(file)->i_sb);
}

// Holds off new write access and tells whether any is held. The caller
// clears MNT_WRITE_HOLD afterwards in either case.
static int mnt_hold_writers(struct mount *mnt)
{
	lockdep_assert_held(&mount_lock);
	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	// Pairs with the barrier in mnt_get_write_access: a writer either sees
	// the flag or is counted here.
	smp_mb();
	return mnt_get_writers(mnt) > 0 ? -EBUSY : 0;
}

static void mnt_unhold_writers(struct mount *mnt)
{
	lockdep_assert_held(&mount_lock);
	// The read-only flag is set before the spinning writers go on.
	smp_wmb();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
}

static int mnt_make_readonly(struct mount *mnt)
{
	int ret = mnt_hold_writers(mnt);
	if (!ret)
		mnt->mnt.mnt_flags |= MNT_READONLY;
	mnt_unhold_writers(mnt);
	return ret;
}

// Before a super block becomes read-only: no mount of it may hold write
// access. From success on its mounts answer read-only until the switch
// is over.
extern "C" int sb_prepare_remount_readonly(struct super_block *sb)
{
	int err = 0;
	struct mount *mnt;
	spin_lock(&mount_lock);
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
			err = mnt_hold_writers(mnt);
			if (err)
				break;
		}
	}
	if (!err) {
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
		if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt_unhold_writers(mnt);
	spin_unlock(&mount_lock);
	return err;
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

// Is any mount still attached on dentry, in any tree?
static bool dentry_still_mounted(struct dentry *d)
{
	lockdep_assert_held(&mount_lock);
	struct mount *m;
	list_for_each_entry(m, &attached_mounts, mnt_attached)
		if (m->mnt_mountpoint == d)
			return true;
	return false;
}

extern "C" struct mnt_namespace *current_mnt_ns(void);

static bool check_mnt(const struct mount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }

// A change of a namespace's tree, for the listings' readers.
static void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns)
		ns->event = ++mnt_event;
}

// Sets child at (parent, mountpoint) without linking it into the tree.
extern "C" void mnt_set_mountpoint(struct mount *parent, struct mount *child,
				   struct dentry *mountpoint)
{
	lockdep_assert_held(&mount_lock);
	parent->mnt_count++;
	mount_tree_change_begin();
	child->mnt_parent = parent;
	child->mnt_mountpoint = dget(mountpoint);
	mount_tree_change_end();
}

// Links a child set on its mount point into its parent's children.
static void link_child(struct mount *child)
{
	mount_tree_change_begin();
	list_add_tail(&child->mnt_child, &child->mnt_parent->mnt_mounts);
	list_add_tail(&child->mnt_attached, &attached_mounts);
	set_mountpoint_flag(child->mnt_mountpoint, true);
	mount_tree_change_end();
}

static void attach_mnt(struct mount *mnt, struct mount *parent, struct dentry *mountpoint)
{
	mnt_set_mountpoint(parent, mnt, mountpoint);
	link_child(mnt);
}

// Unlinks mnt from its parent; the references mnt held on the parent and
// the mount point go to the caller in old_path.
static void unhash_mnt(struct mount *mnt, struct path *old_path)
{
	mount_tree_change_begin();
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_attached);
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	if (!dentry_still_mounted(old_path->dentry))
		set_mountpoint_flag(old_path->dentry, false);
	mount_tree_change_end();
}

// Drops what unhash_mnt handed over; no locks held.
static void put_old_mountpoint(struct path *old_path)
{
	dput(old_path->dentry);
	mntput(old_path->mnt);
}

static void ns_add(struct mnt_namespace *ns, struct mount *mnt)
{
	lockdep_assert_held(&mount_lock);
	mnt->mnt_ns = ns;
	list_add_tail(&mnt->mnt_list, &ns->list);
	ns->nr_mounts++;
}

static void ns_del(struct mount *mnt)
{
	lockdep_assert_held(&mount_lock);
	if (!mnt->mnt_ns)
		return;
	list_del_init(&mnt->mnt_list);
	mnt->mnt_ns->nr_mounts--;
	mnt->mnt_ns = nullptr;
}

// Puts every mount of the tree under mnt into the namespace of its parent.
static void commit_tree(struct mount *mnt)
{
	struct mnt_namespace *ns = mnt->mnt_parent->mnt_ns;
	if (!ns)
		return;
	for (struct mount *m = mnt; m; m = next_mnt(m, mnt))
		if (m->mnt_ns != ns) {
			ns_del(m);
			ns_add(ns, m);
		}
	touch_mnt_namespace(ns);
}

// The next mount below root in tree order, depth first.
extern "C" struct mount *next_mnt(struct mount *p, struct mount *root)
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

// The last mount of p's subtree in tree order, so that next_mnt goes on
// after it.
static struct mount *skip_mnt_tree(struct mount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct mount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

// Whether (mnt, dentry) lies at or below root.
extern "C" bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

// A new mount of old's file system rooted at root, tied to old's
// propagation as flag asks.
static struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return static_cast<struct mount *>(ERR_PTR(-ENOMEM));
	if (!(flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE)))
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		int err = invent_group_ids(mnt, false);
		if (err) {
			free_vfsmnt(mnt);
			return static_cast<struct mount *>(ERR_PTR(err));
		}
	}
	struct super_block *sb = old->mnt.mnt_sb;
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL | MNT_UMOUNT);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		CLEAR_MNT_SHARED(mnt);
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	} else {
		CLEAR_MNT_SHARED(mnt);
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);
	unlock_mount_hash();
	return mnt;
}

// Takes mnt out of its tree, its namespace and its propagation; its
// references are dropped later by drop_collected.
extern "C" void umount_one_mount(struct mount *mnt, struct list_head *list)
{
	mnt->mnt.mnt_flags |= MNT_UMOUNT;
	list_add_tail(&mnt->mnt_umounting, list);
}

// Unmounts mnt and everything below it, and with propagate the copies
// propagation put in the same places. Called with namespace_sem held;
// drop_collected finishes after it is released.
static void umount_tree(struct mount *mnt, bool propagate, struct list_head *dead)
{
	LIST_HEAD(tmp);
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		umount_one_mount(p, &tmp);
	lock_mount_hash();
	if (propagate)
		propagate_umount(&tmp);
	struct mount *p;
	mount_tree_change_begin();
	list_for_each_entry(p, &tmp, mnt_umounting) {
		// Held until every unmounted mount has let go of its parent.
		p->mnt_count++;
		touch_mnt_namespace(p->mnt_ns);
		ns_del(p);
		list_del_init(&p->mnt_child);
		list_del_init(&p->mnt_attached);
		if (p->mnt_parent != p && !dentry_still_mounted(p->mnt_mountpoint))
			set_mountpoint_flag(p->mnt_mountpoint, false);
		// An unmounted mount leaves its peers and master.
		change_mnt_propagation(p, MS_PRIVATE);
		if (p->mnt_group_id)
			mnt_release_group_id(p);
	}
	mount_tree_change_end();
	unlock_mount_hash();
	list_splice_tail(&tmp, dead);
}

static void drop_collected(struct list_head *dead)
{
	struct mount *p, *n;
	list_for_each_entry(p, dead, mnt_umounting) {
		if (p->mnt_parent == p)
			continue;
		lock_mount_hash();
		mount_tree_change_begin();
		struct path old = {.mnt = &p->mnt_parent->mnt, .dentry = p->mnt_mountpoint};
		p->mnt_parent = p;
		p->mnt_mountpoint = p->mnt.mnt_root;
		mount_tree_change_end();
		unlock_mount_hash();
		put_old_mountpoint(&old);
	}
	list_for_each_entry_safe(p, n, dead, mnt_umounting) {
		list_del_init(&p->mnt_umounting);
		mntput(&p->mnt); // the tree's reference
		mntput(&p->mnt); // umount_tree's
	}
}

// Destroys a tree that was never attached (or no longer is).
static void destroy_tree(struct mount *mnt)
{
	LIST_HEAD(dead);
	umount_tree(mnt, false, &dead);
	drop_collected(&dead);
}

// A copy of the tree under mnt from dentry down, each copy tied to its
// original as flag asks. Unbindable mounts are left out unless flag says.
extern "C" struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return static_cast<struct mount *>(ERR_PTR(-EINVAL));
	struct mount *res = clone_mnt(mnt, dentry, flag);
	if (IS_ERR(res))
		return res;
	struct mount *p = mnt, *q = res, *r;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;
		for (struct mount *s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
				s = skip_mnt_tree(s);
				continue;
			}
			// Climb to the copy of s's parent.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			struct mount *parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q)) {
				destroy_tree(res);
				return q;
			}
			lock_mount_hash();
			attach_mnt(q, parent, p->mnt_mountpoint);
			unlock_mount_hash();
		}
	}
	return res;
}

// Attaches the tree of source_mnt at (dest_mnt, dest_dentry) and, when
// dest_mnt is shared, a copy at the same place under every mount that
// receives its propagation. A moved tree is already in a namespace.
static int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt,
				struct dentry *dest_dentry)
{
	HLIST_HEAD(tree_list);
	struct mount *child;
	struct hlist_node *n;
	int err;
	if (IS_MNT_SHARED(dest_mnt)) {
		err = invent_group_ids(source_mnt, true);
		if (err)
			return err;
		err = propagate_mnt(dest_mnt, dest_dentry, source_mnt, &tree_list);
		if (err)
			goto out_cleanup;
		lock_mount_hash();
		for (struct mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
			set_mnt_shared(p);
		unlock_mount_hash();
	}
	lock_mount_hash();
	attach_mnt(source_mnt, dest_mnt, dest_dentry);
	commit_tree(source_mnt);
	hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
		hlist_del_init(&child->mnt_hash);
		link_child(child);
		commit_tree(child);
	}
	unlock_mount_hash();
	return 0;
out_cleanup:
	hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
		hlist_del_init(&child->mnt_hash);
		lock_mount_hash();
		mount_tree_change_begin();
		struct path old = {.mnt = &child->mnt_parent->mnt, .dentry = child->mnt_mountpoint};
		child->mnt_parent = child;
		child->mnt_mountpoint = child->mnt.mnt_root;
		mount_tree_change_end();
		unlock_mount_hash();
		put_old_mountpoint(&old);
		destroy_tree(child);
	}
	cleanup_group_ids(source_mnt, nullptr);
	return err;
}

static int graft_tree(struct mount *mnt, const struct path *path)
{
	if (d_is_negative(path->dentry))
		return -ENOENT;
	if (S_ISDIR(path->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt.mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	if (d_unhashed(path->dentry) && !IS_ROOT(path->dentry))
		return -ENOENT;
	return attach_recursive_mnt(mnt, real_mount(path->mnt), path->dentry);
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

// Moving a mount: the source must be a mount's root, attached in the
// caller's namespace under a parent that is not shared, or the root of a
// detached tree; the destination must not lie inside the subtree being
// moved.
extern "C" int do_move_mount(const struct path *old_path, const struct path *new_path)
{
	mutex_lock(&namespace_sem);
	struct mount *old = real_mount(old_path->mnt);
	struct mount *p = real_mount(new_path->mnt);
	struct mnt_namespace *anon = nullptr;
	bool attached = mnt_has_parent(old);
	int err = -EINVAL;
	if (!path_mounted(old_path) || !check_mnt(p))
		goto out;
	if (attached) {
		if (!check_mnt(old) || (old->mnt.mnt_flags & MNT_LOCKED) ||
		    IS_MNT_SHARED(old->mnt_parent))
			goto out;
	} else {
		anon = old->mnt_ns;
		if (!anon || anon->seq != 0 || anon->root != old)
			goto out;
	}
	for (struct mount *q = p;; q = q->mnt_parent) {
		if (q == old)
			goto out; // would move a mount beneath itself
		if (!mnt_has_parent(q))
			break;
	}
	if (S_ISDIR(new_path->dentry->d_inode->i_mode) != S_ISDIR(old_path->dentry->d_inode->i_mode)) {
		err = -ENOTDIR;
		goto out;
	}
	// A tree with unbindable mounts never goes under a shared mount.
	if (IS_MNT_SHARED(p)) {
		for (struct mount *m = old; m; m = next_mnt(m, old))
			if (IS_MNT_UNBINDABLE(m))
				goto out;
	}
	if (!attached) {
		err = attach_recursive_mnt(old, p, new_path->dentry);
		if (!err) {
			// The tree left its anonymous namespace for good.
			anon->root = nullptr;
			kfree(anon);
		}
		goto out;
	}
	{
		struct path parent_path;
		lock_mount_hash();
		unhash_mnt(old, &parent_path);
		unlock_mount_hash();
		err = attach_recursive_mnt(old, p, new_path->dentry);
		if (err) {
			// Back where it was.
			lock_mount_hash();
			attach_mnt(old, real_mount(parent_path.mnt), parent_path.dentry);
			unlock_mount_hash();
		}
		put_old_mountpoint(&parent_path);
	}
out:
	mutex_unlock(&namespace_sem);
	return err;
}

// The source named by the old mount call's device argument.
static int lookup_old_name(const char *old_name, struct path *old_path)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	return kern_path(old_name, LOOKUP_FOLLOW, old_path);
}

static int do_move_mount_old(struct path *path, const char *old_name)
{
	struct path old_path;
	int err = lookup_old_name(old_name, &old_path);
	if (err)
		return err;
	err = do_move_mount(&old_path, path);
	path_put(&old_path);
	return err;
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

// A bind mount: a new mount of the same file system rooted at old_name's
// place; with recurse the mounts below it come along (unbindable ones
// stay behind).
static int do_loopback(struct path *path, const char *old_name, bool recurse)
{
	struct path old_path;
	int err = lookup_old_name(old_name, &old_path);
	if (err)
		return err;
	struct mount *old = real_mount(old_path.mnt);
	mutex_lock(&namespace_sem);
	struct mount *m;
	err = -EINVAL;
	if (IS_MNT_UNBINDABLE(old))
		goto out;
	if (!check_mnt(real_mount(path->mnt)) || (!check_mnt(old) && old->mnt_ns))
		goto out;
	m = recurse ? copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE)
		    : clone_mnt(old, old_path.dentry, 0);
	if (IS_ERR(m)) {
		err = PTR_ERR(m);
		goto out;
	}
	m->mnt.mnt_flags &= ~MNT_LOCKED;
	err = graft_tree(m, path);
	if (err)
		destroy_tree(m);
out:
	mutex_unlock(&namespace_sem);
	path_put(&old_path);
	return err;
}

// A mount becomes read-only only while nobody holds write access on it.
static int change_mount_ro_state(struct mount *mnt, unsigned int mnt_flags)
{
	bool readonly_request = mnt_flags & MNT_READONLY;
	if (readonly_request == __mnt_is_readonly(&mnt->mnt))
		return 0;
	if (readonly_request)
		return mnt_make_readonly(mnt);
	mnt->mnt.mnt_flags &= ~MNT_READONLY;
	return 0;
}

// Changes only the per-mount flags of a mount's root.
static int do_reconfigure_mnt(struct path *path, unsigned int mnt_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!path_mounted(path) || !check_mnt(mnt))
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	struct super_block *sb = path->mnt->mnt_sb;
	mutex_lock(&sb->s_umount);
	spin_lock(&mount_lock);
	int err = change_mount_ro_state(mnt, mnt_flags);
	if (!err)
		mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags & ~0xff) | mnt_flags;
	spin_unlock(&mount_lock);
	mutex_unlock(&sb->s_umount);
	if (!err)
		touch_mnt_namespace(mnt->mnt_ns);
	return err;
}

// Changes the super block's options through its file system, then the
// mount's own flags.
static int do_remount(struct path *path, int sb_flags, unsigned int mnt_flags, void *data)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!path_mounted(path) || !check_mnt(mnt))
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

// Changes the propagation type of a mount (with MS_REC, of every mount
// below it too). Becoming shared needs a peer group id first.
static int do_change_type(struct path *path, unsigned long ms_flags)
{
	if (!path_mounted(path))
		return -EINVAL;
	unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
	const unsigned long types = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
	if (!type || (type & ~types) || (type & (type - 1)))
		return -EINVAL;
	bool recurse = ms_flags & MS_REC;
	struct mount *mnt = real_mount(path->mnt);
	mutex_lock(&namespace_sem);
	int err = 0;
	if (!check_mnt(mnt)) {
		err = -EINVAL;
		goto out;
	}
	if (type == MS_SHARED) {
		err = invent_group_ids(mnt, recurse);
		if (err)
			goto out;
	}
	lock_mount_hash();
	for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
		change_mnt_propagation(m, (int)type);
	unlock_mount_hash();
	touch_mnt_namespace(mnt->mnt_ns);
out:
	mutex_unlock(&namespace_sem);
	return err;
}

// Changes the flags and propagation of a mount, or of every mount of its
// tree, all or none: each mount is checked (locked flags, write access
// for one becoming read-only) before any changes, under mount_lock with
// new writers held off.
extern "C" int do_mount_setattr(const struct path *path, const struct mount_kattr *kattr)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!path_mounted(path))
		return -EINVAL;
	int err = 0;
	if (kattr->propagation) {
		mutex_lock(&namespace_sem);
		if (kattr->propagation == MS_SHARED) {
			err = invent_group_ids(mnt, kattr->recurse);
			if (err) {
				mutex_unlock(&namespace_sem);
				return err;
			}
		}
	}
	lock_mount_hash();
	struct mnt_namespace *ns = mnt->mnt_ns;
	struct mount *m = nullptr;
	// A detached tree (the root of an anonymous namespace) may be changed
	// by whoever holds it; otherwise only mounts of the caller's namespace.
	if (!ns || (!check_mnt(mnt) && (ns->seq != 0 || mnt_has_parent(mnt)))) {
		err = -EINVAL;
		goto out;
	}
	for (m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
		unsigned int flags = (m->mnt.mnt_flags & ~kattr->attr_clr) | kattr->attr_set;
		if (!can_change_locked_flags(m, flags)) {
			err = -EPERM;
			break;
		}
		if ((kattr->attr_set & MNT_READONLY) && !(m->mnt.mnt_flags & MNT_READONLY)) {
			err = mnt_hold_writers(m);
			if (err)
				break;
		}
	}
	if (err) {
		// Let writers go on every mount held so far, the failing one too.
		for (struct mount *p = mnt; p; p = p == m ? nullptr : next_mnt(p, mnt))
			if (p->mnt.mnt_flags & MNT_WRITE_HOLD)
				mnt_unhold_writers(p);
		goto out;
	}
	for (m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
		m->mnt.mnt_flags = (m->mnt.mnt_flags & ~kattr->attr_clr) | kattr->attr_set;
		if (m->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt_unhold_writers(m);
		if (kattr->propagation)
			change_mnt_propagation(m, (int)kattr->propagation);
	}
	touch_mnt_namespace(ns);
out:
	unlock_mount_hash();
	if (kattr->propagation) {
		if (err)
			cleanup_group_ids(mnt, nullptr);
		mutex_unlock(&namespace_sem);
	}
	return err;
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
		return do_loopback(path, dev_name, flags & MS_REC);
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
	LIST_HEAD(dead);
	int err = -EINVAL;
	mutex_lock(&namespace_sem);
	if (!path_mounted(path) || !check_mnt(mnt) || !mnt_has_parent(mnt))
		goto out;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	if (!(flags & MNT_DETACH)) {
		// In use here or where propagation put copies of it: busy. The
		// tree's reference and the caller's are expected.
		lock_mount_hash();
		bool busy = propagate_mount_busy(mnt, 2);
		unlock_mount_hash();
		if (busy) {
			err = -EBUSY;
			goto out;
		}
	}
	umount_tree(mnt, true, &dead);
	err = 0;
out:
	mutex_unlock(&namespace_sem);
	drop_collected(&dead);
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

// --- Mount namespaces ---

// Every namespace with an id, ordered by it, for lookups by id and the
// stepping of namespace files.
static DEFINE_RWLOCK(mnt_ns_tree_lock);
static struct rb_root mnt_ns_tree = RB_ROOT;

static struct mnt_namespace *node_to_mnt_ns(const struct rb_node *node)
{
	return node ? rb_entry(node, struct mnt_namespace, mnt_ns_tree_node) : nullptr;
}

extern "C" void mnt_ns_tree_add(struct mnt_namespace *ns)
{
	WriteLockGuard g(&mnt_ns_tree_lock);
	struct rb_node **link = &mnt_ns_tree.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = ns->seq < node_to_mnt_ns(parent)->seq ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&ns->mnt_ns_tree_node, parent, link);
	rb_insert_color(&ns->mnt_ns_tree_node, &mnt_ns_tree);
}

// The namespace whose id is id, kept as a record (not its mounts) by a
// passive reference; NULL when there is none.
extern "C" struct mnt_namespace *lookup_mnt_ns(u64 id)
{
	ReadLockGuard g(&mnt_ns_tree_lock);
	struct rb_node *node = mnt_ns_tree.rb_node;
	struct mnt_namespace *found = nullptr;
	// The smallest id not below the one asked for, then it must be equal.
	while (node) {
		struct mnt_namespace *ns = node_to_mnt_ns(node);
		if (ns->seq >= id) {
			found = ns;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	if (!found || found->seq != id)
		return nullptr;
	refcount_inc(&found->passive);
	return found;
}

extern "C" void mnt_ns_release(struct mnt_namespace *ns)
{
	if (!ns || !refcount_dec_and_test(&ns->passive))
		return;
	put_user_ns(ns->user_ns);
	kfree(ns);
}

// The next namespace after ns in id order (the one before it with
// previous) whose owner the caller administers and that still has users,
// with a user reference; -ENOENT at the end.
extern "C" struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *ns, bool previous)
{
	ReadLockGuard g(&mnt_ns_tree_lock);
	struct rb_node *node = &ns->mnt_ns_tree_node;
	for (;;) {
		node = previous ? rb_prev(node) : rb_next(node);
		if (!node)
			return static_cast<struct mnt_namespace *>(ERR_PTR(-ENOENT));
		struct mnt_namespace *next = node_to_mnt_ns(node);
		if (!ns_capable_noaudit(next->user_ns, CAP_SYS_ADMIN))
			continue;
		if (atomic_inc_not_zero(&next->ns.count))
			return next;
	}
}

static struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	struct mnt_namespace *ns =
		static_cast<struct mnt_namespace *>(kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT));
	if (!ns)
		return static_cast<struct mnt_namespace *>(ERR_PTR(-ENOMEM));
	if (!anon) {
		int err = proc_alloc_inum(&ns->ns.inum);
		if (err) {
			kfree(ns);
			return static_cast<struct mnt_namespace *>(ERR_PTR(err));
		}
	}
	ns->ns.ops = &mntns_operations;
	atomic_set(&ns->ns.count, 1);
	refcount_set(&ns->passive, 1);
	INIT_LIST_HEAD(&ns->list);
	RB_CLEAR_NODE(&ns->mnt_ns_tree_node);
	ns->user_ns = get_user_ns(user_ns);
	if (!anon) {
		lock_mount_hash();
		ns->seq = ++mnt_ns_seq;
		unlock_mount_hash();
	}
	return ns;
}

// The namespace is done with: out of the registry, its number given back;
// the record stays while lookups by id hold it.
static void free_mnt_ns(struct mnt_namespace *ns)
{
	if (ns->seq) {
		proc_free_inum(ns->ns.inum);
		WriteLockGuard g(&mnt_ns_tree_lock);
		if (!RB_EMPTY_NODE(&ns->mnt_ns_tree_node))
			rb_erase(&ns->mnt_ns_tree_node, &mnt_ns_tree);
	}
	mnt_ns_release(ns);
}

extern "C" void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->ns.count); }

// The last user of a namespace takes its whole tree down.
extern "C" void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->ns.count))
		return;
	LIST_HEAD(dead);
	mutex_lock(&namespace_sem);
	if (ns->root)
		umount_tree(ns->root, false, &dead);
	mutex_unlock(&namespace_sem);
	drop_collected(&dead);
	if (ns != &init_mnt_ns)
		free_mnt_ns(ns);
}

// A namespace for a new task set: the caller's own (shared) unless
// CLONE_NEWNS asks for a copy of its whole tree. The copies stay peers of
// shared originals. A root or working directory on a copied mount moves
// to the copy in new_fs.
extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					     struct fs_struct *new_fs)
{
	BUG_ON(!ns);
	if (!(flags & CLONE_NEWNS)) {
		get_mnt_ns(ns);
		return ns;
	}
	struct mnt_namespace *new_ns = alloc_mnt_ns(current_user_ns(), false);
	if (IS_ERR(new_ns))
		return new_ns;
	mutex_lock(&namespace_sem);
	struct mount *old = ns->root;
	struct mount *copy = copy_tree(old, old->mnt.mnt_root, CL_COPY_UNBINDABLE | CL_EXPIRE);
	if (IS_ERR(copy)) {
		mutex_unlock(&namespace_sem);
		free_mnt_ns(new_ns);
		return static_cast<struct mnt_namespace *>(ERR_CAST(copy));
	}
	new_ns->root = copy;
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p = old, *q = copy;
	lock_mount_hash();
	while (p) {
		ns_add(new_ns, q);
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				q->mnt_count++;
				new_fs->root.mnt = &q->mnt;
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				q->mnt_count++;
				new_fs->pwd.mnt = &q->mnt;
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, copy);
		if (!q)
			break;
		// Past the subtrees the copy left out.
		while (p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(p, old);
	}
	touch_mnt_namespace(new_ns);
	unlock_mount_hash();
	mnt_ns_tree_add(new_ns);
	mutex_unlock(&namespace_sem);
	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

extern "C" void init_mount_tree(void)
{
	INIT_LIST_HEAD(&init_mnt_ns.list);
	init_mnt_ns.ns.ops = &mntns_operations;
	atomic_set(&init_mnt_ns.ns.count, 1);
	refcount_set(&init_mnt_ns.passive, 1);
	init_mnt_ns.user_ns = get_user_ns(&init_user_ns);
	if (proc_alloc_inum(&init_mnt_ns.ns.inum))
		panic("Can't number the initial mount namespace");
	init_mnt_ns.seq = ++mnt_ns_seq;
	mnt_ns_tree_add(&init_mnt_ns);
	struct vfsmount *mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	struct mount *m = real_mount(mnt);
	init_mnt_ns.root = m;
	lock_mount_hash();
	ns_add(&init_mnt_ns, m);
	unlock_mount_hash();
	struct path root = {.mnt = mnt, .dentry = mnt->mnt_root};
	mnt->mnt_flags |= MNT_LOCKED;
	set_fs_pwd(&init_fs, &root);
	set_fs_root(&init_fs, &root);
	// The first task's namespace set sees this tree.
	get_mnt_ns(&init_mnt_ns);
	init_nsproxy.mnt_ns = &init_mnt_ns;
}

// --- Mount namespaces as namespace files ---

static struct ns_common *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;
	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->mnt_ns;
		get_mnt_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

// Entering another namespace: the caller's namespace set points to it and
// its root and working directory move to what the namespace's root shows.
// A task that shares its root and working directory with another cannot:
// the other would be left looking at a tree it is not in.
static int mntns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct fs_struct *fs = nsset->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	struct user_namespace *user_ns = nsset->cred->user_ns;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(user_ns, CAP_SYS_CHROOT) ||
	    !ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (!mnt_ns->seq)
		return -EINVAL;
	spin_lock(&fs->lock);
	int users = fs->users;
	spin_unlock(&fs->lock);
	if (users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	struct mnt_namespace *old_mnt_ns = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;
	struct path root;
	int err = vfs_path_lookup(mnt_ns->root->mnt.mnt_root, &mnt_ns->root->mnt, "/", LOOKUP_DOWN,
				  &root);
	if (err) {
		nsproxy->mnt_ns = old_mnt_ns;
		put_mnt_ns(mnt_ns);
		return err;
	}
	put_mnt_ns(old_mnt_ns);
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

static struct user_namespace *mntns_owner(struct ns_common *ns) { return to_mnt_ns(ns)->user_ns; }

extern "C" const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.real_ns_name = nullptr,
	.type = CLONE_NEWNS,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
	.owner = mntns_owner,
	.get_parent = nullptr,
};

// --- Detached mounts ---

// A file on the root of a tree that lives in an anonymous namespace of
// its own; the tree goes when the last reference to the file does,
// unless it was attached meanwhile. Takes over the caller's reference on
// each mount of the tree.
static struct file *open_detached_tree(struct mount *root)
{
	struct mnt_namespace *ns = alloc_mnt_ns(current_user_ns(), true);
	if (IS_ERR(ns)) {
		destroy_tree(root);
		return static_cast<struct file *>(ERR_CAST(ns));
	}
	lock_mount_hash();
	ns->root = root;
	for (struct mount *m = root; m; m = next_mnt(m, root))
		ns_add(ns, m);
	unlock_mount_hash();
	struct path path = {.mnt = &root->mnt, .dentry = root->mnt.mnt_root};
	struct file *file = dentry_open(&path, O_PATH);
	if (IS_ERR(file)) {
		put_mnt_ns(ns);
		return file;
	}
	file->f_mode |= FMODE_NEED_UNMOUNT;
	return file;
}

extern "C" struct file *open_detached_mount(struct vfsmount *mnt)
{
	return open_detached_tree(real_mount(mnt));
}

// A detached copy of the mount at path (with recursive, of the tree below
// it too), as a bind mount would make it.
extern "C" struct file *open_detached_copy(const struct path *path, bool recursive)
{
	struct mount *old = real_mount(path->mnt);
	mutex_lock(&namespace_sem);
	struct mount *m;
	if (IS_MNT_UNBINDABLE(old))
		m = static_cast<struct mount *>(ERR_PTR(-EINVAL));
	else if (!check_mnt(old) && old->mnt_ns)
		m = static_cast<struct mount *>(ERR_PTR(-EINVAL));
	else
		m = recursive ? copy_tree(old, path->dentry, CL_COPY_MNT_NS_FILE)
			      : clone_mnt(old, path->dentry, 0);
	mutex_unlock(&namespace_sem);
	if (IS_ERR(m))
		return static_cast<struct file *>(ERR_CAST(m));
	m->mnt.mnt_flags &= ~MNT_LOCKED;
	return open_detached_tree(m);
}

// The last reference to a file of a detached tree is gone: the tree goes
// with its namespace unless move_mount attached it.
extern "C" void dissolve_on_fput(struct vfsmount *mnt)
{
	struct mount *m = real_mount(mnt);
	mutex_lock(&namespace_sem);
	struct mnt_namespace *ns = m->mnt_ns;
	bool dissolve = ns && ns->seq == 0 && ns->root == m;
	mutex_unlock(&namespace_sem);
	if (dissolve)
		put_mnt_ns(ns);
}

// --- pivot_root ---

// Makes new_root the root of the caller's namespace and puts the old root
// at put_old, which must lie below new_root; every root and working
// directory on the old root moves to the new one.
extern "C" int path_pivot_root(const struct path *new_path, const struct path *old_path)
{
	struct path root;
	get_fs_root(current_fs_struct(), &root);
	mutex_lock(&namespace_sem);
	struct mount *new_mnt = real_mount(new_path->mnt);
	struct mount *root_mnt = real_mount(root.mnt);
	struct mount *old_mnt = real_mount(old_path->mnt);
	struct mount *ex_parent = new_mnt->mnt_parent;
	struct path new_mp, root_mp;
	int err = -EINVAL;
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
		goto out;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	err = -ENOENT;
	if (d_unhashed(new_path->dentry) && !IS_ROOT(new_path->dentry))
		goto out;
	err = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out;
	err = -EINVAL;
	if (!path_mounted(&root) || !mnt_has_parent(root_mnt))
		goto out;
	if (!path_mounted(new_path) || !mnt_has_parent(new_mnt))
		goto out;
	if (!is_path_reachable(old_mnt, old_path->dentry, new_path))
		goto out;
	if (!is_path_reachable(new_mnt, new_path->dentry, &root))
		goto out;
	lock_mount_hash();
	{
		struct mount *root_parent = root_mnt->mnt_parent;
		struct dentry *root_point = root_mnt->mnt_mountpoint;
		unhash_mnt(new_mnt, &new_mp);
		unhash_mnt(root_mnt, &root_mp);
		if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
			new_mnt->mnt.mnt_flags |= MNT_LOCKED;
			root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
		}
		attach_mnt(root_mnt, old_mnt, old_path->dentry);
		attach_mnt(new_mnt, root_parent, root_point);
	}
	touch_mnt_namespace(current_mnt_ns());
	unlock_mount_hash();
	mutex_unlock(&namespace_sem);
	chroot_fs_refs(&root, new_path);
	put_old_mountpoint(&new_mp);
	put_old_mountpoint(&root_mp);
	path_put(&root);
	return 0;
out:
	mutex_unlock(&namespace_sem);
	path_put(&root);
	return err;
}

extern "C" long ksys_pivot_root(UserPtr<const char> new_root, UserPtr<const char> put_old)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct path new_path, old_path;
	int err = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
	if (err)
		return err;
	err = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_path);
	if (!err) {
		err = path_pivot_root(&new_path, &old_path);
		path_put(&old_path);
	}
	path_put(&new_path);
	return err;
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

// Path walk: from a name to a (mount, entry) pair, with symbolic links,
// "." and "..", mount crossing and permission checks at each step; and
// the operations that create, remove and rename names.
//
// The walk runs without references first and with them when it must
// (see "The walk" below); symbolic links in the middle of a path are
// followed by a nested walk of their text, at most MAXSYMLINKS links per
// lookup in total.

#include <kavro/mnt_idmapping.h>
#include <kavro/fs.h>
#include <kavro/lockdep.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/uaccess.h>
#include <kavro/sprintf.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/rcupdate.h>
#include <kavro/delayed_call.h>
#include <kavro/fdtable.h>
#include "internal.h"

// State bits of a walk.
#define NDS_ROOT_GIVEN 0x1 /* the caller's root: never referenced or replaced here */
#define NDS_ROOT_HELD 0x2  /* the walk holds references on root */
#define NDS_JUMPED 0x4     /* moved other than by a plain name since the last one */

struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode; /* of path.dentry, sampled with it in lazy mode */
	unsigned int flags;
	unsigned int state;
	unsigned seq;      /* lazy: path.dentry's d_seq */
	unsigned next_seq; /* lazy: d_seq of the entry about to be stepped into */
	unsigned m_seq;    /* the mount tree's sequence at the start */
	unsigned r_seq;    /* rename_lock at the start */
	int last_type;
	int total_link_count;
	int depth;
	unsigned root_seq; /* lazy: root.dentry's d_seq */
	bool jumped; /* a link's get_link moved the walk itself (nd_jump_link) */
	int dfd;
	struct file *start_file; /* the descriptor's file the walk started from */
};

extern "C" void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

extern "C" void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

extern "C" bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

// --- Names from callers ---

extern "C" struct filename *getname_kernel(const char *name)
{
	size_t len = strlen(name) + 1;
	if (len > PATH_MAX)
		return static_cast<struct filename *>(ERR_PTR(-ENAMETOOLONG));
	struct filename *f = static_cast<struct filename *>(kmalloc(sizeof(*f) + len, GFP_KERNEL));
	if (!f)
		return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
	memcpy(f->iname, name, len);
	f->name = f->iname;
	f->refcnt = 1;
	return f;
}

extern "C" struct filename *getname_flags(UserPtr<const char> name, int flags)
{
	struct filename *f = static_cast<struct filename *>(kmalloc(sizeof(*f) + PATH_MAX, GFP_KERNEL));
	if (!f)
		return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
	long len = strncpy_from_user(f->iname, name, PATH_MAX);
	if (len < 0) {
		kfree(f);
		return static_cast<struct filename *>(ERR_PTR(len));
	}
	if (len == PATH_MAX) {
		kfree(f);
		return static_cast<struct filename *>(ERR_PTR(-ENAMETOOLONG));
	}
	if (len == 0 && !(flags & LOOKUP_EMPTY)) {
		kfree(f);
		return static_cast<struct filename *>(ERR_PTR(-ENOENT));
	}
	f->name = f->iname;
	f->refcnt = 1;
	return f;
}

extern "C" void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (--name->refcnt == 0)
		kfree(name);
}

// --- Permission ---

// Owners are compared as the caller sees them through the mount.
static int acl_permission_check(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	idmap = mnt_idmap_or_nop(idmap);
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
		mode >>= 6;
	else if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode)))
		mode >>= 3;
	return (mask & ~mode) ? -EACCES : 0;
}

extern "C" int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int ret = acl_permission_check(idmap, inode, mask);
	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		if (!(mask & MAY_WRITE) && capable(CAP_DAC_READ_SEARCH))
			return 0;
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	// Reading and writing pass with the override; executing needs at
	// least one execute bit set.
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ && capable(CAP_DAC_READ_SEARCH))
		return 0;
	if (!(mask & MAY_EXEC) || (inode->i_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	return -EACCES;
}

extern "C" int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & MAY_WRITE) {
		if (IS_IMMUTABLE(inode))
			return -EPERM;
	}
	if (inode->i_op->permission) {
		// A file system's own check may sleep: not from a walk that
		// must not block.
		if (mask & MAY_NOT_BLOCK)
			return -ECHILD;
		return inode->i_op->permission(idmap, inode, mask);
	}
	return generic_permission(idmap, inode, mask);
}

// The caller's namespace can name the id.
static bool vfsuid_has_mapping(struct user_namespace *ns, vfsuid_t vfsuid)
{
	return vfsuid_valid(vfsuid) && map_id_up(&ns->uid_map, __vfsuid_val(vfsuid)) != (u32)-1;
}

static bool vfsgid_has_mapping(struct user_namespace *ns, vfsgid_t vfsgid)
{
	return vfsgid_valid(vfsgid) && map_id_up(&ns->gid_map, __vfsgid_val(vfsgid)) != (u32)-1;
}

// The owner, or a caller privileged over owners its namespace can name.
extern "C" bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode)
{
	vfsuid_t owner = i_uid_into_vfsuid(mnt_idmap_or_nop(idmap), inode);
	if (vfsuid_eq_kuid(owner, current_fsuid()))
		return true;
	struct user_namespace *ns = current_user_ns();
	return vfsuid_has_mapping(ns, owner) && ns_capable(ns, CAP_FOWNER);
}

extern "C" bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	idmap = mnt_idmap_or_nop(idmap);
	struct user_namespace *ns = current_user_ns();
	return ns_capable(ns, cap) && vfsuid_has_mapping(ns, i_uid_into_vfsuid(idmap, inode)) &&
	       vfsgid_has_mapping(ns, i_gid_into_vfsgid(idmap, inode));
}

extern "C" bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid)
{
	return vfsgid_in_group_p(vfsgid) || capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID);
}

// --- Root and working directory ---

struct fs_struct init_fs = {
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.root = {},
	.pwd = {},
	.users = 1,
};

// The references are taken under the lock: a chdir or chroot of another
// task sharing fs may drop the old place's last one right after.
extern "C" void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

extern "C" void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}

// Changes of root and working directory are enclosed in fs->seq for the
// walks that copy them without the lock.
static void set_fs_path(struct fs_struct *fs, struct path *where, const struct path *path)
{
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old = *where;
	*where = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old.dentry)
		path_put(&old);
}

extern "C" void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	set_fs_path(fs, &fs->root, path);
}

extern "C" void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	set_fs_path(fs, &fs->pwd, path);
}

// Moves fs's root and working directory from old_root to new_root, taking
// a reference on new_root for each; returns how many moved, whose
// references on old_root the caller drops.
static int replace_fs_refs(struct fs_struct *fs, const struct path *old_root,
			   const struct path *new_root)
{
	int count = 0;
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	if (path_equal(&fs->root, old_root)) {
		fs->root = *new_root;
		path_get(new_root);
		count++;
	}
	if (path_equal(&fs->pwd, old_root)) {
		fs->pwd = *new_root;
		path_get(new_root);
		count++;
	}
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	return count;
}

// After the root of a namespace changed: every task's root and working
// directory that was its old root follows.
extern "C" void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	int count = 0;
	struct task_struct *p, *t;
	read_lock(&tasklist_lock);
	rcu_read_lock();
	for_each_process_thread(p, t) {
		(void)p;
		struct fs_struct *fs = t->fs;
		if (fs)
			count += replace_fs_refs(fs, old_root, new_root);
	}
	rcu_read_unlock();
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

// --- The walk ---
//
// A walk starts lazy (LOOKUP_RCU): inside an RCU read-side section it
// takes no reference and no sleeping lock, reading each entry through the
// name cache's lockless lookup and trusting what it read only while the
// entry's d_seq, the mount tree's sequence and the fs_struct sequence say
// nothing changed. Anything it cannot do that way (a cache miss, a
// symbolic link to follow, a permission check a file system answers
// itself, a mount crossing that lost a race) first turns the walk into a
// reference walk (try_to_unlazy*) and goes on there; when even that is
// impossible the whole lookup is repeated with references (-ECHILD).

static inline bool nd_lazy(const struct nameidata *nd) { return nd->flags & LOOKUP_RCU; }

// The inode of where the walk stands: sampled with the entry in lazy mode.
static inline struct inode *nd_inode(const struct nameidata *nd)
{
	return nd_lazy(nd) ? nd->inode : nd->path.dentry->d_inode;
}

static void leave_rcu(struct nameidata *nd)
{
	nd->flags &= ~LOOKUP_RCU;
	nd->seq = nd->next_seq = 0;
	rcu_read_unlock();
}

// References on a path reached without them, valid only if its entry did
// not change since seq. On failure the fields that hold no reference are
// cleared, so that terminate_walk puts only what is held.
static bool legitimize_path(struct nameidata *nd, struct path *path, unsigned seq)
{
	if (!legitimize_mnt(path->mnt, nd->m_seq)) {
		path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (!dget_not_dead(path->dentry)) {
		path->dentry = nullptr;
		return false;
	}
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

static bool legitimize_root(struct nameidata *nd)
{
	if (!nd->root.mnt || (nd->state & NDS_ROOT_GIVEN))
		return true;
	nd->state |= NDS_ROOT_HELD;
	return legitimize_path(nd, &nd->root, nd->root_seq);
}

// Leaves lazy mode with references on where the walk stands (and its
// root); false when something changed since it was sampled. Lazy mode is
// left in either case.
static bool try_to_unlazy(struct nameidata *nd)
{
	bool ok = legitimize_path(nd, &nd->path, nd->seq) && legitimize_root(nd);
	leave_rcu(nd);
	return ok;
}

// As try_to_unlazy, also taking a reference on child, the entry being
// stepped into: its d_seq unchanged since the cache lookup also proves
// the parent's, which was checked after the child was sampled.
static bool try_to_unlazy_next(struct nameidata *nd, struct dentry *child)
{
	bool ok = false, child_held = false;
	if (!legitimize_mnt(nd->path.mnt, nd->m_seq)) {
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	} else if (!dget_not_dead(nd->path.dentry)) {
		nd->path.dentry = nullptr;
	} else if (dget_not_dead(child)) {
		child_held = true;
		ok = !read_seqcount_retry(&child->d_seq, nd->next_seq) && legitimize_root(nd);
	}
	leave_rcu(nd);
	if (!ok && child_held)
		dput(child);
	return ok;
}

static void set_root(struct nameidata *nd)
{
	struct fs_struct *fs = current_fs_struct();
	if (nd_lazy(nd)) {
		unsigned seq;
		do {
			seq = read_seqcount_begin(&fs->seq);
			nd->root = fs->root;
			nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
		} while (read_seqcount_retry(&fs->seq, seq));
	} else {
		get_fs_root(fs, &nd->root);
		nd->state |= NDS_ROOT_HELD;
	}
}

// An absolute name or link text: the walk goes on from the root.
static int nd_jump_root(struct nameidata *nd)
{
	if (!nd->root.mnt)
		set_root(nd);
	if (nd_lazy(nd)) {
		nd->path = nd->root;
		nd->inode = nd->path.dentry->d_inode;
		nd->seq = nd->root_seq;
		if (read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq))
			return -ECHILD;
	} else {
		if (nd->path.dentry)
			path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->state |= NDS_JUMPED;
	return 0;
}

// Goes down through every mount stacked on path.
static void follow_mounts(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *m = lookup_mnt(path);
		if (!m)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = m;
		path->dentry = dget(m->mnt_root);
	}
}

extern "C" int follow_down_one(struct path *path)
{
	struct vfsmount *m = lookup_mnt(path);
	if (!m)
		return 0;
	path_put(path);
	path->mnt = m;
	path->dentry = dget(m->mnt_root);
	return 1;
}

extern "C" int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	if (!mnt_has_parent(mnt))
		return 0;
	struct vfsmount *parent = mntget(&mnt->mnt_parent->mnt);
	struct dentry *mp = dget(mnt->mnt_mountpoint);
	path_put(path);
	path->mnt = parent;
	path->dentry = mp;
	return 1;
}

static int follow_dotdot(struct nameidata *nd)
{
	for (;;) {
		if (path_equal(&nd->path, &nd->root))
			break; // ".." at the root stays at the root
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			struct dentry *parent = dget_parent(nd->path.dentry);
			dput(nd->path.dentry);
			nd->path.dentry = parent;
			break;
		}
		// At a mount's root: climb to the mountpoint, then look again.
		if (!follow_up(&nd->path))
			break;
		if (nd->flags & LOOKUP_NO_XDEV)
			return -EXDEV;
	}
	follow_mounts(&nd->path);
	nd->inode = nd->path.dentry->d_inode;
	return 0;
}

// Looks name up in dir without the cache.
static struct dentry *lookup_slow_locked(const struct qstr *name, struct dentry *dir,
					 unsigned int flags)
{
	lockdep_assert_held(&dir->d_inode->i_rwsem);
	struct dentry *d = d_lookup(dir, name);
	if (d)
		return d;
	struct inode *inode = dir->d_inode;
	if (IS_DEADDIR(inode))
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	d = d_alloc(dir, name);
	if (!d)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct dentry *old = inode->i_op->lookup(inode, d, flags);
	if (old) {
		dput(d);
		d = old;
	}
	return d;
}

static struct dentry *lookup_component(const struct qstr *name, struct dentry *dir,
				       unsigned int flags)
{
	struct dentry *d = d_lookup(dir, name);
	if (d)
		return d;
	struct inode *inode = dir->d_inode;
	inode_lock_shared(inode);
	d = lookup_slow_locked(name, dir, flags);
	inode_unlock_shared(inode);
	return d;
}

static int walk_last(struct nameidata *nd, bool follow);

// The text of the symbolic link at link, counted against the walk's
// limit; valid while link is held and until done is called. On error link
// is released. NULL (not an error) when the link moved the walk itself to
// its target (nd_jump_link): nd->path is then that target.
static const char *link_body(struct nameidata *nd, struct path *link, struct delayed_call *done)
{
	int err = 0;
	const char *body = nullptr;
	struct inode *inode = link->dentry->d_inode;
	nd->jumped = false;
	if (++nd->total_link_count > MAXSYMLINKS || nd->depth >= MAXSYMLINKS)
		err = -ELOOP;
	else if ((nd->flags & LOOKUP_NO_SYMLINKS) || (link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
		err = -ELOOP;
	if (!err) {
		touch_atime(link);
		body = inode->i_link;
		if (!body) {
			if (!inode->i_op->get_link) {
				err = -EINVAL;
			} else {
				struct nameidata *outer = current->nameidata;
				current->nameidata = nd;
				body = inode->i_op->get_link(link->dentry, inode, done);
				current->nameidata = outer;
			}
		}
		if (!err && IS_ERR(body))
			err = (int)PTR_ERR(body);
		else if (!err && !body && !nd->jumped)
			err = -ENOENT;
		else if (!err && body && !*body)
			err = -ENOENT;
	}
	if (err) {
		do_delayed_call(done);
		path_put(link);
		return static_cast<const char *>(ERR_PTR(err));
	}
	return body;
}

// Moves the walk that is following a link to path (a reference passed
// on): the links of /proc that name an open file or a task's directory
// lead to the object itself, not to a name that may be gone.
extern "C" int nd_jump_link(const struct path *path)
{
	struct nameidata *nd = current->nameidata;
	if (!nd) {
		path_put(path);
		return -EXDEV;
	}
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->jumped = true;
	nd->state |= NDS_JUMPED;
	return 0;
}

// Follows the symbolic link at link (a reference the caller passes on).
static int pick_link(struct nameidata *nd, struct path *link)
{
	DEFINE_DELAYED_CALL(done);
	const char *body = link_body(nd, link, &done);
	if (IS_ERR(body))
		return (int)PTR_ERR(body);
	if (!body) {
		path_put(link);
		return 0;
	}
	// The link's inode stays referenced through link while its text is walked.
	nd->depth++;
	struct qstr saved_last = nd->last;
	int saved_type = nd->last_type;
	unsigned int saved_flags = nd->flags;
	extern int link_path_walk(const char *name, struct nameidata *nd);
	nd->flags &= ~LOOKUP_DIRECTORY;
	int err = link_path_walk(body, nd);
	if (!err)
		err = walk_last(nd, true);
	nd->flags = saved_flags;
	nd->last = saved_last;
	nd->last_type = saved_type;
	nd->depth--;
	do_delayed_call(&done);
	path_put(link);
	return err;
}

// Lazy step onto d (sampled as nd->next_seq), down through the mounts on
// it. 1: this step needs references (a link to follow, a mount crossing
// that lost a race); nothing was changed.
static int step_into_rcu(struct nameidata *nd, struct dentry *d, bool follow)
{
	struct vfsmount *mnt = nd->path.mnt;
	unsigned seq = nd->next_seq;
	unsigned int state = 0;
	while (READ_ONCE(d->d_flags) & DCACHE_MOUNTED) {
		if (nd->flags & LOOKUP_NO_XDEV)
			return 1;
		struct vfsmount *m = lookup_mnt_rcu(mnt, d);
		if (!m) {
			if (mount_seq_retry(nd->m_seq))
				return 1;
			break;
		}
		mnt = m;
		d = m->mnt_root;
		state = NDS_JUMPED;
		seq = read_seqcount_begin(&d->d_seq);
		if (mount_seq_retry(nd->m_seq))
			return 1;
	}
	struct inode *inode = READ_ONCE(d->d_inode);
	if (inode && S_ISLNK(inode->i_mode) && follow)
		return 1;
	if (read_seqcount_retry(&d->d_seq, seq))
		return -ECHILD;
	if (!inode)
		return -ENOENT;
	nd->path.mnt = mnt;
	nd->path.dentry = d;
	nd->inode = inode;
	nd->seq = seq;
	nd->state |= state;
	return 0;
}

// One step: nd->path moves to the named child (following mounts, and
// symbolic links when follow says so). In reference mode d is a reference
// passed on; in lazy mode d was sampled as nd->next_seq.
static int step_into(struct nameidata *nd, struct dentry *d, bool follow)
{
	if (nd_lazy(nd)) {
		int ret = step_into_rcu(nd, d, follow);
		if (ret <= 0)
			return ret;
		if (!try_to_unlazy_next(nd, d))
			return -ECHILD;
	}
	struct path next = {.mnt = mntget(nd->path.mnt), .dentry = d};
	follow_mounts(&next);
	struct inode *inode = next.dentry->d_inode;
	if (next.mnt != nd->path.mnt)
		nd->state |= NDS_JUMPED;
	if (inode && S_ISLNK(inode->i_mode) && follow)
		return pick_link(nd, &next);
	if (!inode) {
		path_put(&next);
		return -ENOENT;
	}
	path_put(&nd->path);
	nd->path = next;
	nd->inode = inode;
	return 0;
}

// ".." without references: the same decisions as follow_dotdot, every
// climb validated against the mount tree's sequence.
static int follow_dotdot_rcu(struct nameidata *nd)
{
	struct vfsmount *mnt = nd->path.mnt;
	struct dentry *d = nd->path.dentry;
	unsigned seq = nd->seq;
	struct dentry *parent;
	unsigned parent_seq;
	for (;;) {
		if (mnt == nd->root.mnt && d == nd->root.dentry) {
			parent = d; // ".." at the root stays at the root
			parent_seq = seq;
			break;
		}
		if (d != mnt->mnt_root) {
			parent = READ_ONCE(d->d_parent);
			parent_seq = read_seqcount_begin(&parent->d_seq);
			if (read_seqcount_retry(&d->d_seq, seq))
				return -ECHILD;
			break;
		}
		struct mount *m = real_mount(mnt);
		struct mount *up = READ_ONCE(m->mnt_parent);
		if (up == m) {
			parent = d;
			parent_seq = seq;
			break;
		}
		if (nd->flags & LOOKUP_NO_XDEV)
			return -ECHILD; // the reference walk gives the real answer
		d = READ_ONCE(m->mnt_mountpoint);
		mnt = &up->mnt;
		seq = read_seqcount_begin(&d->d_seq);
		if (mount_seq_retry(nd->m_seq))
			return -ECHILD;
	}
	if (mount_seq_retry(nd->m_seq))
		return -ECHILD;
	nd->path.mnt = mnt;
	nd->path.dentry = d;
	nd->seq = seq;
	nd->next_seq = parent_seq;
	return step_into(nd, parent, false);
}

static int handle_dots(struct nameidata *nd, int type)
{
	if (type != LAST_DOTDOT)
		return 0;
	nd->state |= NDS_JUMPED;
	if (!nd->root.mnt)
		set_root(nd);
	if (nd_lazy(nd))
		return follow_dotdot_rcu(nd);
	return follow_dotdot(nd);
}

// Search permission on the directory being left. Lazily only when the
// answer needs no file system call and no sleep.
static int may_lookup(struct nameidata *nd)
{
	if (nd_lazy(nd)) {
		int err = inode_permission(mnt_idmap(nd->path.mnt), nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
		if (!err)
			return 0;
		if (!try_to_unlazy(nd))
			return -ECHILD;
		if (err != -ECHILD)
			return err;
	}
	return inode_permission(mnt_idmap(nd->path.mnt), nd->path.dentry->d_inode, MAY_EXEC);
}

// The last-looked-up name of nd, resolved and stepped into.
static int walk_component(struct nameidata *nd, bool follow)
{
	struct dentry *d;
	if (nd_lazy(nd)) {
		d = __d_lookup_rcu(nd->path.dentry, &nd->last, &nd->next_seq);
		if (d) {
			if (read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq))
				return -ECHILD;
			return step_into(nd, d, follow);
		}
		// A miss needs the file system: go on with references.
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}
	d = lookup_component(&nd->last, nd->path.dentry, nd->flags);
	if (IS_ERR(d))
		return PTR_ERR(d);
	if (d_is_negative(d)) {
		dput(d);
		return -ENOENT;
	}
	return step_into(nd, d, follow);
}

// Walks every component of name except the last, which is left in
// nd->last; a trailing slash makes the last one a directory.
int link_path_walk(const char *name, struct nameidata *nd)
{
	if (*name == '/') {
		int err = nd_jump_root(nd);
		if (err)
			return err;
		while (*name == '/')
			name++;
	}
	nd->last_type = LAST_ROOT;
	if (!*name)
		return 0;
	for (;;) {
		struct inode *dir = nd_inode(nd);
		if (!dir)
			return -ENOENT;
		if (!S_ISDIR(dir->i_mode))
			return -ENOTDIR;
		int err = may_lookup(nd);
		if (err)
			return err;
		u64 hash_len = hashlen_string(nd->path.dentry, name);
		u32 len = (u32)(hash_len >> 32);
		if (len > NAME_MAX)
			return -ENAMETOOLONG;
		int type = LAST_NORM;
		if (name[0] == '.') {
			if (len == 1)
				type = LAST_DOT;
			else if (len == 2 && name[1] == '.')
				type = LAST_DOTDOT;
		}
		nd->last.hash_len = hash_len;
		nd->last.name = reinterpret_cast<const unsigned char *>(name);
		nd->last_type = type;
		name += len;
		if (!*name)
			return 0;
		while (*name == '/')
			name++;
		if (!*name) {
			// A trailing slash: the last component must be a directory.
			nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
			return 0;
		}
		if (type != LAST_NORM)
			err = handle_dots(nd, type);
		else
			err = walk_component(nd, true);
		if (err)
			return err;
		struct inode *now = nd_inode(nd);
		if (!now || !S_ISDIR(now->i_mode)) {
			if (nd_lazy(nd) && !try_to_unlazy(nd))
				return -ECHILD;
			return -ENOTDIR;
		}
	}
}

static int walk_last(struct nameidata *nd, bool follow)
{
	if (nd->last_type != LAST_NORM)
		return handle_dots(nd, nd->last_type);
	int err = may_lookup(nd);
	if (err)
		return err;
	return walk_component(nd, follow);
}

static int path_init_start(struct nameidata *nd, int dfd, const struct path *root, const char *s,
			   unsigned int flags)
{
	if (!*s)
		flags &= ~LOOKUP_RCU; // an empty name needs the start itself, referenced
	bool lazy = flags & LOOKUP_RCU;
	// Lazy only from the read-side section on: an early error must not
	// leave one that was never entered.
	nd->flags = flags & ~LOOKUP_RCU;
	nd->state = NDS_JUMPED;
	nd->total_link_count = 0;
	nd->depth = 0;
	nd->dfd = dfd;
	nd->last_type = LAST_ROOT;
	nd->path = {};
	nd->root = {};
	// The file is held across the lazy walk (put after it left the RCU
	// section), so that where it stands stays what the walk started from.
	if (*s != '/' && dfd != AT_FDCWD && !(root && dfd == AT_FDCWD)) {
		nd->start_file = fget_raw(dfd);
		if (!nd->start_file)
			return -EBADF;
		if (*s && !S_ISDIR(file_inode(nd->start_file)->i_mode))
			return -ENOTDIR;
	}
	if (lazy) {
		rcu_read_lock();
		nd->flags = flags;
	}
	nd->m_seq = mount_seq_begin();
	nd->r_seq = read_seqcount_begin(&rename_lock);
	if (root) {
		nd->root = *root;
		nd->state |= NDS_ROOT_GIVEN;
		if (lazy)
			nd->root_seq = read_seqcount_begin(&root->dentry->d_seq);
	}
	if (*s == '/')
		return nd_jump_root(nd);
	if (nd->start_file) {
		nd->path = nd->start_file->f_path;
		if (!lazy)
			path_get(&nd->path);
	} else if (root) {
		nd->path = nd->root;
		if (!lazy)
			path_get(&nd->path);
	} else {
		struct fs_struct *fs = current_fs_struct();
		if (lazy) {
			unsigned seq;
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->inode = nd->path.dentry->d_inode;
				nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
			return 0;
		}
		get_fs_pwd(fs, &nd->path);
	}
	nd->inode = nd->path.dentry->d_inode;
	if (lazy)
		nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
	return 0;
}

// Sets the walk up at its start. With LOOKUP_DOWN the start is the top
// of the mounts stacked on it (entering a namespace lands on what its
// root shows, not on what is hidden below); that needs references.
static int path_init(struct nameidata *nd, int dfd, const struct path *root, const char *s,
		     unsigned int flags)
{
	if (flags & LOOKUP_DOWN)
		flags &= ~LOOKUP_RCU;
	int err = path_init_start(nd, dfd, root, s, flags);
	if (!err && (flags & LOOKUP_DOWN)) {
		follow_mounts(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	return err;
}

// Ends the walk: what it holds is released (nothing in lazy mode).
static void terminate_walk(struct nameidata *nd)
{
	if (nd_lazy(nd)) {
		leave_rcu(nd);
	} else {
		if (nd->path.dentry)
			dput(nd->path.dentry);
		if (nd->path.mnt)
			mntput(nd->path.mnt);
		if (nd->state & NDS_ROOT_HELD) {
			if (nd->root.dentry)
				dput(nd->root.dentry);
			if (nd->root.mnt)
				mntput(nd->root.mnt);
		}
	}
	nd->state &= ~NDS_ROOT_HELD;
	nd->path = {};
	if (!(nd->state & NDS_ROOT_GIVEN))
		nd->root = {};
	if (nd->start_file) {
		fput(nd->start_file);
		nd->start_file = nullptr;
	}
}

// The walk's end: from here on it holds references. A root taken lazily
// is not kept (it would need references of its own).
static int complete_walk(struct nameidata *nd)
{
	if (nd_lazy(nd)) {
		if (!(nd->state & NDS_ROOT_GIVEN))
			nd->root = {};
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}
	return 0;
}

static int complete_walk_checks(struct nameidata *nd)
{
	struct inode *inode = nd->path.dentry->d_inode;
	if ((nd->flags & LOOKUP_DIRECTORY) && (!inode || !S_ISDIR(inode->i_mode)))
		return -ENOTDIR;
	return 0;
}

static int path_lookupat(struct nameidata *nd, int dfd, const struct path *root, const char *s,
			 unsigned int flags, struct path *path)
{
	if (!*s && !(flags & LOOKUP_EMPTY))
		return -ENOENT;
	int err = path_init(nd, dfd, root, s, flags);
	if (!err)
		err = link_path_walk(s, nd);
	if (!err)
		err = walk_last(nd, nd->flags & LOOKUP_FOLLOW);
	if (!err)
		err = complete_walk(nd);
	if (!err)
		err = complete_walk_checks(nd);
	if (!err) {
		*path = nd->path;
		nd->path = {};
	}
	terminate_walk(nd);
	return err;
}

// The order of tries of every lookup: lazy first, then with references
// when the lazy walk could not finish, then once more trusting no cached
// state when the file system called what it found stale.
static int lookup_tries(int dfd, const struct path *root, const char *s, unsigned int flags,
			struct path *path)
{
	struct nameidata nd = {};
	int err = path_lookupat(&nd, dfd, root, s, flags | LOOKUP_RCU, path);
	if (err == -ECHILD)
		err = path_lookupat(&nd, dfd, root, s, flags, path);
	if (err == -ESTALE)
		err = path_lookupat(&nd, dfd, root, s, flags | LOOKUP_REVAL, path);
	return err;
}

extern "C" int filename_lookup(int dfd, struct filename *name, unsigned int flags,
			       struct path *path, struct path *root)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	return lookup_tries(dfd, root, name->name, flags, path);
}

// A lookup of a name from user space.
extern "C" int user_path_at(int dfd, UserPtr<const char> name, unsigned int flags,
			    struct path *path)
{
	struct filename *tmp = getname_flags(name, flags & LOOKUP_EMPTY);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	int ret = filename_lookup(dfd, tmp, flags, path, nullptr);
	putname(tmp);
	return ret;
}

extern "C" int path_lookupat_root(const struct path *root, int dfd, const char *name,
				  unsigned int flags, struct path *path)
{
	return lookup_tries(dfd, root, name, flags, path);
}

extern "C" int kern_path(const char *name, unsigned int flags, struct path *path)
{
	return lookup_tries(AT_FDCWD, nullptr, name, flags, path);
}

extern "C" int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       unsigned int flags, struct path *path)
{
	struct path root = {.mnt = mnt, .dentry = dentry};
	return lookup_tries(AT_FDCWD, &root, name, flags, path);
}

static int path_parentat(struct nameidata *nd, int dfd, const char *name, unsigned int flags,
			 struct path *parent, struct qstr *last, int *type)
{
	int err = path_init(nd, dfd, nullptr, name, flags);
	if (!err)
		err = link_path_walk(name, nd);
	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		*last = nd->last;
		*type = nd->last_type;
		nd->path = {};
	}
	terminate_walk(nd);
	return err;
}

// Walks to the parent of name's last component: the parent in parent,
// the last component in last (pointing into name) and its type.
static int filename_parentat(int dfd, const char *name, unsigned int flags, struct path *parent,
			     struct qstr *last, int *type)
{
	struct nameidata nd = {};
	int err = path_parentat(&nd, dfd, name, flags | LOOKUP_RCU, parent, last, type);
	if (err == -ECHILD)
		err = path_parentat(&nd, dfd, name, flags, parent, last, type);
	if (err == -ESTALE)
		err = path_parentat(&nd, dfd, name, flags | LOOKUP_REVAL, parent, last, type);
	return err;
}

extern "C" struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base,
					       unsigned int flags)
{
	struct dentry *d = lookup_slow_locked(name, base, flags);
	if (IS_ERR(d))
		return d;
	if (d_is_negative(d) && !(flags & (LOOKUP_CREATE | LOOKUP_RENAME_TARGET))) {
		dput(d);
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	}
	if (d_is_positive(d) && (flags & LOOKUP_EXCL)) {
		dput(d);
		return static_cast<struct dentry *>(ERR_PTR(-EEXIST));
	}
	return d;
}

extern "C" struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	if (!len)
		return static_cast<struct dentry *>(ERR_PTR(-EACCES));
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || !name[i])
			return static_cast<struct dentry *>(ERR_PTR(-EACCES));
	if (len == 1 && name[0] == '.')
		return static_cast<struct dentry *>(ERR_PTR(-EACCES));
	if (len == 2 && name[0] == '.' && name[1] == '.')
		return static_cast<struct dentry *>(ERR_PTR(-EACCES));
	struct qstr q;
	q.name = reinterpret_cast<const unsigned char *>(name);
	q.len = len;
	q.hash = full_name_hash(base, name, len);
	int err = inode_permission(&nop_mnt_idmap, base->d_inode, MAY_EXEC);
	if (err)
		return static_cast<struct dentry *>(ERR_PTR(err));
	return lookup_slow_locked(&q, base, 0);
}

static struct dentry *filename_create(int dfd, const char *name, struct path *path,
				      unsigned int lookup_flags)
{
	struct qstr last;
	int type;
	bool is_dir = lookup_flags & LOOKUP_DIRECTORY;
	int err = filename_parentat(dfd, name, lookup_flags & ~LOOKUP_DIRECTORY, path, &last, &type);
	if (err)
		return static_cast<struct dentry *>(ERR_PTR(err));
	if (type != LAST_NORM) {
		path_put(path);
		return static_cast<struct dentry *>(ERR_PTR(-EEXIST));
	}
	// Write access is asked for before the lock, but a read-only mount
	// reports itself only after the name's own errors.
	err = mnt_want_write(path->mnt);
	inode_lock_nested(path->dentry->d_inode, 1);
	struct dentry *d = lookup_one_qstr_excl(&last, path->dentry, LOOKUP_CREATE | LOOKUP_EXCL);
	if (IS_ERR(d))
		goto unlock;
	// A trailing slash is allowed only when a directory is being made.
	if (!is_dir && last.name[last.len]) {
		dput(d);
		d = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
		goto unlock;
	}
	if (err) {
		dput(d);
		d = static_cast<struct dentry *>(ERR_PTR(err));
		goto unlock;
	}
	return d;
unlock:
	inode_unlock(path->dentry->d_inode);
	if (!err)
		mnt_drop_write(path->mnt);
	path_put(path);
	return d;
}

extern "C" struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
					   unsigned int lookup_flags)
{
	return filename_create(dfd, pathname, path, lookup_flags);
}

extern "C" void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

// --- Operations on names ---

static int may_create(struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return inode_permission(&nop_mnt_idmap, dir, MAY_WRITE | MAY_EXEC);
}

// Sticky directories protect names from all but their owners.
static bool check_sticky(struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return false;
	kuid_t fsuid = current_fsuid();
	if (__kuid_val(inode->i_uid) == __kuid_val(fsuid) ||
	    __kuid_val(dir->i_uid) == __kuid_val(fsuid))
		return false;
	return !capable(CAP_FOWNER);
}

static int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	if (!inode)
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);
	int error = inode_permission(&nop_mnt_idmap, dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (isdir) {
		if (!S_ISDIR(inode->i_mode))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (S_ISDIR(inode->i_mode)) {
		return -EISDIR;
	}
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return 0;
}

extern "C" int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			  umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode = (mode & S_IALLUGO) | S_IFREG;
	return dir->i_op->create(idmap, dir, dentry, mode, want_excl);
}

extern "C" int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			 umode_t mode)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode = (mode & (S_IRWXUGO | S_ISVTX)) | S_IFDIR;
	return dir->i_op->mkdir(idmap, dir, dentry, mode);
}

extern "C" int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			 umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	bool is_whiteout = S_ISCHR(mode) && dev == 0;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	return dir->i_op->mknod(idmap, dir, dentry, mode, dev);
}

extern "C" int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			   const char *oldname)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	return dir->i_op->symlink(idmap, dir, dentry, oldname);
}

extern "C" int vfs_link(struct dentry *old_dentry, struct mnt_idmap *, struct inode *dir,
			struct dentry *new_dentry, struct inode **)
{
	struct inode *inode = old_dentry->d_inode;
	if (!inode)
		return -ENOENT;
	int error = may_create(dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	inode_lock(inode);
	if (inode->i_nlink == 0)
		error = -ENOENT; // no new names for an unlinked file
	else
		error = dir->i_op->link(old_dentry, dir, new_dentry);
	inode_unlock(inode);
	return error;
}

extern "C" int vfs_rmdir(struct mnt_idmap *, struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;
	dget(dentry);
	inode_lock(dentry->d_inode);
	if (d_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = dir->i_op->rmdir(dir, dentry);
		if (!error) {
			dentry->d_inode->i_flags |= S_DEAD;
		}
	}
	inode_unlock(dentry->d_inode);
	if (!error)
		d_delete(dentry);
	dput(dentry);
	return error;
}

extern "C" int vfs_unlink(struct mnt_idmap *, struct inode *dir, struct dentry *dentry,
			  struct inode **)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;
	inode_lock(target);
	if (d_mountpoint(dentry))
		error = -EBUSY;
	else
		error = dir->i_op->unlink(dir, dentry);
	inode_unlock(target);
	if (!error)
		d_delete(dentry);
	return error;
}

// The child of p1 on the way down to p2, when p2 lies below p1.
static struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	struct dentry *res = nullptr;
	dcache_lock_acquire();
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1) {
			res = p;
			break;
		}
	}
	dcache_lock_release();
	return res;
}

// Locks two directories for a rename: parent before child, unrelated
// ones in address order. Returns the entry that must not be the source
// (the one below an ancestor on the way to the other directory), if any.
extern "C" struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	if (p1 == p2) {
		inode_lock_nested(p1->d_inode, 0);
		return nullptr;
	}
	mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
	struct dentry *p = d_ancestor(p2, p1);
	if (p) {
		inode_lock_nested(p2->d_inode, 0);
		inode_lock_nested(p1->d_inode, 1);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		inode_lock_nested(p1->d_inode, 0);
		inode_lock_nested(p2->d_inode, 1);
		return p;
	}
	if (p1 < p2) {
		inode_lock_nested(p1->d_inode, 0);
		inode_lock_nested(p2->d_inode, 1);
	} else {
		inode_lock_nested(p2->d_inode, 0);
		inode_lock_nested(p1->d_inode, 1);
	}
	return nullptr;
}

extern "C" void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	}
}

extern "C" int vfs_rename(struct renamedata *rd)
{
	struct inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
	struct dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
	unsigned int flags = rd->flags;
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool is_dir = S_ISDIR(source->i_mode);
	if (source == target)
		return 0;
	int error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = may_create(new_dir, new_dentry);
	} else {
		bool new_is_dir = S_ISDIR(target->i_mode);
		if (!(flags & RENAME_EXCHANGE))
			error = may_delete(new_dir, new_dentry, is_dir);
		else
			error = may_delete(new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;
	// Moving a directory to another parent rewrites its "..": that needs
	// write permission on the directory itself.
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(&nop_mnt_idmap, source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && target && S_ISDIR(target->i_mode)) {
			error = inode_permission(&nop_mnt_idmap, target, MAY_WRITE);
			if (error)
				return error;
		}
	}
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		return -EBUSY;
	inode_lock(source);
	if (target && target != source)
		inode_lock(target);
	error = old_dir->i_op->rename(&nop_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry,
				      flags);
	if (!error && target && !(flags & RENAME_EXCHANGE) && is_dir)
		target->i_flags |= S_DEAD;
	if (target && target != source)
		inode_unlock(target);
	inode_unlock(source);
	if (error)
		return error;
	if (flags & RENAME_EXCHANGE)
		d_exchange(old_dentry, new_dentry);
	else
		d_move(old_dentry, new_dentry);
	return 0;
}

// --- The bodies of the name-changing calls ---

extern "C" long do_mkdirat(int dfd, struct filename *name, umode_t mode)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct path path;
	struct dentry *d = filename_create(dfd, name->name, &path, LOOKUP_DIRECTORY);
	long error = PTR_ERR_OR_ZERO(d);
	if (!error) {
		error = vfs_mkdir(&nop_mnt_idmap, path.dentry->d_inode, d,
				  mode & ~current_umask());
		done_path_create(&path, d);
	}
	putname(name);
	return error;
}

extern "C" long do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	long error = 0;
	switch (mode & S_IFMT) {
	case 0: case S_IFREG: case S_IFCHR: case S_IFBLK: case S_IFIFO: case S_IFSOCK:
		break;
	case S_IFDIR:
		error = -EPERM;
		break;
	default:
		error = -EINVAL;
		break;
	}
	if (error) {
		putname(name);
		return error;
	}
	struct path path;
	struct dentry *d = filename_create(dfd, name->name, &path, 0);
	error = PTR_ERR_OR_ZERO(d);
	if (!error) {
		if (!(mode & S_IFMT))
			mode |= S_IFREG;
		umode_t m = mode & ~current_umask();
		struct inode *dir = path.dentry->d_inode;
		if (S_ISREG(m))
			error = vfs_create(&nop_mnt_idmap, dir, d, m, true);
		else
			error = vfs_mknod(&nop_mnt_idmap, dir, d, m, new_decode_dev(dev));
		done_path_create(&path, d);
	}
	putname(name);
	return error;
}

extern "C" long do_symlinkat(struct filename *from, int newdfd, struct filename *to)
{
	long error;
	if (IS_ERR(from)) {
		error = PTR_ERR(from);
		goto out;
	}
	if (IS_ERR(to)) {
		error = PTR_ERR(to);
		goto out;
	}
	{
		struct path path;
		struct dentry *d = filename_create(newdfd, to->name, &path, 0);
		error = PTR_ERR_OR_ZERO(d);
		if (!error) {
			error = vfs_symlink(&nop_mnt_idmap, path.dentry->d_inode, d, from->name);
			done_path_create(&path, d);
		}
	}
out:
	putname(from);
	putname(to);
	return error;
}

extern "C" long do_linkat(int olddfd, struct filename *old, int newdfd,
			  struct filename *new_name, int flags)
{
	long error;
	struct path old_path, new_path;
	struct dentry *d;
	if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) {
		error = -EINVAL;
		goto out;
	}
	if (IS_ERR(old) || IS_ERR(new_name)) {
		error = IS_ERR(old) ? PTR_ERR(old) : PTR_ERR(new_name);
		goto out;
	}
	error = filename_lookup(olddfd, old,
				((flags & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0) |
					((flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0),
				&old_path, nullptr);
	if (error)
		goto out;
	d = filename_create(newdfd, new_name->name, &new_path, 0);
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
out:
	putname(old);
	putname(new_name);
	return error;
}

// Removal: parent walked and locked, the victim looked up.
static long do_remove(int dfd, struct filename *name, bool dir)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct path path;
	struct qstr last;
	int type;
	long error = filename_parentat(dfd, name->name, 0, &path, &last, &type);
	if (error) {
		putname(name);
		return error;
	}
	if (type != LAST_NORM) {
		error = dir ? (type == LAST_DOT ? -EINVAL : type == LAST_DOTDOT ? -ENOTEMPTY : -EBUSY)
			    : -EISDIR;
		goto out;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto out;
	{
		struct inode *pdir = path.dentry->d_inode;
		inode_lock_nested(pdir, 1);
		struct dentry *d = lookup_one_qstr_excl(&last, path.dentry, 0);
		error = PTR_ERR_OR_ZERO(d);
		if (!error) {
			// A trailing slash on a non-directory name.
			if (!dir && last.name[last.len])
				error = d->d_inode && S_ISDIR(d->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
			else if (dir)
				error = vfs_rmdir(&nop_mnt_idmap, pdir, d);
			else
				error = vfs_unlink(&nop_mnt_idmap, pdir, d, nullptr);
			dput(d);
		}
		inode_unlock(pdir);
		mnt_drop_write(path.mnt);
	}
out:
	path_put(&path);
	putname(name);
	return error;
}

extern "C" long do_unlinkat(int dfd, struct filename *name) { return do_remove(dfd, name, false); }
extern "C" long do_rmdir(int dfd, struct filename *name) { return do_remove(dfd, name, true); }

extern "C" long do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to,
			     unsigned int flags)
{
	long error = -EINVAL;
	struct path old_path = {}, new_path = {};
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct dentry *old_dentry = nullptr, *new_dentry = nullptr, *trap;
	unsigned int lookup_flags = 0;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		goto put_names;
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		goto put_names;
	if (flags & RENAME_WHITEOUT) {
		error = -EOPNOTSUPP; // no file system here supports whiteouts
		goto put_names;
	}
	if (IS_ERR(from) || IS_ERR(to)) {
		error = IS_ERR(from) ? PTR_ERR(from) : PTR_ERR(to);
		goto put_names;
	}
	error = filename_parentat(olddfd, from->name, 0, &old_path, &old_last, &old_type);
	if (error)
		goto put_names;
	error = filename_parentat(newdfd, to->name, 0, &new_path, &new_last, &new_type);
	if (error)
		goto put_old;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto put_new;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto put_new;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto put_new;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto put_new;
	trap = lock_rename(new_path.dentry, old_path.dentry);
	old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
	error = PTR_ERR_OR_ZERO(old_dentry);
	if (error) {
		old_dentry = nullptr;
		goto unlock;
	}
	new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry,
					  LOOKUP_RENAME_TARGET |
						  ((flags & RENAME_NOREPLACE) ? LOOKUP_EXCL : 0));
	error = PTR_ERR_OR_ZERO(new_dentry);
	if (error) {
		new_dentry = nullptr;
		goto unlock;
	}
	error = -ENOENT;
	if ((flags & RENAME_EXCHANGE) && d_is_negative(new_dentry))
		goto unlock;
	if (!S_ISDIR(old_dentry->d_inode->i_mode)) {
		// Trailing slashes demand directories.
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto unlock;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto unlock;
	}
	// The source may not be an ancestor of the target, nor the reverse
	// for an exchange.
	error = -EINVAL;
	if (old_dentry == trap)
		goto unlock;
	error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
	if (new_dentry == trap)
		goto unlock;
	{
		struct renamedata rd = {};
		rd.old_mnt_idmap = &nop_mnt_idmap;
		rd.old_dir = old_path.dentry->d_inode;
		rd.old_dentry = old_dentry;
		rd.new_mnt_idmap = &nop_mnt_idmap;
		rd.new_dir = new_path.dentry->d_inode;
		rd.new_dentry = new_dentry;
		rd.flags = flags;
		error = vfs_rename(&rd);
	}
unlock:
	if (new_dentry)
		dput(new_dentry);
	if (old_dentry)
		dput(old_dentry);
	unlock_rename(new_path.dentry, old_path.dentry);
	mnt_drop_write(old_path.mnt);
put_new:
	path_put(&new_path);
put_old:
	path_put(&old_path);
put_names:
	putname(from);
	putname(to);
	return error;
}

// --- Opening ---

static int may_open(const struct path *path, int acc_mode, int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;
	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		if (acc_mode & MAY_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (path->mnt->mnt_flags & MNT_NODEV)
			return -EACCES;
		fallthrough;
	case S_IFIFO:
	case S_IFSOCK:
		if (acc_mode & MAY_EXEC)
			return -EACCES;
		flag &= ~O_TRUNC;
		break;
	case S_IFREG:
		if ((acc_mode & MAY_EXEC) && (path->mnt->mnt_flags & MNT_NOEXEC))
			return -EACCES;
		break;
	}
	int error = inode_permission(mnt_idmap(path->mnt), inode, MAY_OPEN | acc_mode);
	if (error)
		return error;
	if (IS_APPEND(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	return 0;
}

static int build_acc_mode(int flags)
{
	int acc = 0;
	if (flags & O_PATH)
		return 0;
	if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR)
		acc |= MAY_READ;
	if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR)
		acc |= MAY_WRITE;
	if (flags & O_TRUNC)
		acc |= MAY_WRITE;
	if (flags & O_APPEND)
		acc |= MAY_APPEND;
	return acc;
}

static struct file *do_tmpfile(const char *s, int flags, umode_t mode, int dfd,
			       const struct path *root)
{
	struct path path;
	int error = lookup_tries(dfd, root, s, LOOKUP_DIRECTORY | LOOKUP_FOLLOW, &path);
	if (error)
		return static_cast<struct file *>(ERR_PTR(error));
	struct inode *dir = path.dentry->d_inode;
	struct file *file = nullptr;
	if ((flags & O_ACCMODE) == O_RDONLY) {
		error = -EINVAL; // an unnamed file nobody may write is useless
		goto out;
	}
	error = inode_permission(&nop_mnt_idmap, dir, MAY_WRITE | MAY_EXEC);
	if (error)
		goto out;
	if (!dir->i_op->tmpfile) {
		error = -EOPNOTSUPP;
		goto out;
	}
	file = alloc_empty_file(flags);
	if (IS_ERR(file)) {
		error = PTR_ERR(file);
		file = nullptr;
		goto out;
	}
	{
		static const struct qstr slash = QSTR_INIT("/", 1);
		struct dentry *child = d_alloc(path.dentry, &slash);
		if (!child) {
			error = -ENOMEM;
			goto out;
		}
		file->f_path.mnt = mntget(path.mnt);
		file->f_path.dentry = child;
		error = dir->i_op->tmpfile(&nop_mnt_idmap, dir, file,
					   (mode & ~current_umask()) | S_IFREG);
	}
out:
	path_put(&path);
	if (error) {
		if (file)
			fput(file);
		return static_cast<struct file *>(ERR_PTR(error));
	}
	return file;
}

// Opens name: creation with O_CREAT, O_EXCL and O_NOFOLLOW rules at the
// last component.
static struct file *open_try(int dfd, const struct path *root, const char *s, int flags,
			     umode_t mode, unsigned int try_flags)
{
	struct nameidata nd = {};
	int acc_mode = build_acc_mode(flags);
	unsigned int lflags = try_flags | ((flags & O_NOFOLLOW) ? 0 : LOOKUP_FOLLOW);
	if (flags & O_DIRECTORY)
		lflags |= LOOKUP_DIRECTORY;
	bool created = false;
	char *link_text = nullptr; // the text of a link followed to its last name
	struct path path = {};
	int error = path_init(&nd, dfd, root, s, lflags);
	if (!error)
		error = link_path_walk(s, &nd);
	if (error)
		goto fail;
	if (!(flags & O_CREAT)) {
		error = walk_last(&nd, nd.flags & LOOKUP_FOLLOW);
		if (error)
			goto fail;
	} else {
		if (nd.last_type != LAST_NORM) {
			error = -EISDIR;
			goto fail;
		}
		if (nd.flags & LOOKUP_DIRECTORY) {
			error = -EISDIR; // "name/" with O_CREAT
			goto fail;
		}
		// Creating needs the directory's lock, so references.
		error = complete_walk(&nd);
		if (error)
			goto fail;
	create_last:
		struct inode *dir = nd.path.dentry->d_inode;
		error = may_lookup(&nd);
		if (error)
			goto fail;
		inode_lock(dir);
		struct dentry *d = lookup_slow_locked(&nd.last, nd.path.dentry, LOOKUP_CREATE);
		if (IS_ERR(d)) {
			inode_unlock(dir);
			error = PTR_ERR(d);
			goto fail;
		}
		if (d_is_positive(d) && S_ISLNK(d->d_inode->i_mode) &&
		    !(flags & (O_NOFOLLOW | O_EXCL))) {
			// A link to a name that may not exist yet: walk its text to
			// the last component and create or open that one.
			inode_unlock(dir);
			struct path link = {.mnt = mntget(nd.path.mnt), .dentry = d};
			DEFINE_DELAYED_CALL(done);
			const char *body = link_body(&nd, &link, &done);
			if (IS_ERR(body)) {
				error = PTR_ERR(body);
				goto fail;
			}
			if (!body) {
				// The link led to an existing object: open that one.
				path_put(&link);
				goto walked;
			}
			char *copy = kstrdup(body, GFP_KERNEL);
			do_delayed_call(&done);
			path_put(&link);
			if (!copy) {
				error = -ENOMEM;
				goto fail;
			}
			kfree(link_text);
			link_text = copy;
			error = link_path_walk(link_text, &nd);
			if (error)
				goto fail;
			if (nd.last_type != LAST_NORM || (nd.flags & LOOKUP_DIRECTORY)) {
				error = -EISDIR;
				goto fail;
			}
			goto create_last;
		}
		if (d_is_negative(d)) {
			error = mnt_want_write(nd.path.mnt);
			if (!error) {
				error = vfs_create(&nop_mnt_idmap, dir, d, mode & ~current_umask(),
						   flags & O_EXCL);
				mnt_drop_write(nd.path.mnt);
			}
			inode_unlock(dir);
			if (error) {
				dput(d);
				goto fail;
			}
			created = true;
			acc_mode = 0; // the creator may open what it just made
			flags &= ~O_TRUNC;
			error = step_into(&nd, d, false);
		} else {
			inode_unlock(dir);
			if (flags & O_EXCL) {
				dput(d);
				error = -EEXIST;
				goto fail;
			}
			error = step_into(&nd, d, !(flags & O_NOFOLLOW));
		}
		if (error)
			goto fail;
	}
walked:
	error = complete_walk(&nd);
	if (!error)
		error = complete_walk_checks(&nd);
	if (error)
		goto fail;
	path = nd.path;
	nd.path.dentry = nullptr;
	nd.path.mnt = nullptr;
	terminate_walk(&nd);
	{
		struct inode *inode = path.dentry->d_inode;
		if ((flags & O_CREAT) && S_ISDIR(inode->i_mode)) {
			error = -EISDIR;
			goto out_path;
		}
		if (!(flags & O_PATH)) {
			if (S_ISLNK(inode->i_mode)) {
				error = -ELOOP;
				goto out_path;
			}
			if ((flags & O_NOFOLLOW) && S_ISLNK(inode->i_mode)) {
				error = -ELOOP;
				goto out_path;
			}
			error = may_open(&path, acc_mode, flags);
			if (error)
				goto out_path;
			if (!S_ISREG(inode->i_mode))
				flags &= ~O_TRUNC;
			if ((flags & O_TRUNC) && !created) {
				error = mnt_want_write(path.mnt);
				if (!error) {
					error = do_truncate(mnt_idmap(path.mnt), path.dentry, 0,
							    ATTR_MTIME | ATTR_CTIME | ATTR_OPEN,
							    nullptr);
					mnt_drop_write(path.mnt);
				}
				if (error)
					goto out_path;
			}
		} else if ((lflags & LOOKUP_DIRECTORY) && !S_ISDIR(inode->i_mode)) {
			error = -ENOTDIR;
			goto out_path;
		}
		struct file *f = alloc_empty_file(flags);
		if (IS_ERR(f)) {
			error = PTR_ERR(f);
			goto out_path;
		}
		if (created)
			f->f_mode |= FMODE_CREATED;
		error = vfs_open(&path, f);
		if (error) {
			fput(f);
			goto out_path;
		}
		path_put(&path);
		kfree(link_text);
		return f;
	}
out_path:
	path_put(&path);
	kfree(link_text);
	return static_cast<struct file *>(ERR_PTR(error));
fail:
	terminate_walk(&nd);
	kfree(link_text);
	return static_cast<struct file *>(ERR_PTR(error));
}

// Opens name with the tries of every lookup (lookup_tries): nothing is
// created before the walk holds references, so a lazy try that gave up
// left nothing behind.
static struct file *path_openat(int dfd, const struct path *root, const char *s, int flags,
				umode_t mode)
{
	if (flags & __O_TMPFILE)
		return do_tmpfile(s, flags, mode, dfd, root);
	if (!*s)
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	struct file *f = open_try(dfd, root, s, flags, mode, LOOKUP_RCU);
	if (f == ERR_PTR(-ECHILD))
		f = open_try(dfd, root, s, flags, mode, 0);
	if (f == ERR_PTR(-ESTALE))
		f = open_try(dfd, root, s, flags, mode, LOOKUP_REVAL);
	return f;
}

extern "C" struct file *do_filp_open(int dfd, struct filename *pathname, int flags, umode_t mode)
{
	return path_openat(dfd, nullptr, pathname->name, flags, mode);
}

extern "C" struct file *path_openat_kernel(const struct path *root, const char *name, int flags,
					   umode_t mode)
{
	return path_openat(AT_FDCWD, root, name, flags, mode);
}

extern "C" struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	if (IS_ERR(name))
		return static_cast<struct file *>(ERR_CAST(name));
	struct file *f = do_filp_open(AT_FDCWD, name, flags | O_LARGEFILE, mode);
	putname(name);
	return f;
}

extern "C" struct file *file_open_root(const struct path *root, const char *filename, int flags,
				       umode_t mode)
{
	return path_openat(AT_FDCWD, root, filename, flags | O_LARGEFILE, mode);
}

// --- Path names of places ---

// Writes the path of a dentry inside its own file system, right to left,
// into buf; returns where it starts or an error pointer.
extern "C" char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen)
{
	if (buflen < 2)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	char *p = buf + buflen;
	*--p = 0;
	struct dentry *d = dget(const_cast<struct dentry *>(dentry));
	bool empty = true;
	while (d->d_parent != d) {
		const struct qstr *n = &d->d_name;
		if (p - buf < (long)n->len + 1) {
			dput(d);
			return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
		}
		p -= n->len;
		memcpy(p, n->name, n->len);
		*--p = '/';
		empty = false;
		struct dentry *parent = dget_parent(d);
		dput(d);
		d = parent;
	}
	dput(d);
	if (empty)
		*--p = '/';
	return p;
}

// Writes the path of (mnt, dentry) relative to root, right to left, into
// buf; returns where it starts, NULL when root cannot be reached going up
// from the path, or an error pointer when buf is too small.
extern "C" char *__d_path(const struct path *path, const struct path *root, char *buf,
			  int buflen)
{
	char *end = buf + buflen;
	char *p = end;
	if (buflen < 1)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	*--p = 0;
	struct path cur = *path;
	path_get(&cur);
	bool empty = true;
	while (!path_equal(&cur, root)) {
		if (cur.dentry == cur.mnt->mnt_root) {
			if (!follow_up(&cur)) {
				path_put(&cur);
				return nullptr;
			}
			continue;
		}
		const struct qstr *n = &cur.dentry->d_name;
		if (p - buf < (long)n->len + 1) {
			path_put(&cur);
			return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
		}
		p -= n->len;
		memcpy(p, n->name, n->len);
		*--p = '/';
		empty = false;
		struct dentry *parent = dget_parent(cur.dentry);
		dput(cur.dentry);
		cur.dentry = parent;
	}
	path_put(&cur);
	if (empty) {
		if (p - buf < 1)
			return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
		*--p = '/';
	}
	return p;
}

// Writes the path of (mnt, dentry) relative to the caller's root, right
// to left, into buf; returns where it starts.
extern "C" char *dynamic_dname(char *buf, int buflen, const char *fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	buf += buflen - sz;
	return static_cast<char *>(memcpy(buf, temp, sz));
}

// Entries of files in no directory keep their name for life: no lock.
extern "C" char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	static const char deleted[] = " (deleted)";
	int len = (int)dentry->d_name.len;
	int need = 1 + len + (int)sizeof(deleted);
	if (need > buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	char *p = buffer + buflen - need;
	p[0] = '/';
	memcpy(p + 1, dentry->d_name.name, len);
	memcpy(p + 1 + len, deleted, sizeof(deleted));
	return p;
}

extern "C" char *d_path(const struct path *path, char *buf, int buflen)
{
	// Synthetic file systems name their objects on demand, except the
	// root of a mounted tree.
	const struct dentry *dentry = path->dentry;
	if (dentry->d_op && dentry->d_op->d_dname &&
	    (dentry->d_parent != dentry || dentry != path->mnt->mnt_root))
		return dentry->d_op->d_dname(path->dentry, buf, buflen);
	struct path root;
	get_fs_root(current_fs_struct(), &root);
	char *end = buf + buflen;
	char *p = end;
	*--p = 0;
	struct path cur = *path;
	path_get(&cur);
	bool empty = true;
	while (!path_equal(&cur, &root)) {
		if (cur.dentry == cur.mnt->mnt_root) {
			if (!follow_up(&cur))
				break; // outside the caller's root
			continue;
		}
		const struct qstr *n = &cur.dentry->d_name;
		if (p - buf < (long)n->len + 1) {
			path_put(&cur);
			path_put(&root);
			return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
		}
		p -= n->len;
		memcpy(p, n->name, n->len);
		*--p = '/';
		empty = false;
		struct dentry *parent = dget_parent(cur.dentry);
		dput(cur.dentry);
		cur.dentry = parent;
	}
	path_put(&cur);
	path_put(&root);
	if (empty) {
		if (p - buf < 1)
			return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
		*--p = '/';
	}
	return p;
}

// Moves path to the entry "pts" beside it, onto whatever is mounted there:
// how a ptmx node outside devpts finds its instance. Only a cached "pts"
// counts, and only in a directory reachable from the mount's root.
extern "C" int path_pts(struct path *path)
{
	struct dentry *parent = dget_parent(path->dentry);
	if (!is_subdir(parent, path->mnt->mnt_root)) {
		dput(parent);
		return -ENOENT;
	}
	dput(path->dentry);
	path->dentry = parent;
	struct qstr name = QSTR_INIT("pts", 3);
	struct dentry *child = d_hash_and_lookup(parent, &name);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;
	path->dentry = child;
	dput(parent);
	while (follow_down_one(path))
		;
	return 0;
}

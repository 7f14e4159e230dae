// Kernfs nodes and directories: the tree of named nodes with its two
// reference counts, adding, activating, hiding, finding and removing nodes,
// renaming, names and paths, and the directory face in the VFS (lookup,
// listing by hash position, mkdir/rmdir/rename through the owner).

#include "kernfs-internal.h"
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

// Guards parent and name for readers that hold no root semaphore.
static DEFINE_RWLOCK(kernfs_rename_lock);
// The shared scratch buffer for path walking.
static DEFINE_SPINLOCK(kernfs_pr_cont_lock);
static char kernfs_pr_cont_buf[PATH_MAX];
static DEFINE_SPINLOCK(kernfs_idr_lock);

#define rb_to_kn(X) rb_entry((X), struct kernfs_node, rb)

extern "C" bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

extern "C" struct kernfs_root *kernfs_root(const struct kernfs_node *kn)
{
	// A file or link has no root of its own: its directory has.
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

static unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	u64 h = (u64)(unsigned long)ns;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++)
		h = (h + ((u64)*p << 4) + (*p >> 4)) * 11;
	h = (h * 0x61C8864680B583EBULL) >> 32;
	unsigned int hash = (unsigned int)h;
	hash &= 0x7fffffffU;
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffU)
		hash = 0x7ffffffe;
	return hash;
}

static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
			       const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if ((unsigned long)ns < (unsigned long)kn->ns)
		return -1;
	if ((unsigned long)ns > (unsigned long)kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
	return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

static void kernfs_set_parent_times(struct kernfs_node *parent)
{
	if (!parent->iattr)
		return;
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	parent->iattr->ia_ctime = now;
	parent->iattr->ia_mtime = now;
}

static int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		parent = *node;
		int result = kernfs_sd_compare(kn, pos);
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);

	WriteSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	kn->parent->dir.rev++;
	return 0;
}

static bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	{
		WriteSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
		if (kernfs_type(kn) == KERNFS_DIR)
			kn->parent->dir.subdirs--;
		kn->parent->dir.rev++;
	}
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

extern "C" struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (unlikely(!kn))
		return nullptr;
	int v = atomic_read(&kn->active);
	do {
		if (v < 0)
			return nullptr;
	} while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
	return kn;
}

extern "C" void kernfs_put_active(struct kernfs_node *kn)
{
	if (unlikely(!kn))
		return;
	int v = atomic_dec_return(&kn->active);
	if (likely(v != KN_DEACTIVATED_BIAS))
		return;
	wake_up_all(&kernfs_root(kn)->deactivate_waitq);
}

// Waits for the node's running operations; the caller holds the root's
// semaphore for writing, which is released while waiting.
static void kernfs_drain(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);

	WARN_ON_ONCE(kernfs_active(kn));
	if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_should_drain_open_files(kn))
		return;

	up_write(&root->kernfs_rwsem);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	if (kernfs_should_drain_open_files(kn))
		kernfs_drain_open_files(kn);
	down_write(&root->kernfs_rwsem);
}

extern "C" void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

static void kernfs_free_rcu(struct rcu_head *rcu)
{
	struct kernfs_node *kn = container_of(rcu, struct kernfs_node, rcu);
	kfree_const(kn->name);
	if (kn->iattr)
		kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
	kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_root_free_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct kernfs_root, rcu));
}

extern "C" void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	struct kernfs_root *root = kernfs_root(kn);
repeat:
	struct kernfs_node *parent = kn->parent;
	WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
		  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
		  parent ? parent->name : "", kn->name, atomic_read(&kn->active));

	if (kernfs_type(kn) == KERNFS_LINK)
		kernfs_put(kn->symlink.target_kn);

	{
		SpinLockGuard<spinlock_t> g(&kernfs_idr_lock);
		idr_remove(&root->ino_idr, (u32)kernfs_ino(kn));
	}
	call_rcu(&kn->rcu, kernfs_free_rcu);

	kn = parent;
	if (kn) {
		if (atomic_dec_and_test(&kn->count))
			goto repeat;
	} else {
		// The root node went: its hierarchy goes with it.
		idr_destroy(&root->ino_idr);
		call_rcu(&root->rcu, kernfs_root_free_rcu);
	}
}

static struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent,
					     const char *name, umode_t mode, kuid_t uid,
					     kgid_t gid, unsigned int flags)
{
	const char *dup = kstrdup_const(name, GFP_KERNEL);
	if (!dup)
		return nullptr;
	auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
	if (!kn) {
		kfree_const(dup);
		return nullptr;
	}

	idr_preload(GFP_KERNEL);
	int ret;
	u32 id_highbits;
	{
		SpinLockGuard<spinlock_t> g(&kernfs_idr_lock);
		ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
		if (ret >= 0 && (u32)ret < root->last_id_lowbits)
			root->id_highbits++;
		root->last_id_lowbits = ret;
		id_highbits = root->id_highbits;
	}
	idr_preload_end();
	if (ret < 0) {
		kmem_cache_free(kernfs_node_cache, kn);
		kfree_const(dup);
		return nullptr;
	}

	kn->id = (u64)id_highbits << 32 | (u32)ret;
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = dup;
	kn->mode = mode;
	kn->flags = flags;

	if (__kuid_val(uid) || __kgid_val(gid)) {
		struct iattr iattr = {};
		iattr.ia_valid = ATTR_UID | ATTR_GID;
		iattr.ia_uid = uid;
		iattr.ia_gid = gid;
		if (__kernfs_setattr(kn, &iattr)) {
			SpinLockGuard<spinlock_t> g(&kernfs_idr_lock);
			idr_remove(&root->ino_idr, (u32)kernfs_ino(kn));
			g.unlock();
			if (kn->iattr)
				kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
			kmem_cache_free(kernfs_node_cache, kn);
			kfree_const(dup);
			return nullptr;
		}
	}
	return kn;
}

extern "C" struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name,
					       umode_t mode, kuid_t uid, kgid_t gid,
					       unsigned int flags)
{
	// A set-group-id directory hands its group down, and the bit to
	// subdirectories.
	if (parent->mode & S_ISGID) {
		if (parent->iattr)
			gid = parent->iattr->ia_gid;
		if (flags & KERNFS_DIR)
			mode |= S_ISGID;
	}
	struct kernfs_node *kn =
		__kernfs_new_node(kernfs_root(parent), parent, name, mode, uid, gid, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

static void kernfs_ns_warn(const char *what, const char *dir, const char *name)
{
	WARN(1, "kernfs: ns %s in '%s' for '%s'\n", what, dir, name);
}

extern "C" int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root = kernfs_root(parent);
	int ret;

	WriteSemGuard g(&root->kernfs_rwsem);
	if (kernfs_ns_enabled(parent) != !!kn->ns) {
		kernfs_ns_warn(kernfs_ns_enabled(parent) ? "required" : "invalid", parent->name,
			       kn->name);
		return -EINVAL;
	}
	if (kernfs_type(parent) != KERNFS_DIR)
		return -EINVAL;
	if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
		return -ENOENT;

	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		return ret;
	{
		WriteSemGuard ig(&root->kernfs_iattr_rwsem);
		kernfs_set_parent_times(parent);
	}
	g.unlock();

	// Activate the new node unless the owner asked to do that itself.
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;
}

static struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name,
					  const void *ns)
{
	struct rb_node *node = parent->dir.children.rb_node;
	bool has_ns = kernfs_ns_enabled(parent);

	if (has_ns != !!ns) {
		kernfs_ns_warn(has_ns ? "required" : "invalid", parent->name, name);
		return nullptr;
	}
	unsigned int hash = kernfs_name_hash(name, ns);
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

extern "C" struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent,
						      const char *name, const void *ns)
{
	ReadSemGuard g(kernfs_rwsem_of(parent));
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	kernfs_get(kn);
	return kn;
}

extern "C" struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent,
						      const char *path, const void *ns)
{
	ReadSemGuard g(kernfs_rwsem_of(parent));
	SpinLockIrqSaveGuard pg(&kernfs_pr_cont_lock);
	if (strscpy(kernfs_pr_cont_buf, path) < 0)
		return nullptr;
	char *p = kernfs_pr_cont_buf;
	char *name;
	struct kernfs_node *kn = parent;
	while ((name = strsep(&p, "/")) && kn) {
		if (!name[0])
			continue;
		kn = kernfs_find_ns(kn, name, ns);
	}
	kernfs_get(kn);
	return kn;
}

extern "C" struct kernfs_node *kernfs_find_and_get_node_by_id(struct kernfs_root *root, u64 id)
{
	rcu_read_lock();
	auto *kn = static_cast<struct kernfs_node *>(idr_find(&root->ino_idr, (u32)kernfs_id_ino(id)));
	if (!kn || kn->id != id || !kernfs_active(kn) || !atomic_inc_not_zero(&kn->count))
		kn = nullptr;
	rcu_read_unlock();
	return kn;
}

extern "C" struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops,
						  unsigned int flags, void *priv)
{
	auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
	if (!root)
		return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
	idr_init(&root->ino_idr);
	init_rwsem(&root->kernfs_rwsem);
	init_rwsem(&root->kernfs_iattr_rwsem);
	init_rwsem(&root->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&root->supers);
	root->id_highbits = 0;

	struct kernfs_node *kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID,
						   GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn) {
		idr_destroy(&root->ino_idr);
		kfree(root);
		return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	init_waitqueue_head(&root->deactivate_waitq);
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

extern "C" void kernfs_destroy_root(struct kernfs_root *root)
{
	struct kernfs_node *kn = root->kn;
	kernfs_get(kn);
	kernfs_remove(kn);
	kernfs_put(kn);
}

extern "C" struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root) { return root->kn; }

extern "C" struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name,
						    umode_t mode, kuid_t uid, kgid_t gid,
						    void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

extern "C" struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IRUGO | S_IXUGO | S_IFDIR,
						 GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

// Post-order walk: the leftmost descendant first, the subtree root last.
static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	while (true) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			return pos;
		pos = rb_to_kn(rbn);
	}
}

static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos,
						       struct kernfs_node *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

static void kernfs_activate_one(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_ACTIVATED;
	if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
	WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
	atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

extern "C" void kernfs_activate(struct kernfs_node *kn)
{
	WriteSemGuard g(kernfs_rwsem_of(kn));
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		kernfs_activate_one(pos);
}

extern "C" void kernfs_show(struct kernfs_node *kn, bool show)
{
	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
		return;
	WriteSemGuard g(kernfs_rwsem_of(kn));
	if (show) {
		kn->flags &= ~KERNFS_HIDDEN;
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_activate_one(kn);
	} else {
		kn->flags |= KERNFS_HIDDEN;
		if (kernfs_active(kn))
			atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
		kernfs_drain(kn);
	}
}

// The caller holds the root's semaphore for writing.
static void __kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	// A non-root node that is unlinked has been removed already.
	if (kn->parent && RB_EMPTY_NODE(&kn->rb))
		return;
	pr_debug("kernfs %s: removing\n", kn->name);

	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		pos->flags |= KERNFS_REMOVING;
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
	}

	// Drain and unlink from the leaves up; the drain may drop and retake
	// the semaphore, so the walk starts over every time.
	do {
		pos = kernfs_leftmost_descendant(kn);
		kernfs_get(pos);
		kernfs_drain(pos);
		struct kernfs_node *parent = pos->parent;
		if (!parent || kernfs_unlink_sibling(pos)) {
			if (parent) {
				WriteSemGuard ig(&kernfs_root(kn)->kernfs_iattr_rwsem);
				kernfs_set_parent_times(parent);
			}
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

extern "C" void kernfs_remove(struct kernfs_node *kn)
{
	if (!kn)
		return;
	struct kernfs_root *root = kernfs_root(kn);
	down_write(&root->kernfs_rwsem);
	__kernfs_remove(kn);
	up_write(&root->kernfs_rwsem);
}

extern "C" void kernfs_break_active_protection(struct kernfs_node *kn)
{
	kernfs_put_active(kn);
}

extern "C" void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	atomic_inc(&kn->active);
}

extern "C" bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;
	struct kernfs_root *root = kernfs_root(kn);

	down_write(&root->kernfs_rwsem);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		// Another caller won: wait until it has finished.
		while (!(kn->flags & KERNFS_SUICIDED) ||
		       atomic_read(&kn->active) != KN_DEACTIVATED_BIAS) {
			up_write(&root->kernfs_rwsem);
			wait_event(root->deactivate_waitq,
				   (READ_ONCE(kn->flags) & KERNFS_SUICIDED) &&
					   atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
			down_write(&root->kernfs_rwsem);
		}
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	kernfs_unbreak_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	return ret;
}

extern "C" int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name,
				       const void *ns)
{
	if (!parent) {
		WARN(1, "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	struct kernfs_root *root = kernfs_root(parent);
	down_write(&root->kernfs_rwsem);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	if (kn) {
		kernfs_get(kn);
		__kernfs_remove(kn);
		kernfs_put(kn);
	}
	up_write(&root->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

extern "C" int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent,
				const char *new_name, const void *new_ns)
{
	// The root of a hierarchy cannot move.
	if (!kn->parent)
		return -EINVAL;
	struct kernfs_root *root = kernfs_root(kn);
	WriteSemGuard g(&root->kernfs_rwsem);

	if (!kernfs_active(kn) || !kernfs_active(new_parent) ||
	    (new_parent->flags & KERNFS_EMPTY_DIR))
		return -ENOENT;
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		return 0;
	if (kernfs_find_ns(new_parent, new_name, new_ns))
		return -EEXIST;

	const char *new_dup = nullptr;
	if (strcmp(kn->name, new_name) != 0) {
		new_dup = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_dup)
			return -ENOMEM;
	}

	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);
	struct kernfs_node *old_parent;
	const char *old_name = nullptr;
	{
		WriteLockIrqSaveGuard wg(&kernfs_rename_lock);
		old_parent = kn->parent;
		kn->parent = new_parent;
		kn->ns = new_ns;
		if (new_dup) {
			old_name = kn->name;
			kn->name = new_dup;
		}
	}
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling(kn);
	kernfs_put(old_parent);
	kfree_const(old_name);
	return 0;
}

extern "C" int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	ReadLockIrqSaveGuard g(&kernfs_rename_lock);
	if (!kn)
		return strscpy(buf, "(null)", buflen);
	return strscpy(buf, kn->parent ? kn->name : "/", buflen);
}

static size_t kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
	size_t depth = 0;
	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	if (a == b)
		return a;
	if (kernfs_root(a) != kernfs_root(b))
		return nullptr;
	size_t da = kernfs_depth(kernfs_root(a)->kn, a);
	size_t db = kernfs_depth(kernfs_root(b)->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (b != a) {
		b = b->parent;
		a = a->parent;
	}
	return a;
}

// Path of kn_to as seen from kn_from (the root when NULL): "../" for each
// step up to the common ancestor, then the names down. The caller holds
// kernfs_rename_lock.
static int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from,
					char *buf, size_t buflen)
{
	if (!kn_from)
		kn_from = kernfs_root(kn_to)->kn;
	if (kn_from == kn_to)
		return strscpy(buf, "/", buflen);

	struct kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
	if (WARN_ON(!common))
		return -EINVAL;

	size_t depth_to = kernfs_depth(common, kn_to);
	size_t depth_from = kernfs_depth(common, kn_from);
	buf[0] = '\0';
	int len = 0;
	for (size_t i = 0; i < depth_from; i++) {
		int n = strscpy(buf + len, "/..", buflen - len);
		if (n < 0)
			return n;
		len += n;
	}
	for (ssize_t i = (ssize_t)depth_to - 1; i >= 0; i--) {
		struct kernfs_node *kn = kn_to;
		for (ssize_t j = 0; j < i; j++)
			kn = kn->parent;
		int n = strscpy(buf + len, "/", buflen - len);
		if (n < 0)
			return n;
		len += n;
		n = strscpy(buf + len, kn->name, buflen - len);
		if (n < 0)
			return n;
		len += n;
	}
	return len;
}

extern "C" int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf,
				     size_t buflen)
{
	ReadLockIrqSaveGuard g(&kernfs_rename_lock);
	return kernfs_path_from_node_locked(to, from, buf, buflen);
}

extern "C" struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	ReadLockIrqSaveGuard g(&kernfs_rename_lock);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	return parent;
}

extern "C" void kernfs_enable_ns(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NS;
}

// ---- The directory face in the VFS ----

static int kernfs_dop_delete(const struct dentry *)
{
	// Names come and go with the owner's objects: nothing is cached past
	// its last user, so every lookup asks the tree.
	return 1;
}

extern "C" const struct dentry_operations kernfs_dops = {
	.d_delete = kernfs_dop_delete,
};

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	auto *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct inode *inode = nullptr;
	const void *ns = nullptr;

	ReadSemGuard g(kernfs_rwsem_of(parent));
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dir->i_sb)->ns;
	struct kernfs_node *kn = kernfs_find_ns(parent, (const char *)dentry->d_name.name, ns);
	// A node that is not active yet (or any more) is not there.
	if (kn && kernfs_active(kn)) {
		inode = kernfs_get_inode(dir->i_sb, kn);
		if (!inode)
			inode = static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	}
	return d_splice_alias(inode, dentry);
}

static int kernfs_iop_mkdir(struct mnt_idmap *, struct inode *dir, struct dentry *dentry,
			    umode_t mode)
{
	auto *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_put_active(parent);
	return ret;
}

static int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

static int kernfs_iop_rename(struct mnt_idmap *, struct inode *, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	auto *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (flags)
		return -EINVAL;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

extern "C" const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

// The first active child whose hash is at least hash (with the tag asked
// for), or the next one after pos when the directory changed under us.
static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent,
					  loff_t hash, struct kernfs_node *pos)
{
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > 1 && hash < INT_MAX) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = rb_to_kn(node);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	// Skip over entries that are not active or in the wrong namespace.
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = node ? rb_to_kn(node) : nullptr;
	}
	return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent,
					       loff_t ino, struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, ino, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_to_kn(node) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

static bool kernfs_dir_emit(struct dir_context *ctx, const char *name, int len, u64 ino,
			    unsigned int type)
{
	return ctx->actor(ctx, name, len, ctx->pos, ino, type);
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	struct kernfs_root *root = kernfs_root(parent);
	auto *pos = static_cast<struct kernfs_node *>(file->private_data);
	const void *ns = nullptr;

	// The positions 0 and 1 are "." and "..".
	if (ctx->pos == 0) {
		if (!kernfs_dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *p = dentry->d_parent;
		if (!kernfs_dir_emit(ctx, "..", 2, d_inode(p)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	down_read(&root->kernfs_rwsem);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dentry->d_sb)->ns;

	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = fs_umode_to_dtype(pos->mode);
		int len = strlen(name);
		u64 ino = kernfs_ino(pos);

		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);

		// The emit copies to user memory, which may fault: not under
		// the semaphore.
		up_read(&root->kernfs_rwsem);
		if (!kernfs_dir_emit(ctx, name, len, ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	file->private_data = nullptr;
	ctx->pos = INT_MAX;
	return 0;
}

static int kernfs_dir_fop_release(struct inode *, struct file *filp)
{
	kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
	return 0;
}

static loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
	return generic_file_llseek(file, offset, whence);
}

extern "C" const struct file_operations kernfs_dir_fops = {
	.llseek = kernfs_dir_fop_llseek,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};

// Mount propagation. A shared mount belongs to a peer group (a ring
// through mnt_share, one group id): a mount or unmount under any member
// happens under every member. A slave receives what happens under its
// master's group (it sits on the master's mnt_slave_list) and sends
// nothing back. Every walk here runs with namespace_sem held; links that
// lock-free readers see change under the mount lock.

#include <kavro/fs.h>
#include <kavro/dcache.h>
#include <kavro/idr.h>
#include <kavro/err.h>
#include <kavro/bug.h>
#include <uapi/kavro/fcntl.h>
#include "pnode.h"

static DEFINE_IDA(mnt_group_ida);

static struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}

static struct mount *next_slave(struct mount *p)
{
	return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}

extern "C" void mnt_release_group_id(struct mount *mnt)
{
	ida_free(&mnt_group_ida, mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

extern "C" void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
}

// Gives mnt (and with recurse everything below it) a group id of its own
// unless it has one; on failure the ids just given are taken back.
extern "C" int invent_group_ids(struct mount *mnt, bool recurse)
{
	for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
			if (id < 0) {
				cleanup_group_ids(mnt, p);
				return id;
			}
			p->mnt_group_id = id;
		}
	}
	return 0;
}

// Makes mnt a slave of its former peers (preferring one with the same
// root) or of its master; its own slaves follow it to the new master.
static void do_make_slave(struct mount *mnt)
{
	struct mount *master, *slave_mnt;
	if (list_empty(&mnt->mnt_share)) {
		if (IS_MNT_SHARED(mnt)) {
			mnt_release_group_id(mnt);
			CLEAR_MNT_SHARED(mnt);
		}
		master = mnt->mnt_master;
		if (!master) {
			while (!list_empty(&mnt->mnt_slave_list)) {
				slave_mnt = list_first_entry(&mnt->mnt_slave_list, struct mount, mnt_slave);
				list_del_init(&slave_mnt->mnt_slave);
				slave_mnt->mnt_master = nullptr;
			}
			return;
		}
	} else {
		master = next_peer(mnt);
		for (struct mount *m = master; m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
		CLEAR_MNT_SHARED(mnt);
	}
	list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
		slave_mnt->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	mnt->mnt_master = master;
}

extern "C" void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

// The next mount of the propagation tree below origin's peer group, in
// pre-order: peers of origin, then slaves and their peers.
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

// The first member of the next peer group below origin's, in pre-order.
// Members of a slave group stand next to each other in their master's
// slave list.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			struct mount *next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		// m is the last member of its group.
		for (;;) {
			struct mount *master = m->mnt_master;
			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// State of one propagation; namespace_sem keeps it private.
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct hlist_head *copies;

static int propagate_one(struct mount *m, struct dentry *dest_dentry)
{
	// A new mount, or one whose tree does not hold the place, gets nothing.
	if (IS_MNT_NEW(m))
		return 0;
	if (!is_subdir(dest_dentry, m->mnt.mnt_root))
		return 0;
	int type;
	if (peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		// Copy from the copy made for the master group that serves m.
		struct mount *n, *p;
		bool done;
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		do {
			struct mount *parent = last_source->mnt_parent;
			if (peers(last_source, first_source))
				break;
			done = parent->mnt_master == p;
			if (done && peers(n, parent))
				break;
			last_source = last_source->mnt_master;
		} while (!done);
		type = CL_SLAVE;
		// The copies in a shared slave group form a group of their own.
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}
	struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	lock_mount_hash();
	mnt_set_mountpoint(m, child, dest_dentry);
	if (m->mnt_master != dest_master)
		SET_MNT_MARK(m->mnt_master);
	unlock_mount_hash();
	last_dest = m;
	last_source = child;
	hlist_add_head(&child->mnt_hash, copies);
	return 0;
}

// Makes a copy of source_mnt for every mount that receives propagation
// from dest_mnt at dest_dentry and sets each on its receiver (not yet in
// the tree); the copies are collected on tree_list for the caller to
// commit or destroy.
extern "C" int propagate_mnt(struct mount *dest_mnt, struct dentry *dest_dentry,
			     struct mount *source_mnt, struct hlist_head *tree_list)
{
	int ret = 0;
	last_dest = dest_mnt;
	first_source = source_mnt;
	last_source = source_mnt;
	copies = tree_list;
	dest_master = dest_mnt->mnt_master;

	for (struct mount *n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n, dest_dentry);
		if (ret)
			goto out;
	}
	for (struct mount *m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		struct mount *n = m;
		do {
			ret = propagate_one(n, dest_dentry);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	lock_mount_hash();
	struct mount *n;
	hlist_for_each_entry(n, tree_list, mnt_hash) {
		struct mount *m = n->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			CLEAR_MNT_MARK(m->mnt_master);
	}
	unlock_mount_hash();
	return ret;
}

// A mount covering child's root whole, and nothing else, on child.
static struct mount *find_topper(struct mount *child)
{
	if (!list_is_singular(&child->mnt_mounts))
		return nullptr;
	struct mount *topper = list_first_entry(&child->mnt_mounts, struct mount, mnt_child);
	return topper->mnt_mountpoint == child->mnt.mnt_root ? topper : nullptr;
}

// Whether mnt, or a copy of it propagated at the same place, is in use
// beyond the references expected of it.
extern "C" int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;
	if (mnt == parent)
		return mnt->mnt_count > refcnt;
	if (!list_empty(&mnt->mnt_mounts) || mnt->mnt_count > refcnt)
		return 1;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		int count = 1;
		struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!child)
			continue;
		// A topper holds one reference of its own on the copy.
		if (find_topper(child))
			count++;
		else if (!list_empty(&child->mnt_mounts))
			continue;
		if (child->mnt_count > count)
			return 1;
	}
	return 0;
}

// Adds to list (mounts linked through mnt_umounting and marked
// MNT_UMOUNT) the copies that propagation put where the listed mounts
// are; copies with other mounts on them and locked copies stay.
extern "C" void propagate_umount(struct list_head *list)
{
	struct mount *mnt;
	list_for_each_entry(mnt, list, mnt_umounting) {
		struct mount *parent = mnt->mnt_parent;
		if (parent == mnt)
			continue;
		for (struct mount *m = propagation_next(parent, parent); m;
		     m = propagation_next(m, parent)) {
			struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
			if (!child || (child->mnt.mnt_flags & MNT_UMOUNT) || IS_MNT_LOCKED(child))
				continue;
			if (!list_empty(&child->mnt_mounts))
				continue;
			umount_one_mount(child, list);
		}
	}
}

// The peer of mnt's group in ns that the reader's root can reach.
static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns,
					 const struct path *root)
{
	struct mount *m = mnt;
	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

// The group id of the nearest master group with a member the reader can
// see; 0 when there is none.
extern "C" int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}

// Mount propagation: peer groups, slaves, and the walks that repeat a
// mount or an unmount under every mount tied to the one it happens under.
#pragma once

#include "internal.h"

#define IS_MNT_SHARED(m) ((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(m) ((m)->mnt_master)
#define IS_MNT_UNBINDABLE(m) ((m)->mnt.mnt_flags & MNT_UNBINDABLE)
#define IS_MNT_MARKED(m) ((m)->mnt.mnt_flags & MNT_MARKED)
#define SET_MNT_MARK(m) ((m)->mnt.mnt_flags |= MNT_MARKED)
#define CLEAR_MNT_MARK(m) ((m)->mnt.mnt_flags &= ~MNT_MARKED)
#define CLEAR_MNT_SHARED(m) ((m)->mnt.mnt_flags &= ~MNT_SHARED)
#define IS_MNT_LOCKED(m) ((m)->mnt.mnt_flags & MNT_LOCKED)

// How copy_tree and clone_mnt tie a copy to its original.
#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_UNBINDABLE 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_COPY_MNT_NS_FILE 0x40
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

// New mounts (copies being made, detached trees) are in no namespace or
// in an anonymous one; propagation walks skip their slaves.
static inline bool IS_MNT_NEW(const struct mount *m)
{
	return !m->mnt_ns || m->mnt_ns->seq == 0;
}

static inline void set_mnt_shared(struct mount *mnt)
{
	mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	mnt->mnt.mnt_flags |= MNT_SHARED;
}

static inline struct mount *next_peer(struct mount *p)
{
	return list_entry(p->mnt_share.next, struct mount, mnt_share);
}

static inline bool peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

extern "C" {
// The lock the propagation state and every mount's links live under.
void lock_mount_hash(void);
void unlock_mount_hash(void);

void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct dentry *dest_dentry, struct mount *source_mnt,
		  struct hlist_head *tree_list);
void propagate_umount(struct list_head *list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
int get_dominating_id(struct mount *mnt, const struct path *root);
void mnt_release_group_id(struct mount *mnt);
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);

// From the mount tree.
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
void mnt_set_mountpoint(struct mount *mnt, struct mount *child, struct dentry *mountpoint);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
void umount_one_mount(struct mount *mnt, struct list_head *list);
}

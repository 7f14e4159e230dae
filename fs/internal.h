// What the VFS files share among themselves.
#pragma once

#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/fs_context.h>
#include <uapi/kavro/stat.h>
#include <kavro/refcount.h>
#include <kavro/user_ptr.h>
#include <kavro/ns_common.h>
#include <kavro/rbtree.h>

void dcache_lock_acquire(void);
void dcache_lock_release(void);

// A mount as the VFS keeps it; users see only the embedded vfsmount.
struct mnt_namespace;
struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	int mnt_count; // under mount_lock
	int *mnt_writers; // per-CPU: holders of write access; only the sum means anything
	struct list_head mnt_mounts; // children
	struct list_head mnt_child;
	struct list_head mnt_instance; // in the super block's s_mounts
	struct list_head mnt_list;     // in the namespace
	struct mnt_namespace *mnt_ns;
	const char *mnt_devname;
	int mnt_id;
	// Propagation: the peer ring, this mount's slaves, its link in its
	// master's slave list, the master, and the peer group's id (0: none).
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	int mnt_group_id;
	struct list_head mnt_umounting; // on the list of one unmount
	struct list_head mnt_attached;  // among all mounts that have a parent
	struct rcu_head mnt_rcu;
};

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}
static inline bool mnt_has_parent(struct mount *mnt) { return mnt != mnt->mnt_parent; }

// The mounts a task sees. seq is the namespace's id (0 for an anonymous
// one: a detached tree); event counts its changes for the listings.
// ns.count counts its users (namespace sets, listings, namespace files);
// passive keeps only the record for lookups by id.
struct mnt_namespace {
	struct ns_common ns;
	struct mount *root;
	struct list_head list;
	struct user_namespace *user_ns;
	unsigned int nr_mounts;
	u64 seq;
	u64 event;
	struct rb_node mnt_ns_tree_node;
	refcount_t passive;
};

static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

// What a file system that hands out one entry per kernel object keeps in
// its super block: how a new inode takes the object over, and how an
// unused reference on it is given back.
struct stashed_operations {
	void (*put_data)(void *data);
	int (*init_inode)(struct inode *inode, void *data);
};

// The private state of an open mount listing.
struct seq_file;
struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *, struct vfsmount *);
};
extern "C" const struct seq_operations mounts_op;

extern "C" {
extern struct mnt_namespace init_mnt_ns;
struct mnt_namespace *current_mnt_ns(void);
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct fs_struct *new_fs);
void get_mnt_ns(struct mnt_namespace *ns);
void put_mnt_ns(struct mnt_namespace *ns);
// The registry of namespaces by id: adding one, finding one (with a
// passive reference, dropped by mnt_ns_release), and stepping to the next
// or previous one the caller administers (with a user reference).
void mnt_ns_tree_add(struct mnt_namespace *ns);
struct mnt_namespace *lookup_mnt_ns(u64 id);
void mnt_ns_release(struct mnt_namespace *ns);
struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *ns, bool previous);
int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data, struct path *path);
void stashed_dentry_prune(struct dentry *dentry);
int path_pivot_root(const struct path *new_root, const struct path *put_old);
struct file *open_detached_mount(struct vfsmount *mnt);
struct file *open_detached_copy(const struct path *path, bool recursive);
void dissolve_on_fput(struct vfsmount *mnt);
int do_move_mount(const struct path *old_path, const struct path *new_path);
// A change of per-mount flags and propagation for mount_setattr, in mount
// flags: what to set, what to clear, the propagation type (0 for none) and
// whether the mounts below come along.
struct mount_kattr {
	unsigned int attr_set;
	unsigned int attr_clr;
	unsigned int propagation;
	unsigned int lookup_flags;
	bool recurse;
};
int do_mount_setattr(const struct path *path, const struct mount_kattr *kattr);
extern const struct file_operations fscontext_fops;
void d_genocide(struct dentry *root);
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
// For the path walk without references.
extern seqcount_t rename_lock;
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
bool dget_not_dead(struct dentry *d);
unsigned mount_seq_begin(void);
bool mount_seq_retry(unsigned seq);
bool legitimize_mnt(struct vfsmount *m, unsigned seq);
struct vfsmount *lookup_mnt_rcu(struct vfsmount *mnt, struct dentry *dentry);
int do_new_mount_fc(struct fs_context *fc, struct path *mountpoint, int mnt_flags);
struct file *path_openat_kernel(const struct path *root, const char *name, int flags, umode_t mode);
int path_lookupat_root(const struct path *root, int dfd, const char *name, unsigned int flags,
		       struct path *path);
void init_mount_tree(void);
int fd_get_path(int fd, struct path *path, bool need_dir);
void init_ramfs_fs_early(void);
int rw_verify_area(struct file *file, const loff_t *ppos, size_t count);
}

// The caller's identity for permission checks.
extern "C" {
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
bool in_group_p(kgid_t grp);
bool capable(int cap);
umode_t current_umask(void);
}
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24
#define CAP_MKNOD 27

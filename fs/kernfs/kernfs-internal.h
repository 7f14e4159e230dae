// What the kernfs files share among themselves.
#pragma once

#include <kavro/fs.h>
#include <kavro/kernfs.h>
#include <kavro/spinlock.h>

/* Attributes of a node, made on first need. */
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
};

/* One per super block mounted on a root. */
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node;
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	if (d_really_is_negative(dentry))
		return nullptr;
	return static_cast<struct kernfs_node *>(d_inode(dentry)->i_private);
}

static inline struct rw_semaphore *kernfs_rwsem_of(const struct kernfs_node *kn)
{
	return &kernfs_root(kn)->kernfs_rwsem;
}

#define KN_DEACTIVATED_BIAS (INT_MIN + 1)

extern "C" {
extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_file_fops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct dentry_operations kernfs_dops;
extern const struct inode_operations kernfs_iops;

bool kernfs_active(const struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active_of(struct kernfs_open_file *of);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
void kernfs_evict_inode(struct inode *inode);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn, bool alloc);
int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		       u32 request_mask, unsigned int query_flags);
bool kernfs_should_drain_open_files(struct kernfs_node *kn);
void kernfs_drain_open_files(struct kernfs_node *kn);
void kernfs_file_locks_init(void);
char *kernfs_link_text(struct kernfs_node *kn);
}

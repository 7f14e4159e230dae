// Kernfs inodes: one per node and super block, made on lookup and evicted
// once unused; owner, mode and times live in the node's attribute record,
// so they survive the inode and are the same in every mount.

#include "kernfs-internal.h"
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/timekeeping.h>

static DEFINE_MUTEX(iattr_mutex);

extern "C" struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn, bool alloc)
{
	MutexGuard g(&iattr_mutex);
	if (kn->iattr || !alloc)
		return kn->iattr;
	auto *attrs = static_cast<struct kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
	if (!attrs)
		return nullptr;
	attrs->ia_uid = GLOBAL_ROOT_UID;
	attrs->ia_gid = GLOBAL_ROOT_GID;
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	attrs->ia_atime = attrs->ia_mtime = attrs->ia_ctime = now;
	kn->iattr = attrs;
	return attrs;
}

extern "C" int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
	if (!attrs)
		return -ENOMEM;
	unsigned int ia_valid = iattr->ia_valid;
	if (ia_valid & ATTR_UID)
		attrs->ia_uid = iattr->ia_uid;
	if (ia_valid & ATTR_GID)
		attrs->ia_gid = iattr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	if (ia_valid & ATTR_MODE)
		kn->mode = iattr->ia_mode;
	return 0;
}

extern "C" int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	WriteSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
	return __kernfs_setattr(kn, iattr);
}

// The caller holds kernfs_iattr_rwsem.
static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	struct kernfs_iattrs *attrs = kn->iattr;
	inode->i_mode = kn->mode;
	if (attrs) {
		inode->i_uid = attrs->ia_uid;
		inode->i_gid = attrs->ia_gid;
		inode->i_atime = attrs->ia_atime;
		inode->i_mtime = attrs->ia_mtime;
		inode->i_ctime = attrs->ia_ctime;
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, kn->dir.subdirs + 2);
}

extern "C" int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry,
				  struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
	if (!kn)
		return -EINVAL;
	WriteSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
	int error = setattr_prepare(&nop_mnt_idmap, dentry, iattr);
	if (error)
		return error;
	error = __kernfs_setattr(kn, iattr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, iattr);
	return 0;
}

extern "C" int kernfs_iop_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
				  u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	{
		ReadSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
		kernfs_refresh_inode(kn, inode);
	}
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	return 0;
}

extern "C" int kernfs_iop_permission(struct mnt_idmap *, struct inode *inode, int mask)
{
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	{
		ReadSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
		kernfs_refresh_inode(kn, inode);
	}
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

extern "C" const struct inode_operations kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_mapping->a_ops = &ram_aops;
	inode->i_op = &kernfs_iops;
	inode->i_generation = kernfs_id_gen(kn->id);
	inode->i_mode = kn->mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	{
		ReadSemGuard g(&kernfs_root(kn)->kernfs_iattr_rwsem);
		kernfs_refresh_inode(kn, inode);
	}
	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			inode->i_flags |= S_IMMUTABLE;
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK: {
		// Made here under the root's semaphore, which every lookup holds.
		char *text = kernfs_link_text(kn);
		inode->i_op = &kernfs_symlink_iops;
		if (!IS_ERR(text))
			inode->i_link = text;
		break;
	}
	default:
		BUG();
	}
	unlock_new_inode(inode);
}

extern "C" struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, kernfs_ino(kn));
	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

extern "C" void kernfs_evict_inode(struct inode *inode)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	truncate_inode_pages(&inode->i_data, 0);
	clear_inode(inode);
	// A link inode keeps the last text it resolved to.
	if (kernfs_type(kn) == KERNFS_LINK)
		kfree(inode->i_link);
	inode->i_link = nullptr;
	kernfs_put(kn);
}

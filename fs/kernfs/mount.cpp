// Kernfs mounts and links: one super block per (hierarchy, namespace tag),
// the node-to-dentry walk, symbolic links between nodes resolved to a
// relative path, and the start-up of the kernfs caches.

#include "kernfs-internal.h"
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs_context.h>
#include <kavro/mm.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {
struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;
}

static int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

static int kernfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	return simple_statfs(dentry, buf);
}

static const struct super_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = kernfs_statfs,
	.show_options = kernfs_sop_show_options,
};

extern "C" struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

extern "C" const void *kernfs_super_ns(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

// The child of parent on the way down to kn, or NULL when kn is not below.
static struct kernfs_node *find_next_ancestor(struct kernfs_node *child,
					      struct kernfs_node *parent)
{
	if (child == parent)
		return nullptr;
	while (child->parent != parent) {
		if (!child->parent)
			return nullptr;
		child = child->parent;
	}
	return child;
}

extern "C" struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb)
{
	struct kernfs_node *knparent;
	struct dentry *dentry = dget(sb->s_root);

	// The root's node is the root dentry; walk down from there by name.
	if (!kn->parent)
		return dentry;
	knparent = find_next_ancestor(kn, nullptr);
	if (WARN_ON(!knparent)) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
	}
	do {
		struct kernfs_node *kntmp = find_next_ancestor(kn, knparent);
		if (WARN_ON(!kntmp)) {
			dput(dentry);
			return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
		}
		struct dentry *dtmp = lookup_one_len(kntmp->name, dentry, strlen(kntmp->name));
		dput(dentry);
		if (IS_ERR(dtmp))
			return dtmp;
		if (d_really_is_negative(dtmp)) {
			dput(dtmp);
			return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
		}
		knparent = kntmp;
		dentry = dtmp;
	} while (knparent != kn);
	return dentry;
}

static int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	info->sb = sb;
	sb->s_flags |= SB_NOEXEC | SB_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_sops;
	sb->s_d_op = &kernfs_dops;
	sb->s_time_gran = 1;

	struct inode *inode;
	{
		ReadSemGuard g(&info->root->kernfs_rwsem);
		inode = kernfs_get_inode(sb, info->root->kn);
	}
	if (!inode) {
		pr_debug("kernfs: could not get root inode\n");
		return -ENOMEM;
	}
	struct dentry *root = d_make_root(inode);
	if (!root) {
		pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

static int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	auto *info = static_cast<struct kernfs_super_info *>(fc->s_fs_info);
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	// The tag now belongs to the super block, which releases it at the end.
	kfc->ns_tag = nullptr;
	return set_anon_super(sb, nullptr);
}

extern "C" int kernfs_get_tree(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	INIT_LIST_HEAD(&info->node);

	fc->s_fs_info = info;
	struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return PTR_ERR(sb);

	if (!sb->s_root) {
		struct kernfs_super_info *sbinfo = kernfs_info(sb);
		kfc->new_sb_created = true;
		int error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SB_ACTIVE;
		WriteSemGuard g(&sbinfo->root->kernfs_supers_rwsem);
		list_add(&sbinfo->node, &sbinfo->root->supers);
	}
	fc->root = dget(sb->s_root);
	mutex_unlock(&sb->s_umount);
	return 0;
}

extern "C" void kernfs_free_fs_context(struct fs_context *fc)
{
	// Not consumed by a super block: a mount that found an existing one.
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

extern "C" void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	struct kernfs_root *root = info->root;
	{
		WriteSemGuard g(&root->kernfs_supers_rwsem);
		list_del(&info->node);
	}
	kill_anon_super(sb);
	kfree(info);
}

// ---- Links ----

extern "C" struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
						  struct kernfs_node *target)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, uid, gid, KERNFS_LINK);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	int error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return static_cast<struct kernfs_node *>(ERR_PTR(error));
}

// The target's path relative to the link's directory: "../" up to the
// first common ancestor, then the names down to the target.
static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	struct kernfs_node *base, *kn;
	char *s = path;
	int len = 0;

	base = parent;
	while (base->parent) {
		kn = target->parent;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		if ((s - path) + 3 >= PATH_MAX)
			return -ENAMETOOLONG;
		strcpy(s, "../");
		s += 3;
		base = base->parent;
	}

	kn = target;
	while (kn->parent && kn != base) {
		len += strlen(kn->name) + 1;
		kn = kn->parent;
	}
	if (len < 2)
		return -EINVAL;
	len--;
	if ((s - path) + len >= PATH_MAX)
		return -ENAMETOOLONG;

	// Names from the end backwards.
	kn = target;
	while (kn->parent && kn != base) {
		int slen = strlen(kn->name);
		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
		kn = kn->parent;
	}
	return 0;
}

// Computes a link inode's text when the inode is made. Kernfs names are
// never cached past their last user (kernfs_dops), so a renamed target
// shows up at the next resolution that finds no live inode.
extern "C" char *kernfs_link_text(struct kernfs_node *kn)
{
	char *body = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
	if (!body)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
	if (error) {
		kfree(body);
		return static_cast<char *>(ERR_PTR(error));
	}
	return body;
}

static const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, void *)
{
	if (!dentry)
		return static_cast<const char *>(ERR_PTR(-ECHILD));
	// The text is made with the inode; reaching here means it could not be.
	return static_cast<const char *>(ERR_PTR(-ENOMEM));
}

extern "C" const struct inode_operations kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

extern "C" void kernfs_init(void)
{
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC, nullptr);
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs),
						0, SLAB_PANIC, nullptr);
	kernfs_file_locks_init();
}

// Sysfs directories, attribute groups, links and the file system itself:
// one kernfs hierarchy whose directories are kernel objects.

#include "sysfs.h"
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {
struct kernfs_node *sysfs_root_kn;
}
static struct kernfs_root *sysfs_root;
// Guards kobj->sd against a directory removal while a link is made to it.
static DEFINE_SPINLOCK(sysfs_symlink_target_lock);

#define SYSFS_MAGIC 0x62656572

extern "C" void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	char *buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
	if (buf)
		kernfs_path_from_node(parent, nullptr, buf, PATH_MAX);
	pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
	dump_stack();
	kfree(buf);
}

extern "C" int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	struct kernfs_node *parent, *kn;
	kuid_t uid;
	kgid_t gid;

	if (WARN_ON(!kobj))
		return -EINVAL;
	if (kobj->parent)
		parent = kobj->parent->sd;
	else
		parent = sysfs_root_kn;
	if (!parent)
		return -ENOENT;

	kobject_get_ownership(kobj, &uid, &gid);
	kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return PTR_ERR(kn);
	}
	kobj->sd = kn;
	return 0;
}

extern "C" void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->sd;
	{
		SpinLockGuard<spinlock_t> g(&sysfs_symlink_target_lock);
		kobj->sd = nullptr;
	}
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

extern "C" int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
	int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

extern "C" int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj,
				 const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	struct kernfs_node *new_parent =
		new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

extern "C" int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj->sd;
	struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return PTR_ERR(kn);
	}
	return 0;
}

extern "C" void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

// ---- Groups ----

static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (const struct bin_attribute *const *battr = grp->bin_attrs; *battr; battr++)
			kernfs_remove_by_name(parent, (*battr)->attr.name);
}

static umode_t __first_visible(const struct attribute_group *grp, struct kobject *kobj)
{
	if (grp->attrs && grp->attrs[0] && grp->is_visible)
		return grp->is_visible(kobj, grp->attrs[0], 0);
	if (grp->bin_attrs && grp->bin_attrs[0] && grp->is_bin_visible)
		return grp->is_bin_visible(kobj, grp->bin_attrs[0], 0);
	return 0;
}

static int create_files(struct kernfs_node *parent, struct kobject *kobj, kuid_t uid, kgid_t gid,
			const struct attribute_group *grp, int update)
{
	int error = 0, i;

	if (grp->attrs) {
		struct attribute *const *attr;
		for (i = 0, attr = grp->attrs; *attr && !error; i++, attr++) {
			umode_t mode = (*attr)->mode;
			// In update mode a changed visibility means the file
			// goes and comes back.
			if (update)
				kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i) & ~SYSFS_GROUP_INVISIBLE;
				if (!mode)
					continue;
			}
			WARN(mode & ~(SYSFS_PREALLOC | 0664),
			     "Attribute %s: Invalid permissions 0%o\n", (*attr)->name, mode);
			mode &= SYSFS_PREALLOC | 0664;
			error = sysfs_add_file_mode_ns(parent, *attr, mode, uid, gid, nullptr);
			if (unlikely(error))
				break;
		}
		if (error) {
			remove_files(parent, grp);
			return error;
		}
	}

	if (grp->bin_attrs) {
		const struct bin_attribute *const *bin_attr;
		for (i = 0, bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
			umode_t mode = (*bin_attr)->attr.mode;
			if (update)
				kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, *bin_attr, i) & ~SYSFS_GROUP_INVISIBLE;
				if (!mode)
					continue;
			}
			WARN(mode & ~(SYSFS_PREALLOC | 0664),
			     "Attribute %s: Invalid permissions 0%o\n", (*bin_attr)->attr.name, mode);
			mode &= SYSFS_PREALLOC | 0664;
			error = sysfs_add_bin_file_mode_ns(parent, *bin_attr, mode, uid, gid, nullptr);
			if (error)
				break;
		}
		if (error)
			remove_files(parent, grp);
	}
	return error;
}

static int internal_create_group(struct kobject *kobj, int update, const struct attribute_group *grp)
{
	struct kernfs_node *kn;
	kuid_t uid;
	kgid_t gid;
	int error;

	if (WARN_ON(!kobj || (!update && !kobj->sd)))
		return -EINVAL;
	// Updating an object that has no directory yet is not an error.
	if (unlikely(update && !kobj->sd))
		return -EINVAL;

	if (!grp->attrs && !grp->bin_attrs) {
		pr_debug("sysfs: (bin_)attrs not set by subsystem for group: %s/%s, skipping\n",
			 kobj->name, grp->name ? grp->name : "");
		return 0;
	}

	kobject_get_ownership(kobj, &uid, &gid);
	if (grp->name) {
		umode_t mode = __first_visible(grp, kobj);
		if (mode & SYSFS_GROUP_INVISIBLE)
			mode = 0;
		else
			mode = S_IRWXU | S_IRUGO | S_IXUGO;

		if (update) {
			kn = kernfs_find_and_get(kobj->sd, grp->name);
			if (!kn) {
				pr_debug("attr grp %s/%s not created yet\n", kobj->name, grp->name);
				// Created below.
				update = 0;
			} else if (!mode) {
				sysfs_remove_group(kobj, grp);
				kernfs_put(kn);
				return 0;
			}
		}
		if (!update) {
			if (!mode)
				return 0;
			kn = kernfs_create_dir_ns(kobj->sd, grp->name, mode, uid, gid, kobj, nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_dup(kobj->sd, grp->name);
				return PTR_ERR(kn);
			}
		}
	} else {
		kn = kobj->sd;
	}

	kernfs_get(kn);
	error = create_files(kn, kobj, uid, gid, grp, update);
	if (error) {
		if (grp->name)
			kernfs_remove(kn);
	}
	kernfs_put(kn);

	if (grp->name && update)
		kernfs_put(kn);
	return error;
}

extern "C" int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, 0, grp);
}

static int internal_create_groups(struct kobject *kobj, int update,
				  const struct attribute_group **groups)
{
	int error = 0;
	int i;
	if (!groups)
		return 0;
	for (i = 0; groups[i]; i++) {
		error = internal_create_group(kobj, update, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			break;
		}
	}
	return error;
}

extern "C" int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return internal_create_groups(kobj, 0, groups);
}

extern "C" int sysfs_update_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return internal_create_groups(kobj, 1, groups);
}

extern "C" int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, 1, grp);
}

extern "C" void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;

	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			WARN(!kn, KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n",
			     grp->name, kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		kernfs_get(kn);
	}

	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

extern "C" void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

extern "C" int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent;
	kuid_t uid;
	kgid_t gid;
	int error = 0;
	struct attribute *const *attr;
	int i;

	parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return -ENOENT;
	kobject_get_ownership(kobj, &uid, &gid);
	for ((i = 0, attr = grp->attrs); *attr && !error; (++i, ++attr))
		error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
	if (error) {
		while (--i >= 0)
			kernfs_remove_by_name(parent, (*--attr)->name);
	}
	kernfs_put(parent);
	return error;
}

extern "C" void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (parent) {
		for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
			kernfs_remove_by_name(parent, (*attr)->name);
		kernfs_put(parent);
	}
}

extern "C" int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name,
				       struct kobject *target, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (!parent)
		return -ENOENT;
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

extern "C" void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name,
					     const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}

// ---- Links ----

static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj,
				   const char *name, int warn)
{
	struct kernfs_node *kn, *target = nullptr;

	if (WARN_ON(!name || !parent))
		return -EINVAL;

	// The target's directory may be going away at the same time.
	{
		SpinLockGuard<spinlock_t> g(&sysfs_symlink_target_lock);
		if (target_kobj->sd) {
			target = target_kobj->sd;
			kernfs_get(target);
		}
	}
	if (!target)
		return -ENOENT;

	kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return PTR_ERR(kn);
}

extern "C" int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target,
				    const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, 1);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name,
				int warn)
{
	struct kernfs_node *parent = nullptr;
	if (!kobj)
		parent = sysfs_root_kn;
	else
		parent = kobj->sd;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

extern "C" int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, 1);
}

extern "C" int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target,
					const char *name)
{
	return sysfs_do_create_link(kobj, target, name, 0);
}

extern "C" void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	// A link in a tagged directory carries the target's tag.
	{
		SpinLockGuard<spinlock_t> g(&sysfs_symlink_target_lock);
		if (targ->sd && kernfs_ns_enabled(kobj->sd))
			ns = targ->sd->ns;
	}
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

extern "C" void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = nullptr;
	if (!kobj)
		parent = sysfs_root_kn;
	else
		parent = kobj->sd;
	kernfs_remove_by_name(parent, name);
}

extern "C" int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ,
				    const char *old, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent, *kn = nullptr;
	const void *old_ns = nullptr;
	int result;

	if (!kobj)
		parent = sysfs_root_kn;
	else
		parent = kobj->sd;
	if (targ->sd)
		old_ns = targ->sd->ns;

	result = -ENOENT;
	kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		goto out;
	result = -EINVAL;
	if (kernfs_type(kn) != KERNFS_LINK)
		goto out;
	if (kn->symlink.target_kn->priv != targ)
		goto out;
	result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
	kernfs_put(kn);
	return result;
}

// ---- The file system ----

static int sysfs_get_tree(struct fs_context *fc)
{
	return kernfs_get_tree(fc);
}

static void sysfs_fs_context_free(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	if (kfc->ns_tag)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
	kernfs_free_fs_context(fc);
	kfree(kfc);
}

static const struct fs_context_operations sysfs_fs_context_ops = {
	.free = sysfs_fs_context_free,
	.get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(kzalloc(sizeof(struct kernfs_fs_context), GFP_KERNEL));
	if (!kfc)
		return -ENOMEM;
	kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	kfc->root = sysfs_root;
	kfc->magic = SYSFS_MAGIC;
	fc->fs_private = kfc;
	fc->ops = &sysfs_fs_context_ops;
	return 0;
}

static void sysfs_kill_sb(struct super_block *sb)
{
	void *ns = (void *)kernfs_super_ns(sb);
	kernfs_kill_sb(sb);
	if (ns)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = sysfs_init_fs_context,
	.kill_sb = sysfs_kill_sb,
};

extern "C" int __init sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return PTR_ERR(sysfs_root);
	sysfs_root_kn = kernfs_root_to_node(sysfs_root);
	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}

// Kernel objects and sets: initialisation, naming, adding to sysfs,
// reference counting and release, deletion, rename and move, path
// building, the namespace-type registry and the generic attribute
// dispatch.

#define pr_fmt(fmt) "kobject: " fmt

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>

extern "C" {
void dump_stack(void);

// The constant-aware string helpers of the allocator: without them the
// formatter never hands out read-only text, so a plain kfree is right.
const char *kstrdup_const(const char *s, gfp_t gfp) __weak;
void kfree_const(const void *x) __weak;
}

namespace {

void free_name(const char *name)
{
	if (kfree_const)
		kfree_const(name);
	else
		kfree(name);
}

const char *dup_name(const char *name, gfp_t gfp)
{
	if (kstrdup_const)
		return kstrdup_const(name, gfp);
	size_t len = strlen(name) + 1;
	char *copy = static_cast<char *>(kmalloc(len, gfp));
	if (copy)
		memcpy(copy, name, len);
	return copy;
}

const char *name_or(const struct kobject *kobj, const char *fallback)
{
	return kobj && kobj->name ? kobj->name : fallback;
}

} // namespace

extern "C" {

const void *kobject_namespace(const struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);

	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->namespace_(kobj);
}

void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;

	if (kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

} // extern "C"

namespace {

bool kobj_ns_type_is_valid(enum kobj_ns_type type)
{
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);
	int error;

	error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;

	if (ktype) {
		error = sysfs_create_groups(kobj, ktype->default_groups);
		if (error) {
			sysfs_remove_dir(kobj);
			return error;
		}
	}

	// The directory node must outlive an early sysfs removal of the
	// object: the core drops this reference when it deletes the object.
	kernfs_get(kobj->sd);

	// Children of an object whose type tags them with a namespace are
	// looked up by tag in this directory.
	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(!kobj_ns_type_is_valid(ops->type));
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kernfs_enable_ns(kobj->sd);
	}
	return 0;
}

int get_kobj_path_length(const struct kobject *kobj)
{
	int length = 1;
	const struct kobject *parent = kobj;

	do {
		if (!parent->name)
			return 0;
		length += strlen(parent->name) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

int fill_kobj_path(const struct kobject *kobj, char *path, int length)
{
	const struct kobject *parent;

	--length;
	for (parent = kobj; parent; parent = parent->parent) {
		int cur = strlen(parent->name);
		length -= cur;
		if (length <= 0)
			return -EINVAL;
		memcpy(path + length, parent->name, cur);
		*(path + --length) = '/';
	}

	pr_debug("'%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, "fill_kobj_path",
		 path);
	return 0;
}

void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;

	kset_get(kobj->kset);
	SpinLockGuard<spinlock_t> guard(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;

	{
		SpinLockGuard<spinlock_t> guard(&kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
	int error;
	struct kobject *parent;

	if (!kobj)
		return -ENOENT;

	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	parent = kobject_get(kobj->parent);

	// A member of a set with no parent of its own lives under the set.
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	pr_debug("'%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj,
		 "kobject_add_internal", name_or(parent, "<NULL>"),
		 kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

	error = create_dir(kobj);
	if (error) {
		// Reported before the parent reference goes: it may be the last.
		if (error == -EEXIST)
			pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
			       kobject_name(kobj), error, name_or(parent, "'none'"));

		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
	} else {
		kobj->state_in_sysfs = 1;
	}
	return error;
}

__printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent,
				    const char *fmt, va_list vargs)
{
	int retval;

	retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

void __kobject_del(struct kobject *kobj)
{
	struct kernfs_node *sd;
	const struct kobj_type *ktype;

	sd = kobj->sd;
	ktype = get_ktype(kobj);

	if (ktype)
		sysfs_remove_groups(kobj, ktype->default_groups);

	// An object that was announced is announced gone before its
	// directory disappears.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
		pr_debug("'%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
		kobject_uevent(kobj, KOBJ_REMOVE);
	}

	sysfs_remove_dir(kobj);
	kernfs_put(sd);

	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobj->parent = nullptr;
}

void kobject_cleanup(struct kobject *kobj)
{
	struct kobject *parent = kobj->parent;
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;

	pr_debug("'%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, "kobject_cleanup",
		 parent);

	if (t && !t->release)
		pr_debug("'%s' (%p): does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
			 kobject_name(kobj), kobj);

	if (kobj->state_in_sysfs) {
		pr_debug("'%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
		__kobject_del(kobj);
	} else {
		// Only an object in sysfs holds a reference on its parent.
		parent = nullptr;
	}

	if (t && t->release) {
		pr_debug("'%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
		t->release(kobj);
	}

	// The object may be gone: only the remembered name and parent are used.
	if (name) {
		pr_debug("'%s': free name\n", name);
		free_name(name);
	}

	kobject_put(parent);
}

void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

void dynamic_kobj_release(struct kobject *kobj)
{
	pr_debug("(%p): %s\n", kobj, __func__);
	kfree(kobj);
}

void kset_release(struct kobject *kobj)
{
	struct kset *kset = container_of(kobj, struct kset, kobj);

	pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
	kfree(kset);
}

void kset_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

// Guarded by kobj_ns_type_lock, which the registered callbacks run under.
DEFINE_SPINLOCK(kobj_ns_type_lock);
const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

} // namespace

extern "C" {

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

char *kobject_get_path(const struct kobject *kobj, gfp_t gfp_mask)
{
	char *path;
	int len;

	// A concurrent rename can lengthen a name between measuring and
	// filling; the fill notices and the whole path is built again.
retry:
	len = get_kobj_path_length(kobj);
	if (len == 0)
		return nullptr;
	path = static_cast<char *>(kzalloc(len, gfp_mask));
	if (!path)
		return nullptr;
	if (fill_kobj_path(kobj, path, len)) {
		kfree(path);
		goto retry;
	}
	return path;
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	const char *s;

	if (kobj->name && !fmt)
		return 0;

	s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;

	// A '/' would split the sysfs path; it is shown as '!' instead.
	if (strchr(s, '/')) {
		char *t = kstrdup_and_replace(s, '/', '!', GFP_KERNEL);
		free_name(s);
		if (!t)
			return -ENOMEM;
		s = t;
	}

	free_name(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	int retval;

	va_start(vargs, fmt);
	retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}

	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	va_list args;
	int retval;

	if (!kobj)
		return -EINVAL;

	if (!kobj->state_initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_start(args, fmt);
	retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
			 struct kobject *parent, const char *fmt, ...)
{
	va_list args;
	int retval;

	kobject_init(kobj, ktype);

	va_start(args, fmt);
	retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	int error = 0;
	const char *devpath = nullptr;
	const char *dup_name_ = nullptr, *name;
	char *devpath_string = nullptr;
	char *envp[2];

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		error = -ENOMEM;
		goto out;
	}
	devpath_string = static_cast<char *>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	envp[0] = devpath_string;
	envp[1] = nullptr;

	name = dup_name_ = dup_name(new_name, GFP_KERNEL);
	if (!name) {
		error = -ENOMEM;
		goto out;
	}

	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;

	// Install the new name; the old one is what gets freed below.
	dup_name_ = kobj->name;
	kobj->name = name;

	kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
	free_name(dup_name_);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	int error;
	struct kobject *old_parent;
	const char *devpath = nullptr;
	char *devpath_string = nullptr;
	char *envp[2];

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent) {
		if (kobj->kset)
			new_parent = kobject_get(&kobj->kset->kobj);
	}

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		error = -ENOMEM;
		goto out;
	}
	devpath_string = static_cast<char *>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	envp[0] = devpath_string;
	envp[1] = nullptr;

	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;

	// The object keeps the new parent's reference; the old one's goes.
	old_parent = kobj->parent;
	kobj->parent = new_parent;
	new_parent = nullptr;
	kobject_put(old_parent);
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	kfree(devpath);
	return error;
}

void kobject_del(struct kobject *kobj)
{
	struct kobject *parent;

	if (!kobj)
		return;

	parent = kobj->parent;
	__kobject_del(kobj);
	kobject_put(parent);
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return nullptr;
	if (!kref_get_unless_zero(&kobj->kref))
		kobj = nullptr;
	return kobj;
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj;
	int retval;

	kobj = static_cast<struct kobject *>(kzalloc(sizeof(*kobj), GFP_KERNEL));
	if (!kobj)
		return nullptr;

	kobject_init(kobj, &dynamic_kobj_ktype);

	retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		kobj = nullptr;
	}
	return kobj;
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	if (!kattr->show)
		return -EIO;
	return kattr->show(kobj, kattr, buf);
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	if (!kattr->store)
		return -EIO;
	return kattr->store(kobj, kattr, buf, count);
}

int kset_register(struct kset *k)
{
	int err;

	if (!k)
		return -EINVAL;

	if (!k->kobj.ktype) {
		pr_err("must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}

	kset_init(k);
	err = kobject_add_internal(&k->kobj);
	if (err) {
		free_name(k->kobj.name);
		k->kobj.name = nullptr;
		return err;
	}
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *k;
	struct kobject *ret = nullptr;

	SpinLockGuard<spinlock_t> guard(&kset->list_lock);
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
			ret = kobject_get_unless_zero(k);
			break;
		}
	}
	return ret;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	struct kset *kset;
	int error;

	kset = static_cast<struct kset *>(kzalloc(sizeof(*kset), GFP_KERNEL));
	if (!kset)
		return nullptr;
	error = kobject_set_name(&kset->kobj, "%s", name);
	if (error) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;

	error = kset_register(kset);
	if (error) {
		kfree(kset);
		return nullptr;
	}
	return kset;
}

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;

	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	if (!kobj_ns_type_is_valid(type))
		return -EINVAL;
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	return kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type];
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(const struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(const struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->current_may_mount();
	return true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->grab_current_ns();
	return nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->netlink_ns(sk);
	return nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
		return kobj_ns_ops_tbl[type]->initial_ns();
	return nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	SpinLockGuard<spinlock_t> guard(&kobj_ns_type_lock);
	if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
		kobj_ns_ops_tbl[type]->drop_ns(ns);
}

} // extern "C"

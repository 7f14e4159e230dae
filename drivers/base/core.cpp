// Devices: initialisation, addition with the sysfs directory, files, links
// and device number, deletion, release; the parent directory of a device
// (class glue directories, "virtual"); the uevent filter, name and
// variables; attribute helpers; renaming, walking and shutdown; devices
// made on the fly for classes; root devices; device-tagged messages.

#include "base.h"
#include <kavro/property.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/kernfs.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>

extern "C" {
struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
}

static DEFINE_MUTEX(gdp_mutex);
static struct kobject *virtual_dir;

extern "C" const char *dev_name(const struct device *dev)
{
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj);
}

extern "C" int dev_to_node(struct device *dev) { return dev->numa_node; }

extern "C" int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

extern "C" struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

extern "C" void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

extern "C" bool kill_device(struct device *dev)
{
	// Called with the device lock held: no driver binds once it is dead.
	if (dev->p->dead)
		return false;
	dev->p->dead = true;
	return true;
}

// ---- The kobject type of devices ----

static void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;

	// Resources of a device that was never bound are freed here.
	devres_release_all(dev);

	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
		     dev_name(dev));
	kfree(p);
}

static const void *device_namespace(const struct kobject *kobj)
{
	const struct device *dev = container_of(kobj, struct device, kobj);
	if (dev->class_ && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

static void device_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	const struct device *dev = container_of(kobj, struct device, kobj);
	if (dev->class_ && dev->class_->get_ownership)
		dev->class_->get_ownership(dev, uid, gid);
}

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	if (!dev_attr->show)
		return -EIO;
	ssize_t ret = dev_attr->show(dev, dev_attr, buf);
	if (ret >= (ssize_t)PAGE_SIZE)
		printk("dev_attr_show: %pS returned bad count\n", dev_attr->show);
	return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	if (!dev_attr->store)
		return -EIO;
	return dev_attr->store(dev, dev_attr, buf, count);
}

static const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

static const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
	.get_ownership = device_get_ownership,
};

// ---- Uevents ----

static int dev_uevent_filter(const struct kobject *kobj)
{
	if (kobj->ktype == &device_ktype) {
		const struct device *dev = container_of(kobj, struct device, kobj);
		if (dev->bus || dev->class_)
			return 1;
	}
	return 0;
}

static const char *dev_uevent_name(const struct kobject *kobj)
{
	const struct device *dev = container_of(kobj, struct device, kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

extern "C" const char *device_get_devnode(const struct device *dev, umode_t *mode, kuid_t *uid,
					  kgid_t *gid, const char **tmp)
{
	char *s;
	*tmp = nullptr;
	if (dev->type && dev->type->devnode)
		*tmp = dev->type->devnode(dev, mode, uid, gid);
	if (*tmp)
		return *tmp;
	if (dev->class_ && dev->class_->devnode)
		*tmp = dev->class_->devnode(dev, mode);
	if (*tmp)
		return *tmp;
	// A "!" in the name separates directories of the node's path.
	if (strchr(dev_name(dev), '!') == nullptr)
		return dev_name(dev);
	s = kstrdup_and_replace(dev_name(dev), '!', '/', GFP_KERNEL);
	if (!s)
		return nullptr;
	return *tmp = s;
}

static int dev_uevent(const struct kobject *kobj, struct kobj_uevent_env *env)
{
	const struct device *dev = container_of(kobj, struct device, kobj);
	int retval = 0;

	if (MAJOR(dev->devt)) {
		const char *tmp;
		const char *name;
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;

		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (__kuid_val(uid))
				add_uevent_var(env, "DEVUID=%u", __kuid_val(uid));
			if (__kgid_val(gid))
				add_uevent_var(env, "DEVGID=%u", __kgid_val(gid));
			kfree(tmp);
		}
	}

	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);

	if (dev->bus) {
		struct subsys_private *sp = bus_to_subsys(dev->bus);
		if (sp) {
			// The driver cannot go away while its list is locked.
			SpinLockGuard<spinlock_t> g(&sp->klist_drivers.k_lock);
			struct device_driver *drv = READ_ONCE(dev->driver);
			if (drv)
				add_uevent_var(env, "DRIVER=%s", drv->name);
			g.unlock();
			subsys_put(sp);
		}
	}

	if (dev->bus && dev->bus->uevent) {
		retval = dev->bus->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->class_ && dev->class_->dev_uevent) {
		retval = dev->class_->dev_uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->type && dev->type->uevent) {
		retval = dev->type->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

// The "uevent" file: the variables an event of this device would carry.
static ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	size_t count = 0;

	// The kset the event goes through: the first one up the tree.
	top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;
	kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	uevent_ops = kset->uevent_ops;
	if (uevent_ops->filter && !uevent_ops->filter(&dev->kobj))
		return 0;

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	// Walking the bus's driver list would take the lock the reader may
	// hold: the device lock keeps the driver steady instead.
	device_lock(dev);
	int retval = kset->uevent_ops->uevent(&dev->kobj, env);
	device_unlock(dev);
	if (!retval)
		for (int i = 0; i < env->envp_idx; i++)
			count += sysfs_emit_at(buf, count, "%s\n", env->envp[i]);
	kfree(env);
	return retval ? retval : count;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	int rc = kobject_synth_uevent(&dev->kobj, buf, count);
	if (rc) {
		dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
		return rc;
	}
	return count;
}
static DEVICE_ATTR_RW(uevent);

static ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

// Serialises onlining and offlining of devices (CPUs among them) against
// each other and against control files that change several at once.
static DEFINE_MUTEX(device_hotplug_lock);

extern "C" void lock_device_hotplug(void)
{
	mutex_lock(&device_hotplug_lock);
}

extern "C" void unlock_device_hotplug(void)
{
	mutex_unlock(&device_hotplug_lock);
}

extern "C" int lock_device_hotplug_sysfs(void)
{
	return mutex_lock_interruptible(&device_hotplug_lock) ? -EINTR : 0;
}

static bool device_supports_offline(struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

// 0 when the device went offline, 1 when it already was.
extern "C" int device_offline(struct device *dev)
{
	int ret = 0;

	if (dev->offline_disabled)
		return -EPERM;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

// 0 when the device came online, 1 when it already was.
extern "C" int device_online(struct device *dev)
{
	int ret = 0;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

static ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);

	if (ret < 0)
		return ret;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	return ret < 0 ? ret : (ssize_t)count;
}
static DEVICE_ATTR_RW(online);

static ssize_t removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	const char *loc;
	switch (dev->removable) {
	case DEVICE_REMOVABLE:
		loc = "removable";
		break;
	case DEVICE_FIXED:
		loc = "fixed";
		break;
	default:
		loc = "unknown";
	}
	return sysfs_emit(buf, "%s\n", loc);
}
static DEVICE_ATTR_RO(removable);

static ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
static DEVICE_ATTR_RO(dev);

extern "C" int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	int error = 0;
	if (dev) {
		WARN(((attr->attr.mode & S_IWUGO) && !attr->store),
		     "Attribute %s: write permission without 'store'\n", attr->attr.name);
		WARN(((attr->attr.mode & S_IRUGO) && !attr->show),
		     "Attribute %s: read permission without 'show'\n", attr->attr.name);
		error = sysfs_create_file(&dev->kobj, &attr->attr);
	}
	return error;
}

extern "C" void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

extern "C" bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		return sysfs_remove_file_self(&dev->kobj, &attr->attr);
	return false;
}

extern "C" int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	int error = -EINVAL;
	if (dev)
		error = sysfs_create_bin_file(&dev->kobj, attr);
	return error;
}

extern "C" void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

extern "C" int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

extern "C" void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

struct devm_group_data {
	const struct attribute_group *group;
};

static void devm_attr_group_remove(struct device *dev, void *res)
{
	auto *data = static_cast<struct devm_group_data *>(res);
	dev_dbg(dev, "%s: removing group %p\n", __func__, data->group);
	sysfs_remove_group(&dev->kobj, data->group);
}

extern "C" int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	auto *devres = static_cast<struct devm_group_data *>(
		devres_alloc(devm_attr_group_remove, sizeof(struct devm_group_data), GFP_KERNEL));
	if (!devres)
		return -ENOMEM;
	int error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(devres);
		return error;
	}
	devres->group = grp;
	devres_add(dev, devres);
	return 0;
}

static void device_remove_attrs(struct device *dev);

static int device_add_attrs(struct device *dev)
{
	const struct class_ *class_ = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (class_) {
		error = device_add_groups(dev, class_->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;

	if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
		error = device_create_file(dev, &dev_attr_removable);
		if (error)
			goto err_remove_dev_online;
	}
	return 0;

err_remove_dev_online:
	device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (class_)
		device_remove_groups(dev, class_->dev_groups);
	return error;
}

static void device_remove_attrs(struct device *dev)
{
	const struct class_ *class_ = dev->class_;
	const struct device_type *type = dev->type;

	device_remove_file(dev, &dev_attr_removable);
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (type)
		device_remove_groups(dev, type->groups);
	if (class_)
		device_remove_groups(dev, class_->dev_groups);
}

// ---- Parent directories ----

struct class_dir {
	struct kobject kobj;
	const struct class_ *class_;
};

static void class_dir_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct class_dir, kobj));
}

static const struct kobj_ns_type_operations *class_dir_child_ns_type(const struct kobject *kobj)
{
	const struct class_dir *dir = container_of(kobj, struct class_dir, kobj);
	return dir->class_->ns_type;
}

static const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

static struct kobject *class_dir_create_and_add(struct subsys_private *sp,
						struct kobject *parent_kobj)
{
	auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
	if (!dir)
		return static_cast<struct kobject *>(ERR_PTR(-ENOMEM));
	dir->class_ = sp->class_;
	kobject_init(&dir->kobj, &class_dir_ktype);
	dir->kobj.kset = &sp->glue_dirs;
	int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->class_->name);
	if (retval) {
		kobject_put(&dir->kobj);
		return static_cast<struct kobject *>(ERR_PTR(retval));
	}
	return &dir->kobj;
}

extern "C" struct kobject *virtual_device_parent(void)
{
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

static struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);

	if (sp) {
		struct kobject *kobj = nullptr;
		struct kobject *parent_kobj;
		struct kobject *k;

		if (!parent)
			parent_kobj = virtual_device_parent();
		else if (parent->class_ && !dev->class_->ns_type) {
			subsys_put(sp);
			return &parent->kobj;
		} else
			parent_kobj = &parent->kobj;

		MutexGuard g(&gdp_mutex);
		// Find our glue directory under the parent, or make one.
		{
			SpinLockGuard<spinlock_t> lg(&sp->glue_dirs.list_lock);
			list_for_each_entry(k, &sp->glue_dirs.list, entry)
				if (k->parent == parent_kobj) {
					kobj = kobject_get(k);
					break;
				}
		}
		if (kobj) {
			subsys_put(sp);
			return kobj;
		}
		k = class_dir_create_and_add(sp, parent_kobj);
		subsys_put(sp);
		return k;
	}

	// Subsystems can tell where a device without parent goes: its bus's root.
	if (!parent && dev->bus) {
		struct device *dev_root = bus_get_dev_root(dev->bus);
		if (dev_root) {
			struct kobject *kobj = &dev_root->kobj;
			put_device(dev_root);
			return kobj;
		}
	}
	if (parent)
		return &parent->kobj;
	return nullptr;
}

static bool live_in_glue_dir(struct kobject *kobj, struct device *dev)
{
	if (!kobj || !dev->class_)
		return false;
	struct subsys_private *sp = class_to_subsys(dev->class_);
	if (!sp)
		return false;
	bool retval = kobj->kset == &sp->glue_dirs;
	subsys_put(sp);
	return retval;
}

static bool kobject_has_children(struct kobject *kobj)
{
	// A directory with sub-directories keeps them in its node's tree.
	return kobj->sd && kobj->sd->dir.subdirs;
}

static void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!live_in_glue_dir(glue_dir, dev))
		return;
	MutexGuard g(&gdp_mutex);
	unsigned int ref = kref_read(&glue_dir->kref);
	if (!ref)
		WARN(1, "glue_dir refcount is zero\n");
	// Deleted before its last reference drops, so that a concurrent
	// get_device_parent makes a new one instead of finding this.
	if (!kobject_has_children(glue_dir) && --ref == 0)
		kobject_del(glue_dir);
	kobject_put(glue_dir);
}

// ---- Class links and number links ----

static int device_add_class_symlinks(struct device *dev)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);
	int error;
	if (!sp)
		return 0;

	error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto exit;
	if (dev->parent) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	goto exit;

out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
exit:
	subsys_put(sp);
	return error;
}

static void device_remove_class_symlinks(struct device *dev)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);
	if (!sp)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	subsys_put(sp);
}

static struct kobject *device_to_dev_kobj(struct device *)
{
	// No block layer yet: every numbered device is a character device.
	return sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[15];
	if (!kobj)
		return 0;
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[15];
	if (kobj) {
		snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
		sysfs_remove_link(kobj, devt_str);
	}
}

// ---- Adding and deleting ----

static void klist_children_get(struct klist_node *n)
{
	get_device(to_device_private_parent(n)->device);
}

static void klist_children_put(struct klist_node *n)
{
	put_device(to_device_private_parent(n)->device);
}

extern "C" void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	if (!dev->power.early_init) {
		spin_lock_init(&dev->power.lock);
		dev->power.qos = nullptr;
		dev->power.early_init = true;
	}
	INIT_LIST_HEAD(&dev->power.entry);
	dev->numa_node = -1;
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.defer_sync);
	dev->links.status = DL_DEV_NO_DRIVER;
}

static int device_private_init(struct device *dev)
{
	dev->p = static_cast<struct device_private *>(kzalloc(sizeof(struct device_private), GFP_KERNEL));
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

extern "C" int device_add(struct device *dev)
{
	struct subsys_private *sp;
	struct device *parent;
	struct kobject *kobj;
	struct kobject *glue_dir = nullptr;
	int error = -EINVAL;

	dev = get_device(dev);
	if (!dev)
		goto done;

	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}

	// A device with a static initial name takes it as its object name.
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	if (dev_name(dev)) {
		error = 0;
	} else if (dev->bus && dev->bus->dev_name) {
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	} else {
		error = -EINVAL;
	}
	if (error)
		goto name_error;

	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;

	if (parent && (dev_to_node(dev) == -1))
		set_dev_node(dev, dev_to_node(parent));

	// The name is set already: no format to give here.
	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		glue_dir = kobj;
		goto Error;
	}

	software_node_notify(dev);

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;

	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;

	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		devtmpfs_create_node(dev);
	}

	// Notifiers hear of the device before user space does.
	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);

	// The node learns which device it describes before the driver binds.
	if (dev->fwnode && !dev->fwnode->dev)
		dev->fwnode->dev = dev;

	bus_probe_device(dev);

	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

	sp = class_to_subsys(dev->class_);
	if (sp) {
		MutexGuard g(&sp->mutex);
		klist_add_tail(&dev->p->knode_class, &sp->klist_devices);
		struct class_interface *class_intf;
		list_for_each_entry(class_intf, &sp->interfaces, node)
			if (class_intf->add_dev)
				class_intf->add_dev(dev);
		g.unlock();
		subsys_put(sp);
	}
done:
	put_device(dev);
	return error;

SysEntryError:
	device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	dev->driver = nullptr;
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	software_node_notify_remove(dev);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = dev->kobj.parent;
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
parent_error:
	put_device(parent);
name_error:
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}

extern "C" int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

extern "C" void device_del(struct device *dev)
{
	struct subsys_private *sp;
	struct device *parent = dev->parent;
	struct kobject *glue_dir = nullptr;

	device_lock(dev);
	kill_device(dev);
	device_unlock(dev);

	if (dev->fwnode && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;

	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);

	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}

	sp = class_to_subsys(dev->class_);
	if (sp) {
		device_remove_class_symlinks(dev);
		MutexGuard g(&sp->mutex);
		struct class_interface *class_intf;
		list_for_each_entry(class_intf, &sp->interfaces, node)
			if (class_intf->remove_dev)
				class_intf->remove_dev(dev);
		klist_del(&dev->p->knode_class);
		g.unlock();
		subsys_put(sp);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	driver_deferred_probe_del(dev);

	software_node_notify_remove(dev);

	devres_release_all(dev);

	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = dev->kobj.parent;
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}

extern "C" void device_unregister(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	device_del(dev);
	put_device(dev);
}

// ---- Walking, finding, renaming ----

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_parent(n)->device : nullptr;
}

extern "C" int device_for_each_child(struct device *parent, void *data,
				     int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;

	if (!parent || !parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while (!error && (child = next_device(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

extern "C" struct device *device_find_child(struct device *parent, const void *data,
					    int (*match)(struct device *dev, const void *data))
{
	struct klist_iter i;
	struct device *child;

	if (!parent || !parent->p)
		return nullptr;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((child = next_device(&i)))
		if (match(child, data)) {
			get_device(child);
			break;
		}
	klist_iter_exit(&i);
	return child;
}

extern "C" int device_match_name(struct device *dev, const void *name)
{
	return sysfs_streq(dev_name(dev), static_cast<const char *>(name));
}

extern "C" int device_match_devt(struct device *dev, const void *pdevt)
{
	return dev->devt == *static_cast<const dev_t *>(pdevt);
}

extern "C" int device_match_any(struct device *, const void *) { return 1; }

extern "C" struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, name, device_match_name);
}

extern "C" int device_rename(struct device *dev, const char *new_name)
{
	struct kobject *kobj = &dev->kobj;
	char *old_device_name = nullptr;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	dev_dbg(dev, "renaming to %s\n", new_name);

	old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->class_) {
		struct subsys_private *sp = class_to_subsys(dev->class_);
		if (!sp) {
			error = -EINVAL;
			goto out;
		}
		error = sysfs_rename_link_ns(&sp->subsys.kobj, kobj, old_device_name, new_name,
					     kobject_namespace(kobj));
		subsys_put(sp);
		if (error)
			goto out;
	}
	error = kobject_rename(kobj, new_name);
out:
	put_device(dev);
	kfree(old_device_name);
	return error;
}

extern "C" int device_move(struct device *dev, struct device *new_parent, int)
{
	int error;
	struct device *old_parent;
	struct kobject *new_parent_kobj;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	device_lock(dev);
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	if (IS_ERR(new_parent_kobj)) {
		error = PTR_ERR(new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent) {
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
		set_dev_node(dev, dev_to_node(new_parent));
	}
	if (dev->class_) {
		sysfs_remove_link(&dev->kobj, "device");
		if (new_parent)
			sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	}
	put_device(old_parent);
out:
	device_unlock(dev);
	put_device(dev);
	return error;
}

// Shutting down: every device in reverse order of addition, children
// before their parents, each under its own lock and its parent's.
extern "C" void device_shutdown(void)
{
	struct device *dev, *parent;

	wait_for_device_probe();
	device_block_probing();

	spin_lock(&devices_kset->list_lock);
	while (!list_empty(&devices_kset->list)) {
		dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
		parent = get_device(dev->parent);
		get_device(dev);
		// Off the list before the lock goes, so the walk always ends.
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);

		if (parent)
			device_lock(parent);
		device_lock(dev);
		if (dev->class_ && dev->class_->shutdown_pre)
			dev->class_->shutdown_pre(dev);
		if (dev->bus && dev->bus->shutdown)
			dev->bus->shutdown(dev);
		else if (dev->driver && dev->driver->shutdown)
			dev->driver->shutdown(dev);
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);

		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}

// ---- Devices made on the fly ----

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

static __printf(6, 0) struct device *
device_create_groups_vargs(const struct class_ *class_, struct device *parent, dev_t devt,
			   void *drvdata, const struct attribute_group **groups, const char *fmt,
			   va_list args)
{
	struct device *dev = nullptr;
	int retval = -ENODEV;

	if (IS_ERR_OR_NULL(class_))
		goto error;
	dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev) {
		retval = -ENOMEM;
		goto error;
	}
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = class_;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (retval)
		goto error;
	retval = device_add(dev);
	if (retval)
		goto error;
	return dev;

error:
	put_device(dev);
	return static_cast<struct device *>(ERR_PTR(retval));
}

extern "C" struct device *device_create(const struct class_ *cls, struct device *parent, dev_t devt,
					void *drvdata, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

extern "C" struct device *device_create_with_groups(const struct class_ *cls, struct device *parent,
						    dev_t devt, void *drvdata,
						    const struct attribute_group **groups,
						    const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

extern "C" void device_destroy(const struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

struct root_device {
	struct device dev;
	struct module *owner;
};

static void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

extern "C" struct device *__root_device_register(const char *name, struct module *owner)
{
	auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));
	if (!root)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return static_cast<struct device *>(ERR_PTR(err));
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return static_cast<struct device *>(ERR_PTR(err));
	}
	// Modules have no sysfs directories yet: no "module" link to make.
	root->owner = owner;
	return &root->dev;
}

extern "C" void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

extern "C" void device_set_node(struct device *dev, struct fwnode_handle *fwnode)
{
	dev->fwnode = fwnode;
	dev->of_node = nullptr;
}

// ---- Generic attribute helpers ----

extern "C" ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

extern "C" ssize_t device_store_ulong(struct device *, struct device_attribute *attr,
				      const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	unsigned long long new_;
	int ret = kstrtoull(buf, 0, &new_);
	if (ret)
		return ret;
	*static_cast<unsigned long *>(ea->var) = new_;
	return size;
}

extern "C" ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%d\n", *static_cast<int *>(ea->var));
}

extern "C" ssize_t device_store_int(struct device *, struct device_attribute *attr,
				    const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	long long new_;
	int ret = kstrtoll(buf, 0, &new_);
	if (ret)
		return ret;
	if (new_ > INT_MAX || new_ < INT_MIN)
		return -EINVAL;
	*static_cast<int *>(ea->var) = new_;
	return size;
}

extern "C" ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%d\n", *static_cast<bool *>(ea->var));
}

extern "C" ssize_t device_store_bool(struct device *, struct device_attribute *attr,
				     const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	if (kstrtobool(buf, static_cast<bool *>(ea->var)) < 0)
		return -EINVAL;
	return size;
}

extern "C" ssize_t device_show_string(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return sysfs_emit(buf, "%s\n", *static_cast<char **>(ea->var));
}

// ---- Start-up ----

extern "C" int __init devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;

char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

// ---- Messages ----

static void __dev_vprintk(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, args);
	// The level travels as the message's prefix, as printk reads it.
	// The bound driver's name, else the bus's or class's.
	const char *subsys = dev->driver ? dev->driver->name : dev_bus_name(dev);
	printk("%s%s %s: %s", level, subsys, dev_name(dev), buf);
}

extern "C" void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__dev_vprintk(level, dev, fmt, args);
	va_end(args);
}

#define define_dev_printk_level(func, kern_level)                              \
	extern "C" void func(const struct device *dev, const char *fmt, ...)   \
	{                                                                      \
		va_list args;                                                  \
		va_start(args, fmt);                                           \
		__dev_vprintk(kern_level, dev, fmt, args);                     \
		va_end(args);                                                  \
	}

define_dev_printk_level(_dev_emerg, KERN_EMERG)
define_dev_printk_level(_dev_alert, KERN_ALERT)
define_dev_printk_level(_dev_crit, KERN_CRIT)
define_dev_printk_level(_dev_err, KERN_ERR)
define_dev_printk_level(_dev_warn, KERN_WARNING)
define_dev_printk_level(_dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

extern "C" int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	// A deferral is expected and only worth a debug line.
	if (err != -EPROBE_DEFER)
		dev_err(dev, "error %pe: %s", ERR_PTR(err), buf);
	else
		dev_dbg(dev, "error %pe: %s", ERR_PTR(err), buf);
	return err;
}

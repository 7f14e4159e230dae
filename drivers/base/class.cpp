// Classes: devices grouped by function under /sys/class/<class>, with
// the class's device list, interfaces that hear of every device, and the
// iterators over a class's devices.

#include "base.h"
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

static struct kset *class_kset;

extern "C" struct subsys_private *class_to_subsys(const struct class_ *class_)
{
	struct subsys_private *sp = nullptr;
	struct kobject *kobj;

	if (!class_ || !class_kset)
		return nullptr;
	SpinLockGuard<spinlock_t> g(&class_kset->list_lock);
	if (list_empty(&class_kset->list))
		return nullptr;
	list_for_each_entry(kobj, &class_kset->list, entry) {
		struct kset *kset = container_of(kobj, struct kset, kobj);
		sp = container_of(kset, struct subsys_private, subsys);
		if (sp->class_ == class_) {
			subsys_get(sp);
			return sp;
		}
	}
	return nullptr;
}

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *class_attr = container_of(attr, struct class_attribute, attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	if (class_attr->show)
		return class_attr->show(cp->class_, class_attr, buf);
	return -EIO;
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				size_t count)
{
	auto *class_attr = container_of(attr, struct class_attribute, attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	if (class_attr->store)
		return class_attr->store(cp->class_, class_attr, buf, count);
	return -EIO;
}

static void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	const struct class_ *class_ = cp->class_;
	pr_debug("class '%s': release.\n", class_->name);
	if (class_->class_release)
		class_->class_release(class_);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", class_->name);
	kfree(cp);
}

static const struct kobj_ns_type_operations *class_child_ns_type(const struct kobject *kobj)
{
	const struct subsys_private *cp = container_of(kobj, struct subsys_private, subsys.kobj);
	return cp->class_->ns_type;
}

static const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

static const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

extern "C" int class_create_file_ns(const struct class_ *cls, const struct class_attribute *attr,
				    const void *ns)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return -EINVAL;
	int error = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	subsys_put(sp);
	return error;
}

extern "C" void class_remove_file_ns(const struct class_ *cls, const struct class_attribute *attr,
				     const void *ns)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return;
	sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	subsys_put(sp);
}

static struct device *klist_class_to_dev(struct klist_node *n)
{
	return to_device_private_class(n)->device;
}

static void klist_class_dev_get(struct klist_node *n)
{
	get_device(klist_class_to_dev(n));
}

static void klist_class_dev_put(struct klist_node *n)
{
	put_device(klist_class_to_dev(n));
}

extern "C" int class_register(const struct class_ *cls)
{
	struct subsys_private *cp;
	int error;

	pr_debug("device class '%s': registering\n", cls->name);
	cp = static_cast<struct subsys_private *>(kzalloc(sizeof(*cp), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	mutex_init(&cp->mutex);
	error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error)
		goto err_out;

	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;

	error = kset_register(&cp->subsys);
	if (error)
		goto err_out;

	error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
	if (error) {
		kobject_del(&cp->subsys.kobj);
		kfree(cp->subsys.kobj.name);
		goto err_out;
	}
	return 0;

err_out:
	kfree(cp);
	return error;
}

extern "C" void class_unregister(const struct class_ *cls)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return;
	pr_debug("device class '%s': unregistering\n", cls->name);
	sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

static void class_create_release(const struct class_ *cls)
{
	pr_debug("%s called for %s\n", __func__, cls->name);
	kfree(cls);
}

extern "C" struct class_ *class_create(const char *name)
{
	auto *cls = static_cast<struct class_ *>(kzalloc(sizeof(struct class_), GFP_KERNEL));
	if (!cls)
		return static_cast<struct class_ *>(ERR_PTR(-ENOMEM));
	cls->name = name;
	cls->class_release = class_create_release;
	int retval = class_register(cls);
	if (retval) {
		kfree(cls);
		return static_cast<struct class_ *>(ERR_PTR(retval));
	}
	return cls;
}

extern "C" void class_destroy(const struct class_ *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

extern "C" bool class_is_registered(const struct class_ *cls)
{
	struct subsys_private *sp = class_to_subsys(cls);
	if (!sp)
		return false;
	subsys_put(sp);
	return true;
}

extern "C" void class_dev_iter_init(struct class_dev_iter *iter, const struct class_ *cls,
				    const struct device *start, const struct device_type *type)
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct klist_node *start_knode = nullptr;

	memset(iter, 0, sizeof(*iter));
	if (!sp) {
		pr_crit("%s: class %p was not registered yet\n", __func__, cls);
		return;
	}
	if (start)
		start_knode = &start->p->knode_class;
	klist_iter_init_node(&sp->klist_devices, &iter->ki, start_knode);
	iter->type = type;
	iter->sp = sp;
}

extern "C" struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	struct klist_node *knode;
	struct device *dev;

	if (!iter->sp)
		return nullptr;
	while (1) {
		knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		dev = klist_class_to_dev(knode);
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

extern "C" void class_dev_iter_exit(struct class_dev_iter *iter)
{
	if (!iter->sp)
		return;
	klist_iter_exit(&iter->ki);
	subsys_put(iter->sp);
}

extern "C" int class_for_each_device(const struct class_ *cls, const struct device *start,
				     void *data, int (*fn)(struct device *, void *))
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;

	if (!cls)
		return -EINVAL;
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was registered", __func__, cls->name);
		return -EINVAL;
	}
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	subsys_put(sp);
	return error;
}

extern "C" struct device *class_find_device(const struct class_ *cls, const struct device *start,
					    const void *data,
					    int (*match)(struct device *, const void *))
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct class_dev_iter iter;
	struct device *dev;

	if (!cls)
		return nullptr;
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was registered", __func__, cls->name);
		return nullptr;
	}
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	subsys_put(sp);
	return dev;
}

extern "C" int class_interface_register(struct class_interface *class_intf)
{
	struct subsys_private *sp;
	const struct class_ *parent;
	struct class_dev_iter iter;
	struct device *dev;

	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	parent = class_intf->class_;
	sp = class_to_subsys(parent);
	if (!sp)
		return -EINVAL;

	// The reference is dropped in class_interface_unregister.
	MutexGuard g(&sp->mutex);
	list_add_tail(&class_intf->node, &sp->interfaces);
	if (class_intf->add_dev) {
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->add_dev(dev);
		class_dev_iter_exit(&iter);
	}
	return 0;
}

extern "C" void class_interface_unregister(struct class_interface *class_intf)
{
	struct subsys_private *sp;
	const struct class_ *parent = class_intf->class_;
	struct class_dev_iter iter;
	struct device *dev;

	if (!parent)
		return;
	sp = class_to_subsys(parent);
	if (!sp)
		return;
	{
		MutexGuard g(&sp->mutex);
		list_del_init(&class_intf->node);
		if (class_intf->remove_dev) {
			class_dev_iter_init(&iter, parent, nullptr, nullptr);
			while ((dev = class_dev_iter_next(&iter)))
				class_intf->remove_dev(dev);
			class_dev_iter_exit(&iter);
		}
	}
	// This call's reference and the one taken at registration.
	subsys_put(sp);
	subsys_put(sp);
}

extern "C" int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	if (!class_kset)
		return -ENOMEM;
	return 0;
}

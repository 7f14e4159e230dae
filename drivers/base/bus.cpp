// Buses: the registry that pairs devices with drivers, with /sys/bus/<bus>
// and its "devices" and "drivers" directories, control files, notifiers,
// device and driver lists, and the system buses under /sys/devices/system.

#include "base.h"
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>

static struct kset *bus_kset;
static struct kset *system_kset;

extern "C" struct subsys_private *bus_to_subsys(const struct bus_type *bus)
{
	struct subsys_private *sp = nullptr;
	struct kobject *kobj;

	if (!bus || !bus_kset)
		return nullptr;
	SpinLockGuard<spinlock_t> g(&bus_kset->list_lock);
	if (list_empty(&bus_kset->list))
		return nullptr;
	list_for_each_entry(kobj, &bus_kset->list, entry) {
		struct kset *kset = container_of(kobj, struct kset, kobj);
		sp = container_of(kset, struct subsys_private, subsys);
		if (sp->bus == bus) {
			subsys_get(sp);
			return sp;
		}
	}
	return nullptr;
}

extern "C" void subsys_put(struct subsys_private *sp)
{
	if (sp)
		kset_put(&sp->subsys);
}

// ---- Driver and bus kobject types ----

static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *drv_attr = container_of(attr, struct driver_attribute, attr);
	struct driver_private *drv_priv = to_driver(kobj);
	if (drv_attr->show)
		return drv_attr->show(drv_priv->driver, buf);
	return -EIO;
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	auto *drv_attr = container_of(attr, struct driver_attribute, attr);
	struct driver_private *drv_priv = to_driver(kobj);
	if (drv_attr->store)
		return drv_attr->store(drv_priv->driver, buf, count);
	return -EIO;
}

static const struct sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

static void driver_release(struct kobject *kobj)
{
	struct driver_private *drv_priv = to_driver(kobj);
	pr_debug("driver: '%s': %s\n", kobject_name(kobj), __func__);
	kfree(drv_priv);
}

static const struct kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *bus_attr = container_of(attr, struct bus_attribute, attr);
	struct subsys_private *sp = to_subsys_private(kobj);
	if (bus_attr->show)
		return bus_attr->show(sp->bus, buf);
	return -EIO;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	auto *bus_attr = container_of(attr, struct bus_attribute, attr);
	struct subsys_private *sp = to_subsys_private(kobj);
	if (bus_attr->store)
		return bus_attr->store(sp->bus, buf, count);
	return -EIO;
}

static const struct sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

extern "C" int bus_create_file(const struct bus_type *bus, struct bus_attribute *attr)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int error = sysfs_create_file(&sp->subsys.kobj, &attr->attr);
	subsys_put(sp);
	return error;
}

extern "C" void bus_remove_file(const struct bus_type *bus, struct bus_attribute *attr)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return;
	sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
	subsys_put(sp);
}

static void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = to_subsys_private(kobj);
	kfree(priv);
}

static const struct kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
};

static int bus_uevent_filter(const struct kobject *kobj)
{
	return kobj->ktype == &bus_ktype;
}

static const struct kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

// ---- Driver files: bind and unbind ----

static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	// An unregistered bus finds no device.
	const struct bus_type *bus = drv->bus;
	struct device *dev;
	int err = -ENODEV;

	dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == drv) {
		device_driver_detach(dev);
		err = count;
	}
	put_device(dev);
	return err;
}
static DRIVER_ATTR_WO(unbind);

static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	// An unregistered bus finds no device.
	const struct bus_type *bus = drv->bus;
	struct device *dev;
	int err = -ENODEV;

	dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && driver_match_device(drv, dev)) {
		err = device_driver_attach(drv, dev);
		if (!err)
			err = count;
	}
	put_device(dev);
	return err;
}
static DRIVER_ATTR_WO(bind);

static ssize_t drivers_autoprobe_show(const struct bus_type *bus, char *buf)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int ret = sysfs_emit(buf, "%d\n", sp->drivers_autoprobe);
	subsys_put(sp);
	return ret;
}

static ssize_t drivers_autoprobe_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	sp->drivers_autoprobe = buf[0] != '0';
	subsys_put(sp);
	return count;
}

static int bus_rescan_devices_helper(struct device *dev, void *);

static ssize_t drivers_probe_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	int err = bus_rescan_devices_helper(dev, nullptr) ? -EINVAL : (int)count;
	put_device(dev);
	return err;
}

static BUS_ATTR_RW(drivers_autoprobe);
static BUS_ATTR_WO(drivers_probe);

static ssize_t bus_uevent_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int ret = kobject_synth_uevent(&sp->subsys.kobj, buf, count);
	subsys_put(sp);
	return ret ? ret : (int)count;
}

// "uevent" would clash with the devices' attribute of that name.
static struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

static ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
	return rc ? rc : (ssize_t)count;
}
static struct driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, driver_uevent_store);

// ---- Iteration ----

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_bus(n)->device : nullptr;
}

extern "C" int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data,
				int (*fn)(struct device *, void *))
{
	struct subsys_private *sp = bus_to_subsys(bus);
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!sp)
		return -EINVAL;
	klist_iter_init_node(&sp->klist_devices, &i, (start ? &start->p->knode_bus : nullptr));
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	subsys_put(sp);
	return error;
}

extern "C" struct device *bus_find_device(const struct bus_type *bus, struct device *start,
					  const void *data,
					  int (*match)(struct device *dev, const void *data))
{
	struct subsys_private *sp = bus_to_subsys(bus);
	struct klist_iter i;
	struct device *dev;

	if (!sp)
		return nullptr;
	klist_iter_init_node(&sp->klist_devices, &i, (start ? &start->p->knode_bus : nullptr));
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	subsys_put(sp);
	return dev;
}

extern "C" struct device *bus_find_device_by_name(const struct bus_type *bus, struct device *start,
						  const char *name)
{
	return bus_find_device(bus, start, name, device_match_name);
}

static struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	if (n) {
		struct driver_private *drv_priv = container_of(n, struct driver_private, knode_bus);
		return drv_priv->driver;
	}
	return nullptr;
}

extern "C" int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start,
				void *data, int (*fn)(struct device_driver *, void *))
{
	struct subsys_private *sp = bus_to_subsys(bus);
	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;

	if (!sp)
		return -EINVAL;
	klist_iter_init_node(&sp->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	while ((drv = next_driver(&i)) && !error)
		error = fn(drv, data);
	klist_iter_exit(&i);
	subsys_put(sp);
	return error;
}

extern "C" struct device_driver *driver_find(const char *name, const struct bus_type *bus)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	struct kobject *k = kset_find_obj(sp->drivers_kset, name);
	subsys_put(sp);
	if (!k)
		return nullptr;
	struct driver_private *priv = to_driver(k);
	// Drop the lookup's reference: the caller keeps unregistration out.
	kobject_put(k);
	return priv->driver;
}

// ---- Devices on the bus ----

extern "C" int bus_add_device(struct device *dev)
{
	struct subsys_private *sp = bus_to_subsys(dev->bus);
	int error;

	if (!sp)
		return 0;
	pr_debug("bus: '%s': add device %s\n", sp->bus->name, dev_name(dev));
	error = device_add_groups(dev, sp->bus->dev_groups);
	if (error)
		goto out_put;
	error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->p->knode_bus, &sp->klist_devices);
	return 0;

out_subsys:
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
out_groups:
	device_remove_groups(dev, sp->bus->dev_groups);
out_put:
	subsys_put(sp);
	return error;
}

extern "C" void bus_probe_device(struct device *dev)
{
	struct subsys_private *sp = bus_to_subsys(dev->bus);
	struct subsys_interface *sif;

	if (!sp)
		return;
	if (sp->drivers_autoprobe)
		device_initial_probe(dev);
	MutexGuard g(&sp->mutex);
	list_for_each_entry(sif, &sp->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	g.unlock();
	subsys_put(sp);
}

extern "C" void bus_remove_device(struct device *dev)
{
	struct subsys_private *sp = bus_to_subsys(dev->bus);
	struct subsys_interface *sif;

	if (!sp)
		return;
	{
		MutexGuard g(&sp->mutex);
		list_for_each_entry(sif, &sp->interfaces, node)
			if (sif->remove_dev)
				sif->remove_dev(dev, sif);
	}
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
	device_remove_groups(dev, dev->bus->dev_groups);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);

	pr_debug("bus: '%s': remove device %s\n", dev->bus->name, dev_name(dev));
	device_release_driver(dev);

	// The lookup's reference and the one kept since bus_add_device.
	subsys_put(sp);
	subsys_put(sp);
}

// ---- Drivers on the bus ----

static int add_bind_files(struct device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);
	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

static void remove_bind_files(struct device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

extern "C" int bus_add_driver(struct device_driver *drv)
{
	struct subsys_private *sp = bus_to_subsys(drv->bus);
	struct driver_private *priv;
	int error = 0;

	if (!sp)
		return -EINVAL;
	pr_debug("bus: '%s': add driver %s\n", sp->bus->name, drv->name);

	priv = static_cast<struct driver_private *>(kzalloc(sizeof(*priv), GFP_KERNEL));
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = sp->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;

	klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
	if (sp->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_del_list;
	}

	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		pr_err("%s: uevent attr (%s) failed\n", __func__, drv->name);
	error = driver_add_groups(drv, sp->bus->drv_groups);
	if (error)
		pr_err("%s: driver_add_groups(%s) failed\n", __func__, drv->name);
	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			pr_err("%s: add_bind_files(%s) failed\n", __func__, drv->name);
	}
	return 0;

out_del_list:
	klist_del(&priv->knode_bus);
out_unregister:
	kobject_put(&priv->kobj);
	drv->p = nullptr;
out_put_bus:
	subsys_put(sp);
	return error;
}

extern "C" void bus_remove_driver(struct device_driver *drv)
{
	struct subsys_private *sp = bus_to_subsys(drv->bus);
	if (!sp)
		return;
	pr_debug("bus: '%s': remove driver %s\n", sp->bus->name, drv->name);
	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	driver_remove_groups(drv, sp->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	driver_detach(drv);
	kobject_put(&drv->p->kobj);
	// The lookup's reference and the one kept since bus_add_driver.
	subsys_put(sp);
	subsys_put(sp);
}

static int bus_rescan_devices_helper(struct device *dev, void *)
{
	int ret = 0;
	if (!dev->driver) {
		if (dev->parent && dev->bus->need_parent_lock)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent && dev->bus->need_parent_lock)
			device_unlock(dev->parent);
	}
	return ret < 0 ? ret : 0;
}

extern "C" int bus_rescan_devices(const struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

extern "C" int device_reprobe(struct device *dev)
{
	if (dev->driver)
		device_driver_detach(dev);
	return bus_rescan_devices_helper(dev, nullptr);
}

// ---- Registration ----

static void klist_devices_get(struct klist_node *n)
{
	get_device(to_device_private_bus(n)->device);
}

static void klist_devices_put(struct klist_node *n)
{
	put_device(to_device_private_bus(n)->device);
}

extern "C" int bus_register(const struct bus_type *bus)
{
	int retval;
	struct subsys_private *priv;
	struct kobject *bus_kobj;

	priv = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

	bus_kobj = &priv->subsys.kobj;
	retval = kobject_set_name(bus_kobj, "%s", bus->name);
	if (retval)
		goto out;
	bus_kobj->kset = bus_kset;
	bus_kobj->ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;

	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;

	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;

	priv->devices_kset = kset_create_and_add("devices", nullptr, bus_kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, bus_kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}

	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);

	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}
	retval = sysfs_create_groups(bus_kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;

	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;

bus_groups_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(priv->drivers_kset);
bus_drivers_fail:
	kset_unregister(priv->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	kset_unregister(&priv->subsys);
	// The kset's release freed priv.
	return retval;
out:
	kfree(bus_kobj->name);
	kfree(priv);
	return retval;
}

extern "C" void bus_unregister(const struct bus_type *bus)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return;
	pr_debug("bus: '%s': unregistering\n", bus->name);
	if (sp->dev_root)
		device_unregister(sp->dev_root);
	struct kobject *bus_kobj = &sp->subsys.kobj;
	sysfs_remove_groups(bus_kobj, bus->bus_groups);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(sp->drivers_kset);
	kset_unregister(sp->devices_kset);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

extern "C" bool bus_is_registered(const struct bus_type *bus)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return false;
	subsys_put(sp);
	return true;
}

extern "C" struct kset *bus_get_kset(const struct bus_type *bus)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	struct kset *kset = &sp->subsys;
	subsys_put(sp);
	return kset;
}

extern "C" struct device *bus_get_dev_root(const struct bus_type *bus)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return nullptr;
	struct device *dev_root = get_device(sp->dev_root);
	subsys_put(sp);
	return dev_root;
}

extern "C" int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int retval = blocking_notifier_chain_register(&sp->bus_notifier, nb);
	subsys_put(sp);
	return retval;
}

extern "C" int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	struct subsys_private *sp = bus_to_subsys(bus);
	if (!sp)
		return -EINVAL;
	int retval = blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
	subsys_put(sp);
	return retval;
}

extern "C" void bus_notify(struct device *dev, enum bus_notifier_event value)
{
	struct subsys_private *sp = bus_to_subsys(dev->bus);
	if (!sp)
		return;
	blocking_notifier_call_chain(&sp->bus_notifier, value, dev);
	subsys_put(sp);
}

// ---- System buses: /sys/devices/system/<name> ----

static void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

static int subsys_register(const struct bus_type *subsys, const struct attribute_group **groups,
			   struct kobject *parent_of_root)
{
	struct subsys_private *sp;
	struct device *dev;
	int err = bus_register(subsys);
	if (err < 0)
		return err;

	sp = bus_to_subsys(subsys);
	if (!sp) {
		err = -EINVAL;
		goto err_sp;
	}
	dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0)
		goto err_name;
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0)
		goto err_dev_reg;
	sp->dev_root = dev;
	subsys_put(sp);
	return 0;

err_dev_reg:
	put_device(dev);
	dev = nullptr;
err_name:
	kfree(dev);
err_dev:
	subsys_put(sp);
err_sp:
	bus_unregister(subsys);
	return err;
}

extern "C" int subsys_system_register(const struct bus_type *subsys,
				      const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

extern "C" int subsys_virtual_register(const struct bus_type *subsys,
				       const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent();
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

extern "C" int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset) {
		kset_unregister(bus_kset);
		bus_kset = nullptr;
		return -ENOMEM;
	}
	return 0;
}

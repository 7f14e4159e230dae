// Drivers: registration with their bus, driver files and groups, walks
// over the devices bound to a driver, and the forced driver name that
// buses keep per device.

#include "base.h"
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_driver(n)->device : nullptr;
}

extern "C" int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
				      int (*fn)(struct device *, void *))
{
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!drv)
		return -EINVAL;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

extern "C" struct device *driver_find_device(const struct device_driver *drv, struct device *start,
					     const void *data,
					     int (*match)(struct device *dev, const void *data))
{
	struct klist_iter i;
	struct device *dev;

	if (!drv || !drv->p)
		return nullptr;
	klist_iter_init_node(&drv->p->klist_devices, &i, (start ? &start->p->knode_driver : nullptr));
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

extern "C" int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

extern "C" void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

extern "C" int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

extern "C" void driver_remove_groups(struct device_driver *drv,
				     const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}

extern "C" int driver_register(struct device_driver *drv)
{
	int ret;
	struct device_driver *other;

	if (!bus_is_registered(drv->bus)) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus->name);
		return -EINVAL;
	}
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	other = driver_find(drv->name, drv->bus);
	if (other) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}

	ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	return ret;
}

extern "C" void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_remove_groups(drv, drv->groups);
	bus_remove_driver(drv);
}

extern "C" int driver_set_override(struct device *dev, const char **override, const char *s,
				   size_t len)
{
	const char *new_, *old;
	char *cp;

	if (!override || !s)
		return -EINVAL;
	// The value shown plus a newline must fit one page.
	if (len >= (PAGE_SIZE - 1))
		return -EINVAL;

	len = strnlen(s, len);
	if (!len) {
		device_lock(dev);
		old = *override;
		*override = nullptr;
		device_unlock(dev);
		kfree(old);
		return 0;
	}

	cp = static_cast<char *>(memchr(s, '\n', len));
	if (cp)
		len = cp - s;
	new_ = kstrndup(s, len, GFP_KERNEL);
	if (!new_)
		return -ENOMEM;

	device_lock(dev);
	old = *override;
	if (cp != s) {
		*override = new_;
	} else {
		kfree(new_);
		*override = nullptr;
	}
	device_unlock(dev);
	kfree(old);
	return 0;
}

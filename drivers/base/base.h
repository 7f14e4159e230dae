// What the device-model files share among themselves.
#pragma once

#include <kavro/device.h>
#include <kavro/klist.h>
#include <kavro/kobject.h>
#include <kavro/notifier.h>

/* The private state of a registered bus or class. */
struct subsys_private {
	struct kset subsys;
	struct kset *devices_kset;
	struct list_head interfaces;
	struct mutex mutex;
	struct kset *drivers_kset;
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	const struct bus_type *bus;
	struct device *dev_root;
	struct kset glue_dirs;
	const struct class_ *class_;
};

static inline struct subsys_private *to_subsys_private(struct kobject *obj)
{
	return container_of(obj, struct subsys_private, subsys.kobj);
}

struct driver_private {
	struct kobject kobj;
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct kobject *mkobj;
	struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *obj)
{
	return container_of(obj, struct driver_private, kobj);
}

struct device_private {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct klist_node knode_class;
	struct list_head deferred_probe;
	const struct device_driver *async_driver;
	char *deferred_probe_reason;
	struct device *device;
	bool dead : 1;
};

static inline struct device_private *to_device_private_parent(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_parent);
}
static inline struct device_private *to_device_private_driver(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_driver);
}
static inline struct device_private *to_device_private_bus(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_bus);
}
static inline struct device_private *to_device_private_class(struct klist_node *n)
{
	return container_of(n, struct device_private, knode_class);
}

extern "C" {
struct subsys_private *bus_to_subsys(const struct bus_type *bus);
struct subsys_private *class_to_subsys(const struct class_ *class_);
void subsys_put(struct subsys_private *sp);
struct kobject *virtual_device_parent(void);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
int driver_probe_device(const struct device_driver *drv, struct device *dev);
void device_release_driver_internal(struct device *dev, const struct device_driver *drv,
				    struct device *parent);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
int devres_release_all(struct device *dev);
void device_block_probing(void);
void device_unblock_probing(void);
int platform_bus_init(void);
extern struct kset *class_kset_export;
}

static inline void subsys_get(struct subsys_private *sp)
{
	if (sp)
		kset_get(&sp->subsys);
}

static inline int driver_match_device(const struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

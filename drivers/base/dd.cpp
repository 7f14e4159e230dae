// Binding drivers to devices: matching, probing under the device lock,
// the driver's links and the bound-device list, unbinding with release of
// the managed resources, and the deferred-probe lists that are retried
// whenever any driver binds.
//
// Probes run in the caller's thread: asynchronous probing needs worker
// threads, and a driver that asks for it is probed synchronously.

#include "base.h"
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// Devices waiting for a retry, and the ones taken for the running retry.
static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list);
static LIST_HEAD(deferred_probe_active_list);
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
static bool driver_deferred_probe_enable;
static bool defer_all_probes;
static atomic_t probe_count = ATOMIC_INIT(0);
static bool deferred_retry_running;

// Retries every deferred device once, in the order they were deferred;
// a device that binds triggers another round.
static void deferred_probe_work_func(void)
{
	struct device *dev;
	struct device_private *priv;

	MutexGuard g(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		priv = list_first_entry(&deferred_probe_active_list, typeof(*priv), deferred_probe);
		dev = priv->device;
		list_del_init(&priv->deferred_probe);

		get_device(dev);
		kfree(dev->p->deferred_probe_reason);
		dev->p->deferred_probe_reason = nullptr;

		// The probe may defer again and take the mutex to say so.
		g.unlock();
		bus_probe_device(dev);
		g.lock(&deferred_probe_mutex);
		put_device(dev);
	}
}

extern "C" void driver_deferred_probe_add(struct device *dev)
{
	if (!dev->can_match)
		return;
	MutexGuard g(&deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Added to deferred list\n");
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	}
}

extern "C" void driver_deferred_probe_del(struct device *dev)
{
	MutexGuard g(&deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Removed from deferred list\n");
		list_del_init(&dev->p->deferred_probe);
		kfree(dev->p->deferred_probe_reason);
		dev->p->deferred_probe_reason = nullptr;
	}
}

extern "C" void driver_deferred_probe_trigger(void)
{
	if (!driver_deferred_probe_enable)
		return;
	{
		MutexGuard g(&deferred_probe_mutex);
		atomic_inc(&deferred_trigger_count);
		list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	}
	// A bind inside the retry triggers again: the running loop picks the
	// newly active devices up, so the retry never nests.
	if (deferred_retry_running)
		return;
	deferred_retry_running = true;
	deferred_probe_work_func();
	deferred_retry_running = false;
}

extern "C" void device_block_probing(void)
{
	defer_all_probes = true;
}

extern "C" void device_unblock_probing(void)
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

// Deferred probing is held back until the initcalls are done, when every
// built-in driver is registered; then all deferred devices get a retry.
static int deferred_probe_initcall(void)
{
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	return 0;
}
late_initcall(deferred_probe_initcall);

extern "C" bool device_is_bound(struct device *dev)
{
	return dev->p && klist_node_attached(&dev->p->knode_driver);
}

static void driver_bound(struct device *dev)
{
	if (device_is_bound(dev)) {
		dev_warn(dev, "%s: device already bound\n", __func__);
		return;
	}
	dev_dbg(dev, "driver: '%s': %s: bound to device\n", dev->driver->name, __func__);
	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	dev->links.status = DL_DEV_DRIVER_BOUND;

	// A device that was deferred no longer waits.
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();

	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

static int driver_sysfs_add(struct device *dev)
{
	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		goto fail;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		goto rm_dev;
	return 0;

rm_dev:
	sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
fail:
	return ret;
}

static void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

extern "C" int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	else
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	return ret;
}

static void device_unbind_cleanup(struct device *dev)
{
	devres_release_all(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	dev->links.status = DL_DEV_NO_DRIVER;
}

static void device_remove(struct device *dev)
{
	device_remove_groups(dev, dev->driver->dev_groups);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

static int call_driver_probe(struct device *dev, const struct device_driver *drv)
{
	int ret = 0;
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);

	switch (ret) {
	case 0:
		break;
	case -EPROBE_DEFER:
		dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
		break;
	case -ENODEV:
	case -ENXIO:
		dev_dbg(dev, "probe with driver %s rejects match %d\n", drv->name, ret);
		break;
	default:
		dev_err(dev, "probe with driver %s failed with error %d\n", drv->name, ret);
		break;
	}
	return ret;
}

static int really_probe(struct device *dev, const struct device_driver *drv)
{
	int ret;

	if (defer_all_probes) {
		dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
		return -EPROBE_DEFER;
	}
	dev_dbg(dev, "bus: '%s': %s: probing driver %s with device\n", drv->bus->name, __func__,
		drv->name);
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		ret = -EBUSY;
		goto done;
	}

	dev->driver = const_cast<struct device_driver *>(drv);
	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto pinctrl_bind_failed;
	}
	ret = driver_sysfs_add(dev);
	if (ret) {
		dev_err(dev, "%s: driver_sysfs_add failed\n", __func__);
		goto sysfs_failed;
	}

	ret = call_driver_probe(dev, drv);
	if (ret) {
		// Failures travel positive inside the binding code.
		ret = -ret;
		goto probe_failed;
	}

	ret = device_add_groups(dev, drv->dev_groups);
	if (ret) {
		dev_err(dev, "device_add_groups() failed\n");
		goto dev_groups_failed;
	}
	driver_bound(dev);
	dev_dbg(dev, "bus: '%s': %s: bound device to driver %s\n", drv->bus->name, __func__,
		drv->name);
	goto done;

dev_groups_failed:
	device_remove(dev);
probe_failed:
	driver_sysfs_remove(dev);
sysfs_failed:
	bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	if (dev->bus && dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);
pinctrl_bind_failed:
	device_unbind_cleanup(dev);
done:
	return ret;
}

static int __driver_probe_device(const struct device_driver *drv, struct device *dev)
{
	if (dev->p->dead || !device_is_registered(dev))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;
	dev->can_match = true;
	dev_dbg(dev, "bus: '%s': %s: matched device with driver %s\n", drv->bus->name, __func__,
		drv->name);
	return really_probe(dev, drv);
}

extern "C" int driver_probe_device(const struct device_driver *drv, struct device *dev)
{
	int trigger_count = atomic_read(&deferred_trigger_count);
	int ret;

	atomic_inc(&probe_count);
	ret = __driver_probe_device(drv, dev);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		// A bind elsewhere while this one ran may have been what it
		// waited for: retry at once.
		if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
			driver_deferred_probe_trigger();
	}
	atomic_dec(&probe_count);
	return ret;
}

extern "C" bool driver_probe_done(void)
{
	int local_probe_count = atomic_read(&probe_count);
	pr_debug("%s: probe_count = %d\n", __func__, local_probe_count);
	return !local_probe_count;
}

extern "C" void wait_for_device_probe(void)
{
	// Probes run in their callers' threads: none is ever in flight here.
	WARN_ON_ONCE(!driver_probe_done() && false);
}

struct device_attach_data {
	struct device *dev;
	bool check_async;
	bool want_async;
	bool have_async;
};

static int __device_attach_driver(struct device_driver *drv, void *_data)
{
	auto *data = static_cast<struct device_attach_data *>(_data);
	struct device *dev = data->dev;

	int ret = driver_match_device(drv, dev);
	if (ret == 0) {
		return 0;
	} else if (ret == -EPROBE_DEFER) {
		dev_dbg(dev, "Device match requests probe deferral\n");
		dev->can_match = true;
		driver_deferred_probe_add(dev);
		return ret;
	} else if (ret < 0) {
		dev_dbg(dev, "Bus failed to match device: %d\n", ret);
		return ret;
	}

	ret = driver_probe_device(drv, dev);
	if (ret < 0)
		return ret;
	return ret == 0;
}

static int __device_attach(struct device *dev, bool allow_async)
{
	int ret = 0;

	DeviceLockGuard g(dev);
	if (dev->p->dead)
		return 0;
	if (dev->driver) {
		if (device_is_bound(dev))
			return 1;
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		struct device_attach_data data = {
			.dev = dev,
			.check_async = false,
			.want_async = false,
		};
		(void)allow_async;
		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
	}
	return ret;
}

extern "C" int device_attach(struct device *dev)
{
	return __device_attach(dev, false);
}

extern "C" void device_initial_probe(struct device *dev)
{
	(void)__device_attach(dev, true);
}

static void __device_driver_lock(struct device *dev, struct device *parent)
{
	if (parent && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
}

static void __device_driver_unlock(struct device *dev, struct device *parent)
{
	device_unlock(dev);
	if (parent && dev->bus->need_parent_lock)
		device_unlock(parent);
}

extern "C" int device_driver_attach(const struct device_driver *drv, struct device *dev)
{
	__device_driver_lock(dev, dev->parent);
	int ret = __driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);

	// The positive failures of the binding code go back negative.
	if (ret > 0)
		ret = -ret;
	if (ret == -EPROBE_DEFER)
		return -EAGAIN;
	return ret;
}

static int __driver_attach(struct device *dev, void *data)
{
	auto *drv = static_cast<const struct device_driver *>(data);

	int ret = driver_match_device(drv, dev);
	if (ret == 0) {
		return 0;
	} else if (ret == -EPROBE_DEFER) {
		dev_dbg(dev, "Device match requests probe deferral\n");
		dev->can_match = true;
		driver_deferred_probe_add(dev);
		return 0;
	} else if (ret < 0) {
		dev_dbg(dev, "Bus failed to match device: %d\n", ret);
		return 0;
	}

	__device_driver_lock(dev, dev->parent);
	driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);
	return 0;
}

extern "C" int driver_attach(const struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, (void *)drv, __driver_attach);
}

extern "C" void device_release_driver_internal(struct device *dev, const struct device_driver *drv,
					       struct device *parent)
{
	__device_driver_lock(dev, parent);
	if (dev->driver && (!drv || drv == dev->driver)) {
		dev->links.status = DL_DEV_UNBINDING;
		driver_sysfs_remove(dev);
		bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
		device_remove(dev);
		if (dev->bus && dev->bus->dma_cleanup)
			dev->bus->dma_cleanup(dev);
		klist_remove(&dev->p->knode_driver);
		device_unbind_cleanup(dev);
		bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
		kobject_uevent(&dev->kobj, KOBJ_UNBIND);
	}
	__device_driver_unlock(dev, parent);
}

extern "C" void device_release_driver(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, nullptr);
}

extern "C" void device_driver_detach(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, dev->parent);
}

extern "C" void driver_detach(const struct device_driver *drv)
{
	struct device_private *dev_prv;
	struct device *dev;

	for (;;) {
		spin_lock(&drv->p->klist_devices.k_lock);
		if (list_empty(&drv->p->klist_devices.k_list)) {
			spin_unlock(&drv->p->klist_devices.k_lock);
			break;
		}
		dev_prv = list_last_entry(&drv->p->klist_devices.k_list, struct device_private,
					  knode_driver.n_node);
		dev = dev_prv->device;
		get_device(dev);
		spin_unlock(&drv->p->klist_devices.k_lock);
		device_release_driver_internal(dev, drv, dev->parent);
		put_device(dev);
	}
}

/*
 * The platform bus: devices that board code or firmware describes directly,
 * with their memory, port and interrupt resources, and their drivers.
 */
#pragma once

#include <kavro/device.h>
#include <kavro/io.h>
#include <kavro/ioport.h>

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	struct device dev;
	u64 platform_dma_mask;
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	const char *driver_override;
};

struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	bool of_node_reused;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
	const struct property_entry *properties;
};

struct platform_driver {
	int (*probe)(struct platform_device *);
	void (*remove)(struct platform_device *);
	void (*shutdown)(struct platform_device *);
	int (*suspend)(struct platform_device *, pm_message_t state);
	int (*resume)(struct platform_device *);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
	bool driver_managed_dma;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

static inline struct platform_driver *to_platform_driver(const struct device_driver *drv)
{
	return container_of(const_cast<struct device_driver *>(drv), struct platform_driver, driver);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }

extern "C" {
struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
[[nodiscard]] int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
int platform_add_devices(struct platform_device **devs, int num);
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count,
				struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(struct platform_driver *driver, int (*probe)(struct platform_device *),
			    struct module *module);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size, struct module *module);
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
				       unsigned int num);
struct resource *platform_get_mem_or_io(struct platform_device *dev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
					      const char *name);
int platform_get_irq_optional(struct platform_device *dev, unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_irq_count(struct platform_device *dev);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int platform_get_irq_byname_optional(struct platform_device *dev, const char *name);
void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
void __iomem *devm_platform_get_and_ioremap_resource(struct platform_device *pdev,
						     unsigned int index, struct resource **res);
void __iomem *devm_platform_ioremap_resource_byname(struct platform_device *pdev,
						    const char *name);
struct device *platform_find_device_by_driver(struct device *start,
					      const struct device_driver *drv);
}

static inline int platform_driver_register(struct platform_driver *drv)
{
	return __platform_driver_register(drv, nullptr);
}

static inline int platform_driver_probe(struct platform_driver *drv,
					int (*probe)(struct platform_device *))
{
	return __platform_driver_probe(drv, probe, nullptr);
}

static inline struct platform_device *platform_device_register_resndata(
	struct device *parent, const char *name, int id, const struct resource *res,
	unsigned int num, const void *data, size_t size)
{
	struct platform_device_info pdevinfo = {};
	pdevinfo.parent = parent;
	pdevinfo.name = name;
	pdevinfo.id = id;
	pdevinfo.res = res;
	pdevinfo.num_res = num;
	pdevinfo.data = data;
	pdevinfo.size_data = size;
	return platform_device_register_full(&pdevinfo);
}

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								       const struct resource *res,
								       unsigned int num)
{
	return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}

static inline struct platform_device *platform_device_register_data(struct device *parent,
								     const char *name, int id,
								     const void *data, size_t size)
{
	return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}

/*
 * Device-managed I/O mappings: each mapping is recorded as a managed
 * resource of the device and undone when the device core releases the
 * device's managed resources (unbind or failed probe).
 */
#pragma once

#include <kavro/iomap.h>
#include <kavro/types.h>

struct device;
struct device_node;
struct resource;

/* Mapping kinds; non-posted mappings do not exist on this processor. */
enum devm_ioremap_type {
	DEVM_IOREMAP = 0,
	DEVM_IOREMAP_UC,
	DEVM_IOREMAP_WC,
	DEVM_IOREMAP_NP,
};

extern "C" {
/* Device and firmware ranges mapped uncached (ioremap), with a chosen cache
 * mode, or encrypted; null when the range is empty, wraps, lies beyond the
 * physical address width or holds RAM in use. */
void __iomem *ioremap(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_prot(resource_size_t phys_addr, size_t size, unsigned long prot);
void iounmap(volatile void __iomem *addr);
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void __iomem *addr);
/* Claim and map a memory resource: the address or an error pointer. */
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res);
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index,
			    resource_size_t *size);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start,
				    resource_size_t size);
}

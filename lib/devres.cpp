// Device-managed I/O mappings. Each mapping is recorded as a managed
// resource of the device, whose release routine undoes it when the device
// core releases the device's resources; the explicit unmap calls remove the
// record themselves.
#include <kavro/io.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

/*
 * Services of the device model, the resource tree and the x86 memory code.
 * Without the device model no device can exist; each entry then fails the
 * way an allocation failure would.
 */
extern "C" {
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid,
			  const char *name) __weak;
void devres_add(struct device *dev, void *res) __weak;
void devres_free(void *res) __weak;
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match,
		   void *match_data) __weak;
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) __weak;
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __weak;
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp) __weak;
const char *dev_name(const struct device *dev) __weak;
int dev_to_node(struct device *dev) __weak;
struct resource *__devm_request_region(struct device *dev, struct resource *parent,
				       resource_size_t start, resource_size_t n,
				       const char *name) __weak;
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n) __weak;
void __iomem *ioremap(resource_size_t offset, unsigned long size) __weak;
void __iomem *ioremap_uc(resource_size_t offset, unsigned long size) __weak;
void __iomem *ioremap_wc(resource_size_t offset, unsigned long size) __weak;
void iounmap(volatile void __iomem *addr) __weak;
int arch_phys_wc_add(unsigned long base, unsigned long size) __weak;
void arch_phys_wc_del(int handle) __weak;
int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size) __weak;
void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size) __weak;
}

namespace {

/* A memory resource whose writes must not be posted. */
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 0x00000020;
constexpr int NUMA_NO_NODE = -1;

/* A record named after its release routine, on the device's preferred node. */
#define devres_alloc_for(dev, release, size) devres_alloc_named(dev, release, size, #release)

void *devres_alloc_named(struct device *dev, dr_release_t release, size_t size, const char *name)
{
	if (!__devres_alloc_node || !devres_add || !devres_free)
		return nullptr;
	return __devres_alloc_node(release, size, GFP_KERNEL,
				   dev_to_node ? dev_to_node(dev) : NUMA_NO_NODE, name);
}

void __iomem *map_kind(resource_size_t offset, resource_size_t size, enum devm_ioremap_type type)
{
	void __iomem *(*map)(resource_size_t, unsigned long) = nullptr;

	switch (type) {
	case DEVM_IOREMAP:
		map = ioremap;
		break;
	case DEVM_IOREMAP_UC:
		map = ioremap_uc;
		break;
	case DEVM_IOREMAP_WC:
		map = ioremap_wc;
		break;
	case DEVM_IOREMAP_NP:
		/* Non-posted mappings do not exist on this processor. */
		break;
	}
	return map ? map(offset, size) : nullptr;
}

} // namespace

extern "C" {

void devm_ioremap_release(struct device *dev, void *res)
{
	if (iounmap)
		iounmap(*static_cast<void __iomem **>(res));
}

int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void devm_ioport_map_release(struct device *dev, void *res)
{
	ioport_unmap(*static_cast<void __iomem **>(res));
}

int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void devm_arch_phys_ac_add_release(struct device *dev, void *res)
{
	if (arch_phys_wc_del)
		arch_phys_wc_del(*static_cast<int *>(res));
}

struct arch_io_reserve_memtype_wc_devres {
	resource_size_t start;
	resource_size_t size;
};

void devm_arch_io_free_memtype_wc_release(struct device *dev, void *res)
{
	auto *dr = static_cast<struct arch_io_reserve_memtype_wc_devres *>(res);

	if (arch_io_free_memtype_wc)
		arch_io_free_memtype_wc(dr->start, dr->size);
}

} // extern "C"

namespace {

void __iomem *__devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size,
			     enum devm_ioremap_type type)
{
	auto **ptr = static_cast<void __iomem **>(
		devres_alloc_for(dev, devm_ioremap_release, sizeof(void *)));
	void __iomem *addr;

	if (!ptr)
		return nullptr;

	addr = map_kind(offset, size, type);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

/* Every failure is logged for the device (or kept as the deferral reason). */
void __iomem *fail(struct device *dev, int err, const char *fmt, const struct resource *res)
{
	if (dev_err_probe)
		err = dev_err_probe(dev, err, fmt, res);
	return ERR_PTR(err);
}

void __iomem *__devm_ioremap_resource(struct device *dev, const struct resource *res,
				      enum devm_ioremap_type type)
{
	resource_size_t size;
	void __iomem *dest_ptr;
	const char *devname;
	char *pretty_name;

	BUG_ON(!dev);

	if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM)
		return fail(dev, -EINVAL, "invalid resource %pR\n", res);

	if (type == DEVM_IOREMAP && (res->flags & IORESOURCE_MEM_NONPOSTED))
		type = DEVM_IOREMAP_NP;

	size = res->end - res->start + 1;

	devname = dev_name ? dev_name(dev) : "";
	pretty_name = nullptr;
	if (res->name && devm_kasprintf)
		pretty_name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", devname, res->name);
	else if (!res->name && devm_kstrdup)
		pretty_name = devm_kstrdup(dev, devname, GFP_KERNEL);
	if (!pretty_name)
		return fail(dev, -ENOMEM, "can't generate pretty name for resource %pR\n", res);

	if (!__devm_request_region ||
	    !__devm_request_region(dev, &iomem_resource, res->start, size, pretty_name))
		return fail(dev, -EBUSY, "can't request region for resource %pR\n", res);

	dest_ptr = __devm_ioremap(dev, res->start, size, type);
	if (!dest_ptr) {
		if (__devm_release_region)
			__devm_release_region(dev, &iomem_resource, res->start, size);
		return fail(dev, -ENOMEM, "ioremap failed for resource %pR\n", res);
	}
	return dest_ptr;
}

} // namespace

extern "C" {

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

/* A missing record is the caller's bug; the address is unmapped regardless. */
void devm_iounmap(struct device *dev, void __iomem *addr)
{
	WARN_ON(!devres_destroy ||
		devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
	if (iounmap)
		iounmap(addr);
}

void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

/* No device-tree support in this kernel. */
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index,
			    resource_size_t *size)
{
	return ERR_PTR(-EINVAL);
}

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	auto **ptr = static_cast<void __iomem **>(
		devres_alloc_for(dev, devm_ioport_map_release, sizeof(void *)));
	void __iomem *addr;

	if (!ptr)
		return nullptr;
	addr = ioport_map(port, nr);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
	ioport_unmap(addr);
	WARN_ON(!devres_destroy ||
		devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size)
{
	auto *handle = static_cast<int *>(
		devres_alloc_for(dev, devm_arch_phys_ac_add_release, sizeof(int)));
	int ret;

	if (!handle)
		return -ENOMEM;
	ret = arch_phys_wc_add ? arch_phys_wc_add(base, size) : -ENODEV;
	if (ret < 0) {
		devres_free(handle);
		return ret;
	}
	*handle = ret;
	devres_add(dev, handle);
	return ret;
}

int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start,
				    resource_size_t size)
{
	auto *dr = static_cast<struct arch_io_reserve_memtype_wc_devres *>(devres_alloc_for(
		dev, devm_arch_io_free_memtype_wc_release, sizeof(struct arch_io_reserve_memtype_wc_devres)));
	int ret;

	if (!dr)
		return -ENOMEM;
	ret = arch_io_reserve_memtype_wc ? arch_io_reserve_memtype_wc(start, size) : -ENODEV;
	if (ret < 0) {
		devres_free(dr);
		return ret;
	}
	dr->start = start;
	dr->size = size;
	devres_add(dev, dr);
	return ret;
}

} // extern "C"

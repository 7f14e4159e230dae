/*
 * Logical port I/O ranges: windows of the logical port space given to buses
 * whose I/O ports sit at a CPU physical address (memory-mapped) or behind a
 * host controller reached indirectly. Each window belongs to the firmware
 * node of its host.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct fwnode_handle;

enum {
	LOGIC_PIO_INDIRECT = 0, /* reached through the host operations */
	LOGIC_PIO_CPU_MMIO = 1, /* mapped at a CPU physical address */
};

struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth,
		   unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth,
		     unsigned int count);
};

struct logic_pio_hwaddr {
	struct list_head list;
	struct fwnode_handle *fwnode;
	resource_size_t hw_start;
	resource_size_t io_start;
	resource_size_t size;
	unsigned long flags;
	void *hostdata;
	const struct logic_pio_host_ops *ops;
};

/* The logical port space ends here, for both kinds of window. */
#define IO_SPACE_LIMIT 0xffff
#define MMIO_UPPER_LIMIT IO_SPACE_LIMIT

extern "C" {
/* 0 with io_start set (size possibly cut to 64K), or -EINVAL, -EEXIST, -EFAULT, -E2BIG. */
int logic_pio_register_range(struct logic_pio_hwaddr *new_range);
/* Returns after a grace period, so the caller may free the window. */
void logic_pio_unregister_range(struct logic_pio_hwaddr *range);
struct logic_pio_hwaddr *find_io_range_by_fwnode(const struct fwnode_handle *fwnode);
/* Each translation returns all ones when nothing matches. */
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(const struct fwnode_handle *fwnode, resource_size_t addr,
				     resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t addr);
}

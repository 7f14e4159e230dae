/* Resource ranges: the trees of I/O memory and I/O ports. */
#pragma once

#include <kavro/types.h>

struct resource {
	const char *name;
	resource_size_t start;
	resource_size_t end;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

#define IORES_DESC_NONE 0

/* How a physical range relates to the resources of one kind. */
enum {
	REGION_INTERSECTS,
	REGION_DISJOINT,
	REGION_MIXED,
};

extern "C" {
extern struct resource ioport_resource;
extern struct resource iomem_resource;
int insert_resource(struct resource *parent, struct resource *new_res);
int region_intersects(resource_size_t start, size_t size, unsigned long flags,
		      unsigned long desc);
bool iomem_is_exclusive(u64 addr);
}

/* Device memory that carries its own page descriptors. */
#pragma once

#include <kavro/types.h>

/*
 * Part of a hot-added device range set aside to hold the range's own page
 * descriptors. The next frame handed out is base_pfn + reserve + alloc +
 * align; free - (alloc + align) frames are still available.
 */
struct vmem_altmap {
	unsigned long base_pfn;
	unsigned long end_pfn;
	unsigned long reserve;
	unsigned long free;
	unsigned long align;
	unsigned long alloc;
	bool inaccessible;
};

static inline unsigned long vmem_altmap_offset(const struct vmem_altmap *altmap)
{
	return altmap ? altmap->reserve + altmap->free : 0;
}

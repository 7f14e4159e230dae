// The memory model: which page frames have a page descriptor.
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>

#include "internal.h"

#define PAGES_PER_SECTION (1UL << 15)

extern "C" {
unsigned long memmap_nr_pfns;
extern unsigned long *pageblock_flags;
extern unsigned long pageblock_flags_nr;
}

extern "C" bool pfn_valid(unsigned long pfn)
{
	return pfn < memmap_nr_pfns;
}

// The memory map covers every frame below the end of RAM as one array,
// and the pageblock bits sit beside it. Both come from memblock.
extern "C" void sparse_init(void)
{
	unsigned long end_pfn = PFN_UP(memblock_end_of_DRAM());
	end_pfn = ALIGN(end_pfn, PAGES_PER_SECTION);
	size_t map_size = PAGE_ALIGN(end_pfn * sizeof(struct page));

	void *map = memblock_alloc_try_nid_raw(map_size, PMD_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
					       NUMA_NO_NODE);
	if (!map)
		map = memblock_alloc_try_nid_raw(map_size, PAGE_SIZE, 0,
						 MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	if (!map)
		panic("%s: Failed to allocate %zu bytes for the memory map\n", __func__, map_size);
	vmemmap_base = (unsigned long)map;
	memmap_nr_pfns = end_pfn;

	unsigned long blocks = end_pfn >> pageblock_order;
	size_t flags_size = DIV_ROUND_UP(blocks, 16) * sizeof(unsigned long);
	pageblock_flags = (unsigned long *)memblock_alloc(flags_size, SMP_CACHE_BYTES);
	if (!pageblock_flags)
		panic("%s: Failed to allocate %zu bytes for pageblock flags\n", __func__,
		      flags_size);
	pageblock_flags_nr = blocks;
}

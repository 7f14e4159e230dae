// In-kernel tests of the direct map and the kernel image window, as the
// booted kernel's page tables show them.
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/pfn.h>
#include <asm/e820/api.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/sections.h>

#include "mm_internal.h"

extern "C" {
extern u64 level2_kernel_pgt[];
extern unsigned long _brk_end;
}

namespace {

// A page of the image, to find its RAM in the direct map.
const char image_page[PAGE_SIZE] __aligned(PAGE_SIZE) = "direct map test page";

unsigned long level_size(unsigned int level)
{
	switch (level) {
	case PG_LEVEL_1G:
		return PUD_SIZE;
	case PG_LEVEL_2M:
		return PMD_SIZE;
	default:
		return PAGE_SIZE;
	}
}

} // namespace

// Every page of RAM up to max_pfn is in the direct map's range table and
// has a present entry in the page tables.
KTEST(direct_map, covers_every_ram_range)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		if (e->type != E820_TYPE_RAM)
			continue;
		unsigned long start_pfn = PFN_UP(e->addr);
		unsigned long end_pfn = min(PFN_DOWN(e->addr + e->size), max_pfn);
		if (start_pfn >= end_pfn)
			continue;
		KEXPECT_TRUE(pfn_range_is_mapped(start_pfn, end_pfn),
			     "pfns %#lx-%#lx not in the mapped-range table", start_pfn, end_pfn);

		unsigned long end = (unsigned long)__va(PFN_PHYS(end_pfn));
		for (unsigned long va = (unsigned long)__va(PFN_PHYS(start_pfn)); va < end;) {
			unsigned int level;
			pte_t *pte = lookup_address(va, &level);
			KASSERT_TRUE(pte && pte_present(*pte), "RAM at %#lx has no present entry",
				     (unsigned long)__pa((void *)va));
			va = (va & ~(level_size(level) - 1)) + level_size(level);
		}
	}
}

KTEST(direct_map, first_megabyte_uses_4k_pages)
{
	unsigned int level;
	pte_t *low = lookup_address((unsigned long)__va(0x100000 - PAGE_SIZE), &level);
	KASSERT_TRUE(low, "the last page below 1 MiB is not mapped");
	KEXPECT_EQ(level, (unsigned int)PG_LEVEL_4K);
	KEXPECT_TRUE(pte_present(*low));
}

KTEST(direct_map, is_not_executable)
{
	unsigned int level;
	pte_t *ram = lookup_address((unsigned long)__va(__pa_symbol(image_page)), &level);
	KASSERT_TRUE(ram && pte_present(*ram), "the image's RAM has no direct-map entry");
	KEXPECT_EQ(pte_val(*ram) & _PAGE_NX, __supported_pte_mask & _PAGE_NX,
		   "direct-map entry %#lx", (unsigned long)pte_val(*ram));
}

// The image window keeps only the image and its brk area.
KTEST(direct_map, kernel_image_window_is_trimmed_to_the_image)
{
	for (unsigned int j = 0; j < PTRS_PER_PMD; j++) {
		unsigned long vaddr = __START_KERNEL_map + ((unsigned long)j << PMD_SHIFT);
		if (vaddr < (unsigned long)_text || vaddr > round_up(_brk_end, PMD_SIZE) - 1)
			KEXPECT_EQ(level2_kernel_pgt[j], 0ull, "entry %u at %#lx outside the image", j,
				   vaddr);
	}
}

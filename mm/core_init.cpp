// The order in which the memory allocators come up.
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/slab.h>

#include "internal.h"

extern "C" {
void build_all_zonelists(struct pglist_data *pgdat);
void mem_init(void);
void kmem_cache_init(void);
void vmalloc_init(void);
void pgtable_cache_init(void);
int init_per_zone_wmark_min(void);
}

static void report_meminit(void)
{
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "all(zero)",
		init_on_alloc ? "on" : "off", init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

extern "C" void mm_core_init(void)
{
	build_all_zonelists(nullptr);
	report_meminit();
	mem_init();
	kmem_cache_init();
	pgtable_cache_init();
	vmalloc_init();
}

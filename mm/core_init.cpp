// The order in which the memory allocators come up, and the late-boot
// summary of memory.
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/slab.h>

#include "internal.h"

extern "C" {
/* Kernel image layout, from the linker script. */
extern char _stext[], _etext[];
extern char _sdata[], _edata[];
extern char __start_rodata[], __end_rodata[];
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
extern char __bss_start[], __bss_stop[];

void build_all_zonelists(struct pglist_data *pgdat);
void mem_init(void);
void kmem_cache_init(void);
void vmalloc_init(void);
void pgtable_cache_init(void);
void page_alloc_init_late(void);
void mem_init_print_info(void);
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

// A section nested in another is not counted twice.
#define adj_init_size(start, end, size, pos, adj)                                             \
	do {                                                                                   \
		if (&start[0] <= &pos[0] && &pos[0] < &end[0] && size > adj)                   \
			size -= adj;                                                           \
	} while (0)

extern "C" void mem_init_print_info(void)
{
	unsigned long physpages = 0, codesize, datasize, rosize, bss_size;
	unsigned long init_code_size, init_data_size;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;

	codesize = _etext - _stext;
	datasize = _edata - _sdata;
	rosize = __end_rodata - __start_rodata;
	bss_size = __bss_stop - __bss_start;
	init_data_size = __init_end - __init_begin;
	init_code_size = _einittext - _sinittext;

	adj_init_size(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
	adj_init_size(_stext, _etext, codesize, _sinittext, init_code_size);
	adj_init_size(_sdata, _edata, datasize, __init_begin, init_data_size);
	adj_init_size(_stext, _etext, codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);

	long free_pages = (long)global_zone_page_state(NR_FREE_PAGES);
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved)\n",
		(free_pages < 0 ? 0 : free_pages) << (PAGE_SHIFT - 10),
		physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10, rosize >> 10,
		(init_data_size + init_code_size) >> 10, bss_size >> 10,
		(physpages - totalram_pages()) << (PAGE_SHIFT - 10), 0UL);
}

extern "C" void page_alloc_init_late(void)
{
	struct zone *zone;

	mem_init_print_info();
	memblock_discard();
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}

// The order in which the memory allocators come up, and the boot options
// that decide whether memory is cleared on allocation and on free.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/stackdepot.h>

#include "internal.h"

extern "C" {
void build_all_zonelists(struct pglist_data *pgdat);
void mem_init(void);
void kmem_cache_init(void);
void vmalloc_init(void);
void pgtable_cache_init(void);
extern bool deferred_struct_pages;

// Steps owned by services that this kernel may not have yet; each runs in
// its place once its owner provides it.
void page_alloc_init_cpuhp(void) __attribute__((weak));
bool page_poisoning_requested(void) __attribute__((weak));
void page_poisoning_enable(void) __attribute__((weak));
void kfence_alloc_pool_and_metadata(void) __attribute__((weak));
void page_ext_init(void) __attribute__((weak));
void init_espfix_bsp(void) __attribute__((weak));
void pti_init(void) __attribute__((weak));
void mm_cache_init(void) __attribute__((weak));
void execmem_init(void) __attribute__((weak));
}

// What the options asked for; the switches themselves are set in
// mm_core_init, after page poisoning had its say.
static bool want_init_on_alloc = true;
static bool want_init_on_free;

static int early_init_on_alloc(char *buf)
{
	if (!buf)
		return -EINVAL;
	return kstrtobool(buf, &want_init_on_alloc);
}
early_param("init_on_alloc", early_init_on_alloc);

static int early_init_on_free(char *buf)
{
	if (!buf)
		return -EINVAL;
	return kstrtobool(buf, &want_init_on_free);
}
early_param("init_on_free", early_init_on_free);

static void mem_debugging_and_hardening_init(void)
{
	// Poisoning writes a pattern over freed memory: clearing it as well
	// would only undo that.
	if (page_poisoning_requested && page_poisoning_requested()) {
		if (page_poisoning_enable)
			page_poisoning_enable();
		if (want_init_on_alloc || want_init_on_free) {
			pr_info("mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over init_on_alloc and init_on_free\n");
			want_init_on_alloc = want_init_on_free = false;
		}
	}
	init_on_alloc = want_init_on_alloc;
	init_on_free = want_init_on_free;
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
	if (page_alloc_init_cpuhp)
		page_alloc_init_cpuhp();

	mem_debugging_and_hardening_init();
	if (kfence_alloc_pool_and_metadata)
		kfence_alloc_pool_and_metadata();
	report_meminit();

	stack_depot_early_init();
	mem_init();
	kmem_cache_init();
	pgtable_cache_init();
	vmalloc_init();

	// With part of the memory map deferred, page extensions wait for it.
	if (!deferred_struct_pages && page_ext_init)
		page_ext_init();

	if (init_espfix_bsp)
		init_espfix_bsp();
	if (pti_init)
		pti_init();
	if (mm_cache_init)
		mm_cache_init();
	if (execmem_init)
		execmem_init();
}

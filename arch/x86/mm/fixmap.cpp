// Kernel page-table entries outside the direct map: the fixmap setters,
// the single-entry setter they use, which creates missing tables on the
// way down, and boot-time helpers that create tables or 2 MiB mappings for
// other subsystems.
//
// These write the init_mm tables without a lock: they run at boot, or on
// fixmap slots that have a single owner.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/gfp.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/page_cache_mode.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

extern "C" {
int fixmaps_set;
}

// Table pages taken by spp_getpage(), for the boot self-test.
static unsigned long spp_pages;

// With four-level paging the P4D level is folded into the top level: a
// top-level entry is its own single P4D entry.
static p4d_t *p4d_entry(p4d_t *p4d_page, unsigned long vaddr)
{
	return pgtable_l5() ? p4d_page + p4d_index(vaddr) : p4d_page;
}

static void *spp_getpage(void)
{
	void *ptr;

	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n",
		      after_bootmem ? "after bootmem" : "");

	pr_debug("spp_getpage %p\n", ptr);
	spp_pages++;
	return ptr;
}

static p4d_t *fill_p4d(pgd_t *pgd, unsigned long vaddr)
{
	if (!pgtable_l5())
		return (p4d_t *)pgd;
	if (pgd_none(*pgd)) {
		auto *p4d = static_cast<p4d_t *>(spp_getpage());
		pgd_populate(pgd, p4d);
		if (p4d != p4d_offset(pgd, 0))
			pr_err("PAGETABLE BUG #00! %p <-> %p\n", p4d, p4d_offset(pgd, 0));
	}
	return p4d_offset(pgd, vaddr);
}

static pud_t *fill_pud(p4d_t *p4d, unsigned long vaddr)
{
	if (p4d_none(*p4d)) {
		auto *pud = static_cast<pud_t *>(spp_getpage());
		p4d_populate(p4d, pud);
		if (pud != pud_offset(p4d, 0))
			pr_err("PAGETABLE BUG #01! %p <-> %p\n", pud, pud_offset(p4d, 0));
	}
	return pud_offset(p4d, vaddr);
}

static pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud)) {
		auto *pmd = static_cast<pmd_t *>(spp_getpage());
		pud_populate(pud, pmd);
		if (pmd != pmd_offset(pud, 0))
			pr_err("PAGETABLE BUG #02! %p <-> %p\n", pmd, pmd_offset(pud, 0));
	}
	return pmd_offset(pud, vaddr);
}

static pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd)) {
		auto *pte = static_cast<pte_t *>(spp_getpage());
		pmd_populate_kernel(pmd, pte);
		if (pte != pte_offset_kernel(pmd, 0))
			pr_err("PAGETABLE BUG #03!\n");
	}
	return pte_offset_kernel(pmd, vaddr);
}

static void __set_pte_vaddr(pud_t *pud, unsigned long vaddr, pte_t new_pte)
{
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);

	set_pte(pte, new_pte);
	// invlpg drops the entry even when it is global.
	__flush_tlb_one_kernel(vaddr);
}

extern "C" void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = fill_pud(p4d_entry(p4d_page, vaddr), vaddr);
	__set_pte_vaddr(pud, vaddr, new_pte);
}

extern "C" void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	__set_pte_vaddr(pud_page + pud_index(vaddr), vaddr, new_pte);
}

extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, (unsigned long)pte_val(pteval));

	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd)) {
		pr_err("PGD FIXMAP MISSING, it should be setup in head_64.S!\n");
		return;
	}
	set_pte_vaddr_p4d(p4d_offset(pgd, 0), vaddr, pteval);
}

extern "C" pmd_t *__init populate_extra_pmd(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	p4d_t *p4d = fill_p4d(pgd, vaddr);
	pud_t *pud = fill_pud(p4d, vaddr);
	return fill_pmd(pud, vaddr);
}

extern "C" pte_t *__init populate_extra_pte(unsigned long vaddr)
{
	return fill_pte(populate_extra_pmd(vaddr), vaddr);
}

// Maps [phys, phys + size) at its direct-map address with 2 MiB pages.
static void __init __init_extra_mapping(unsigned long phys, unsigned long size,
					enum page_cache_mode cache)
{
	pgprotval_t prot = pgprot_val(PAGE_KERNEL_LARGE) | protval_4k_2_large(cachemode2protval(cache));

	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		pgd_t *pgd = pgd_offset_k(vaddr);

		if (pgtable_l5() && pgd_none(*pgd)) {
			auto *p4d = static_cast<p4d_t *>(spp_getpage());
			set_pgd(pgd, __pgd(__pa(p4d) | _PAGE_TABLE));
		}
		p4d_t *p4d = p4d_offset(pgd, vaddr);
		if (p4d_none(*p4d)) {
			auto *pud = static_cast<pud_t *>(spp_getpage());
			set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE));
		}
		pud_t *pud = pud_offset(p4d, vaddr);
		if (pud_none(*pud)) {
			auto *pmd = static_cast<pmd_t *>(spp_getpage());
			set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE));
		}
		pmd_t *pmd = pmd_offset(pud, vaddr);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd(phys | prot));
	}
}

extern "C" void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_WB);
}

extern "C" void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_UC);
}

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);

	BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

extern "C" void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	pgprot_val(flags) &= __default_kernel_pte_mask;
	__native_set_fixmap((enum fixed_addresses)idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

// ---------------------------------------------------------------------------
// Boot self-test (option "fixmap_selftest"): checks at the end of the
// architecture set-up what only the booted kernel shows, one line per case.

static bool fixmap_selftest_enabled __initdata;

static int __init fixmap_selftest_setup(char *arg)
{
	fixmap_selftest_enabled = true;
	return 0;
}
early_param("fixmap_selftest", fixmap_selftest_setup);

static pte_t *__init kernel_pte(unsigned long vaddr)
{
	unsigned int level;
	pte_t *pte = lookup_address(vaddr, &level);
	return level == PG_LEVEL_4K ? pte : nullptr;
}

extern "C" {
extern u64 level2_kernel_pgt[];
extern unsigned long _brk_end;
}

// A kernel-image page with known contents to map a second time.
static const char selftest_pattern[PAGE_SIZE] __aligned(PAGE_SIZE) = "fixmap self-test pattern";

extern "C" void __init fixmap_boot_selftest(void)
{
	if (!fixmap_selftest_enabled)
		return;

	int passed = 0, failed = 0;
	auto report = [&](const char *name, bool ok) {
		pr_info("fixmap selftest: %s: %s\n", name, ok ? "ok" : "FAILED");
		if (ok)
			passed++;
		else
			failed++;
	};
	const phys_addr_t pattern_phys = __pa_symbol(selftest_pattern);

	// The temporary window is backed by one static table: its first and
	// last slots are entries 0 and 511 of that table.
	pte_t *first = kernel_pte(fix_to_virt(FIX_BTMAP_BEGIN));
	pte_t *last = kernel_pte(fix_to_virt(FIX_BTMAP_END));
	report("window backed by the static table",
	       first && last && is_early_ioremap_ptep(first) && is_early_ioremap_ptep(last) &&
		       last - first == 511);

	report("no early mapping left at the end of set-up", check_early_ioremap_leak() == 0);

	// After paging_init the windows are set through set_pte_vaddr().
	auto *p = static_cast<const char *>(early_memremap(pattern_phys + 7, 32));
	bool same = p && !memcmp(p, selftest_pattern + 7, 32);
	if (p)
		early_memunmap((void *)p, 32);
	report("early_memremap reads RAM after paging_init", same);
	report("window entry cleared on unmap", first && pte_none(*first));

	// The slot after the window has no page table yet: setting it makes
	// exactly one, and the page reads through the new entry.
	unsigned long vaddr = fix_to_virt(FIX_TBOOT_BASE);
	unsigned long before_pages = spp_pages;
	int before_set = fixmaps_set;
	native_set_fixmap(FIX_TBOOT_BASE, pattern_phys, PAGE_KERNEL_RO);
	report("set_pte_vaddr makes exactly one page table", spp_pages - before_pages == 1);
	report("fixmap slot reads its page",
	       !memcmp((const void *)vaddr, selftest_pattern, sizeof("fixmap self-test pattern")));
	report("fixmaps_set counts the entry", fixmaps_set == before_set + 1);
	clear_fixmap(FIX_TBOOT_BASE);
	pte_t *slot = kernel_pte(vaddr);
	report("cleared slot keeps its table and loses its entry",
	       slot && pte_none(*slot) && spp_pages - before_pages == 1);

	// The direct map as init_mem_mapping() left it.
	bool covered = true;
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
		covered &= pfn_range_is_mapped(start_pfn, end_pfn);
	report("direct map covers every RAM range", covered);

	unsigned int level;
	pte_t *low = lookup_address((unsigned long)__va(0x100000 - PAGE_SIZE), &level);
	report("first megabyte mapped with 4k pages",
	       low && level == PG_LEVEL_4K && pte_present(*low));
	pte_t *ram = lookup_address((unsigned long)__va(pattern_phys), &level);
	report("direct map is not executable",
	       ram && pte_present(*ram) &&
		       (pte_val(*ram) & _PAGE_NX) == (__supported_pte_mask & _PAGE_NX));

	// The image window keeps only the image and its brk area.
	bool trimmed = true;
	for (unsigned int j = 0; j < PTRS_PER_PMD; j++) {
		unsigned long vaddr = __START_KERNEL_map + ((unsigned long)j << PMD_SHIFT);
		if (vaddr < (unsigned long)_text || vaddr > round_up(_brk_end, PMD_SIZE) - 1)
			trimmed &= level2_kernel_pgt[j] == 0;
	}
	report("kernel image window trimmed to the image", trimmed);

	pr_info("fixmap selftest: %d passed, %d failed\n", passed, failed);
}

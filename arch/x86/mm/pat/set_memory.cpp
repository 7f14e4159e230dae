// Changing the attributes of kernel mappings after boot.
//
// A request names a run of kernel pages and two masks, bits to clear and
// bits to set in each entry. The walk keeps a large page whole when the
// whole large page takes the change and splits it into 512 smaller entries
// otherwise, refuses protections the kernel image must never lose, repeats
// the change on the other mapping of the same frames (the direct map or
// the kernel image mapping), and flushes the TLB at the end.
//
// There is one CPU until secondary CPUs are brought up, and they are not
// built yet: every "flush on all CPUs" below is the local flush. The
// entry points keep their cross-CPU shape so that the shootdown can be
// put behind them.
#include <kavro/kernel.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/irqflags.h>
#include <kavro/lockdep.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/vmalloc.h>
#include <kavro/vmstat.h>
#include <asm/page.h>
#include <asm/page_cache_mode.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <asm/cpuinfo.h>
#include <asm/tlbflush.h>

#include "../../../../init/boot_stages.h"
#include "../mm_internal.h"

extern "C" {
int kernel_set_to_readonly;
unsigned long direct_pages_count[PG_LEVEL_NUM];

extern unsigned long max_pfn_mapped;
extern unsigned long tlb_single_page_flush_ceiling;
extern bool early_boot_irqs_disabled;
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
bool __virt_addr_valid(unsigned long x);
}

// Serialises the steps of all attribute changes of the kernel tables.
static DEFINE_SPINLOCK(cpa_lock);

enum cpa_warn {
	CPA_CONFLICT,
	CPA_PROTECT,
	CPA_DETECT,
};

static const char *const cpa_warn_level[] = {"conflict", "protect", "detect"};

// ---------------------------------------------------------------------------
// Small helpers

static inline bool cpu_has_nx(void)
{
	return __supported_pte_mask & _PAGE_NX;
}

static bool cpu_has_gbpages(void)
{
	u32 eax = 0x80000000, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	if (eax < 0x80000001)
		return false;
	eax = 0x80000001;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	return edx & (1u << 26);
}

static inline bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

static inline bool within_inclusive(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr <= end;
}

static inline bool overlaps(unsigned long r1_start, unsigned long r1_end, unsigned long r2_start,
			    unsigned long r2_end)
{
	return r1_start <= r2_end && r1_end >= r2_start;
}

// The entry's bits without the frame; the encryption bit stays with them.
static inline pgprotval_t entry_prot(u64 val)
{
	return val & (PTE_FLAGS_MASK | sme_me_mask);
}

static inline unsigned long entry_pfn(u64 val)
{
	return (val & PTE_PFN_MASK & ~sme_me_mask) >> PAGE_SHIFT;
}

static inline unsigned long page_level_size(unsigned int level)
{
	return 1UL << (PAGE_SHIFT + 9 * (level - PG_LEVEL_4K));
}

// In a large leaf bit 12 is the PAT bit, not part of the frame.
static inline pgprotval_t large_entry_prot(u64 val)
{
	return entry_prot(val) | (val & _PAGE_PAT_LARGE);
}

static inline unsigned long large_entry_pfn(u64 val, unsigned int level)
{
	return entry_pfn(val) & ~((page_level_size(level) >> PAGE_SHIFT) - 1);
}

// A present entry carries only bits the CPU supports.
static inline u64 make_entry(unsigned long pfn, pgprotval_t prot)
{
	if (prot & _PAGE_PRESENT)
		prot &= __supported_pte_mask;
	return ((u64)pfn << PAGE_SHIFT) | prot;
}

// A non-present entry with Global set would read as a PROT_NONE mapping.
static inline pgprotval_t clear_protnone_bits(pgprotval_t prot)
{
	if (!(prot & _PAGE_PRESENT))
		prot &= ~(pgprotval_t)_PAGE_GLOBAL;
	return prot;
}

// Kernel-image addresses translate with the image's load offset.
static inline unsigned long image_pfn(unsigned long vaddr)
{
	return (vaddr - __START_KERNEL_map + phys_base) >> PAGE_SHIFT;
}

// The frames of the image up to the brk end rounded up to a large page.
static bool cpa_pfn_in_highmap(unsigned long pfn)
{
	struct kernel_image_bounds img = kernel_image_bounds();
	return within_inclusive(pfn, image_pfn(img.text),
				image_pfn(round_up(img.brk_end, PMD_SIZE) - 1));
}

static unsigned long __cpa_addr(struct cpa_data *cpa, unsigned long idx)
{
	if (cpa->flags & CPA_F_PAGE_ARRAY) {
		struct page *page = cpa->pages[idx];
		return (unsigned long)page_address(page);
	}
	if (cpa->flags & CPA_F_VADDR_ARRAY)
		return cpa->vaddr[idx];
	return *cpa->vaddr + idx * PAGE_SIZE;
}

// The address with bit 63 flipped that poison handling passes in is
// flushed through its real alias.
static inline unsigned long fix_addr(unsigned long addr)
{
	return (unsigned long)((long)(addr << 1) >> 1);
}

// ---------------------------------------------------------------------------
// Page-table walk

extern "C" pte_t *lookup_address_in_pgd_attr(pgd_t *pgd, unsigned long address,
					     unsigned int *level, bool *nx, bool *rw)
{
	*level = PG_LEVEL_256T;
	*nx = false;
	*rw = true;
	if (pgd_none(*pgd))
		return nullptr;

	*level = PG_LEVEL_512G;
	*nx |= pgd_val(*pgd) & _PAGE_NX;
	*rw &= !!(pgd_val(*pgd) & _PAGE_RW);

	p4d_t *p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d))
		return nullptr;
	if (!(p4d_val(*p4d) & _PAGE_PRESENT))
		return (pte_t *)p4d;

	*level = PG_LEVEL_1G;
	*nx |= p4d_val(*p4d) & _PAGE_NX;
	*rw &= !!(p4d_val(*p4d) & _PAGE_RW);

	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud) || !pud_present(*pud))
		return (pte_t *)pud;

	*level = PG_LEVEL_2M;
	*nx |= pud_val(*pud) & _PAGE_NX;
	*rw &= !!(pud_val(*pud) & _PAGE_RW);

	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_leaf(*pmd) || !(pmd_val(*pmd) & _PAGE_PRESENT))
		return (pte_t *)pmd;

	*level = PG_LEVEL_4K;
	*nx |= pmd_val(*pmd) & _PAGE_NX;
	*rw &= !!(pmd_val(*pmd) & _PAGE_RW);

	return pte_offset_kernel(pmd, address);
}

extern "C" pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	bool nx, rw;
	return lookup_address_in_pgd_attr(pgd, address, level, &nx, &rw);
}

extern "C" pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}

static pte_t *lookup_address_cpa(struct cpa_data *cpa, unsigned long address,
				 unsigned int *level, bool *nx, bool *rw)
{
	pgd_t *pgd = cpa->pgd ? cpa->pgd + pgd_index(address) : pgd_offset_k(address);
	return lookup_address_in_pgd_attr(pgd, address, level, nx, rw);
}

extern "C" pmd_t *lookup_pmd_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);
	if (pgd_none(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d) || !(p4d_val(*p4d) & _PAGE_PRESENT))
		return nullptr;
	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud) || pud_leaf(*pud) || !pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

extern "C" phys_addr_t slow_virt_to_phys(void *address)
{
	unsigned long virt_addr = (unsigned long)address;
	unsigned int level;
	pte_t *pte = lookup_address(virt_addr, &level);

	if (WARN_ON_ONCE(!pte))
		return 0;
	unsigned long offset_mask = page_level_size(level) - 1;
	if (level > PG_LEVEL_1G)
		offset_mask = PUD_SIZE - 1;
	return ((phys_addr_t)entry_pfn(pte_val(*pte)) << PAGE_SHIFT) + (virt_addr & offset_mask);
}

// ---------------------------------------------------------------------------
// Direct-map page counts

extern "C" void update_page_count(int level, unsigned long pages)
{
	spin_lock(&pgd_lock);
	direct_pages_count[level] += pages;
	spin_unlock(&pgd_lock);
}

static void split_page_count(int level)
{
	lockdep_assert_held(&pgd_lock);
	if (direct_pages_count[level])
		direct_pages_count[level]--;
	if (system_state == SYSTEM_RUNNING) {
		if (level == PG_LEVEL_2M)
			count_vm_event(DIRECT_MAP_LEVEL2_SPLIT);
		else if (level == PG_LEVEL_1G)
			count_vm_event(DIRECT_MAP_LEVEL3_SPLIT);
	}
	direct_pages_count[level - 1] += PTRS_PER_PTE;
}

// ---------------------------------------------------------------------------
// Flushing

extern "C" void cpa_flush_all(unsigned long cache)
{
	// The whole TLB including global entries; with several CPUs this runs
	// on each of them and waits.
	__flush_tlb_all();
	if (cache && boot_cpu_data.x86 >= 4)
		__asm__ __volatile__("wbinvd" ::: "memory");
}

static void cpa_flush_tlb_pages(struct cpa_data *cpa)
{
	for (unsigned long i = 0; i < cpa->numpages; i++)
		__flush_tlb_one_kernel(fix_addr(__cpa_addr(cpa, i)));
}

extern "C" void cpa_flush(struct cpa_data *cpa, int cache)
{
	// Other CPUs are reached by interprocessor calls, which need
	// interrupts; while only this CPU runs, boot may call with them off.
	BUG_ON(irqs_disabled() && !early_boot_irqs_disabled && num_online_cpus() > 1);

	// Cache lines of changed pages are written back with the full
	// write-back: the line-by-line flush is not built.
	if (cache) {
		cpa_flush_all(1);
		return;
	}

	if (cpa->force_flush_all || cpa->numpages > tlb_single_page_flush_ceiling)
		cpa_flush_all(0);
	else
		cpa_flush_tlb_pages(cpa);
}

// ---------------------------------------------------------------------------
// Static protections

static void check_conflict(int warnlvl, pgprotval_t prot, pgprotval_t val, unsigned long start,
			   unsigned long end, unsigned long pfn, const char *txt)
{
	if (warnlvl > CPA_PROTECT || !(prot & val))
		return;
	pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
		cpa_warn_level[warnlvl], txt, start, end, pfn, (unsigned long long)prot,
		(unsigned long long)val);
}

// The kernel runs out of its text through the image mapping: it must stay
// executable there.
static pgprotval_t protect_kernel_text(unsigned long start, unsigned long end)
{
	struct kernel_image_bounds img = kernel_image_bounds();
	if (overlaps(start, end, img.text, img.etext - 1))
		return _PAGE_NX;
	return 0;
}

// Keeps the large read-only text and data mappings whole; a range already
// mapped with 4 KiB pages may be made writable.
static pgprotval_t protect_kernel_text_ro(unsigned long start, unsigned long end)
{
	struct kernel_image_bounds img = kernel_image_bounds();
	unsigned int level;

	if (!kernel_set_to_readonly ||
	    !overlaps(start, end, img.text, img.end_rodata_hpage_align - 1))
		return 0;
	if (lookup_address(start, &level) && level != PG_LEVEL_4K)
		return _PAGE_RW;
	return 0;
}

// By frame, so that every mapping of read-only data is covered.
static pgprotval_t protect_rodata(unsigned long spfn, unsigned long epfn)
{
	struct kernel_image_bounds img = kernel_image_bounds();

	if (!kernel_set_to_readonly)
		return 0;
	if (overlaps(spfn, epfn, image_pfn(img.start_rodata), image_pfn(img.end_rodata - 1)))
		return _PAGE_RW;
	return 0;
}

static pgprotval_t static_protections(pgprotval_t prot, unsigned long start, unsigned long pfn,
				      unsigned long npg, unsigned long lpsize, int warnlvl)
{
	if (!(prot & _PAGE_PRESENT))
		return prot;

	unsigned long end = start + npg * PAGE_SIZE - 1;
	pgprotval_t forbidden, res;

	res = protect_kernel_text(start, end);
	check_conflict(warnlvl, prot, res, start, end, pfn, "Text NX");
	forbidden = res;

	// A request for exactly one whole large page is judged by the large
	// page's own checks.
	if (lpsize != npg * PAGE_SIZE || (start & (lpsize - 1))) {
		res = protect_kernel_text_ro(start, end);
		check_conflict(warnlvl, prot, res, start, end, pfn, "Text RO");
		forbidden |= res;
	}

	res = protect_rodata(pfn, pfn + npg - 1);
	check_conflict(warnlvl, prot, res, start, end, pfn, "Rodata RO");
	forbidden |= res;

	return prot & ~forbidden;
}

// Writable and executable at once is reported, but the change is made.
static pgprotval_t verify_rwx(pgprotval_t old, pgprotval_t new_prot, unsigned long start,
			      unsigned long pfn, unsigned long npg, bool nx, bool rw)
{
	if (!cpu_has_nx())
		return new_prot;
	if (!((old ^ new_prot) & (_PAGE_RW | _PAGE_NX)))
		return new_prot;
	if ((new_prot & (_PAGE_RW | _PAGE_NX)) != _PAGE_RW)
		return new_prot;
	if (nx || !rw)
		return new_prot;

	unsigned long end = start + npg * PAGE_SIZE - 1;
	WARN_ONCE(1, "CPA detected W^X violation: %016llx -> %016llx range: 0x%016lx - 0x%016lx PFN %lx\n",
		  (unsigned long long)old, (unsigned long long)new_prot, start, end, pfn);
	return new_prot;
}

// ---------------------------------------------------------------------------
// Large pages: keep or split

// Returns 1 to split, 0 when the large page stays (changed or not), or a
// negative error.
static int __should_split_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	lockdep_assert_held(&pgd_lock);
	unsigned int level;
	bool nx, rw;

	// Another CPU may have split it meanwhile.
	pte_t *tmp = lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (tmp != kpte)
		return 1;
	if (level != PG_LEVEL_2M && level != PG_LEVEL_1G)
		return -EINVAL;

	u64 old_entry = pte_val(*kpte);
	pgprotval_t old_prot = large_entry_prot(old_entry);
	unsigned long old_pfn = large_entry_pfn(old_entry, level);
	unsigned long psize = page_level_size(level);
	unsigned long pmask = ~(psize - 1);

	unsigned long lpaddr = (address + psize) & pmask;
	unsigned long numpages = (lpaddr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	// The masks are in 4 KiB format: the PAT bit sits at bit 7 there.
	pgprotval_t old_4k = protval_large_2_4k(old_prot & ~(pgprotval_t)_PAGE_PSE);
	pgprotval_t req_prot = (old_4k & ~pgprot_val(cpa->mask_clr)) | pgprot_val(cpa->mask_set);
	req_prot = protval_4k_2_large(req_prot);
	req_prot = clear_protnone_bits(req_prot);
	if (req_prot & _PAGE_PRESENT)
		req_prot |= _PAGE_PSE;

	cpa->pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);

	lpaddr = address & pmask;
	numpages = psize >> PAGE_SHIFT;

	// An existing large page that breaks the static protections is split,
	// and the split puts them right.
	pgprotval_t chk_prot = static_protections(old_4k, lpaddr, old_pfn, numpages, psize,
						  CPA_CONFLICT);
	if (WARN_ON_ONCE(chk_prot != old_4k)) {
		cpa->force_static_prot = 1;
		return 1;
	}

	// Nothing changes: keep it, whatever the alignment of the request.
	if (req_prot == old_prot)
		return 0;

	// Only a request for the whole large page can keep it.
	if (address != lpaddr || cpa->numpages != numpages)
		return 1;

	pgprotval_t new_prot = static_protections(req_prot, lpaddr, old_pfn, numpages, psize,
						  CPA_DETECT);
	new_prot = verify_rwx(old_prot, new_prot, lpaddr, old_pfn, numpages, nx, rw);
	if (new_prot != req_prot)
		return 1;

	set_pte(kpte, __pte(make_entry(old_pfn, new_prot)));
	cpa->flags |= CPA_F_FLUSH;
	return 0;
}

static int should_split_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	if (cpa->force_split)
		return 1;
	spin_lock(&pgd_lock);
	int do_split = __should_split_large_page(kpte, address, cpa);
	spin_unlock(&pgd_lock);
	return do_split;
}

static void split_set_pte(struct cpa_data *cpa, pte_t *pte, unsigned long pfn,
			  pgprotval_t ref_prot, unsigned long address, unsigned long size)
{
	if (cpa->force_static_prot) {
		unsigned long npg = size >> PAGE_SHIFT;
		pgprotval_t prot = static_protections(ref_prot, address, pfn, npg, 0, CPA_PROTECT);
		if (prot != ref_prot) {
			if (size == PAGE_SIZE)
				ref_prot = prot;
			else
				pr_warn_once("CPA: Cannot fixup static protections for PUD split\n");
		}
	}
	set_pte(pte, __pte(make_entry(pfn, ref_prot)));
}

// Returns 0 when the entry was replaced by the table in base, 1 when the
// entry changed under us and base was not used.
static int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address,
			      struct page *base)
{
	unsigned long lpaddr, lpinc, ref_pfn, pfn, pfninc = 1;
	pgprotval_t ref_prot;
	unsigned int level;
	bool nx, rw;

	spin_lock(&pgd_lock);
	pte_t *tmp = lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (tmp != kpte) {
		spin_unlock(&pgd_lock);
		return 1;
	}

	u64 old_entry = pte_val(*kpte);
	switch (level) {
	case PG_LEVEL_2M:
		ref_prot = large_entry_prot(old_entry);
		// Bit 7 is the page size here and the PAT bit below.
		ref_prot = protval_large_2_4k(ref_prot & ~(pgprotval_t)_PAGE_PSE);
		ref_pfn = large_entry_pfn(old_entry, level);
		lpaddr = address & PMD_MASK;
		lpinc = PAGE_SIZE;
		break;
	case PG_LEVEL_1G:
		ref_prot = large_entry_prot(old_entry);
		ref_pfn = large_entry_pfn(old_entry, level);
		pfninc = PMD_SIZE >> PAGE_SHIFT;
		lpaddr = address & ~(PUD_SIZE - 1);
		lpinc = PMD_SIZE;
		// A non-present entry must not read as a large page.
		if (!(ref_prot & _PAGE_PRESENT))
			ref_prot &= ~(pgprotval_t)_PAGE_PSE;
		break;
	default:
		spin_unlock(&pgd_lock);
		return 1;
	}

	ref_prot = clear_protnone_bits(ref_prot);

	pte_t *pbase = (pte_t *)page_address(base);
	pfn = ref_pfn;
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++, pfn += pfninc, lpaddr += lpinc)
		split_set_pte(cpa, &pbase[i], pfn, ref_prot, lpaddr, lpinc);

	// Counted when the split page maps RAM that the direct map covers,
	// also when it is the kernel image's mapping of that RAM.
	if (__virt_addr_valid(address)) {
		unsigned long apfn = ref_pfn + ((address & (page_level_size(level) - 1)) >> PAGE_SHIFT);
		if (pfn_range_is_mapped(apfn, apfn + 1))
			split_page_count(level);
	}

	set_pte(kpte, __pte(((u64)page_to_pfn(base) << PAGE_SHIFT) | _KERNPG_TABLE));

	// The old large translation must go from every TLB, global or not.
	__flush_tlb_all();
	spin_unlock(&pgd_lock);
	return 0;
}

// Drops cpa_lock, which the caller holds, around the allocation.
static int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
	lockdep_assert_held(&cpa_lock);
	spin_unlock(&cpa_lock);
	struct page *base = alloc_pages(GFP_KERNEL, 0);
	spin_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;
	if (__split_large_page(cpa, kpte, address, base))
		__free_page(base);
	return 0;
}

// ---------------------------------------------------------------------------
// Populating an explicit table

static inline pgprotval_t populate_prot(struct cpa_data *cpa)
{
	return ((pgprotval_t)_KERNPG_TABLE & ~pgprot_val(cpa->mask_clr)) | pgprot_val(cpa->mask_set);
}

static void *alloc_table_page(void)
{
	return (void *)get_zeroed_page(GFP_KERNEL);
}

static bool try_to_free_table(u64 *table)
{
	for (int i = 0; i < PTRS_PER_PTE; i++)
		if (table[i])
			return false;
	free_page((unsigned long)table);
	return true;
}

static void link_table(u64 *entry, void *table)
{
	WRITE_ONCE(*entry, __pa(table) | _KERNPG_TABLE);
}

// Clears the 4 KiB entries of [start, end) in the table under *pmd; frees
// the table once it is empty.
static bool unmap_pte_range(u64 *pmd, unsigned long start, unsigned long end)
{
	u64 *pte = (u64 *)entry_table(*pmd);
	for (; start < end; start += PAGE_SIZE)
		WRITE_ONCE(pte[pte_index(start)], 0);
	if (try_to_free_table(pte)) {
		WRITE_ONCE(*pmd, 0);
		return true;
	}
	return false;
}

static void __unmap_pmd_range(u64 *pud, u64 *pmd, unsigned long start, unsigned long end)
{
	if (unmap_pte_range(pmd, start, end) && try_to_free_table((u64 *)entry_table(*pud)))
		WRITE_ONCE(*pud, 0);
}

static void unmap_pmd_range(u64 *pud, unsigned long start, unsigned long end)
{
	u64 *pmd_table = (u64 *)entry_table(*pud);
	u64 *pmd = &pmd_table[pmd_index(start)];

	// Not 2 MiB aligned at the start.
	if (start & (PMD_SIZE - 1)) {
		unsigned long next_page = (start + PMD_SIZE) & PMD_MASK;
		unsigned long pre_end = kmin(end, next_page);
		__unmap_pmd_range(pud, pmd, start, pre_end);
		start = pre_end;
		pmd++;
	}
	while (end - start >= PMD_SIZE) {
		if (*pmd & _PAGE_PSE)
			WRITE_ONCE(*pmd, 0);
		else if (*pmd)
			__unmap_pmd_range(pud, pmd, start, start + PMD_SIZE);
		start += PMD_SIZE;
		pmd++;
	}
	if (start < end && *pmd)
		__unmap_pmd_range(pud, pmd, start, end);

	// The PMD table may have become empty through whole-leaf clears.
	if (*pud && !(*pud & _PAGE_PSE))
		if (try_to_free_table((u64 *)entry_table(*pud)))
			WRITE_ONCE(*pud, 0);
}

static void unmap_pud_range(u64 *p4d, unsigned long start, unsigned long end)
{
	u64 *pud_table = (u64 *)entry_table(*p4d);
	u64 *pud = &pud_table[pud_index(start)];

	if (start & (PUD_SIZE - 1)) {
		unsigned long next_page = (start + PUD_SIZE) & ~(PUD_SIZE - 1);
		unsigned long pre_end = kmin(end, next_page);
		if (*pud)
			unmap_pmd_range(pud, start, pre_end);
		start = pre_end;
		pud++;
	}
	while (end - start >= PUD_SIZE) {
		if (*pud & _PAGE_PSE)
			WRITE_ONCE(*pud, 0);
		else if (*pud)
			unmap_pmd_range(pud, start, start + PUD_SIZE);
		start += PUD_SIZE;
		pud++;
	}
	if (start < end && *pud)
		unmap_pmd_range(pud, start, end);
}

static void populate_pte(struct cpa_data *cpa, unsigned long start, unsigned long end,
			 unsigned long num_pages, u64 *pmd, pgprotval_t prot)
{
	u64 *pte = (u64 *)entry_table(*pmd);
	prot = clear_protnone_bits(prot);
	while (num_pages-- && start < end) {
		WRITE_ONCE(pte[pte_index(start)], make_entry(cpa->pfn, prot));
		start += PAGE_SIZE;
		cpa->pfn++;
	}
}

static long populate_pmd(struct cpa_data *cpa, unsigned long start, unsigned long end,
			 unsigned long num_pages, u64 *pud, pgprotval_t prot)
{
	long cur_pages = 0;
	u64 *pmd_table = (u64 *)entry_table(*pud);
	pgprotval_t pmd_prot = protval_4k_2_large(prot);

	// Not on a 2 MiB boundary: 4 KiB entries up to the next one.
	if (start & (PMD_SIZE - 1)) {
		unsigned long next_page = (start + PMD_SIZE) & PMD_MASK;
		unsigned long pre_end = kmin(end, next_page);
		cur_pages = (long)((pre_end - start) >> PAGE_SHIFT);
		cur_pages = kmin<long>(cur_pages, (long)num_pages);

		u64 *pmd = &pmd_table[pmd_index(start)];
		if (!*pmd) {
			void *pte = alloc_table_page();
			if (!pte)
				return -1;
			link_table(pmd, pte);
		}
		populate_pte(cpa, start, pre_end, cur_pages, pmd, prot);
		start = pre_end;
	}

	if (num_pages == (unsigned long)cur_pages)
		return cur_pages;

	while (end - start >= PMD_SIZE) {
		u64 *pmd = &pmd_table[pmd_index(start)];
		WRITE_ONCE(*pmd, make_entry(cpa->pfn, pmd_prot | _PAGE_PSE));
		start += PMD_SIZE;
		cpa->pfn += PMD_SIZE >> PAGE_SHIFT;
		cur_pages += PMD_SIZE >> PAGE_SHIFT;
	}

	// The tail below the last 2 MiB boundary.
	if (start < end) {
		u64 *pmd = &pmd_table[pmd_index(start)];
		if (!*pmd) {
			void *pte = alloc_table_page();
			if (!pte)
				return -1;
			link_table(pmd, pte);
		}
		populate_pte(cpa, start, end, num_pages - cur_pages, pmd, prot);
	}
	return (long)num_pages;
}

static long populate_pud(struct cpa_data *cpa, unsigned long start, u64 *p4d, pgprotval_t prot)
{
	unsigned long end = start + (cpa->numpages << PAGE_SHIFT);
	long cur_pages = 0;
	u64 *pud_table = (u64 *)entry_table(*p4d);
	pgprotval_t pud_prot = protval_4k_2_large(prot);

	// Up to the next 1 GiB boundary through a second-level table.
	if (start & (PUD_SIZE - 1)) {
		unsigned long next_page = (start + PUD_SIZE) & ~(PUD_SIZE - 1);
		unsigned long pre_end = kmin(end, next_page);
		cur_pages = (long)((pre_end - start) >> PAGE_SHIFT);
		cur_pages = kmin<long>(cur_pages, (long)cpa->numpages);

		u64 *pud = &pud_table[pud_index(start)];
		if (!*pud) {
			void *pmd = alloc_table_page();
			if (!pmd)
				return -1;
			link_table(pud, pmd);
		}
		cur_pages = populate_pmd(cpa, start, pre_end, cur_pages, pud, prot);
		if (cur_pages < 0)
			return cur_pages;
		start = pre_end;
	}

	if (cpa->numpages == (unsigned long)cur_pages)
		return cur_pages;

	// Whole gigabytes as 1 GiB leaves where the CPU has them.
	while (cpu_has_gbpages() && end - start >= PUD_SIZE) {
		u64 *pud = &pud_table[pud_index(start)];
		WRITE_ONCE(*pud, make_entry(cpa->pfn, pud_prot | _PAGE_PSE));
		start += PUD_SIZE;
		cpa->pfn += PUD_SIZE >> PAGE_SHIFT;
		cur_pages += PUD_SIZE >> PAGE_SHIFT;
	}

	// The rest, again through second-level tables.
	while (start < end) {
		unsigned long next = kmin(end, (start + PUD_SIZE) & ~(PUD_SIZE - 1));
		u64 *pud = &pud_table[pud_index(start)];
		if (!*pud) {
			void *pmd = alloc_table_page();
			if (!pmd)
				return -1;
			link_table(pud, pmd);
		}
		long tmp = populate_pmd(cpa, start, next, (next - start) >> PAGE_SHIFT, pud, prot);
		if (tmp < 0)
			return cur_pages;
		cur_pages += tmp;
		start = next;
	}
	return cur_pages;
}

static int populate_pgd(struct cpa_data *cpa, unsigned long addr)
{
	pgprotval_t prot = populate_prot(cpa);
	pgd_t *pgd_entry = cpa->pgd + pgd_index(addr);

	if (pgd_none(*pgd_entry)) {
		void *p4d = alloc_table_page();
		if (!p4d)
			return -1;
		set_pgd(pgd_entry, __pgd(__pa(p4d) | _KERNPG_TABLE));
	}
	p4d_t *p4d = p4d_offset(pgd_entry, addr);
	if (p4d_none(*p4d)) {
		void *pud = alloc_table_page();
		if (!pud)
			return -1;
		set_p4d(p4d, __p4d(__pa(pud) | _KERNPG_TABLE));
	}

	long ret = populate_pud(cpa, addr, &p4d->p4d, prot);
	if (ret < 0) {
		// Undo what was written for the range; the tables stay linked.
		unmap_pud_range(&p4d->p4d, addr, addr + (cpa->numpages << PAGE_SHIFT));
		return (int)ret;
	}
	if (ret == 0)
		return -1;
	cpa->numpages = (unsigned long)ret;
	return 0;
}

// ---------------------------------------------------------------------------
// The walk

static int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
	if (cpa->pgd)
		return populate_pgd(cpa, vaddr);

	// Alias mappings may have holes; the primary change decides.
	if (!primary) {
		cpa->numpages = 1;
		return 0;
	}

	// Holes in the direct map are expected: not every frame is RAM.
	if (within(vaddr, page_offset_base, page_offset_base + (max_pfn_mapped << PAGE_SHIFT))) {
		cpa->numpages = 1;
		cpa->pfn = __pa((void *)vaddr) >> PAGE_SHIFT;
		return 0;
	}
	if (cpa_pfn_in_highmap(cpa->pfn))
		return -EFAULT;

	WARN(1, KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr,
	     *cpa->vaddr);
	return -EFAULT;
}

static int __change_page_attr(struct cpa_data *cpa, int primary)
{
	unsigned long address = __cpa_addr(cpa, cpa->curpage);
	unsigned int level;
	bool nx, rw;

repeat:
	pte_t *kpte = lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (!kpte)
		return __cpa_process_fault(cpa, address, primary);

	pte_t old_pte = *kpte;
	if (pte_none(old_pte))
		return __cpa_process_fault(cpa, address, primary);

	if (level == PG_LEVEL_4K) {
		pgprotval_t old_prot = entry_prot(pte_val(old_pte));
		unsigned long pfn = entry_pfn(pte_val(old_pte));
		pgprotval_t new_prot = (old_prot & ~pgprot_val(cpa->mask_clr)) |
				       pgprot_val(cpa->mask_set);

		new_prot = static_protections(new_prot, address, pfn, 1, 0, CPA_PROTECT);
		new_prot = verify_rwx(old_prot, new_prot, address, pfn, 1, nx, rw);
		new_prot = clear_protnone_bits(new_prot);

		u64 new_entry = make_entry(pfn, new_prot);
		cpa->pfn = pfn;
		// One store: the hardware may walk this entry at any moment.
		if (pte_val(old_pte) != new_entry) {
			set_pte(kpte, __pte(new_entry));
			cpa->flags |= CPA_F_FLUSH;
		}
		cpa->numpages = 1;
		return 0;
	}

	int do_split = should_split_large_page(kpte, address, cpa);
	if (do_split <= 0)
		return do_split;

	int err = split_large_page(cpa, kpte, address);
	if (!err)
		goto repeat;
	return err;
}

static int cpa_process_alias(struct cpa_data *cpa)
{
	struct kernel_image_bounds img = kernel_image_bounds();
	struct cpa_data alias_cpa;
	unsigned long laddr = (unsigned long)__va((phys_addr_t)cpa->pfn << PAGE_SHIFT);
	unsigned long vaddr;

	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;

	// Not the direct map itself: change the direct-map alias too.
	vaddr = __cpa_addr(cpa, cpa->curpage);
	if (!within(vaddr, page_offset_base, page_offset_base + (max_pfn_mapped << PAGE_SHIFT))) {
		alias_cpa = *cpa;
		alias_cpa.vaddr = &laddr;
		alias_cpa.flags &= ~(CPA_F_PAGE_ARRAY | CPA_F_VADDR_ARRAY);
		alias_cpa.curpage = 0;

		// The direct map stays non-executable.
		if (cpu_has_nx()) {
			pgprot_val(alias_cpa.mask_clr) &= ~(pgprotval_t)_PAGE_NX;
			pgprot_val(alias_cpa.mask_set) &= ~(pgprotval_t)_PAGE_NX;
		}
		cpa->force_flush_all = 1;

		int ret = __change_page_attr_set_clr(&alias_cpa, 0);
		if (ret)
			return ret;
	}

	// Not the image mapping but an image frame: change the image mapping.
	if (!within(vaddr, img.text, img.brk_end) && cpa_pfn_in_highmap(cpa->pfn)) {
		unsigned long temp_cpa_vaddr =
			((unsigned long)cpa->pfn << PAGE_SHIFT) + __START_KERNEL_map - phys_base;

		alias_cpa = *cpa;
		alias_cpa.vaddr = &temp_cpa_vaddr;
		alias_cpa.flags &= ~(CPA_F_PAGE_ARRAY | CPA_F_VADDR_ARRAY);
		alias_cpa.curpage = 0;

		if (cpu_has_nx()) {
			pgprot_val(alias_cpa.mask_clr) &= ~(pgprotval_t)_PAGE_NX;
			pgprot_val(alias_cpa.mask_set) &= ~(pgprotval_t)_PAGE_NX;
		}
		cpa->force_flush_all = 1;

		// The image mapping may have holes the direct map does not.
		(void)__change_page_attr_set_clr(&alias_cpa, 0);
	}
	return 0;
}

extern "C" int __change_page_attr_set_clr(struct cpa_data *cpa, int primary)
{
	unsigned long numpages = cpa->numpages;
	unsigned long rempages = numpages;
	int ret = 0;

	if (!pgprot_val(cpa->mask_set) && !pgprot_val(cpa->mask_clr) && !cpa->force_split)
		return 0;

	while (rempages) {
		// Array requests go page by page: their pages need not be adjacent.
		cpa->numpages = rempages;
		if (cpa->flags & (CPA_F_VADDR_ARRAY | CPA_F_PAGE_ARRAY))
			cpa->numpages = 1;

		spin_lock(&cpa_lock);
		ret = __change_page_attr(cpa, primary);
		spin_unlock(&cpa_lock);
		if (ret)
			goto out;

		if (primary && !(cpa->flags & CPA_F_NO_ALIAS)) {
			ret = cpa_process_alias(cpa);
			if (ret)
				goto out;
		}

		BUG_ON(cpa->numpages > rempages || !cpa->numpages);
		rempages -= cpa->numpages;
		cpa->curpage += cpa->numpages;
	}

out:
	cpa->numpages = numpages;
	return ret;
}

extern "C" int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
					pgprot_t mask_clr, int force_split, int in_flag,
					struct page **pages)
{
	struct cpa_data cpa = {};
	int ret, cache;

	if (pgprot_val(mask_set) & _PAGE_PRESENT)
		pgprot_val(mask_set) &= __supported_pte_mask;

	if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
		return 0;

	if (in_flag & CPA_F_VADDR_ARRAY) {
		for (int i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ON_ONCE(1);
			}
		}
	} else if (!(in_flag & CPA_F_PAGE_ARRAY)) {
		// A caller may round a start address in place: change the page
		// that holds it.
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ON_ONCE(1);
		}
	}

	// No lazily freed vmalloc alias may keep the old attributes.
	vm_unmap_aliases();

	cpa.vaddr = addr;
	cpa.pages = pages;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.flags = (unsigned int)in_flag;
	cpa.curpage = 0;
	cpa.force_split = force_split ? 1 : 0;

	ret = __change_page_attr_set_clr(&cpa, 1);

	if (!(cpa.flags & CPA_F_FLUSH))
		return ret;

	cache = pgprot2cachemode(mask_set) != _PAGE_CACHE_MODE_WB;

	// A failed walk may have changed an unknown part: flush everything.
	if (ret) {
		cpa_flush_all(cache);
		return ret;
	}
	cpa_flush(&cpa, cache);
	return ret;
}

// ---------------------------------------------------------------------------
// The operations on address ranges

static inline int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask,
				       int array)
{
	return change_page_attr_set_clr(addr, numpages, mask, __pgprot(0), 0,
					array ? CPA_F_VADDR_ARRAY : 0, nullptr);
}

static inline int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask,
					 int array)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(0), mask, 0,
					array ? CPA_F_VADDR_ARRAY : 0, nullptr);
}

extern "C" int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW | _PAGE_DIRTY), 0);
}

extern "C" int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

extern "C" int set_memory_rox(unsigned long addr, int numpages)
{
	pgprotval_t clr = _PAGE_RW | _PAGE_DIRTY;
	if (cpu_has_nx())
		clr |= _PAGE_NX;
	return change_page_attr_clear(&addr, numpages, __pgprot(clr), 0);
}

extern "C" int set_memory_x(unsigned long addr, int numpages)
{
	if (!cpu_has_nx())
		return 0;
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

extern "C" int set_memory_nx(unsigned long addr, int numpages)
{
	if (!cpu_has_nx())
		return 0;
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

extern "C" int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

extern "C" int set_memory_np_noalias(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(_PAGE_PRESENT), 0,
					CPA_F_NO_ALIAS, nullptr);
}

extern "C" int set_memory_p(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

extern "C" int set_memory_global(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_GLOBAL), 0);
}

extern "C" int set_memory_nonglobal(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_GLOBAL), 0);
}

extern "C" int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, nullptr);
}

extern "C" int __set_memory_prot(unsigned long addr, int numpages, pgprot_t prot)
{
	return change_page_attr_set_clr(&addr, numpages, prot, __pgprot(~pgprot_val(prot)), 0, 0,
					nullptr);
}

extern "C" int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

extern "C" int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}

// One direct-map entry, no aliases, no flush: the caller flushes.
static int __set_pages_p(struct page *page, int numpages)
{
	unsigned long tempaddr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};
	cpa.vaddr = &tempaddr;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = __pgprot(_PAGE_PRESENT | _PAGE_RW);
	cpa.mask_clr = __pgprot(0);
	cpa.flags = CPA_F_NO_ALIAS;
	return __change_page_attr_set_clr(&cpa, 1);
}

static int __set_pages_np(struct page *page, int numpages)
{
	unsigned long tempaddr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};
	cpa.vaddr = &tempaddr;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = __pgprot(0);
	cpa.mask_clr = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	cpa.flags = CPA_F_NO_ALIAS;
	return __change_page_attr_set_clr(&cpa, 1);
}

extern "C" int set_direct_map_invalid_noflush(struct page *page)
{
	return __set_pages_np(page, 1);
}

extern "C" int set_direct_map_default_noflush(struct page *page)
{
	return __set_pages_p(page, 1);
}

extern "C" bool kernel_page_present(struct page *page)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)page_address(page), &level);
	return pte && (pte_val(*pte) & _PAGE_PRESENT);
}

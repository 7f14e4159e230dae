/*
 * Gathering for unmaps: pages and page tables taken out of an address
 * space are held until the translations that may still point at them
 * are flushed from every CPU, then released in one batch.
 */
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <asm/pgtable.h>

namespace {

void gather_init(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
	tlb->mm = mm;
	tlb->fullmm = fullmm;
	tlb->need_flush_all = 0;
	tlb->freed_tables = 0;
	tlb->cleared_ptes = tlb->cleared_pmds = tlb->cleared_puds = tlb->cleared_p4ds = 0;
	tlb->nr = 0;
	tlb->nr_tables = 0;
	tlb->start = fullmm ? 0 : ~0UL;
	tlb->end = fullmm ? ~0UL : 0;
}

void tlb_flush_range(struct mmu_gather *tlb)
{
	if (!tlb->cleared_ptes && !tlb->freed_tables && !tlb->need_flush_all)
		return;
	if (tlb->fullmm || tlb->need_flush_all)
		flush_tlb_mm(tlb->mm);
	else if (tlb->end > tlb->start)
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, PAGE_SHIFT, tlb->freed_tables);
	tlb->cleared_ptes = 0;
	tlb->freed_tables = 0;
	tlb->need_flush_all = 0;
	if (!tlb->fullmm) {
		tlb->start = ~0UL;
		tlb->end = 0;
	}
}

void tlb_release(struct mmu_gather *tlb)
{
	for (unsigned int i = 0; i < tlb->nr; i++)
		put_page(tlb->pages[i]);
	tlb->nr = 0;
	for (unsigned int i = 0; i < tlb->nr_tables; i++) {
		__ClearPageTable(tlb->tables[i]);
		__free_page(tlb->tables[i]);
	}
	tlb->nr_tables = 0;
}

} // namespace

extern "C" {

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm)
{
	gather_init(tlb, mm, false);
}

void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm)
{
	gather_init(tlb, mm, true);
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	tlb_flush_range(tlb);
	tlb_release(tlb);
}

/* True when the batch is full and must be flushed before more are added. */
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, bool delay_rmap,
			    int page_size)
{
	tlb->pages[tlb->nr++] = page;
	return tlb->nr == MMU_GATHER_BUNDLE;
}

void tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	tlb->freed_tables = 1;
	if (tlb->nr_tables == MMU_GATHER_BUNDLE)
		tlb_flush_mmu(tlb);
	tlb->tables[tlb->nr_tables++] = (struct page *)table;
}

void tlb_finish_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu(tlb);
}

} // extern "C"

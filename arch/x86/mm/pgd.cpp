// Top-level tables of user address spaces: each starts empty in its user
// half and shares the kernel half with the kernel's own table, whose
// top-level entries never change after boot (the tables below them do).

#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <asm/pgtable.h>

extern "C" {

pgd_t *pgd_alloc(struct mm_struct *mm)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!page)
		return nullptr;
	__pagetable_ctor(page);
	auto *pgd = static_cast<pgd_t *>(page_address(page));
	constexpr unsigned int kernel_first = PTRS_PER_PGD / 2;
	memcpy(pgd + kernel_first, init_top_pgt + kernel_first,
	       (PTRS_PER_PGD - kernel_first) * sizeof(pgd_t));
	return pgd;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	struct page *page = virt_to_page(pgd);
	__ClearPageTable(page);
	__free_page(page);
}

} // extern "C"

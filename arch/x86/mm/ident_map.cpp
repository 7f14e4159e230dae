// Identity (or fixed-offset) mappings of physical ranges with 2 MiB and
// 1 GiB pages, built into a page table the caller owns (kexec, hibernation
// resume, the ACPI wake-up mailbox). Existing entries are never
// overwritten, so ranges can be added one after another in any order.
#include <kavro/kernel.h>
#include <kavro/errno.h>
#include <asm/init.h>
#include <asm/page.h>
#include <asm/pgtable.h>

extern "C" {
extern unsigned int ptrs_per_p4d;
}

// "Present" for a PMD entry also covers large and PROT_NONE entries.
static bool ident_pmd_present(pmd_t pmd)
{
	return pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE);
}

// With four-level paging the P4D level is folded into the top level: the
// top-level entry itself is the one P4D entry, whatever the address.
static p4d_t *ident_p4d_entry(p4d_t *p4d_page, unsigned long addr)
{
	return pgtable_l5() ? p4d_page + p4d_index(addr) : p4d_page;
}

static void *table_of(u64 entry)
{
	return entry_table(entry);
}

static void ident_pmd_init(struct x86_mapping_info *info, pmd_t *pmd_page, unsigned long addr,
			   unsigned long end)
{
	for (addr &= PMD_MASK; addr < end; addr += PMD_SIZE) {
		pmd_t *pmd = pmd_page + pmd_index(addr);
		if (ident_pmd_present(*pmd))
			continue;
		set_pmd(pmd, __pmd((addr - info->offset) | info->page_flag));
	}
}

static int ident_pud_init(struct x86_mapping_info *info, pud_t *pud_page, unsigned long addr,
			  unsigned long end)
{
	unsigned long next;

	for (; addr < end; addr = next) {
		pud_t *pud = pud_page + pud_index(addr);

		next = (addr & PUD_MASK) + PUD_SIZE;
		if (next > end)
			next = end;

		// A 1 GiB leaf already maps this part.
		if (pud_leaf(*pud))
			continue;

		// A 1 GiB leaf only where it maps exactly the requested range
		// and nothing is there yet.
		bool use_gbpage = info->direct_gbpages && !(addr & ~PUD_MASK) &&
				  !(next & ~PUD_MASK) && !pud_present(*pud);
		if (use_gbpage) {
			set_pud(pud, __pud((addr - info->offset) | info->page_flag));
			continue;
		}

		if (pud_present(*pud)) {
			ident_pmd_init(info, (pmd_t *)table_of(pud_val(*pud)), addr, next);
			continue;
		}

		auto *pmd = static_cast<pmd_t *>(info->alloc_pgt_page(info->context));
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
		set_pud(pud, __pud(__pa(pmd) | info->kernpg_flag));
	}
	return 0;
}

static int ident_p4d_init(struct x86_mapping_info *info, p4d_t *p4d_page, unsigned long addr,
			  unsigned long end)
{
	unsigned long next;

	for (; addr < end; addr = next) {
		p4d_t *p4d = ident_p4d_entry(p4d_page, addr);

		next = (addr & P4D_MASK) + P4D_SIZE;
		if (next > end)
			next = end;

		if (p4d_val(*p4d) & _PAGE_PRESENT) {
			int result = ident_pud_init(info, (pud_t *)table_of(p4d_val(*p4d)), addr, next);
			if (result)
				return result;
			continue;
		}

		auto *pud = static_cast<pud_t *>(info->alloc_pgt_page(info->context));
		if (!pud)
			return -ENOMEM;
		int result = ident_pud_init(info, pud, addr, next);
		// Linked even when filling it failed, so that what was built so
		// far stays reachable for kernel_ident_mapping_free().
		set_p4d(p4d, __p4d(__pa(pud) | info->kernpg_flag | _PAGE_NOPTISHADOW));
		if (result)
			return result;
	}
	return 0;
}

extern "C" int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page,
					 unsigned long pstart, unsigned long pend)
{
	unsigned long addr = pstart + info->offset;
	unsigned long end = pend + info->offset;
	unsigned long pgdir_size = 1UL << pgdir_shift;
	unsigned long next;

	if (!info->kernpg_flag)
		info->kernpg_flag = _KERNPG_TABLE;
	info->kernpg_flag &= __default_kernel_pte_mask;

	for (; addr < end; addr = next) {
		pgd_t *pgd = pgd_page + pgd_index(addr);

		next = (addr & ~(pgdir_size - 1)) + pgdir_size;
		if (next > end)
			next = end;

		// Four levels: the top-level entry is the P4D entry and is filled
		// in place, so no P4D page is taken that nothing would free.
		if (!pgtable_l5()) {
			int result = ident_p4d_init(info, (p4d_t *)pgd, addr, next);
			if (result)
				return result;
			continue;
		}

		if (pgd_val(*pgd) & _PAGE_PRESENT) {
			int result = ident_p4d_init(info, (p4d_t *)table_of(pgd_val(*pgd)), addr, next);
			if (result)
				return result;
			continue;
		}

		auto *p4d = static_cast<p4d_t *>(info->alloc_pgt_page(info->context));
		if (!p4d)
			return -ENOMEM;
		int result = ident_p4d_init(info, p4d, addr, next);
		set_pgd(pgd, __pgd(__pa(p4d) | info->kernpg_flag | _PAGE_NOPTISHADOW));
		if (result)
			return result;
	}
	return 0;
}

static void free_pmd(struct x86_mapping_info *info, pmd_t *pmd)
{
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++) {
		if (!(pmd_val(pmd[i]) & _PAGE_PRESENT) || pmd_leaf(pmd[i]))
			continue;
		info->free_pgt_page(table_of(pmd_val(pmd[i])), info->context);
	}
	info->free_pgt_page(pmd, info->context);
}

static void free_pud(struct x86_mapping_info *info, pud_t *pud)
{
	for (unsigned int i = 0; i < PTRS_PER_PUD; i++) {
		if (!(pud_val(pud[i]) & _PAGE_PRESENT) || pud_leaf(pud[i]))
			continue;
		free_pmd(info, (pmd_t *)table_of(pud_val(pud[i])));
	}
	info->free_pgt_page(pud, info->context);
}

static void free_p4d(struct x86_mapping_info *info, pgd_t *pgd)
{
	if (!pgtable_l5()) {
		free_pud(info, (pud_t *)table_of(pgd_val(*pgd)));
		return;
	}
	auto *p4d = static_cast<p4d_t *>(table_of(pgd_val(*pgd)));
	for (unsigned int i = 0; i < ptrs_per_p4d; i++) {
		if (!(p4d_val(p4d[i]) & _PAGE_PRESENT))
			continue;
		free_pud(info, (pud_t *)table_of(p4d_val(p4d[i])));
	}
	info->free_pgt_page(p4d, info->context);
}

extern "C" void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd)
{
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		if (!(pgd_val(pgd[i]) & _PAGE_PRESENT))
			continue;
		free_p4d(info, &pgd[i]);
	}
	info->free_pgt_page(pgd, info->context);
}

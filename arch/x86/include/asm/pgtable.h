/*
 * Page-table entries: reading, writing and walking the kernel's tables.
 * Four levels are walked; with five-level paging the P4D level is real,
 * otherwise it is folded into the top level.
 */
#pragma once

#include <kavro/types.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

#define PGDIR_SHIFT_L4 39
#define P4D_SHIFT 39
#define PTRS_PER_PGD 512
#ifndef PTRS_PER_PUD
#define PTRS_PER_PUD 512
#endif
#ifndef PTRS_PER_PMD
#define PTRS_PER_PMD 512
#endif
#ifndef PTRS_PER_PTE
#define PTRS_PER_PTE 512
#endif
#define P4D_SIZE (1UL << P4D_SHIFT)
#define P4D_MASK (~(P4D_SIZE - 1))
#ifndef PUD_MASK
#define PUD_MASK (~((1UL << 30) - 1))
#endif

extern "C" {
extern pgd_t init_top_pgt[];
extern unsigned int __pgtable_l5_enabled;
extern unsigned int pgdir_shift;
}
#define swapper_pg_dir init_top_pgt

static inline bool pgtable_l5(void)
{
	return __pgtable_l5_enabled;
}

static inline pteval_t pte_val(pte_t pte) { return pte.pte; }
static inline pmdval_t pmd_val(pmd_t pmd) { return pmd.pmd; }
static inline pudval_t pud_val(pud_t pud) { return pud.pud; }
static inline p4dval_t p4d_val(p4d_t p4d) { return p4d.p4d; }
static inline pgdval_t pgd_val(pgd_t pgd) { return pgd.pgd; }

/* An empty slot may still carry the accessed and dirty bits. */
#define _PAGE_KNL_ERRATUM_MASK (_PAGE_DIRTY | _PAGE_ACCESSED)
static inline bool pgd_none(pgd_t pgd) { return !(pgd_val(pgd) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool p4d_none(p4d_t p4d) { return !(p4d_val(p4d) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pud_none(pud_t pud) { return !(pud_val(pud) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pmd_none(pmd_t pmd) { return !(pmd_val(pmd) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pte_none(pte_t pte) { return !(pte_val(pte) & ~_PAGE_KNL_ERRATUM_MASK); }
static inline bool pte_present(pte_t pte) { return pte_val(pte) & _PAGE_PRESENT; }
static inline bool pmd_present(pmd_t pmd) { return pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PSE); }
static inline bool pud_present(pud_t pud) { return pud_val(pud) & _PAGE_PRESENT; }
static inline bool pmd_leaf(pmd_t pmd) { return pmd_val(pmd) & _PAGE_PSE; }
static inline bool pud_leaf(pud_t pud) { return pud_val(pud) & _PAGE_PSE; }
#define pmd_large pmd_leaf
#define pud_large pud_leaf

static inline unsigned long pte_pfn(pte_t pte) { return (pte_val(pte) & PTE_PFN_MASK & ~sme_me_mask) >> PAGE_SHIFT; }
static inline unsigned long pmd_pfn(pmd_t pmd) { return (pmd_val(pmd) & PTE_PFN_MASK & ~sme_me_mask) >> PAGE_SHIFT; }
static inline unsigned long pud_pfn(pud_t pud) { return (pud_val(pud) & PTE_PFN_MASK & ~sme_me_mask) >> PAGE_SHIFT; }
/* A present protection keeps only the bits the processor supports. */
static inline pgprotval_t check_pgprot(pgprot_t prot)
{
	pgprotval_t val = pgprot_val(prot);
	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return val;
}
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte(((u64)pfn << PAGE_SHIFT) | check_pgprot(prot));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	return __pmd(((u64)pfn << PAGE_SHIFT) | check_pgprot(prot));
}
static inline pud_t pfn_pud(unsigned long pfn, pgprot_t prot)
{
	return __pud(((u64)pfn << PAGE_SHIFT) | check_pgprot(prot));
}

/* The lower table an entry links to, through the direct map. */
static inline void *entry_table(u64 val)
{
	return __va(val & PTE_PFN_MASK & ~sme_me_mask);
}

static inline unsigned long pgd_index(unsigned long a) { return (a >> pgdir_shift) & (PTRS_PER_PGD - 1); }
static inline unsigned long p4d_index(unsigned long a) { return (a >> P4D_SHIFT) & 511; }
static inline unsigned long pud_index(unsigned long a) { return (a >> 30) & (PTRS_PER_PUD - 1); }
static inline unsigned long pmd_index(unsigned long a) { return (a >> 21) & (PTRS_PER_PMD - 1); }
static inline unsigned long pte_index(unsigned long a) { return (a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long address)
{
	return pgd + pgd_index(address);
}
#define pgd_offset_k(address) pgd_offset_pgd(init_top_pgt, (address))

/* With four levels the P4D is the top-level entry itself. */
static inline p4d_t *p4d_offset(pgd_t *pgd, unsigned long address)
{
	if (!pgtable_l5())
		return (p4d_t *)pgd;
	return (p4d_t *)entry_table(pgd_val(*pgd)) + p4d_index(address);
}
static inline pud_t *pud_offset(p4d_t *p4d, unsigned long address)
{
	return (pud_t *)entry_table(p4d_val(*p4d)) + pud_index(address);
}
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long address)
{
	return (pmd_t *)entry_table(pud_val(*pud)) + pmd_index(address);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long address)
{
	return (pte_t *)entry_table(pmd_val(*pmd)) + pte_index(address);
}

static inline void set_pte(pte_t *ptep, pte_t pte) { WRITE_ONCE(ptep->pte, pte.pte); }
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { WRITE_ONCE(pmdp->pmd, pmd.pmd); }
static inline void set_pud(pud_t *pudp, pud_t pud) { WRITE_ONCE(pudp->pud, pud.pud); }
static inline void set_p4d(p4d_t *p4dp, p4d_t p4d) { WRITE_ONCE(p4dp->p4d, p4d.p4d); }
static inline void set_pgd(pgd_t *pgdp, pgd_t pgd) { WRITE_ONCE(pgdp->pgd, pgd.pgd); }
static inline void pte_clear(pte_t *ptep) { set_pte(ptep, __pte(0)); }
static inline void pmd_clear(pmd_t *pmdp) { set_pmd(pmdp, __pmd(0)); }
static inline void pud_clear(pud_t *pudp) { set_pud(pudp, __pud(0)); }

/* Links to lower tables. */
static inline void pmd_populate_kernel(pmd_t *pmd, pte_t *pte)
{
	set_pmd(pmd, __pmd(__pa(pte) | _PAGE_TABLE));
}
static inline void pud_populate(pud_t *pud, pmd_t *pmd)
{
	set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE));
}
static inline void p4d_populate(p4d_t *p4d, pud_t *pud)
{
	set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE));
}
static inline void pgd_populate(pgd_t *pgd, p4d_t *p4d)
{
	if (pgtable_l5())
		set_pgd(pgd, __pgd(__pa(p4d) | _PAGE_TABLE));
}

extern "C" {
/*
 * Walks a top-level table (the kernel's for lookup_address) to the entry
 * that maps address: a 4 KiB entry, a large leaf, or a non-present upper
 * entry, with its level; null when an upper entry is empty. The _attr
 * form also tells whether any table above forbids execution (nx) and
 * whether all of them allow writing (rw).
 */
pte_t *lookup_address(unsigned long address, unsigned int *level);
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
pte_t *lookup_address_in_pgd_attr(pgd_t *pgd, unsigned long address, unsigned int *level,
				  bool *nx, bool *rw);
/* The second-level entry of address in the kernel table, or null. */
pmd_t *lookup_pmd_address(unsigned long address);
phys_addr_t slow_virt_to_phys(void *address);
}

/*
 * User entries. A PROT_NONE entry keeps its frame with the present bit
 * clear and the global bit (never used in user tables) set, so the
 * hardware refuses every access while the kernel still sees the page.
 */
#define _PAGE_BIT_SPECIAL 9
#define _PAGE_SPECIAL (1UL << _PAGE_BIT_SPECIAL)
/* Bits a protection change keeps: the frame, caching, software and A/D bits. */
#define _PAGE_CHG_MASK                                                                           \
	(PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | _PAGE_DIRTY |    \
	 _PAGE_PAT)

#define PAGE_NONE __pgprot(_PAGE_PROTNONE | _PAGE_ACCESSED)
#define PAGE_SHARED __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_SHARED_EXEC __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_COPY_NOEXEC __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_COPY_EXEC __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_COPY PAGE_COPY_NOEXEC
#define PAGE_READONLY PAGE_COPY_NOEXEC
#define PAGE_READONLY_EXEC PAGE_COPY_EXEC

static inline pte_t ptep_get(pte_t *ptep) { return __pte(READ_ONCE(ptep->pte)); }
static inline pmd_t pmdp_get(pmd_t *pmdp) { return __pmd(READ_ONCE(pmdp->pmd)); }
static inline bool pte_same(pte_t a, pte_t b) { return a.pte == b.pte; }
/* A user entry that holds a frame: present, or made inaccessible by PROT_NONE. */
static inline bool pte_user_present(pte_t pte)
{
	return pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE);
}
static inline bool pte_protnone(pte_t pte)
{
	return (pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE)) == _PAGE_PROTNONE;
}
static inline bool pte_write(pte_t pte) { return pte_val(pte) & _PAGE_RW; }
static inline bool pte_dirty(pte_t pte) { return pte_val(pte) & _PAGE_DIRTY; }
static inline bool pte_young(pte_t pte) { return pte_val(pte) & _PAGE_ACCESSED; }
static inline bool pte_special(pte_t pte) { return pte_val(pte) & _PAGE_SPECIAL; }
static inline bool pte_exec(pte_t pte) { return !(pte_val(pte) & _PAGE_NX); }
static inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte_val(pte) | set); }
static inline pte_t pte_clear_flags(pte_t pte, pteval_t clr) { return __pte(pte_val(pte) & ~clr); }
static inline pte_t pte_mkwrite(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
static inline pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t val = pte_val(pte) & _PAGE_CHG_MASK;
	val |= check_pgprot(newprot) & ~_PAGE_CHG_MASK;
	return __pte(val);
}
static inline pgprot_t pgprot_modify(pgprot_t oldprot, pgprot_t newprot)
{
	pgprotval_t preserved = pgprot_val(oldprot) & _PAGE_CHG_MASK;
	return __pgprot(preserved | (pgprot_val(newprot) & ~_PAGE_CHG_MASK));
}
static inline pte_t ptep_get_and_clear(pte_t *ptep)
{
	return __pte(__atomic_exchange_n(&ptep->pte, 0UL, __ATOMIC_RELAXED));
}
/* Clears the write bit without losing a dirty bit the processor sets meanwhile. */
static inline void ptep_set_wrprotect(pte_t *ptep)
{
	__atomic_fetch_and(&ptep->pte, ~(pteval_t)_PAGE_RW, __ATOMIC_RELAXED);
}
/* Links a user table: the user bit is checked at the leaf. */
static inline void pmd_populate_user(pmd_t *pmd, unsigned long table_pa)
{
	set_pmd(pmd, __pmd(table_pa | _PAGE_TABLE));
}
static inline bool p4d_present(p4d_t p4d) { return p4d_val(p4d) & _PAGE_PRESENT; }
static inline bool pgd_present(pgd_t pgd)
{
	return !pgtable_l5() || (pgd_val(pgd) & _PAGE_PRESENT);
}

/*
 * Changing the attributes of kernel mappings: the change engine and the
 * per-range operations built on it. Addresses are kernel virtual
 * addresses, counts are 4 KiB pages; every operation returns 0 or a
 * negative error.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/spinlock.h>
#include <asm/pgtable_types.h>

struct page;

/* A change owes a TLB flush. */
#define CPA_F_FLUSH 0x1
/* vaddr is an array of page addresses, one per page. */
#define CPA_F_VADDR_ARRAY 0x2
/* pages is an array of pages; their direct-map addresses are changed. */
#define CPA_F_PAGE_ARRAY 0x4
/* Leave the other mappings of the same frames alone. */
#define CPA_F_NO_ALIAS 0x8

/* One change request; lives on the caller's stack for one call. */
struct cpa_data {
	unsigned long *vaddr;
	pgd_t *pgd;
	pgprot_t mask_set;
	pgprot_t mask_clr;
	unsigned long numpages;
	unsigned long curpage;
	unsigned long pfn;
	unsigned int flags;
	unsigned int force_split : 1;
	unsigned int force_static_prot : 1;
	unsigned int force_flush_all : 1;
	struct page **pages;
};

extern "C" {
/* Set once the kernel text and read-only data are write-protected. */
extern int kernel_set_to_readonly;
/* Direct-map pages mapped at each level, indexed by enum pg_level. */
extern unsigned long direct_pages_count[PG_LEVEL_NUM];
/* Held while a large kernel entry is examined or replaced; after cpa_lock. */
extern spinlock_t pgd_lock;

[[nodiscard]] int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
					   pgprot_t mask_clr, int force_split, int in_flag,
					   struct page **pages);
[[nodiscard]] int __change_page_attr_set_clr(struct cpa_data *cpa, int primary);
void cpa_flush(struct cpa_data *cpa, int cache);
void cpa_flush_all(unsigned long cache);

int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_rox(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_np_noalias(unsigned long addr, int numpages);
int set_memory_p(unsigned long addr, int numpages);
int set_memory_global(unsigned long addr, int numpages);
int set_memory_nonglobal(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);
int __set_memory_prot(unsigned long addr, int numpages, pgprot_t prot);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);
int set_direct_map_invalid_noflush(struct page *page);
int set_direct_map_default_noflush(struct page *page);
bool kernel_page_present(struct page *page);

/*
 * Gives a range of the kernel image (or other boot-reserved memory) to the
 * page allocator, first making it writable and not executable.
 */
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_kernel_image_pages(const char *what, void *begin, void *end);
}

/* Pages, page frames and the memory map. */
#pragma once

#include <kavro/kernel.h>
#include <kavro/types.h>
#include <kavro/atomic.h>
#include <kavro/mm_types.h>
#include <kavro/page-flags.h>
#include <kavro/mmzone.h>
#include <kavro/gfp.h>
#include <kavro/vmstat.h>
#include <kavro/pfn.h>
#include <kavro/memory_model.h>
#include <asm/page.h>

#define PAGE_ALIGN(addr) ALIGN((unsigned long)(addr), PAGE_SIZE)
#define PAGE_ALIGNED(addr) IS_ALIGNED((unsigned long)(addr), PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

/* Page-flags word layout: node and zone in the top bits. */
#define NODES_WIDTH 10
#define ZONES_WIDTH 3
#define LAST_CPUPID_WIDTH 21
#define NODES_PGSHIFT (64 - NODES_WIDTH)
#define ZONES_PGSHIFT (NODES_PGSHIFT - ZONES_WIDTH)
#define LAST_CPUPID_PGSHIFT (ZONES_PGSHIFT - LAST_CPUPID_WIDTH)
#define NODES_MASK ((1UL << NODES_WIDTH) - 1)
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)
#define LAST_CPUPID_MASK ((1UL << LAST_CPUPID_WIDTH) - 1)
#define ZONEID_PGSHIFT ZONES_PGSHIFT

/*
 * The memory map is one virtually contiguous array indexed by page frame
 * number, starting at vmemmap_base.
 */
#define vmemmap ((struct page *)vmemmap_base)
#define pfn_to_page(pfn) (vmemmap + (pfn))
#define page_to_pfn(page) ((unsigned long)((page) - vmemmap))
#define virt_to_pfn(kaddr) PHYS_PFN(__pa(kaddr))
#define virt_to_page(kaddr) pfn_to_page(virt_to_pfn(kaddr))
#define page_to_phys(page) PFN_PHYS(page_to_pfn(page))
#define phys_to_page(phys) pfn_to_page(PHYS_PFN(phys))
#define folio_pfn(folio) page_to_pfn(&(folio)->page)
#define virt_to_folio(kaddr) page_folio(virt_to_page(kaddr))
#define pfn_to_kaddr(pfn) __va((phys_addr_t)(pfn) << PAGE_SHIFT)

extern "C" {
extern unsigned long highest_memmap_pfn;
extern atomic_long_t _totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int init_on_alloc;
extern int init_on_free;
bool pfn_valid(unsigned long pfn);
}

static inline void *page_address(const struct page *page)
{
	return __va(PFN_PHYS(page_to_pfn(page)));
}
static inline void *folio_address(const struct folio *folio)
{
	return page_address(&folio->page);
}

static inline unsigned long totalram_pages(void)
{
	return (unsigned long)atomic_long_read(&_totalram_pages);
}
static inline void totalram_pages_inc(void)
{
	atomic_long_inc(&_totalram_pages);
}
static inline void totalram_pages_dec(void)
{
	atomic_long_dec(&_totalram_pages);
}
static inline void totalram_pages_add(long count)
{
	atomic_long_add(count, &_totalram_pages);
}

static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
	return (page->flags >> NODES_PGSHIFT) & NODES_MASK;
}
static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
static inline struct pglist_data *page_pgdat(const struct page *page)
{
	return NODE_DATA(page_to_nid(page));
}
/* Two pages are in the same zone when node and zone bits agree. */
static inline unsigned long page_zone_id(const struct page *page)
{
	return page->flags >> ZONEID_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, int nid)
{
	page->flags &= ~((NODES_MASK << NODES_PGSHIFT) | (ZONES_MASK << ZONES_PGSHIFT));
	page->flags |= ((unsigned long)nid & NODES_MASK) << NODES_PGSHIFT;
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}

/* Reference counts. */
static inline int page_ref_count(const struct page *page)
{
	return atomic_read(&page->_refcount);
}
static inline void set_page_count(struct page *page, int v)
{
	atomic_set(&page->_refcount, v);
}
static inline void init_page_count(struct page *page)
{
	set_page_count(page, 1);
}
static inline void set_page_refcounted(struct page *page)
{
	set_page_count(page, 1);
}
static inline void page_ref_inc(struct page *page)
{
	atomic_inc(&page->_refcount);
}
static inline bool page_ref_dec_and_test(struct page *page)
{
	return atomic_dec_and_test(&page->_refcount);
}
static inline void get_page(struct page *page)
{
	page_ref_inc(compound_head(page));
}
static inline int page_count(const struct page *page)
{
	return page_ref_count(compound_head(page));
}
static inline unsigned long page_private(const struct page *page)
{
	return page->private_;
}
static inline void set_page_private(struct page *page, unsigned long v)
{
	page->private_ = v;
}

/* Compound pages: the order lives in the second page's flags word. */
static inline unsigned int compound_order(const struct page *page)
{
	if (!PageHead(page))
		return 0;
	return ((const struct folio *)page)->_flags_1 & 0xff;
}
static inline unsigned int folio_order(const struct folio *folio)
{
	return compound_order(&folio->page);
}
static inline long folio_nr_pages(const struct folio *folio)
{
	return 1L << folio_order(folio);
}
static inline size_t folio_size(const struct folio *folio)
{
	return PAGE_SIZE << folio_order(folio);
}
static inline void set_compound_head(struct page *page, struct page *head)
{
	WRITE_ONCE(page->compound_head, (unsigned long)head + 1);
}
static inline void clear_compound_head(struct page *page)
{
	WRITE_ONCE(page->compound_head, 0UL);
}
void prep_compound_page(struct page *page, unsigned int order);
static inline int folio_ref_count(const struct folio *folio)
{
	return page_ref_count(&folio->page);
}
static inline void folio_get(struct folio *folio)
{
	page_ref_inc(&folio->page);
}
extern "C" {
void folio_put(struct folio *folio);
void put_page(struct page *page);
}

/* Page-table pages. */
static inline void __pagetable_ctor(struct page *page)
{
	__SetPageTable(page);
}

/* Boot-time set-up of the memory map, nodes and zones. */
extern "C" {
void sparse_init(void);
void free_area_init(unsigned long *max_zone_pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
void set_zone_contiguous(struct zone *zone);
void build_all_zonelists(struct pglist_data *pgdat);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
void mm_core_init(void);
void mem_init(void);
void page_alloc_init_late(void);
void mem_init_print_info(void);
void __free_pages_core(struct page *page, unsigned int order, int context);
void free_reserved_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
/* Whether /dev/mem may reach a frame: 0 refused, 1 allowed, 2 read as zeros. */
int devmem_is_allowed(unsigned long pagenr);
/* Maps size bytes of frames from pfn on at addr of a device mapping. */
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
/* Reads or writes a mapping of physical memory for ptrace and /proc/PID/mem. */
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
			int write);
void adjust_managed_page_count(struct page *page, long count);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int highest_zoneidx, unsigned int alloc_flags);
unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order);
unsigned long nr_free_zone_pages(int offset);
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...);
void set_pageblock_migratetype(struct page *page, int migratetype);
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
				      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long mask);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int highest_zoneidx);
bool has_managed_dma(void);
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
extern char numa_zonelist_order[16];
extern enum zone_type policy_zone;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
}

static inline int get_pageblock_migratetype(const struct page *page)
{
	return (int)get_pfnblock_flags_mask(page, page_to_pfn(page), 7);
}

static inline unsigned int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return 64 - __builtin_clzl((size - 1) >> PAGE_SHIFT);
}

/*
 * The page allocator's "vm" sysctl handlers: (table entry, write, buffer,
 * length, position) as the sysctl file system calls them; 0 or -EINVAL.
 */
struct ctl_table;
extern "C" {
int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
				   size_t *lenp, loff_t *ppos);
int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
					  size_t *lenp, loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
					size_t *lenp, loff_t *ppos);
int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table, int write,
						 void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_min_unmapped_ratio_sysctl_handler(const struct ctl_table *table, int write,
					     void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_min_slab_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
					 size_t *lenp, loff_t *ppos);
int numa_zonelist_order_handler(const struct ctl_table *table, int write, void *buffer,
				size_t *lenp, loff_t *ppos);
}

/*
 * Taking the pages behind user addresses. get_user_pages_fast() takes one
 * reference per page (dropped with put_page()); pin_user_pages_fast() pins
 * them for device access (released with unpin_user_page()). Both return
 * the number of pages taken, in order from start, or a negative error.
 */
#define FOLL_WRITE 0x01
#define FOLL_NOFAULT 0x20
#define FOLL_PCI_P2PDMA 0x400

extern "C" {
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
void unpin_user_page(struct page *page);
}

/*
 * Committed address space and the overcommit policy. Every commitment of
 * pages is charged to vm_committed_as (batched per CPU, with the batch
 * sized for the policy by mm_compute_batch()) and checked by
 * __vm_enough_memory(); the "vm" sysctl handlers below change the policy.
 */
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

struct anon_vma;
struct mm_struct;
struct percpu_counter;
struct work_struct;

extern "C" {
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern struct percpu_counter vm_committed_as;
extern int vm_committed_as_batch;

void mm_compute_batch(int overcommit_policy);
[[nodiscard]] int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
unsigned long vm_commit_limit(void);
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
unsigned long vm_memory_committed(void);
void sync_overcommit_as(struct work_struct *dummy);
int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer,
			      size_t *lenp, loff_t *ppos);
int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer,
			     size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer,
			      size_t *lenp, loff_t *ppos);

/* Pages held by the huge-page pools and by swap, counted in the commit limit. */
unsigned long hugetlb_total_pages(void);
extern long total_swap_pages;
}

/*
 * The "offline" state of pages: balloon and hot-plug drivers change it
 * between begin and end; dump readers keep it stable between freeze and
 * thaw.
 */
extern "C" {
void page_offline_begin(void);
void page_offline_end(void);
void page_offline_freeze(void);
void page_offline_thaw(void);

int memcmp_pages(struct page *page1, struct page *page2);
void folio_copy(struct folio *dst, struct folio *src);
/* The same with a copy that survives poisoned memory: 0 or -EHWPOISON. */
int folio_mc_copy(struct folio *dst, struct folio *src);
struct anon_vma *folio_anon_vma(const struct folio *folio);
}

#include <kavro/mmap.h>

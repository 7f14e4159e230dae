/*
 * The sparse memory model. Physical memory is described in sections of
 * 32768 page frames (128 MiB), each split into 64 subsections of 512 frames
 * (2 MiB). A section descriptor says whether the section exists, whether it
 * has a memory map (its page descriptors, at vmemmap_base + 64 x pfn),
 * whether it is online and whether it came from boot memory; its usage
 * record holds the populated-subsection bitmap and the section's pageblock
 * flags. Descriptors live in root arrays of 128, allocated on demand.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>
#include <asm/page.h>
#include <asm/pgtable_64_types.h>

struct page;
struct vmem_altmap;
struct dev_pagemap;

#define SECTION_SIZE_BITS 27
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))

#define SUBSECTION_SHIFT 21
#define SUBSECTION_SIZE (1UL << SUBSECTION_SHIFT)
#define PFN_SUBSECTION_SHIFT (SUBSECTION_SHIFT - PAGE_SHIFT)
#define PAGES_PER_SUBSECTION (1UL << PFN_SUBSECTION_SHIFT)
#define PAGE_SUBSECTION_MASK (~(PAGES_PER_SUBSECTION - 1))
#define SUBSECTIONS_PER_SECTION (1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT))

/* 64 pageblocks of 4 bits per section. */
#define SECTION_BLOCKFLAGS_BITS (PAGES_PER_SECTION / 512 * 4)

/* The physical address width follows the paging mode chosen at boot. */
static inline unsigned int max_physmem_bits(void)
{
	return pgtable_l5_enabled() ? MAX_PHYSMEM_BITS_L5 : MAX_PHYSMEM_BITS_L4;
}
static inline unsigned long nr_mem_sections(void)
{
	return 1UL << (max_physmem_bits() - SECTION_SIZE_BITS);
}

#define SECTIONS_PER_ROOT 128UL
#define SECTION_ROOT_MASK (SECTIONS_PER_ROOT - 1)
static inline unsigned long nr_section_roots(void)
{
	return nr_mem_sections() / SECTIONS_PER_ROOT;
}
#define SECTION_NR_TO_ROOT(sec) ((sec) / SECTIONS_PER_ROOT)

/* Flag bits of section_mem_map. */
#define SECTION_MARKED_PRESENT (1UL << 0)
#define SECTION_HAS_MEM_MAP (1UL << 1)
#define SECTION_IS_ONLINE (1UL << 2)
#define SECTION_IS_EARLY (1UL << 3)
#define SECTION_TAINT_ZONE_DEVICE (1UL << 4)
#define SECTION_MAP_LAST_BIT 5
#define SECTION_MAP_MASK (~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT SECTION_MAP_LAST_BIT

struct mem_section_usage {
	struct rcu_head rcu;
	unsigned long subsection_map[SUBSECTIONS_PER_SECTION / 64];
	unsigned long pageblock_flags[];
};

struct mem_section {
	/*
	 * Before the memory map exists: the early node above the flag bits.
	 * After: the memory map's address minus 64 x the section's first frame,
	 * so adding a frame number (times 64) gives its descriptor.
	 */
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
	void *page_ext;
	unsigned long pad;
};
static_assert(sizeof(struct mem_section) == 32, "128 descriptors fill one root page");

extern "C" {
extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;

size_t mem_section_usage_size(void);
void sparse_init(void);
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
[[nodiscard]] int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
				     struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
void sparse_remove_section(unsigned long pfn, unsigned long nr_pages,
			   struct vmem_altmap *altmap);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
void *sparse_buffer_alloc(unsigned long size);
struct mem_section *sparse_index_alloc(int nid);
void sparse_buffer_init(unsigned long size, int nid);
void sparse_buffer_fini(void);
extern void *sparsemap_buf;
extern void *sparsemap_buf_end;
void memory_present(int nid, unsigned long start, unsigned long end);
void memblocks_present(void);

/* Memory-map population. */
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap);
void *vmemmap_alloc_block_zero(unsigned long size, int node);
void vmemmap_verify(void *pte, int node, unsigned long start, unsigned long end);
/* The architecture installs and checks one 2 MiB block of the map. */
void vmemmap_set_pmd(void *pmd, void *p, int node, unsigned long addr, unsigned long next);
int vmemmap_check_pmd(void *pmd, int node, unsigned long addr, unsigned long next);

/* The architecture's side of the memory map. */
int vmemmap_populate(unsigned long start, unsigned long end, int node,
		     struct vmem_altmap *altmap);
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);
void vmemmap_populate_print_last(void);

/* Memory-map page accounting (the VM statistics). */
void memmap_pages_add(long delta);
void memmap_boot_pages_add(long delta);
}

static inline unsigned long pfn_to_section_nr(unsigned long pfn)
{
	return pfn >> PFN_SECTION_SHIFT;
}
static inline unsigned long section_nr_to_pfn(unsigned long sec)
{
	return sec << PFN_SECTION_SHIFT;
}
static inline unsigned long subsection_map_index(unsigned long pfn)
{
	return (pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION;
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	if (!mem_section || nr >= nr_mem_sections())
		return nullptr;
	struct mem_section *root = mem_section[SECTION_NR_TO_ROOT(nr)];
	if (!root)
		return nullptr;
	return &root[nr & SECTION_ROOT_MASK];
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline bool present_section(const struct mem_section *s)
{
	return s && (READ_ONCE(s->section_mem_map) & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *s)
{
	return s && (READ_ONCE(s->section_mem_map) & SECTION_HAS_MEM_MAP);
}
static inline bool early_section(const struct mem_section *s)
{
	return s && (READ_ONCE(s->section_mem_map) & SECTION_IS_EARLY);
}
static inline bool online_section(const struct mem_section *s)
{
	return s && (READ_ONCE(s->section_mem_map) & SECTION_IS_ONLINE);
}
static inline bool present_section_nr(unsigned long nr)
{
	return present_section(__nr_to_section(nr));
}
static inline bool valid_section_nr(unsigned long nr)
{
	return valid_section(__nr_to_section(nr));
}
static inline struct page *__section_mem_map_addr(const struct mem_section *s)
{
	return (struct page *)(READ_ONCE(s->section_mem_map) & SECTION_MAP_MASK);
}
static inline struct mem_section_usage *section_to_usage(const struct mem_section *s)
{
	return READ_ONCE(s->usage);
}
static inline int early_section_nid(const struct mem_section *s)
{
	return (int)(s->section_mem_map >> SECTION_NID_SHIFT);
}

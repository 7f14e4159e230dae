/*
 * Per-CPU allocator internals shared by the allocator proper and the code
 * that backs its chunks with memory.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/list.h>
#include <kavro/percpu.h>
#include <kavro/spinlock.h>

/*
 * Free-space summary of one page of a chunk (or, as chunk_md, of the whole
 * chunk). Counts are in map bits of 4 bytes; the hints may underestimate
 * but never overstate the free space.
 */
struct pcpu_block_md {
	int scan_hint;		/* a free run before contig_hint_start */
	int scan_hint_start;
	int contig_hint;	/* largest known free run */
	int contig_hint_start;
	int left_free;		/* free bits at the start */
	int right_free;		/* free bits at the end */
	int first_free;		/* lower bound of the first free bit */
	int nr_bits;
};

struct pcpuobj_ext {
	void *cgroup;
};

struct pcpu_chunk {
	struct list_head list;	/* on one of pcpu_chunk_lists */
	int free_bytes;
	struct pcpu_block_md chunk_md;
	unsigned long *bound_map;
	void *base_addr;	/* unit 0's start; units at + pcpu_unit_offsets[cpu] */
	unsigned long *alloc_map;
	struct pcpu_block_md *md_blocks;
	void *data;		/* backing-specific: the chunk's vmalloc areas */
	bool immutable;		/* never depopulated: the first chunk's pieces */
	bool isolated;		/* out of allocation, waiting for reclaim */
	int start_offset;	/* bytes of the first page before the chunk */
	int end_offset;		/* bytes of the last page after the chunk */
	struct pcpuobj_ext *obj_exts;
	int nr_pages;		/* pages per unit */
	int nr_populated;
	int nr_empty_pop_pages;	/* wholly free pages that have memory */
	unsigned long populated[]; /* one bit per page */
};

#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4

extern "C" {
extern spinlock_t pcpu_lock;
extern struct list_head *pcpu_chunk_lists;
extern int pcpu_nr_slots;
extern int pcpu_free_slot;
extern int pcpu_sidelined_slot;
extern int pcpu_to_depopulate_slot;
extern int pcpu_nr_empty_pop_pages;
extern unsigned long pcpu_nr_populated;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern size_t pcpu_chunk_struct_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern const unsigned long *pcpu_unit_offsets;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern bool pcpu_async_enabled;

/* The first chunk's pieces, over [tmp_addr, tmp_addr + map_size) of its units. */
struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size);

/* Chunk metadata, from the allocator proper. */
struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp);
void pcpu_free_chunk(struct pcpu_chunk *chunk);
void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void *ptr);

/* Map and hint maintenance inside one chunk; callers hold pcpu_lock. */
void pcpu_init_md_blocks(struct pcpu_chunk *chunk);
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start);
int pcpu_free_area(struct pcpu_chunk *chunk, int off);
void pcpu_block_update(struct pcpu_block_md *block, int start, int end);
void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index);
void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan);
void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits);
void pcpu_next_md_free_region(struct pcpu_chunk *chunk, int *bit_off, int *bits);
void pcpu_next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off,
			  int *bits);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);

/*
 * Backing of dynamically created chunks (the first chunk is backed at
 * boot): reserve the congruent areas, give pages memory and take it back,
 * and find the chunk of an address in the running CPU's unit.
 */
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk);
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end);
struct pcpu_chunk *pcpu_addr_to_chunk(void *addr);
}

static inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk)
{
	return chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS;
}

static inline unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu,
					    int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] +
	       ((unsigned long)page_idx << 12);
}

/* Possible CPUs are [0, nr_cpu_ids) until CPU masks describe holes. */
#define pcpu_for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++)

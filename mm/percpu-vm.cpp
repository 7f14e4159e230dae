// Backing of dynamically created per-CPU chunks: the units of a chunk lie
// in congruent vmalloc areas, one per group of the first chunk's layout,
// and their pages get memory only when the allocator populates them.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/topology.h>
#include <kavro/vmalloc.h>
#include <asm/page.h>
#include <asm/vmap.h>

#include "percpu-internal.h"

namespace {

// Shared by every population; pcpu_alloc_mutex serialises its users.
struct page **pcpu_pages_array;

struct page **pcpu_get_pages(void)
{
	if (!pcpu_pages_array) {
		size_t size = pcpu_nr_units * pcpu_unit_pages * sizeof(pcpu_pages_array[0]);
		pcpu_pages_array = static_cast<struct page **>(pcpu_mem_zalloc(size, GFP_KERNEL));
	}
	return pcpu_pages_array;
}

inline int pcpu_page_idx(unsigned int cpu, int page_idx)
{
	return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	pcpu_for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pages[pcpu_page_idx(cpu, i)];
			if (page)
				__free_page(page);
		}
	}
}

// Every CPU's pages come from its own node (the allocator picks the
// running CPU's node for a CPU that has none).
int pcpu_alloc_pages(struct page **pages, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu, tcpu;
	int i;

	gfp |= __GFP_HIGHMEM;
	pcpu_for_each_possible_cpu(cpu) {
		for (i = page_start; i < page_end; i++) {
			struct page **pagep = &pages[pcpu_page_idx(cpu, i)];
			*pagep = alloc_pages_node(cpu_to_node(cpu), gfp, 0);
			if (!*pagep)
				goto err;
		}
	}
	return 0;

err:
	while (--i >= page_start)
		__free_page(pages[pcpu_page_idx(cpu, i)]);
	pcpu_for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		for (i = page_start; i < page_end; i++)
			__free_page(pages[pcpu_page_idx(tcpu, i)]);
	}
	return -ENOMEM;
}

// The page behind a unit page, found through its mapping.
struct page *pcpu_chunk_page(struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	// The first chunk's pages are not vmalloc's to look up.
	WARN_ON(chunk->immutable);
	return vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, page_idx));
}

// Collects the pages and unmaps every unit's range; the TLB is flushed by
// the caller, once for everything it depopulates.
void pcpu_unmap_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	pcpu_for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pcpu_chunk_page(chunk, cpu, i);
			WARN_ON(!page);
			pages[pcpu_page_idx(cpu, i)] = page;
		}
		vunmap_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
				     pcpu_chunk_addr(chunk, cpu, page_end));
	}
}

void pcpu_flush_range(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	arch_flush_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
				pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

// Each page records its chunk, so that free_percpu finds the chunk of an
// address from the page behind it.
int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu, tcpu;
	int err = 0;

	pcpu_for_each_possible_cpu(cpu) {
		err = vmap_pages_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
					       pcpu_chunk_addr(chunk, cpu, page_end),
					       arch_vmalloc_prot(),
					       &pages[pcpu_page_idx(cpu, page_start)], PAGE_SHIFT);
		if (err < 0)
			goto err;
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)]->index = (unsigned long)chunk;
	}
	return 0;

err:
	pcpu_for_each_possible_cpu(tcpu) {
		vunmap_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
				     pcpu_chunk_addr(chunk, tcpu, page_end));
		if (tcpu == cpu)
			break;
	}
	pcpu_flush_range(chunk, page_start, page_end);
	return err;
}

} // namespace

extern "C" {

void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return __vmalloc(size, gfp | __GFP_ZERO);
}

void pcpu_mem_free(void *ptr)
{
	kvfree(ptr);
}

struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp)
{
	auto *chunk = static_cast<struct pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp));
	if (!chunk)
		return nullptr;

	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = pcpu_unit_pages;
	int region_bits = pcpu_chunk_map_bits(chunk);

	chunk->alloc_map = static_cast<unsigned long *>(
		pcpu_mem_zalloc(BITS_TO_LONGS(region_bits) * sizeof(long), gfp));
	if (!chunk->alloc_map)
		goto free_chunk;
	chunk->bound_map = static_cast<unsigned long *>(
		pcpu_mem_zalloc(BITS_TO_LONGS(region_bits + 1) * sizeof(long), gfp));
	if (!chunk->bound_map)
		goto free_alloc_map;
	chunk->md_blocks = static_cast<struct pcpu_block_md *>(
		pcpu_mem_zalloc(chunk->nr_pages * sizeof(chunk->md_blocks[0]), gfp));
	if (!chunk->md_blocks)
		goto free_bound_map;

	pcpu_init_md_blocks(chunk);
	chunk->free_bytes = chunk->nr_pages * PAGE_SIZE;
	return chunk;

free_bound_map:
	pcpu_mem_free(chunk->bound_map);
free_alloc_map:
	pcpu_mem_free(chunk->alloc_map);
free_chunk:
	pcpu_mem_free(chunk);
	return nullptr;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	pcpu_mem_free(chunk->obj_exts);
	pcpu_mem_free(chunk->md_blocks);
	pcpu_mem_free(chunk->bound_map);
	pcpu_mem_free(chunk->alloc_map);
	pcpu_mem_free(chunk);
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	struct page **pages = pcpu_get_pages();
	if (!pages)
		return -ENOMEM;
	if (pcpu_alloc_pages(pages, page_start, page_end, gfp))
		return -ENOMEM;
	if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
		pcpu_free_pages(pages, page_start, page_end);
		return -ENOMEM;
	}
	return 0;
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	if (WARN_ON(!pages))
		return;
	pcpu_unmap_pages(chunk, pages, page_start, page_end);
	pcpu_free_pages(pages, page_start, page_end);
}

void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	pcpu_flush_range(chunk, page_start, page_end);
}

// The units of a chunk lie exactly as in the first chunk: one area per
// group, all at the same distance from one base, so that a CPU's per-CPU
// offset reaches its unit in every chunk.
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk = pcpu_alloc_chunk(gfp);
	if (!chunk)
		return nullptr;

	struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes,
						   pcpu_nr_groups, pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	if (chunk->data)
		pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

struct pcpu_chunk *pcpu_addr_to_chunk(void *addr)
{
	struct page *page = vmalloc_to_page(addr);
	if (WARN_ON(!page))
		return nullptr;
	return reinterpret_cast<struct pcpu_chunk *>(page->index);
}

} // extern "C"

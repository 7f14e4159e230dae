// Allocation inside one per-CPU chunk: an allocation bitmap of 4-byte
// granules, a boundary bitmap marking where allocations start and end, and
// free-space summaries per page and per chunk so that a fit rarely needs a
// bitmap scan. A chunk's maps change only under pcpu_lock.

#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/find.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/pfn.h>

#include "percpu-internal.h"

namespace {

constexpr int kBlockBits = PCPU_BITMAP_BLOCK_BITS;

inline int block_index(int off) { return off / kBlockBits; }
inline int block_off(int off) { return off & (kBlockBits - 1); }
inline int block_to_off(int index, int off) { return index * kBlockBits + off; }

inline unsigned long *index_alloc_map(struct pcpu_chunk *chunk, int index)
{
	return chunk->alloc_map + index * (kBlockBits / BITS_PER_LONG);
}

inline bool region_overlap(int a, int b, int x, int y)
{
	return a < y && x < b;
}

// Whether start a is better aligned than b: more trailing zero bits, and
// offset 0 beats everything.
inline bool better_aligned(unsigned long a, unsigned long b)
{
	if (!a)
		return b != 0;
	return b && __ffs(a) > __ffs(b);
}

// Where a scan for alloc_bits may start: past the scan hint when the
// request cannot fit there anyway.
inline int next_hint(const struct pcpu_block_md *block, int alloc_bits)
{
	if (block->scan_hint && block->contig_hint_start > block->scan_hint_start &&
	    alloc_bits > block->scan_hint)
		return block->scan_hint_start + block->scan_hint;
	return block->first_free;
}

void init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

void update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
	chunk->nr_empty_pop_pages += nr;
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

// Whether [bit_off, bit_off + bits) lies in populated pages; if not,
// *next_off is the first bit of the next populated page.
bool is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
	unsigned int start = PFN_DOWN((unsigned long)bit_off * PCPU_MIN_ALLOC_SIZE);
	unsigned int end = PFN_UP((unsigned long)(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);

	unsigned int rs = find_next_zero_bit(chunk->populated, end, start);
	if (rs >= end)
		return true;
	unsigned int re = find_next_bit(chunk->populated, chunk->nr_pages, rs);
	*next_off = re * (PAGE_SIZE / PCPU_MIN_ALLOC_SIZE);
	return false;
}

// Records in its block a free run that a scan skipped over, from the true
// start of the run, so that the space is not lost to the hints.
void block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int s_off = block_off(bit_off);
	int e_off = s_off + bits;

	if (e_off > kBlockBits)
		return;
	int s_index = block_index(bit_off);
	struct pcpu_block_md *block = chunk->md_blocks + s_index;

	int l_bit = find_last_bit(index_alloc_map(chunk, s_index), s_off);
	s_off = (s_off == l_bit) ? 0 : l_bit + 1;
	pcpu_block_update(block, s_off, e_off);
}

// First-fit search for nr zero bits aligned by align_mask between start
// and size, one free run at a time. Also remembers the largest free run
// it had to pass over.
unsigned long find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
			     unsigned long nr, unsigned long align_mask, unsigned long *largest_off,
			     unsigned long *largest_bits)
{
	unsigned long best_off = 0, best_bits = 0;

	for (;;) {
		unsigned long z = find_next_zero_bit(map, size, start);
		unsigned long index = (z + align_mask) & ~align_mask;
		unsigned long end = index + nr;
		if (end > size) {
			*largest_off = best_off;
			*largest_bits = best_bits;
			return end;
		}
		// The run that starts at z holds the request if it reaches end;
		// otherwise it ends at e, before or after the aligned start.
		unsigned long e = find_next_bit(map, end, z);
		if (e >= end) {
			*largest_off = best_off;
			*largest_bits = best_bits;
			return index;
		}
		unsigned long run = e - z;
		if (run > best_bits || (run == best_bits && better_aligned(z, best_off))) {
			best_off = z;
			best_bits = run;
		}
		start = e + 1;
	}
}

void block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int nr_empty_pages = 0;
	int s_index = block_index(bit_off);
	int e_index = block_index(bit_off + bits - 1);
	int s_off = block_off(bit_off);
	int e_off = block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
	struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

	// Extend the freed area to the whole free run around it; the
	// blocks' contig runs save a scan when they touch it.
	int start = s_off;
	if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
		start = s_block->contig_hint_start;
	} else {
		int l_bit = find_last_bit(index_alloc_map(chunk, s_index), start);
		start = (start == l_bit) ? 0 : l_bit + 1;
	}

	int end = e_off;
	if (e_off == e_block->contig_hint_start)
		end = e_block->contig_hint_start + e_block->contig_hint;
	else
		end = find_next_bit(index_alloc_map(chunk, e_index), kBlockBits, end);

	e_off = (s_index == e_index) ? end : kBlockBits;
	if (!start && e_off == kBlockBits)
		nr_empty_pages++;
	pcpu_block_update(s_block, start, e_off);

	if (s_index != e_index) {
		if (end == kBlockBits)
			nr_empty_pages++;
		pcpu_block_update(e_block, 0, end);

		nr_empty_pages += (e_index - s_index - 1);
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++)
			init_md_block(block, kBlockBits);
	}

	if (nr_empty_pages)
		update_empty_pages(chunk, nr_empty_pages);

	if ((end - start) >= kBlockBits || s_index != e_index)
		pcpu_chunk_refresh_hint(chunk, true);
	else
		pcpu_block_update(&chunk->chunk_md, block_to_off(s_index, start),
				  block_to_off(s_index, end));
}

} // namespace

extern "C" {

// The next free region at or after *bit_off, judged from the block
// summaries alone; *bits is its length. Regions may span blocks.
void pcpu_next_md_free_region(struct pcpu_chunk *chunk, int *bit_off, int *bits)
{
	int i = block_index(*bit_off);
	int boff = block_off(*bit_off);

	*bits = 0;
	for (struct pcpu_block_md *block = chunk->md_blocks + i; i < chunk->nr_pages;
	     block++, i++) {
		if (*bits) {
			*bits += block->left_free;
			if (block->left_free == kBlockBits)
				continue;
			return;
		}
		*bits = block->contig_hint;
		if (*bits && block->contig_hint_start >= boff &&
		    *bits + block->contig_hint_start < kBlockBits) {
			*bit_off = block_to_off(i, block->contig_hint_start);
			return;
		}
		boff = 0;
		*bits = block->right_free;
		*bit_off = (i + 1) * kBlockBits - block->right_free;
	}
}

// The next region at or after *bit_off that can hold alloc_bits at the
// given alignment according to the summaries; the map end if none.
void pcpu_next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off,
		     int *bits)
{
	int i = block_index(*bit_off);
	int boff = block_off(*bit_off);

	*bits = 0;
	for (struct pcpu_block_md *block = chunk->md_blocks + i; i < chunk->nr_pages;
	     block++, i++) {
		if (*bits) {
			*bits += block->left_free;
			if (*bits >= alloc_bits)
				return;
			if (block->left_free == kBlockBits)
				continue;
		}

		*bits = ALIGN(block->contig_hint_start, align) - block->contig_hint_start;
		if (block->contig_hint && block->contig_hint_start >= boff &&
		    block->contig_hint >= *bits + alloc_bits) {
			int start = next_hint(block, alloc_bits);
			*bits += alloc_bits + block->contig_hint_start - start;
			*bit_off = block_to_off(i, start);
			return;
		}
		boff = 0;

		*bit_off = ALIGN(kBlockBits - block->right_free, align);
		*bits = kBlockBits - *bit_off;
		*bit_off = block_to_off(i, *bit_off);
		if (*bits >= alloc_bits)
			return;
	}
	*bit_off = pcpu_chunk_map_bits(chunk);
}

void pcpu_init_md_blocks(struct pcpu_chunk *chunk)
{
	init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < chunk->nr_pages; i++)
		init_md_block(&chunk->md_blocks[i], kBlockBits);
}

int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_free_slot;
	return kmax(fls(size) - 3, 1);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	const struct pcpu_block_md *md = &chunk->chunk_md;

	if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	int contig = end - start;

	block->first_free = kmin(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;

	if (contig > block->contig_hint) {
		if (start > block->contig_hint_start) {
			if (block->contig_hint > block->scan_hint) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = block->contig_hint;
			} else if (start < block->scan_hint_start) {
				// The old scan hint now lies past the new
				// contig run, where it can no longer help.
				block->scan_hint = 0;
			}
		} else {
			block->scan_hint = 0;
		}
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint) {
		if (block->contig_hint_start &&
		    (!start || __ffs(start) > __ffs(block->contig_hint_start))) {
			block->contig_hint_start = start;
			if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
				block->scan_hint = 0;
		} else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	} else {
		if (start < block->contig_hint_start &&
		    (contig > block->scan_hint ||
		     (contig == block->scan_hint && start > block->scan_hint_start))) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	}
}

void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
	struct pcpu_block_md *block = chunk->md_blocks + index;
	unsigned long *map = index_alloc_map(chunk, index);
	int start;

	if (block->scan_hint) {
		start = block->scan_hint_start + block->scan_hint;
		block->contig_hint_start = block->scan_hint_start;
		block->contig_hint = block->scan_hint;
		block->scan_hint = 0;
	} else {
		start = block->first_free;
		block->contig_hint = 0;
	}
	block->right_free = 0;

	unsigned long rs = find_next_zero_bit(map, kBlockBits, start);
	while (rs < (unsigned long)kBlockBits) {
		unsigned long re = find_next_bit(map, kBlockBits, rs);
		pcpu_block_update(block, rs, re);
		rs = find_next_zero_bit(map, kBlockBits, re);
	}
}

void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int bit_off, bits;

	if (!full_scan && md->scan_hint) {
		bit_off = md->scan_hint_start + md->scan_hint;
		md->contig_hint_start = md->scan_hint_start;
		md->contig_hint = md->scan_hint;
		md->scan_hint = 0;
	} else {
		bit_off = md->first_free;
		md->contig_hint = 0;
	}

	int map_bits = pcpu_chunk_map_bits(chunk);
	for (pcpu_next_md_free_region(chunk, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits + 1, pcpu_next_md_free_region(chunk, &bit_off, &bits))
		pcpu_block_update(md, bit_off, bit_off + bits);
}

void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int nr_empty_pages = 0;
	int s_index = block_index(bit_off);
	int e_index = block_index(bit_off + bits - 1);
	int s_off = block_off(bit_off);
	int e_off = block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
	struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

	if (s_block->contig_hint == kBlockBits)
		nr_empty_pages++;

	if (s_off == s_block->first_free)
		s_block->first_free = find_next_zero_bit(index_alloc_map(chunk, s_index), kBlockBits,
							 s_off + bits);

	if (region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint,
			   s_off, s_off + bits))
		s_block->scan_hint = 0;

	if (region_overlap(s_block->contig_hint_start,
			   s_block->contig_hint_start + s_block->contig_hint, s_off, s_off + bits)) {
		if (!s_off)
			s_block->left_free = 0;
		pcpu_block_refresh_hint(chunk, s_index);
	} else {
		s_block->left_free = kmin(s_block->left_free, s_off);
		if (s_index == e_index)
			s_block->right_free = kmin(s_block->right_free, kBlockBits - e_off);
		else
			s_block->right_free = 0;
	}

	if (s_index != e_index) {
		if (e_block->contig_hint == kBlockBits)
			nr_empty_pages++;

		e_block->first_free =
			find_next_zero_bit(index_alloc_map(chunk, e_index), kBlockBits, e_off);

		if (e_off == kBlockBits) {
			// Wholly used: treated as one of the middle blocks.
			e_block++;
		} else {
			if (e_off > e_block->scan_hint_start)
				e_block->scan_hint = 0;
			e_block->left_free = 0;
			if (e_off > e_block->contig_hint_start)
				pcpu_block_refresh_hint(chunk, e_index);
			else
				e_block->right_free = kmin(e_block->right_free, kBlockBits - e_off);
		}

		nr_empty_pages += (e_index - s_index - 1);
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
			block->scan_hint = 0;
			block->contig_hint = 0;
			block->left_free = 0;
			block->right_free = 0;
		}
	}

	if (nr_empty_pages)
		update_empty_pages(chunk, -nr_empty_pages);

	if (region_overlap(chunk_md->scan_hint_start, chunk_md->scan_hint_start + chunk_md->scan_hint,
			   bit_off, bit_off + bits))
		chunk_md->scan_hint = 0;

	if (region_overlap(chunk_md->contig_hint_start,
			   chunk_md->contig_hint_start + chunk_md->contig_hint, bit_off, bit_off + bits))
		pcpu_chunk_refresh_hint(chunk, false);
}

int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_block_md *md = &chunk->chunk_md;
	int bit_off, bits, next_off;
	int map_bits = pcpu_chunk_map_bits(chunk);

	// Cheap rejection: the largest run cannot hold the aligned request.
	bit_off = ALIGN(md->contig_hint_start, (int)align) - md->contig_hint_start;
	if (bit_off + alloc_bits > md->contig_hint)
		return -1;

	bit_off = next_hint(md, alloc_bits);
	for (pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits, pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits)) {
		if (!pop_only || is_populated(chunk, bit_off, bits, &next_off))
			break;
		bit_off = next_off;
		bits = 0;
	}

	if (bit_off >= map_bits)
		return -1;
	return bit_off;
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	unsigned long area_off = 0, area_bits = 0;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int oslot = pcpu_chunk_slot(chunk);

	// The fit came from the hints, so the space is at most a block away.
	int end = kmin(start + alloc_bits + kBlockBits, map_bits);
	unsigned long bit_off = find_zero_area(chunk->alloc_map, end, start, alloc_bits, align - 1,
					       &area_off, &area_bits);
	if (bit_off >= (unsigned long)end)
		return -1;

	if (area_bits)
		block_update_scan(chunk, area_off, area_bits);

	bitmap_set(chunk->alloc_map, bit_off, alloc_bits);
	__set_bit(bit_off, chunk->bound_map);
	if (alloc_bits > 1)
		bitmap_clear(chunk->bound_map, bit_off + 1, alloc_bits - 1);
	__set_bit(bit_off + alloc_bits, chunk->bound_map);

	chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;

	if ((int)bit_off == chunk_md->first_free)
		chunk_md->first_free =
			find_next_zero_bit(chunk->alloc_map, map_bits, bit_off + alloc_bits);

	pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);

	return bit_off * PCPU_MIN_ALLOC_SIZE;
}

int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
	lockdep_assert_held(&pcpu_lock);
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int oslot = pcpu_chunk_slot(chunk);
	int bit_off = off / PCPU_MIN_ALLOC_SIZE;

	int end = find_next_bit(chunk->bound_map, map_bits, bit_off + 1);
	int bits = end - bit_off;
	bitmap_clear(chunk->alloc_map, bit_off, bits);

	int freed = bits * PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	chunk_md->first_free = kmin(chunk_md->first_free, bit_off);

	block_update_hint_free(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

} // extern "C"

// General-purpose pools over caller-supplied address ranges.
//
// Allocation and free touch only the chunk bitmaps, with compare-exchange
// per word, and the chunk list under RCU: they never sleep and may run in
// any context. A run is claimed word by word; when another allocator got
// a bit first, what was claimed is given back and the search goes on.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/find.h>
#include <kavro/genalloc.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <asm/processor.h>

namespace {

inline size_t chunk_size(const struct gen_pool_chunk *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

// Walking the chunk list: the list only ever grows at its head, with the
// new entry complete before it is published.
struct gen_pool_chunk *first_chunk(struct gen_pool *pool)
{
	struct list_head *next = rcu_dereference(pool->chunks.next);

	return next == &pool->chunks ? nullptr : container_of(next, struct gen_pool_chunk, next_chunk);
}

struct gen_pool_chunk *next_chunk(struct gen_pool *pool, struct gen_pool_chunk *chunk)
{
	struct list_head *next = rcu_dereference(chunk->next_chunk.next);

	return next == &pool->chunks ? nullptr : container_of(next, struct gen_pool_chunk, next_chunk);
}

#define for_each_chunk(chunk, pool)                                                            \
	for (chunk = first_chunk(pool); chunk; chunk = next_chunk(pool, chunk))

int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = READ_ONCE(*addr);

	do {
		if (val & mask_to_set)
			return -EBUSY;
		cpu_relax();
	} while (!try_cmpxchg(addr, &val, val | mask_to_set));
	return 0;
}

int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = READ_ONCE(*addr);

	do {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
		cpu_relax();
	} while (!try_cmpxchg(addr, &val, val & ~mask_to_clear));
	return 0;
}

// Sets nr bits from start, word by word; stops at a word with one of its
// bits already set. Returns the number of bits not set (0 on success).
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_set) {
		if (set_bits_ll(p, mask_to_set))
			return nr;
		nr -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		if (set_bits_ll(p, mask_to_set))
			return nr;
	}
	return 0;
}

// The same for clearing: a word is left alone unless all of its bits in
// the range are set.
unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
	}
	return 0;
}

// Whether all nr bits from start are set.
bool bitmap_range_set(const unsigned long *map, unsigned long start, unsigned long nr)
{
	return find_next_zero_bit(map, start + nr, start) >= start + nr;
}

unsigned long roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (BITS_PER_LONG - __builtin_clzl(n - 1));
}

void *dma_alloc_common(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
		       void *data, bool zero)
{
	unsigned long vaddr;

	if (!pool)
		return nullptr;
	vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	if (zero)
		memset((void *)vaddr, 0, size);
	return (void *)vaddr;
}

} // namespace

extern "C" {

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	struct gen_pool *pool = (struct gen_pool *)kmalloc_node(sizeof(*pool), GFP_KERNEL, nid);

	if (pool) {
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = nullptr;
		pool->name = nullptr;
	}
	return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
		       int nid, void *owner)
{
	struct gen_pool_chunk *chunk;
	unsigned long nbits = size >> pool->min_alloc_order;
	size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);

	chunk = (struct gen_pool_chunk *)kvmalloc_node(nbytes, GFP_KERNEL | __GFP_ZERO, nid);
	if (unlikely(chunk == nullptr))
		return -ENOMEM;

	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_long_set(&chunk->avail, (long)size);

	// The chunk is complete before the list (read under RCU) shows it.
	spin_lock(&pool->lock);
	chunk->next_chunk.prev = &pool->chunks;
	chunk->next_chunk.next = pool->chunks.next;
	rcu_assign_pointer(pool->chunks.next, &chunk->next_chunk);
	chunk->next_chunk.next->prev = &chunk->next_chunk;
	spin_unlock(&pool->lock);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	phys_addr_t paddr = (phys_addr_t)-1;

	rcu_read_lock();
	for_each_chunk(chunk, pool) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

void gen_pool_destroy(struct gen_pool *pool)
{
	struct list_head *_chunk, *_next_chunk;
	struct gen_pool_chunk *chunk;
	int order = pool->min_alloc_order;
	unsigned long bit, end_bit;

	list_for_each_safe(_chunk, _next_chunk, &pool->chunks) {
		chunk = list_entry(_chunk, struct gen_pool_chunk, next_chunk);
		list_del(&chunk->next_chunk);

		end_bit = chunk_size(chunk) >> order;
		bit = find_first_bit(chunk->bits, end_bit);
		// An allocation is still out: its holder keeps using memory
		// that is not ours, so the chunk record can still go.
		WARN_ON(bit < end_bit);

		kvfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner)
{
	struct gen_pool_chunk *chunk;
	unsigned long addr = 0;
	int order = pool->min_alloc_order;
	unsigned long nbits, start_bit, end_bit, remain;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;

	nbits = (size + (1UL << order) - 1) >> order;
	rcu_read_lock();
	for_each_chunk(chunk, pool) {
		if (size > (size_t)atomic_long_read(&chunk->avail))
			continue;

		start_bit = 0;
		end_bit = chunk_size(chunk) >> order;
retry:
		start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool,
				 chunk->start_addr);
		if (start_bit >= end_bit)
			continue;
		remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
		if (remain) {
			// Lost a race for part of the run: give back what
			// was claimed and search again from the same place.
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			BUG_ON(remain);
			goto retry;
		}

		addr = chunk->start_addr + ((unsigned long)start_bit << order);
		size = nbits << order;
		atomic_long_sub((long)size, &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		break;
	}
	rcu_read_unlock();
	return addr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	return pool ? dma_alloc_common(pool, size, dma, pool->algo, pool->data, false) : nullptr;
}

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			      genpool_algo_t algo, void *data)
{
	return dma_alloc_common(pool, size, dma, algo, data, false);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {.align = align};

	return dma_alloc_common(pool, size, dma, gen_pool_first_fit_align, &data, false);
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	return pool ? dma_alloc_common(pool, size, dma, pool->algo, pool->data, true) : nullptr;
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			       genpool_algo_t algo, void *data)
{
	return dma_alloc_common(pool, size, dma, algo, data, true);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {.align = align};

	return dma_alloc_common(pool, size, dma, gen_pool_first_fit_align, &data, true);
}

void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	struct gen_pool_chunk *chunk;
	int order = pool->min_alloc_order;
	unsigned long start_bit, nbits, remain;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return;

	nbits = (size + (1UL << order) - 1) >> order;
	rcu_read_lock();
	for_each_chunk(chunk, pool) {
		if (addr < chunk->start_addr || addr > chunk->end_addr)
			continue;
		start_bit = (addr - chunk->start_addr) >> order;
		// A free past the chunk's end, or of units not all
		// allocated, is refused whole rather than half done.
		if (WARN_ON(addr + (nbits << order) - 1 > chunk->end_addr) ||
		    WARN_ON(!bitmap_range_set(chunk->bits, start_bit, nbits))) {
			rcu_read_unlock();
			return;
		}
		remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
		WARN_ON(remain);
		atomic_long_add((long)(nbits << order), &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	// Not from this pool at all.
	WARN_ON(1);
}

void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk,
					  void *data),
			     void *data)
{
	struct gen_pool_chunk *chunk;

	rcu_read_lock();
	for_each_chunk(chunk, pool)
		func(pool, chunk, data);
	rcu_read_unlock();
}

bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size)
{
	bool found = false;
	unsigned long end = start + size - 1;
	struct gen_pool_chunk *chunk;

	rcu_read_lock();
	for_each_chunk(chunk, pool) {
		if (start >= chunk->start_addr && start <= chunk->end_addr) {
			if (end <= chunk->end_addr && end >= start)
				found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t avail = 0;

	rcu_read_lock();
	for_each_chunk(chunk, pool)
		avail += (size_t)atomic_long_read(&chunk->avail);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t size = 0;

	rcu_read_lock();
	for_each_chunk(chunk, pool)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool,
				 unsigned long start_addr)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size,
				       unsigned long start, unsigned int nr, void *data,
				       struct gen_pool *pool, unsigned long start_addr)
{
	struct genpool_data_align *alignment = (struct genpool_data_align *)data;
	unsigned long align_mask, align_off;
	int order = pool->min_alloc_order;

	// Aligned in units, and shifted so that the address, not the bit
	// index, lands on the boundary.
	align_mask = (((unsigned long)alignment->align + (1UL << order) - 1) >> order) - 1;
	align_off = (start_addr & ((unsigned long)alignment->align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool,
				   unsigned long start_addr)
{
	struct genpool_data_fixed *fixed_data = (struct genpool_data_fixed *)data;
	int order = pool->min_alloc_order;
	unsigned long offset_bit, start_bit;

	offset_bit = fixed_data->offset >> order;
	if (WARN_ON(fixed_data->offset & ((1UL << order) - 1)))
		return size;

	start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     struct gen_pool *pool, unsigned long start_addr)
{
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool,
				unsigned long start_addr)
{
	unsigned long start_bit = size;
	unsigned long len = size + 1;
	unsigned long index;

	index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);

		if ((next_bit - index) < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

} // extern "C"

/*
 * General-purpose pools: hand out pieces of memory ranges the normal
 * allocators do not manage (on-chip SRAM, a device window, a reserved DMA
 * region). The owner adds ranges ("chunks"); each keeps a bitmap with one
 * bit per allocation unit of 2^min_alloc_order bytes. Allocation and free
 * are lock-free (compare-exchange on the bitmap words) and may run in any
 * context; only adding a chunk takes the pool's lock.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct gen_pool;

/*
 * A search strategy: the first bit of a free run of nr units in map (of
 * size bits) at or after start, or a value >= size when there is none.
 */
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size,
					unsigned long start, unsigned int nr, void *data,
					struct gen_pool *pool, unsigned long start_addr);

struct gen_pool {
	spinlock_t lock;
	struct list_head chunks; /* newest first, read under RCU */
	int min_alloc_order;
	genpool_algo_t algo;
	void *data;
	const char *name;
};

struct gen_pool_chunk {
	struct list_head next_chunk;
	atomic_long_t avail; /* free bytes: a quick filter, updated after the bitmap */
	phys_addr_t phys_addr; /* of start_addr, or -1 when unknown */
	void *owner;
	unsigned long start_addr;
	unsigned long end_addr; /* inclusive */
	unsigned long bits[]; /* 1 = allocated */
};

/* Data for gen_pool_first_fit_align: the alignment in bytes. */
struct genpool_data_align {
	int align;
};

/* Data for gen_pool_fixed_alloc: the byte offset from the chunk start. */
struct genpool_data_fixed {
	unsigned long offset;
};

extern "C" {
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
[[nodiscard]] int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys,
				     size_t size, int nid, void *owner);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void gen_pool_destroy(struct gen_pool *pool);
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			      genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			       genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk,
					  void *data),
			     void *data);
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool,
				 unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool,
				   unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size,
				       unsigned long start, unsigned int nr, void *data,
				       struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool,
				unsigned long start_addr);
}

[[nodiscard]] static inline int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt,
						  phys_addr_t phys, size_t size, int nid)
{
	return gen_pool_add_owner(pool, virt, phys, size, nid, nullptr);
}

/* A range whose physical address is not known. */
[[nodiscard]] static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr,
					     size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}

static inline unsigned long gen_pool_alloc_owner(struct gen_pool *pool, size_t size,
						 void **owner)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}

static inline unsigned long gen_pool_alloc_algo(struct gen_pool *pool, size_t size,
						genpool_algo_t algo, void *data)
{
	return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}

static inline unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

static inline void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	gen_pool_free_owner(pool, addr, size, nullptr);
}

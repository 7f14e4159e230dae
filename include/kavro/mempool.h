/* Memory pools: a reserve of elements that allocation falls back to. */
#pragma once

#include <kavro/types.h>
#include <kavro/gfp_types.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

/*
 * The reserve is a stack, elements[0..curr_nr), never deeper than min_nr.
 * `lock` (taken with interrupts saved, so frees may come from interrupt
 * context) guards curr_nr and elements; the backend runs outside it.
 */
typedef struct mempool_s {
	spinlock_t lock;
	int min_nr;
	int curr_nr;
	void **elements;
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;
} mempool_t;

extern "C" {
int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
		      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask, int node_id);
int mempool_init_noprof(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
			mempool_free_t *free_fn, void *pool_data);
mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn,
				      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask,
				      int node_id);
void mempool_exit(mempool_t *pool);
void mempool_destroy(mempool_t *pool);
int mempool_resize(mempool_t *pool, int new_min_nr);
void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask);
void *mempool_alloc_preallocated(mempool_t *pool);
void mempool_free(void *element, mempool_t *pool);

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_kvmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kvfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
}

#define mempool_init(...) mempool_init_noprof(__VA_ARGS__)
#define mempool_alloc(...) mempool_alloc_noprof(__VA_ARGS__)
#define mempool_create(min_nr, alloc_fn, free_fn, pool_data)                                  \
	mempool_create_node_noprof(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1)
#define mempool_create_slab_pool(min_nr, kc)                                                   \
	mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)(kc))
#define mempool_create_kmalloc_pool(min_nr, size)                                              \
	mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)(size_t)(size))
#define mempool_create_page_pool(min_nr, order)                                                \
	mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)(order))

// Memory pools: a pre-allocated reserve guarantees that min_nr elements
// can always be had, whatever the backing allocator says.
#include <kavro/kernel.h>
#include <kavro/mempool.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <asm/processor.h>

#include "internal.h"

extern "C" {
void *kvmalloc_node_noprof(size_t size, gfp_t flags, int node);
void kvfree(const void *addr);
}

static void add_element(mempool_t *pool, void *element)
{
	MM_BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool)
{
	return pool->elements[--pool->curr_nr];
}

extern "C" void mempool_exit(mempool_t *pool)
{
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	pool->elements = nullptr;
}

extern "C" void mempool_destroy(mempool_t *pool)
{
	if (unlikely(!pool))
		return;
	mempool_exit(pool);
	kfree(pool);
}

extern "C" int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
				 mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask,
				 int node_id)
{
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	pool->elements = (void **)kmalloc_array(min_nr, sizeof(void *), gfp_mask);
	if (!pool->elements)
		return -ENOMEM;

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (unlikely(!element)) {
			mempool_exit(pool);
			return -ENOMEM;
		}
		add_element(pool, element);
	}
	return 0;
}

extern "C" int mempool_init_noprof(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
				   mempool_free_t *free_fn, void *pool_data)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL,
				 NUMA_NO_NODE);
}

extern "C" mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn,
						 mempool_free_t *free_fn, void *pool_data,
						 gfp_t gfp_mask, int node_id)
{
	mempool_t *pool = (mempool_t *)kzalloc_node(sizeof(mempool_t), gfp_mask, node_id);
	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

extern "C" int mempool_resize(mempool_t *pool, int new_min_nr)
{
	unsigned long flags;
	MM_BUG_ON(new_min_nr <= 0);

	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	void **new_elements = (void **)kmalloc_array(new_min_nr, sizeof(void *), GFP_KERNEL);
	if (!new_elements)
		return -ENOMEM;

	spin_lock_irqsave(&pool->lock, flags);
	if (unlikely(new_min_nr <= pool->min_nr)) {
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		return 0;
	}
	memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(*new_elements));
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

extern "C" void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	void *element;
	unsigned long flags;
	gfp_t gfp_temp;

	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	// The first try must not sleep or start I/O: the reserve comes first.
	gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

	for (;;) {
		element = pool->alloc(gfp_temp, pool->pool_data);
		if (likely(element))
			return element;

		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr)) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			__atomic_thread_fence(__ATOMIC_RELEASE);
			return element;
		}
		spin_unlock_irqrestore(&pool->lock, flags);

		if (gfp_temp != gfp_mask) {
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
			return nullptr;
		// No wait queue yet: poll until an element comes back or memory frees up.
		cpu_relax();
	}
}

extern "C" void *mempool_alloc_preallocated(mempool_t *pool)
{
	void *element = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (likely(pool->curr_nr))
		element = remove_element(pool);
	spin_unlock_irqrestore(&pool->lock, flags);
	if (element)
		__atomic_thread_fence(__ATOMIC_RELEASE);
	return element;
}

extern "C" void mempool_free(void *element, mempool_t *pool)
{
	unsigned long flags;
	if (unlikely(element == nullptr))
		return;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);

	// Refill the reserve before anything goes back to the allocator.
	if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr < pool->min_nr)) {
			add_element(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc_noprof((struct kmem_cache *)pool_data, gfp_mask);
}

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free((struct kmem_cache *)pool_data, element);
}

extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kmalloc_noprof((size_t)pool_data, gfp_mask);
}

extern "C" void mempool_kfree(void *element, void *pool_data)
{
	kfree(element);
}

extern "C" void *mempool_kvmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kvmalloc_node_noprof((size_t)pool_data, gfp_mask, NUMA_NO_NODE);
}

extern "C" void mempool_kvfree(void *element, void *pool_data)
{
	kvfree(element);
}

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages_noprof(gfp_mask, (unsigned int)(long)pool_data);
}

extern "C" void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages((struct page *)element, (unsigned int)(long)pool_data);
}

// Memory pools: a pre-allocated reserve guarantees that min_nr elements
// can always be had, whatever the backing allocator says. The backend is
// tried first; the reserve is the fallback; a caller that may sleep waits
// for an element to come back. Frees refill the reserve before anything
// goes back to the backend.
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mempool.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/wait.h>

#include "internal.h"

namespace {

// How long one wait for a returned element lasts before the backend is
// asked again: memory may have come free without any element coming back.
constexpr long MEMPOOL_WAIT_SLICE = 5 * HZ;

class PoolLock {
public:
	explicit PoolLock(mempool_t *pool) : pool_(pool) { lock(); }
	~PoolLock()
	{
		if (held_)
			unlock();
	}
	PoolLock(const PoolLock &) = delete;
	PoolLock &operator=(const PoolLock &) = delete;
	void lock()
	{
		spin_lock_irqsave(&pool_->lock, flags_);
		held_ = true;
	}
	void unlock()
	{
		held_ = false;
		spin_unlock_irqrestore(&pool_->lock, flags_);
	}

private:
	mempool_t *pool_;
	unsigned long flags_ = 0;
	bool held_ = false;
};

void add_element(mempool_t *pool, void *element)
{
	MM_BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool)
{
	MM_BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

void **alloc_element_array(int nr, gfp_t gfp_mask, int node_id)
{
	size_t bytes;
	if (__builtin_mul_overflow((size_t)nr, sizeof(void *), &bytes))
		return nullptr;
	return static_cast<void **>(kmalloc_node(bytes, gfp_mask, node_id));
}

// An element handed out of the reserve is published before the caller can
// pass it to another CPU's mempool_free, whose unlocked curr_nr test pairs
// with this barrier.
void *publish_reserved(void *element)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	return element;
}

} // namespace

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
	init_waitqueue_head(&pool->wait);

	pool->elements = alloc_element_array(min_nr, gfp_mask, node_id);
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
	auto *pool = static_cast<mempool_t *>(kzalloc_node(sizeof(mempool_t), gfp_mask, node_id));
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
	MM_BUG_ON(new_min_nr <= 0);
	might_resched();

	PoolLock guard(pool);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			guard.unlock();
			pool->free(element, pool->pool_data);
			guard.lock();
		}
		pool->min_nr = new_min_nr;
		return 0;
	}
	guard.unlock();

	void **new_elements = alloc_element_array(new_min_nr, GFP_KERNEL, NUMA_NO_NODE);
	if (!new_elements)
		return -ENOMEM;

	guard.lock();
	if (unlikely(new_min_nr <= pool->min_nr)) {
		// A concurrent resize got there first.
		guard.unlock();
		kfree(new_elements);
		return 0;
	}
	memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(*new_elements));
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	// A short fill is no error: frees top the reserve up later.
	while (pool->curr_nr < pool->min_nr) {
		guard.unlock();
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element)
			return 0;
		guard.lock();
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			guard.unlock();
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
	return 0;
}

extern "C" void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_DIRECT_RECLAIM)
		might_resched();

	// The reserve must not be bypassed by dipping into the page
	// allocator's own emergency reserves, and a failure here is expected.
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	// The first try must not sleep or start I/O: the reserve comes first.
	gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (likely(element))
			return element;

		PoolLock guard(pool);
		if (likely(pool->curr_nr)) {
			element = remove_element(pool);
			guard.unlock();
			return publish_reserved(element);
		}

		// Reserve empty: give the backend a full-strength try first.
		if (gfp_temp != gfp_mask) {
			guard.unlock();
			gfp_temp = gfp_mask;
			continue;
		}

		if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
			return nullptr;

		// Queue before dropping the lock, so a free that refills the
		// reserve after the test above cannot miss this waiter.
		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		guard.unlock();

		int token = io_schedule_prepare();
		schedule_timeout(MEMPOOL_WAIT_SLICE);
		io_schedule_finish(token);
		finish_wait(&pool->wait, &wait);
	}
}

extern "C" void *mempool_alloc_preallocated(mempool_t *pool)
{
	PoolLock guard(pool);
	if (likely(pool->curr_nr)) {
		void *element = remove_element(pool);
		guard.unlock();
		return publish_reserved(element);
	}
	return nullptr;
}

extern "C" void mempool_free(void *element, mempool_t *pool)
{
	if (unlikely(element == nullptr))
		return;

	// Pairs with publish_reserved(): an element that came from the reserve
	// sees the curr_nr of its own removal or later.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);

	// Refill the reserve before anything goes back to the allocator. The
	// unlocked test may be stale; the locked one decides.
	if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
		PoolLock guard(pool);
		if (likely(pool->curr_nr < pool->min_nr)) {
			add_element(pool, element);
			guard.unlock();
			wake_up(&pool->wait);
			return;
		}
	}
	pool->free(element, pool->pool_data);
}

// The ready-made backends; each alloc/free pair is used together.

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc_noprof(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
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
	__free_pages(static_cast<struct page *>(element), (unsigned int)(long)pool_data);
}

/*
 * The memory allocator of map elements that are allocated on demand.
 *
 * Objects carry an 8-byte header in front of what the caller gets; a
 * per-CPU object is a header and a per-CPU pointer. Freed objects go back
 * only after an RCU grace period: lock-free readers of hash chains may
 * still be walking them, and memory they read must stay an element until
 * they are done.
 *
 * This allocator takes its objects from the slab with atomic allocations;
 * the per-CPU caches with watermarks and background refill that make
 * allocation safe from NMI context are not built yet.
 */
#include "memalloc.h"

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/percpu.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>

namespace {

constexpr size_t LLIST_NODE_SZ = 8;
constexpr size_t MAX_CLASS_SIZE = 4096;

struct obj_header {
	struct rcu_head rcu; /* used while waiting to be freed */
	u64 percpu;	     /* the object is a per-CPU pointer holder */
};
static_assert(sizeof(struct obj_header) % 8 == 0, "objects stay 8-byte aligned");

constexpr size_t HDR = sizeof(struct obj_header);

void *raw_alloc(size_t unit, bool percpu)
{
	struct obj_header *h = (struct obj_header *)kzalloc(HDR + (percpu ? sizeof(void *) : unit),
							    GFP_ATOMIC | __GFP_NOWARN);
	if (!h)
		return nullptr;
	h->percpu = percpu;
	if (percpu) {
		void *pptr = __alloc_percpu_gfp(unit, 8, GFP_ATOMIC | __GFP_NOWARN);
		if (!pptr) {
			kfree(h);
			return nullptr;
		}
		*(void **)(h + 1) = pptr;
	}
	return h + 1;
}

void raw_free(struct obj_header *h)
{
	if (h->percpu)
		free_percpu(*(void **)(h + 1));
	kfree(h);
}

void free_rcu_cb(struct rcu_head *head)
{
	raw_free(container_of(head, struct obj_header, rcu));
}

void free_after_gp(void *ptr)
{
	if (!ptr)
		return;
	struct obj_header *h = (struct obj_header *)ptr - 1;
	/* A per-CPU area goes with its holder after the grace period. */
	call_rcu(&h->rcu, free_rcu_cb);
}

} // namespace

extern "C" {

int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu)
{
	if (percpu && size == 0)
		return -EINVAL;
	ma->unit_size = (u32)size;
	ma->percpu = percpu;
	ma->initialised = true;
	return 0;
}

void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma)
{
	/* Objects still waiting for a grace period free themselves. */
	ma->initialised = false;
}

int bpf_mem_alloc_check_size(bool percpu, size_t size)
{
	if (percpu ? size > MAX_CLASS_SIZE : size > MAX_CLASS_SIZE - LLIST_NODE_SZ)
		return -E2BIG;
	return 0;
}

void *bpf_mem_alloc(struct bpf_mem_alloc *ma, size_t size)
{
	if (!size || bpf_mem_alloc_check_size(ma->percpu, size))
		return nullptr;
	return raw_alloc(size, ma->percpu);
}

void bpf_mem_free(struct bpf_mem_alloc *, void *ptr)
{
	free_after_gp(ptr);
}

void bpf_mem_free_rcu(struct bpf_mem_alloc *, void *ptr)
{
	free_after_gp(ptr);
}

void *bpf_mem_cache_alloc(struct bpf_mem_alloc *ma)
{
	return raw_alloc(ma->unit_size, ma->percpu);
}

void bpf_mem_cache_free(struct bpf_mem_alloc *, void *ptr)
{
	free_after_gp(ptr);
}

void bpf_mem_cache_free_rcu(struct bpf_mem_alloc *, void *ptr)
{
	free_after_gp(ptr);
}

} /* extern "C" */

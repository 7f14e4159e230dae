/*
 * Object pools: building and tearing down the per-CPU rings. Pop and push
 * are inline in the header.
 */
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/numa.h>
#include <kavro/objpool.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

static void objpool_free_slot(struct objpool_slot *slot)
{
	if (is_vmalloc_addr(slot))
		vfree(slot);
	else
		kfree(slot);
}

/* Fills one CPU's ring with its share of the objects, building each. */
static int objpool_init_percpu_slot(struct objpool_head *pool, struct objpool_slot *slot,
				    int nodes, void *context, objpool_init_obj_cb objinit)
{
	void *obj = (void *)&slot->entries[pool->capacity];

	slot->mask = (uint32_t)pool->capacity - 1;
	for (int i = 0; i < nodes; i++) {
		if (objinit) {
			int rc = objinit(obj, context);
			if (rc)
				return rc;
		}
		slot->entries[slot->tail & slot->mask] = obj;
		obj = (void *)((char *)obj + pool->obj_size);
		slot->tail++;
		slot->last = slot->tail;
		pool->nr_objs++;
	}
	return 0;
}

static int objpool_init_percpu_slots(struct objpool_head *pool, int nr_objs, void *context,
				     objpool_init_obj_cb objinit)
{
	int nr_cpus = pool->nr_possible_cpus;
	int k = 0;

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		int nodes = nr_objs / nr_cpus;
		if (k < nr_objs % nr_cpus)
			nodes++;
		k++;

		size_t size = sizeof(struct objpool_slot) + sizeof(void *) * (size_t)pool->capacity +
			      (size_t)pool->obj_size * (size_t)nodes;

		/*
		 * Each ring and its objects are one block on the CPU's node.
		 * vmalloc cannot serve atomic callers; the general allocator
		 * is the fallback either way.
		 */
		struct objpool_slot *slot = nullptr;
		if ((pool->gfp & (GFP_ATOMIC | GFP_KERNEL)) != GFP_ATOMIC)
			slot = (struct objpool_slot *)__vmalloc_node_range_noprof(
				size, sizeof(void *), VMALLOC_START, VMALLOC_END, pool->gfp,
				arch_vmalloc_prot(), 0, cpu_to_node((int)cpu), __builtin_return_address(0));
		if (!slot) {
			slot = (struct objpool_slot *)kmalloc_node(size, pool->gfp, cpu_to_node((int)cpu));
			if (!slot)
				return -ENOMEM;
		}
		memset(slot, 0, size);
		pool->cpu_slots[cpu] = slot;

		int rc = objpool_init_percpu_slot(pool, slot, nodes, context, objinit);
		if (rc)
			return rc;
	}
	return 0;
}

static void objpool_fini_percpu_slots(struct objpool_head *pool)
{
	if (!pool->cpu_slots)
		return;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (pool->cpu_slots[cpu])
			objpool_free_slot(pool->cpu_slots[cpu]);
	kfree(pool->cpu_slots);
}

extern "C" int objpool_init(struct objpool_head *pool, int nr_objs, int object_size, gfp_t gfp,
			    void *context, objpool_init_obj_cb objinit, objpool_fini_cb release)
{
	if (nr_objs <= 0 || (unsigned long)nr_objs > OBJPOOL_NR_OBJECT_MAX || object_size <= 0 ||
	    (unsigned long)object_size > OBJPOOL_OBJSIZE_MAX)
		return -EINVAL;

	/* Whole 8-byte units keep every object pointer-aligned. */
	object_size = ALIGN(object_size, 8);
	/* Every ring can hold all objects, so a push never finds it full. */
	int capacity = 1;
	while (capacity < nr_objs)
		capacity <<= 1;

	/* Before the possible CPUs are known there is nowhere to put objects. */
	int nr_possible = (int)num_possible_cpus();
	if (WARN_ON_ONCE(!nr_possible))
		return -EINVAL;

	memset(pool, 0, sizeof(struct objpool_head));
	pool->nr_possible_cpus = nr_possible;
	pool->obj_size = object_size;
	pool->capacity = capacity;
	pool->gfp = gfp & ~__GFP_ZERO;
	pool->context = context;
	pool->release = release;

	size_t slot_size = (size_t)nr_cpu_ids * sizeof(struct objpool_slot *);
	pool->cpu_slots = (struct objpool_slot **)kzalloc(slot_size, pool->gfp);
	if (!pool->cpu_slots)
		return -ENOMEM;

	int rc = objpool_init_percpu_slots(pool, nr_objs, context, objinit);
	if (rc) {
		objpool_fini_percpu_slots(pool);
		pool->cpu_slots = nullptr;
		return rc;
	}

	/* One reference per object plus the owner's. */
	refcount_set(&pool->ref, pool->nr_objs + 1);
	return 0;
}

extern "C" void objpool_free(struct objpool_head *pool)
{
	if (!pool->cpu_slots)
		return;

	objpool_fini_percpu_slots(pool);
	pool->cpu_slots = nullptr;

	if (pool->release)
		pool->release(pool, pool->context);
}

extern "C" int objpool_drop(void *obj, struct objpool_head *pool)
{
	if (!obj || !pool)
		return -EINVAL;

	if (refcount_dec_and_test(&pool->ref)) {
		objpool_free(pool);
		return 0;
	}
	return -EAGAIN;
}

extern "C" void objpool_fini(struct objpool_head *pool)
{
	int count = 1; /* the owner's own reference */

	/* Objects still in the rings are retired now; those out keep the pool. */
	while (objpool_pop(pool))
		count++;

	if (refcount_sub_and_test(count, &pool->ref))
		objpool_free(pool);
}

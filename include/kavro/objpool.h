/*
 * Object pools: a fixed number of preallocated, equally sized objects
 * handed out and taken back without locks and without allocating, from
 * any context. Every possible CPU has a ring of object pointers big
 * enough for all objects of the pool; a CPU pushes to its own ring and
 * pops from its own ring first, then from the others in turn.
 *
 * Ring positions are free-running 32-bit counters: `head` is the next
 * position to pop, `tail` the next position a pusher reserves, `last` the
 * position up to which reserved entries have been written and may be
 * popped.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/irqflags.h>
#include <kavro/refcount.h>
#include <kavro/smp.h>
#include <kavro/types.h>

#define OBJPOOL_NR_OBJECT_MAX (1UL << 24)
#define OBJPOOL_OBJSIZE_MAX (1UL << 16)

struct objpool_slot {
	uint32_t head;
	uint32_t tail;
	uint32_t last;
	uint32_t mask;
	/* capacity object pointers, then this CPU's objects */
	void *entries[];
} __aligned(sizeof(void *));

struct objpool_head;

/* Run once per object while the pool is built; non-zero aborts the build. */
typedef int (*objpool_init_obj_cb)(void *obj, void *context);
/* Called once when the pool is freed. */
typedef int (*objpool_fini_cb)(struct objpool_head *head, void *context);

struct objpool_head {
	int obj_size;
	int nr_objs;
	int nr_possible_cpus;
	int capacity;
	gfp_t gfp;
	refcount_t ref;
	unsigned long flags;
	struct objpool_slot **cpu_slots;
	objpool_fini_cb release;
	void *context;
};

extern "C" {
[[nodiscard]] int objpool_init(struct objpool_head *pool, int nr_objs, int object_size,
			       gfp_t gfp, void *context, objpool_init_obj_cb objinit,
			       objpool_fini_cb release);
int objpool_drop(void *obj, struct objpool_head *pool);
void objpool_free(struct objpool_head *pool);
void objpool_fini(struct objpool_head *pool);
}

/* The next CPU (wrapping) with a ring: the possible CPUs when the pool was made. */
static inline unsigned int objpool_next_cpu(struct objpool_head *pool, unsigned int cpu)
{
	do {
		cpu = cpu + 1 < nr_cpu_ids ? cpu + 1 : 0;
	} while (!pool->cpu_slots[cpu]);
	return cpu;
}

/* Takes one object from a CPU's ring, or NULL when it looks empty. */
static inline void *__objpool_try_get_slot(struct objpool_head *pool, int cpu)
{
	struct objpool_slot *slot = pool->cpu_slots[cpu];
	uint32_t head = smp_load_acquire(&slot->head);

	while (head != READ_ONCE(slot->last)) {
		/*
		 * head and last were read at different times: if last seems to
		 * be more than a whole pool ahead, head is stale. Read it again.
		 */
		if (READ_ONCE(slot->last) - head - 1 >= (uint32_t)pool->nr_objs) {
			head = READ_ONCE(slot->head);
			continue;
		}
		void *obj = READ_ONCE(slot->entries[head & slot->mask]);
		if (__atomic_compare_exchange_n(&slot->head, &head, head + 1, false,
						__ATOMIC_RELEASE, __ATOMIC_RELAXED))
			return obj;
	}
	return nullptr;
}

static inline void *objpool_pop(struct objpool_head *pool)
{
	void *obj = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	unsigned int cpu = (unsigned int)raw_smp_processor_id();
	for (int i = 0; i < pool->nr_possible_cpus; i++) {
		obj = __objpool_try_get_slot(pool, (int)cpu);
		if (obj)
			break;
		cpu = objpool_next_cpu(pool, cpu);
	}
	local_irq_restore(flags);
	return obj;
}

/* Reserves the next position of the local ring; returns it. */
static inline uint32_t __objpool_reserve(struct objpool_head *pool, struct objpool_slot *slot)
{
	uint32_t tail = READ_ONCE(slot->tail);

	for (;;) {
		uint32_t head = READ_ONCE(slot->head);
		/* More outstanding positions than objects: a foreign or doubled push. */
		WARN_ON_ONCE(tail - head > (uint32_t)pool->nr_objs);
		if (__atomic_compare_exchange_n(&slot->tail, &tail, tail + 1, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return tail;
	}
}

/*
 * Publishes the entry written at `pos`. Interrupts are off, so the only
 * push that can run in the middle of this one is an NMI's on the same
 * ring, and it completes before this one resumes. A push that finds an
 * earlier reservation unpublished is such a nested one: it leaves
 * publication to the push it interrupted, which publishes up to the tail
 * it finds (everything reserved by then has been written). Publishing
 * only in order keeps last from ever exposing an unwritten entry or
 * moving backwards.
 */
static inline void __objpool_publish(struct objpool_slot *slot, uint32_t pos)
{
	if (READ_ONCE(slot->last) != pos)
		return;
	uint32_t tail;
	do {
		tail = READ_ONCE(slot->tail);
		smp_store_release(&slot->last, tail);
	} while (READ_ONCE(slot->tail) != tail);
}

static inline int objpool_push(void *obj, struct objpool_head *pool)
{
	unsigned long flags;

	local_irq_save(flags);
	struct objpool_slot *slot = pool->cpu_slots[raw_smp_processor_id()];
	uint32_t pos = __objpool_reserve(pool, slot);
	WRITE_ONCE(slot->entries[pos & slot->mask], obj);
	__objpool_publish(slot, pos);
	local_irq_restore(flags);
	return 0;
}

/*
 * CPU reverse maps: for every CPU, the nearest of a set of objects with a
 * CPU affinity (typically a device's receive queues, one per interrupt).
 * Nearness is graded: the object's own CPUs, their hardware-thread
 * siblings, the same package, the same NUMA node.
 */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/gfp_types.h>
#include <kavro/kref.h>
#include <kavro/types.h>

/* Distance of a CPU whose nearness to any object is unknown. */
#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
	struct kref refcount;
	u16 size;
	void **obj; /* size slots, after near[]; NULL is a free slot */
	struct {
		u16 index;
		u16 dist;
	} near[]; /* one per CPU number */
};

extern "C" {
/* A map of size slots, all free, or NULL (size 0, above 65535, no memory). */
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
/* Drops a reference; 1 when that freed the map. */
int cpu_rmap_put(struct cpu_rmap *rmap);
/* The lowest free slot now holding obj, or -ENOSPC. */
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
[[nodiscard]] int cpu_rmap_update(struct cpu_rmap *rmap, u16 index,
				  const struct cpumask *affinity);

/* Interrupts as objects, kept current by affinity notifications. */
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
[[nodiscard]] int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq);
}

static inline void cpu_rmap_get(struct cpu_rmap *rmap)
{
	kref_get(&rmap->refcount);
}

/* Readers take no lock: an entry may be slightly stale, which costs only locality. */
static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
	return READ_ONCE(rmap->near[cpu].index);
}

static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return READ_ONCE(rmap->obj[cpu_rmap_lookup_index(rmap, cpu)]);
}

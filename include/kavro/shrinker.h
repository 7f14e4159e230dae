/*
 * Shrinkers: caches that can give memory back on request register a count
 * and a scan call. drop_slab (the "drop_caches" sysctl) asks all of them;
 * the page allocator does not call them yet.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/list.h>
#include <kavro/gfp_types.h>

struct mem_cgroup;

struct shrink_control {
	gfp_t gfp_mask;
	int nid;
	unsigned long nr_to_scan;  /* how many to look at in this call */
	unsigned long nr_scanned;  /* how many were looked at, when the scan says */
	struct mem_cgroup *memcg;
};

/* From count: nothing to free. From scan: cannot go on now. */
#define SHRINK_EMPTY (~0UL - 1)
#define SHRINK_STOP (~0UL)

#define SHRINKER_REGISTERED 0x1
#define SHRINKER_NUMA_AWARE 0x4
#define SHRINKER_MEMCG_AWARE 0x8

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	long batch; /* objects per scan call; 0: the default */
	int seeks;
	unsigned int flags;
	void *private_data;
	struct list_head list;
	char name[32];
};

#define DEFAULT_SEEKS 2

extern "C" {
struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...) __printf(2, 3);
void shrinker_register(struct shrinker *shrinker);
/* Unregisters (waiting for calls in progress) and frees; NULL is ignored. */
void shrinker_free(struct shrinker *shrinker);
/* Asks every shrinker to free what it can, until little more comes back. */
void drop_slab(void);
/* One pass over every shrinker; the number of objects freed. */
unsigned long shrink_slab_all(gfp_t gfp_mask);
}

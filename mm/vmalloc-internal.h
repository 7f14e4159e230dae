/* What the vmalloc layers share: the address-space bookkeeping and its nodes. */
#pragma once

#include <kavro/list.h>
#include <kavro/rbtree.h>
#include <kavro/spinlock.h>
#include <kavro/vmalloc.h>
#include <kavro/workqueue.h>

/* Pools hold ready areas of 1 to 256 pages, guard page included. */
#define MAX_VA_SIZE_PAGES 256

/* The reclaim-related bits of a gfp mask: what nested allocations inherit. */
#define GFP_RECLAIM_MASK ((gfp_t)0xbece0)

struct rb_list {
	struct rb_root root;
	struct list_head head;
	spinlock_t lock;
};

struct vmap_pool {
	struct list_head head;
	unsigned long len;
};

struct vmap_node {
	struct vmap_pool pool[MAX_VA_SIZE_PAGES];
	spinlock_t pool_lock;
	bool skip_populate;
	struct rb_list busy;
	struct rb_list lazy;
	struct list_head purge_list;
	struct work_struct purge_work;
	unsigned long nr_purged;
};

extern "C" {
extern struct vmap_node *vmap_nodes;
extern unsigned int nr_vmap_nodes;
extern unsigned int vmap_zone_size;
extern struct rb_root free_vmap_area_root;
extern struct list_head free_vmap_area_list;
extern spinlock_t free_vmap_area_lock;
extern atomic_long_t vmap_lazy_nr;

void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head);
void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from, struct rb_root *root,
			      struct list_head *head);
struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va);
void reclaim_and_purge_vmap_areas(void);
unsigned long lazy_max_pages(void);
unsigned long vmap_node_shrink_count(void);
unsigned long vmap_node_shrink_scan(void);

/* Set up by vmalloc_init for the release paths: per-CPU deferred frees. */
void vfree_deferred_init(void);
}

static inline unsigned long va_size(const struct vmap_area *va)
{
	return va->va_end - va->va_start;
}

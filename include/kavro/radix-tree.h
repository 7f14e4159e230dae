/*
 * The radix-tree interface: the older API over the XArray's own root and
 * nodes. A root is a struct xarray whose flags carry the gfp used for every
 * node allocation and the summary bits of three tags; a node is a struct
 * xa_node. Callers do all the locking; lookups, tag tests and iterations
 * may run under the RCU read lock alone and must be ready for retry entries.
 */
#pragma once

#include <kavro/bitops.h>
#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/kernel.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>
#include <kavro/xarray.h>

#define radix_tree_root xarray
#define radix_tree_node xa_node

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)

/* Nodes one insertion may need: a full new path plus a full extension. */
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
/* An IDR allocation only ever builds one path. */
#define IDR_PRELOAD_SIZE RADIX_TREE_MAX_PATH

/* Root flag bits beyond the gfp: the IDR marker and the tag summaries. */
#define ROOT_IS_IDR ((gfp_t)4)
#define ROOT_TAG_SHIFT 25U
#define RADIX_TREE_GFP_MASK ((gfp_t)0x1FFFFF0)

#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

/* Iteration flags for radix_tree_next_chunk(). */
#define RADIX_TREE_ITER_TAG_MASK 0x0f
#define RADIX_TREE_ITER_TAGGED 0x10
#define RADIX_TREE_ITER_CONTIG 0x20

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

struct radix_tree_iter {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags;
	struct xa_node *node;
};

/*
 * One CPU's reserve of nodes, chained through their parent pointers. It is
 * only touched with preemption disabled, which is all the protection it
 * needs here: `lock` keeps the layout for a configuration that needs more.
 */
struct radix_tree_preload {
	unsigned int lock;
	unsigned int nr;
	struct xa_node *nodes;
};

static inline bool radix_tree_is_internal_node(const void *ptr)
{
	return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

static inline bool radix_tree_empty(const struct radix_tree_root *root)
{
	return root->xa_head == nullptr;
}

static inline void *radix_tree_deref_slot(void **slot)
{
	return rcu_dereference(*slot);
}

static inline void *radix_tree_deref_slot_protected(void **slot, spinlock_t *treelock)
{
	return *slot;
}

/* True when a slot read under RCU must be looked up again. */
static inline int radix_tree_deref_retry(const void *arg)
{
	return unlikely(radix_tree_is_internal_node(arg));
}

static inline int radix_tree_exception(const void *arg)
{
	return unlikely((unsigned long)arg & RADIX_TREE_ENTRY_MASK);
}

extern "C" {
[[nodiscard]] int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct xa_node **nodep, void ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node, void **slot,
			  void *entry);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			     void **slot, void *entry);
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *entry);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void **slot);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
[[nodiscard]] int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr);
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp_mask);
void radix_tree_init(void);
int radix_tree_cpu_dead(unsigned int cpu);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned int flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter);
void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp,
		    unsigned long max);
}

static inline void radix_tree_preload_end(void)
{
	preempt_enable();
}

static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter,
						   unsigned long start)
{
	/*
	 * index 0 with next_index start makes the first chunk lookup begin at
	 * start; index is not 0 only after a wrap past ULONG_MAX.
	 */
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

/* Forget the current chunk: the next step looks the current index up again. */
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

static inline unsigned long __radix_tree_iter_add(const struct radix_tree_iter *iter,
						  unsigned long slots)
{
	return iter->index + slots;
}

static __always_inline long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
	return (long)(iter->next_index - iter->index);
}

static inline void **radix_tree_iter_lookup(const struct radix_tree_root *root,
					    struct radix_tree_iter *iter, unsigned long index)
{
	radix_tree_iter_init(iter, index);
	return radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG);
}

/* Step to the next slot of the current chunk, or NULL at its end. */
static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
						   unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1UL)) {
			iter->index = __radix_tree_iter_add(iter, 1);
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned long offset = __ffs(iter->tags);

			iter->tags >>= offset++;
			iter->index = __radix_tree_iter_add(iter, offset);
			return slot + offset;
		}
	} else {
		long count = radix_tree_chunk_size(iter);

		while (--count > 0) {
			slot++;
			iter->index = __radix_tree_iter_add(iter, 1);
			if (likely(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				/* A hole ends a contiguous walk for good. */
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                              \
	for (slot = radix_tree_iter_init(iter, start);                                  \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                     \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                            \
	for (slot = radix_tree_iter_init(iter, start);                                  \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                       \
	for (slot = radix_tree_iter_init(iter, start);                                  \
	     slot || (slot = radix_tree_next_chunk(root, iter,                          \
						   RADIX_TREE_ITER_TAGGED | (tag)));     \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

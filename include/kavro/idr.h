/*
 * Identifier allocators.
 *
 * The IDR maps small integers to pointers: a radix tree whose tag 0 is an
 * inverted free tag (set while an index is free), with a base for the
 * first identifier and a cursor for cyclic allocation. Its writers are
 * serialised by the caller; idr_find() and the walks need only RCU.
 *
 * The IDA hands out bare small integers: an XArray in allocating mode
 * whose entries are 1024-bit bitmaps, or a value entry for a chunk that
 * only uses its low 63 identifiers (no memory at all). It serialises
 * itself with its XArray lock, interrupts disabled.
 */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/preempt.h>
#include <kavro/radix-tree.h>
#include <kavro/types.h>
#include <kavro/xarray.h>

struct idr {
	struct radix_tree_root idr_rt;
	unsigned int idr_base;
	unsigned int idr_next;
};

#define IDR_FREE 0U
/* An IDR root, with every index free. */
#define IDR_RT_MARKER (ROOT_IS_IDR | (gfp_t)(1U << (ROOT_TAG_SHIFT + IDR_FREE)))

#define IDR_INIT_BASE(name, base)                                              \
	{.idr_rt = RADIX_TREE_INIT(name, IDR_RT_MARKER), .idr_base = (base), .idr_next = 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

#define idr_lock(idr) xa_lock(&(idr)->idr_rt)
#define idr_unlock(idr) xa_unlock(&(idr)->idr_rt)
#define idr_lock_bh(idr) xa_lock_bh(&(idr)->idr_rt)
#define idr_unlock_bh(idr) xa_unlock_bh(&(idr)->idr_rt)
#define idr_lock_irq(idr) xa_lock_irq(&(idr)->idr_rt)
#define idr_unlock_irq(idr) xa_unlock_irq(&(idr)->idr_rt)
#define idr_lock_irqsave(idr, flags) xa_lock_irqsave(&(idr)->idr_rt, flags)
#define idr_unlock_irqrestore(idr, flags) xa_unlock_irqrestore(&(idr)->idr_rt, flags)

extern "C" {
void idr_preload(gfp_t gfp_mask);
[[nodiscard]] int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max,
				gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_find(const struct idr *idr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idr, int *nextid);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
void idr_destroy(struct idr *idr);
}

static inline void idr_init_base(struct idr *idr, int base)
{
	INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = (unsigned int)base;
	idr->idr_next = 0;
}

static inline void idr_init(struct idr *idr)
{
	idr_init_base(idr, 0);
}

/* Empty: nothing stored and no identifier reserved (with a NULL pointer). */
static inline bool idr_is_empty(const struct idr *idr)
{
	return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}

static inline unsigned int idr_get_cursor(const struct idr *idr)
{
	return READ_ONCE(idr->idr_next);
}

static inline void idr_set_cursor(struct idr *idr, unsigned int val)
{
	WRITE_ONCE(idr->idr_next, val);
}

static inline void idr_preload_end(void)
{
	preempt_enable();
}

#define idr_for_each_entry(idr, entry, id)                                     \
	for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id)                             \
	for (tmp = 0, id = 0; ((entry) = tmp <= id ? idr_get_next_ul(idr, &(id)) : nullptr) != nullptr; \
	     tmp = id, ++id)
#define idr_for_each_entry_continue(idr, entry, id)                            \
	for ((entry) = idr_get_next((idr), &(id)); entry; ++id, (entry) = idr_get_next((idr), &(id)))

#define IDA_CHUNK_SIZE 128 /* bytes of one bitmap */
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long))
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == 128, "ida_bitmap is 1024 bits");

struct ida {
	struct xarray xa;
};

#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name) {.xa = XARRAY_INIT(name, IDA_INIT_FLAGS)}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

extern "C" {
int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
}

static inline int ida_alloc(struct ida *ida, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, ~0U, gfp);
}

static inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp)
{
	return ida_alloc_range(ida, min, ~0U, gfp);
}

static inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, max, gfp);
}

static inline void ida_init(struct ida *ida)
{
	xa_init_flags(&ida->xa, IDA_INIT_FLAGS);
}

static inline bool ida_is_empty(const struct ida *ida)
{
	return xa_empty(&ida->xa);
}

/*
 * Identifier allocators. The IDA hands out bare small integers: an XArray
 * in allocating mode whose entries are 1024-bit bitmaps, or a value entry
 * for a chunk that only uses its low 63 identifiers (no memory at all).
 * It serialises itself with its XArray lock, interrupts disabled.
 */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/types.h>
#include <kavro/xarray.h>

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

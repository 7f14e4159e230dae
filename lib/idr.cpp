/*
 * Identifier allocators on top of the XArray and the radix-tree interface.
 */
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/find.h>
#include <kavro/idr.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

namespace {

constexpr unsigned long ida_chunk(unsigned int id)
{
	return id / IDA_BITMAP_BITS;
}

constexpr unsigned int ida_bit(unsigned int id)
{
	return id % IDA_BITMAP_BITS;
}

/* Allocations under the IDA lock must not sleep; the caller's gfp is used
 * only with the lock dropped. */
constexpr gfp_t IDA_LOCKED_GFP = GFP_NOWAIT | __GFP_NOWARN;

} // namespace

extern "C" {

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, ida_chunk(min));
	unsigned int bit;
	unsigned long flags;
	struct ida_bitmap *bitmap;
	/* A spare bitmap: allocated with the lock dropped, or kept from a
	 * store that failed for want of a node. Whatever is left is freed. */
	struct ida_bitmap *alloc = nullptr;
	void *entry;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;

retry:
	bit = ida_bit(min);
	xas_lock_irqsave(&xas, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	if (xas.xa_index > ida_chunk(min))
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			bit = (unsigned int)find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		/* The chunk needs an identifier a value entry cannot hold. */
		bitmap = alloc;
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), IDA_LOCKED_GFP);
		if (!bitmap)
			goto alloc;
		alloc = nullptr;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			bitmap->bitmap[0] = 0;
			alloc = bitmap;
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = (struct ida_bitmap *)entry;
		bit = (unsigned int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;
		__set_bit(bit, bitmap->bitmap);
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else if (bit < BITS_PER_XA_VALUE) {
		xas_store(&xas, xa_mk_value(1UL << bit));
	} else {
		bitmap = alloc;
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), IDA_LOCKED_GFP);
		if (!bitmap)
			goto alloc;
		alloc = nullptr;
		__set_bit(bit, bitmap->bitmap);
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			__clear_bit(bit, bitmap->bitmap);
			alloc = bitmap;
		}
	}
out:
	xas_unlock_irqrestore(&xas, flags);
	if (xas_nomem(&xas, gfp)) {
		xas_set(&xas, ida_chunk(min));
		goto retry;
	}
	kfree(alloc);
	if (xas_error(&xas))
		return xas_error(&xas);
	return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);

alloc:
	xas_unlock_irqrestore(&xas, flags);
	alloc = (struct ida_bitmap *)kzalloc(sizeof(*alloc), gfp);
	if (!alloc)
		return -ENOMEM;
	xas_set(&xas, ida_chunk(min));
	goto retry;

nospc:
	xas_unlock_irqrestore(&xas, flags);
	kfree(alloc);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, ida_chunk(id));
	unsigned int bit = ida_bit(id);
	unsigned long flags;
	void *entry;

	if ((int)id < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	entry = xas_load(&xas);
	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);

		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		/* Storing NULL erases the index, which makes it free again. */
		xas_store(&xas, v ? xa_mk_value(v) : nullptr);
	} else {
		struct ida_bitmap *bitmap = (struct ida_bitmap *)entry;

		if (!bitmap || !test_bit(bit, bitmap->bitmap))
			goto err;
		__clear_bit(bit, bitmap->bitmap);
		xas_set_mark(&xas, XA_FREE_MARK);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			xas_store(&xas, nullptr);
			kfree(bitmap);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}

} // extern "C"

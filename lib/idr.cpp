/*
 * Identifier allocators on top of the XArray and the radix-tree interface.
 */
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/err.h>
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

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int base = idr->idr_base;
	unsigned long id = *nextid;

	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;
	// A pointer that looks like a node would send readers into it.
	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return -EINVAL;
	// The identifier is handed back in 32 bits.
	if (max > UINT_MAX)
		max = UINT_MAX;
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return (int)PTR_ERR(slot);

	*nextid = (u32)(iter.index + base);
	// The slot was free: storing counts it as used even when ptr is NULL.
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = (u32)start;
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;

	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)end - 1 : INT_MAX, gfp);
	if (ret)
		return ret;
	return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	int err;
	unsigned long max = end > 0 ? (unsigned long)end - 1 : INT_MAX;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	if ((int)id < start)
		id = (u32)start;

	err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && id > (u32)start) {
		id = (u32)start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;

	idr->idr_next = id + 1;
	return (int)id;
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	// Below the base the index wraps to one beyond any tree.
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned long base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		int ret;
		unsigned long id = iter.index + base;

		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		ret = fn((int)id, rcu_dereference(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_tree_iter iter;
	void **slot;
	void *entry = nullptr;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = rcu_dereference(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		// A retry entry, or a node that became the head: the tree
		// changed under us.
		if (slot != (void **)&idr->idr_rt.xa_head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = (unsigned long)*nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON_ONCE(id > INT_MAX))
		return nullptr;
	*nextid = (int)id;
	return entry;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct xa_node *node = nullptr;
	void **slot = nullptr;
	void *entry;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return ERR_PTR(-EINVAL);

	id -= idr->idr_base;
	entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_rt, node, slot, ptr);
	return entry;
}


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

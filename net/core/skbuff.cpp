// Socket buffers: allocation, the data-pointer moves, clones and private
// copies, paged data and fragment lists, copies and checksums over the whole
// packet, and the buffer queues.
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/numa.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>

struct kmem_cache *skbuff_cache;

namespace {

constexpr unsigned int shinfo_size = SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
constexpr u16 header_unset = (u16)~0U;
// What a checksum stored as zero is sent as, since zero means "none".
constexpr __sum16 csum_mangled_0 = 0xffff;

// The room for packet data in a head area of osize bytes.
unsigned int head_data_room(size_t osize)
{
	return (unsigned int)((osize - shinfo_size) & ~7ul);
}

void build_skb_around(struct sk_buff *skb, void *data, unsigned int room)
{
	memset(skb, 0, offsetof(struct sk_buff, tail));
	skb->truesize = SKB_TRUESIZE(room);
	refcount_set(&skb->users, 1);
	skb->head = static_cast<unsigned char *>(data);
	skb->data = skb->head;
	skb->tail = 0;
	skb->end = room;
	skb->mac_header = header_unset;
	skb->network_header = header_unset;
	skb->transport_header = header_unset;
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&shinfo->dataref, 1);
}

// Moves the header offsets of a buffer whose bytes moved by off.
void headers_offset_update(struct sk_buff *skb, int off)
{
	if (skb->mac_header != header_unset)
		skb->mac_header += off;
	if (skb->network_header != header_unset)
		skb->network_header += off;
	if (skb->transport_header != header_unset)
		skb->transport_header += off;
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start += off;
}

// Copies the metadata of old into n, keeping n's own data layout; the copy
// belongs to no socket and sits on no queue.
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	unsigned char *head = n->head, *data = n->data;
	unsigned int tail = n->tail, end = n->end, truesize = n->truesize;
	unsigned int len = n->len, data_len = n->data_len;

	memcpy(static_cast<void *>(n), old, offsetof(struct sk_buff, tail));
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	n->destructor = nullptr;
	n->cloned = 0;
	n->nohdr = 0;
	n->head = head;
	n->data = data;
	n->tail = tail;
	n->end = end;
	n->truesize = truesize;
	n->len = len;
	n->data_len = data_len;
	refcount_set(&n->users, 1);
	headers_offset_update(n, (int)skb_headroom(n) - (int)skb_headroom(old));
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

void skb_release_data(struct sk_buff *skb, enum skb_drop_reason reason)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	// Clones share the head area: the last one to go frees it.
	if (skb->cloned && !atomic_dec_and_test(&shinfo->dataref))
		return;
	for (int i = 0; i < shinfo->nr_frags; i++)
		put_page(skb_frag_page(&shinfo->frags[i]));
	if (shinfo->frag_list)
		kfree_skb_list_reason(shinfo->frag_list, reason);
	kfree(skb->head);
}

void skb_release_head_state(struct sk_buff *skb)
{
	skb->_skb_refdst = 0;
	if (skb->destructor)
		skb->destructor(skb);
}

void skb_release_all(struct sk_buff *skb, enum skb_drop_reason reason)
{
	skb_release_head_state(skb);
	if (likely(skb->head))
		skb_release_data(skb, reason);
}

/*
 * Calls fn(address, length, position) over bytes [offset, offset + len) of
 * the packet in order: the linear part, the pages, then the fragment list's
 * buffers; position counts the bytes already passed. Stops at the first
 * negative result; -EFAULT when the range is not inside the packet.
 */
template <typename F>
int skb_walk_range(const struct sk_buff *skb, int offset, int len, int pos, F &&fn)
{
	int start = (int)skb_headlen(skb);
	int copy, ret;

	if (offset < 0 || len < 0 || offset > (int)skb->len - len)
		return -EFAULT;
	if ((copy = start - offset) > 0) {
		if (copy > len)
			copy = len;
		if ((ret = fn(skb->data + offset, copy, pos)) < 0)
			return ret;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos += copy;
	}
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		const skb_frag_t *frag = &shinfo->frags[i];
		int end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u8 *vaddr = static_cast<u8 *>(skb_frag_address(frag));
			if ((ret = fn(vaddr + offset - start, copy, pos)) < 0)
				return ret;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	struct sk_buff *frag_iter;
	skb_walk_frags(skb, frag_iter) {
		int end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if ((ret = skb_walk_range(frag_iter, offset - start, copy, pos, fn)) < 0)
				return ret;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

// Gives up skb for its replacement nskb: consumed when there is one,
// dropped when making it failed.
struct sk_buff *replace_skb(struct sk_buff *skb, struct sk_buff *nskb)
{
	if (likely(nskb))
		consume_skb(skb);
	else
		kfree_skb(skb);
	return nskb;
}

} // namespace

extern "C" {

void *skb_frag_address(const skb_frag_t *frag)
{
	return static_cast<u8 *>(page_address(skb_frag_page(frag))) + skb_frag_off(frag);
}

void skb_init(void)
{
	if (skbuff_cache)
		return;
	skbuff_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
	// One node is as good as another here: the buffers are not tied to
	// a device's memory.
	struct sk_buff *skb = static_cast<struct sk_buff *>(
		kmem_cache_alloc(skbuff_cache, gfp_mask & ~__GFP_ZERO));
	if (!skb)
		return nullptr;
	void *data = kmalloc(SKB_DATA_ALIGN(size) + shinfo_size, gfp_mask & ~__GFP_ZERO);
	if (!data) {
		kmem_cache_free(skbuff_cache, skb);
		return nullptr;
	}
	// The allocator's size class may hold more: all of it is usable.
	build_skb_around(skb, data, head_data_room(ksize(data)));
	return skb;
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 0, NUMA_NO_NODE);
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp)
{
	struct sk_buff *skb = __alloc_skb(length + NET_SKB_PAD, gfp, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}

struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

struct sk_buff *dev_alloc_skb(unsigned int length)
{
	return __netdev_alloc_skb(nullptr, length, GFP_ATOMIC);
}

struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
	size_t osize = frag_size ? frag_size : ksize(data);
	if (osize < shinfo_size)
		return nullptr;
	struct sk_buff *skb =
		static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC));
	if (!skb)
		return nullptr;
	build_skb_around(skb, data, head_data_room(osize));
	return skb;
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	return __build_skb(data, frag_size);
}

void __kfree_skb(struct sk_buff *skb)
{
	skb_release_all(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	kmem_cache_free(skbuff_cache, skb);
}

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (!skb_unref(skb))
		return;
	skb_release_all(skb, reason);
	kmem_cache_free(skbuff_cache, skb);
}

void sk_skb_reason_drop(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	kfree_skb_reason(skb, reason);
}

void kfree_skb(struct sk_buff *skb)
{
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason)
{
	while (segs) {
		struct sk_buff *next = segs->next;
		kfree_skb_reason(segs, reason);
		segs = next;
	}
}

void consume_skb(struct sk_buff *skb)
{
	kfree_skb_reason(skb, SKB_CONSUMED);
}

void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	kfree_skb_reason(skb, reason);
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(skb_is_nonlinear(skb));
	void *tmp = skb_tail_pointer(skb);
	// Writing past the head area would corrupt the shared information.
	BUG_ON(len > skb->end - skb->tail);
	skb->tail += len;
	skb->len += len;
	return tmp;
}

void *skb_push(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(len > skb_headroom(skb));
	return __skb_push(skb, len);
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb_headlen(skb)))
		return nullptr;
	return __skb_pull(skb, len);
}

void *skb_pull_data(struct sk_buff *skb, size_t len)
{
	void *data = skb->data;
	if (len > skb->len || !pskb_may_pull(skb, (unsigned int)len))
		return nullptr;
	__skb_pull(skb, (unsigned int)len);
	return data;
}

void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len || !pskb_may_pull(skb, len))
		return nullptr;
	unsigned char *data = skb->data;
	__skb_pull(skb, len);
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	// Paged data is cut with pskb_trim, which may need memory.
	if (WARN_ON_ONCE(skb->data_len))
		return;
	if (skb->len > len)
		__skb_trim(skb, len);
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	BUG_ON(nhead < 0 || ntail < 0);
	BUG_ON(skb_shared(skb));

	struct skb_shared_info *old = skb_shinfo(skb);
	size_t size =
		SKB_DATA_ALIGN((unsigned int)nhead + skb_end_offset(skb) + (unsigned int)ntail) +
		shinfo_size;
	unsigned char *data = static_cast<unsigned char *>(kmalloc(size, gfp_mask & ~__GFP_ZERO));
	if (!data)
		return -ENOMEM;
	unsigned int room = head_data_room(ksize(data));

	memcpy(data + nhead, skb->head, skb->tail);
	memcpy(data + room, old,
	       offsetof(struct skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag_t));

	if (skb_cloned(skb)) {
		// The old area stays with the clones: take our own references
		// to what the new area lists before dropping ours on the old.
		for (int i = 0; i < old->nr_frags; i++)
			get_page(skb_frag_page(&old->frags[i]));
		struct sk_buff *list;
		skb_walk_frags(skb, list)
			skb_get(list);
		skb_release_data(skb, SKB_CONSUMED);
	} else {
		kfree(skb->head);
	}
	int off = nhead;
	unsigned int old_room = skb->end;
	skb->data = data + nhead + (skb->data - skb->head);
	skb->head = data;
	skb->end = room;
	skb->tail += off;
	headers_offset_update(skb, off);
	skb->cloned = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	// A buffer charged to a socket keeps its charge until it is uncharged.
	if (!skb->sk || skb->destructor == nullptr)
		skb->truesize += room - old_room;
	return 0;
}

struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - (int)skb_headroom(skb);
	if (delta <= 0)
		return skb;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		consume_skb(skb);
		if (!nskb)
			return nullptr;
		skb = nskb;
	}
	if (pskb_expand_head(skb, (int)SKB_DATA_ALIGN((unsigned int)delta), 0, GFP_ATOMIC)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	// Room for delta more linear bytes, in a head area of our own.
	int eat = (int)(skb->tail + delta) - (int)skb->end;
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	if (skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta))
		return nullptr;

	struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (skb_has_frag_list(skb)) {
		eat = delta;
		for (int i = 0; i < shinfo->nr_frags; i++) {
			eat -= (int)skb_frag_size(&shinfo->frags[i]);
			if (eat <= 0)
				break;
		}
		// Bytes came from the fragment list too: drop what was taken.
		if (eat > 0) {
			struct sk_buff *list = shinfo->frag_list, *clone = nullptr, *insp = nullptr;
			do {
				if ((int)list->len <= eat) {
					eat -= (int)list->len;
					list = list->next;
					insp = list;
				} else {
					if (skb_shared(list)) {
						clone = skb_clone(list, GFP_ATOMIC);
						if (!clone)
							return nullptr;
						insp = list->next;
						list = clone;
					} else {
						insp = list;
					}
					if (!pskb_pull(list, (unsigned int)eat)) {
						kfree_skb(clone);
						return nullptr;
					}
					break;
				}
			} while (eat);
			while ((list = shinfo->frag_list) != insp) {
				shinfo->frag_list = list->next;
				consume_skb(list);
			}
			if (clone) {
				clone->next = list;
				shinfo->frag_list = clone;
			}
		}
	}

	eat = delta;
	int k = 0;
	for (int i = 0; i < shinfo->nr_frags; i++) {
		int size = (int)skb_frag_size(&shinfo->frags[i]);
		if (size <= eat) {
			put_page(skb_frag_page(&shinfo->frags[i]));
			eat -= size;
		} else {
			shinfo->frags[k] = shinfo->frags[i];
			if (eat) {
				shinfo->frags[k].offset += eat;
				shinfo->frags[k].len -= eat;
				eat = 0;
			}
			k++;
		}
	}
	shinfo->nr_frags = (u8)k;
	skb->tail += delta;
	skb->data_len -= delta;
	return skb_tail_pointer(skb);
}

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;

	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int nfrags = shinfo->nr_frags;
	int offset = (int)skb_headlen(skb);
	int i = 0;
	bool cut = false; // whether the end falls in the linear part or the pages

	if (offset >= (int)len) {
		cut = true;
	} else {
		for (; i < nfrags; i++) {
			int end = offset + (int)skb_frag_size(&shinfo->frags[i]);
			if (end < (int)len) {
				offset = end;
				continue;
			}
			shinfo->frags[i].len = len - offset;
			i++;
			cut = true;
			break;
		}
	}
	if (cut) {
		shinfo->nr_frags = (u8)i;
		for (; i < nfrags; i++)
			put_page(skb_frag_page(&shinfo->frags[i]));
		if (shinfo->frag_list) {
			kfree_skb_list_reason(shinfo->frag_list, SKB_CONSUMED);
			shinfo->frag_list = nullptr;
		}
	} else {
		struct sk_buff **fragp, *frag;
		for (fragp = &shinfo->frag_list; (frag = *fragp); fragp = &frag->next) {
			int end = offset + (int)frag->len;
			if (skb_shared(frag)) {
				struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
				if (!nfrag)
					return -ENOMEM;
				nfrag->next = frag->next;
				consume_skb(frag);
				frag = nfrag;
				*fragp = frag;
			}
			if (end < (int)len) {
				offset = end;
				continue;
			}
			if (end > (int)len) {
				int err = pskb_trim(frag, len - offset);
				if (err)
					return err;
			}
			kfree_skb_list_reason(frag->next, SKB_CONSUMED);
			frag->next = nullptr;
			break;
		}
	}

	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, (int)len);
	}
	return 0;
}

int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		int delta_len = (int)(skb->len - len);
		skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, (int)len, delta_len, 0),
					   (int)len);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		int hdlen = (int)len > (int)skb_headlen(skb) ? (int)skb_headlen(skb) : (int)len;
		if (skb_checksum_start_offset(skb) + skb->csum_offset + 2 > hdlen)
			return -EINVAL;
	}
	return __pskb_trim(skb, len);
}

int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len)
{
	if (!pskb_may_pull(skb, write_len))
		return -ENOMEM;
	if (!skb_cloned(skb))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error)
{
	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, pad);
		return 0;
	}
	int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
	int err = 0;
	if (ntail > 0 || skb_cloned(skb))
		err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
	if (!err)
		err = skb_linearize(skb);
	if (err) {
		if (free_on_error)
			kfree_skb(skb);
		return err;
	}
	memset(skb->data + skb->len, 0, pad);
	return 0;
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sk_buff *n =
		static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_cache, gfp_mask & ~__GFP_ZERO));
	if (!n)
		return nullptr;
	memcpy(static_cast<void *>(n), skb, sizeof(*n));
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	n->destructor = nullptr;
	refcount_set(&n->users, 1);
	n->cloned = 1;
	skb->cloned = 1;
	atomic_inc(&skb_shinfo(skb)->dataref);
	return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
				gfp_t gfp_mask)
{
	struct sk_buff *n = __alloc_skb(newheadroom + skb->len + newtailroom, gfp_mask, 0,
					NUMA_NO_NODE);
	if (!n)
		return nullptr;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	// The old headroom travels along as far as the new one holds it.
	int head_copy = (int)skb_headroom(skb) < newheadroom ? (int)skb_headroom(skb) : newheadroom;
	memcpy(n->data - head_copy, skb->data - head_copy, head_copy);
	BUG_ON(skb_copy_bits(skb, 0, n->data, (int)skb->len));
	copy_skb_header(n, skb);
	return n;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	return skb_copy_expand(skb, (int)skb_headroom(skb),
			       skb_is_nonlinear(skb) ? 0 : skb_tailroom(skb), gfp_mask);
}

struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
	unsigned int size = skb_headlen(skb) + headroom;
	struct sk_buff *n = __alloc_skb(size, gfp_mask, 0, NUMA_NO_NODE);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	memcpy(n->data, skb->data, skb_headlen(skb));
	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;

	struct skb_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(n);
	for (int i = 0; i < from->nr_frags; i++) {
		to->frags[i] = from->frags[i];
		get_page(skb_frag_page(&from->frags[i]));
	}
	to->nr_frags = from->nr_frags;
	to->frag_list = from->frag_list;
	struct sk_buff *list;
	skb_walk_frags(n, list)
		skb_get(list);
	copy_skb_header(n, skb);
	return n;
}

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - (int)skb_headroom(skb);
	if (delta <= 0)
		return __pskb_copy(skb, (int)skb_headroom(skb), GFP_ATOMIC);
	struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
	if (n && pskb_expand_head(n, (int)SKB_DATA_ALIGN((unsigned int)delta), 0, GFP_ATOMIC)) {
		kfree_skb(n);
		n = nullptr;
	}
	return n;
}

struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri)
{
	if (!skb_cloned(skb))
		return skb;
	return replace_skb(skb, skb_copy(skb, pri));
}

struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	if (!skb_shared(skb))
		return skb;
	return replace_skb(skb, skb_clone(skb, pri));
}

struct sk_buff *alloc_skb_for_msg(struct sk_buff *first)
{
	struct sk_buff *n = alloc_skb(0, GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->len = first->len;
	n->data_len = first->len;
	n->truesize = first->truesize;
	skb_shinfo(n)->frag_list = first;
	copy_skb_header(n, first);
	return n;
}

void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
	frag->netmem = page;
	frag->offset = (unsigned int)off;
	frag->len = (unsigned int)size;
	skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}

void skb_add_rx_frag_netmem(struct sk_buff *skb, int i, struct page *netmem, int off, int size,
			    unsigned int truesize)
{
	BUG_ON(i >= MAX_SKB_FRAGS);
	skb_fill_page_desc(skb, i, netmem, off, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
		     unsigned int truesize)
{
	skb_add_rx_frag_netmem(skb, i, page, off, size, truesize);
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	u8 *dst = static_cast<u8 *>(to);
	return skb_walk_range(skb, offset, len, 0, [dst](u8 *p, int n, int pos) {
		memcpy(dst + pos, p, n);
		return 0;
	});
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	const u8 *src = static_cast<const u8 *>(from);
	return skb_walk_range(skb, offset, len, 0, [src](u8 *p, int n, int pos) {
		memcpy(p, src + pos, n);
		return 0;
	});
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	skb_walk_range(skb, offset, len, 0, [&csum](u8 *p, int n, int pos) {
		csum = csum_block_add(csum, csum_partial(p, n, 0), pos);
		return 0;
	});
	return csum;
}

__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len)
{
	__wsum csum = 0;
	skb_walk_range(skb, offset, len, 0, [&csum, to](u8 *p, int n, int pos) {
		csum = csum_block_add(csum, csum_partial_copy_nocheck(p, to + pos, n, 0), pos);
		return 0;
	});
	return csum;
}

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	// skb->csum holds what the caller added (the pseudo-header sum, or
	// the device's sum over the packet already checked against it).
	__sum16 sum = csum_fold(csum_add(skb->csum, csum));
	if (!sum) {
		skb->csum_valid = 1;
		if (skb->ip_summed != CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	skb->csum = csum;
	skb->ip_summed = skb->ip_summed == CHECKSUM_UNNECESSARY ? CHECKSUM_UNNECESSARY
								 : CHECKSUM_COMPLETE;
	skb->csum_complete_sw = 1;
	return sum;
}

int skb_checksum_help(struct sk_buff *skb)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		return 0;
	int offset = skb_checksum_start_offset(skb);
	if (WARN_ON_ONCE(offset < 0 || offset >= (int)skb_headlen(skb)))
		return -EINVAL;
	__wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
	offset += skb->csum_offset;
	if (WARN_ON_ONCE(offset + 2 > (int)skb_headlen(skb)))
		return -EINVAL;
	int ret = skb_ensure_writable(skb, (unsigned int)offset + 2);
	if (ret)
		return ret;
	__sum16 folded = csum_fold(csum);
	if (!folded)
		folded = csum_mangled_0;
	memcpy(skb->data + offset, &folded, sizeof(folded));
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
	u32 csum_start = skb_headroom(skb) + (u32)start;
	if (unlikely(csum_start >= 0xffffu || csum_end > skb_headlen(skb)))
		return false;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)csum_start;
	skb->csum_offset = off;
	skb->transport_header = (u16)csum_start;
	return true;
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = 0;
	skb->_skb_refdst = 0;
	skb->scrubbed = 1;
	if (!xnet)
		return;
	skb->mark = 0;
	skb_clear_tstamp(skb);
}

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	return skb_walk_range(skb, offset, len, 0, [to](u8 *p, int n, int) {
		return _copy_to_iter(p, n, to) == (size_t)n ? 0 : -EFAULT;
	});
}

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	return skb_walk_range(skb, offset, len, 0, [from](u8 *p, int n, int) {
		return _copy_from_iter(p, n, from) == (size_t)n ? 0 : -EFAULT;
	});
}

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSaveGuard g(&list->lock);
	__skb_queue_head(list, newsk);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSaveGuard g(&list->lock);
	__skb_queue_tail(list, newsk);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard g(&list->lock);
	return __skb_dequeue(list);
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard g(&list->lock);
	return __skb_dequeue_tail(list);
}

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard g(&list->lock);
	__skb_unlink(skb, list);
}

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard g(&list->lock);
	__skb_queue_after(list, old, newsk);
}

void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason)
{
	struct sk_buff_head tmp;
	__skb_queue_head_init(&tmp);
	{
		// Freeing runs destructors: not under the queue's lock.
		SpinLockIrqSaveGuard g(&list->lock);
		skb_queue_splice_tail_init(list, &tmp);
	}
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&tmp)))
		kfree_skb_reason(skb, reason);
}

} // extern "C"

/*
 * Socket buffers: one packet's data and metadata.
 *
 * The data lives in a head area [head, head + end) followed by the shared
 * information (page fragments, a list of further buffers, the data
 * reference count). The bytes of the packet are the linear part
 * [data, tail), then the page fragments in order, then the buffers of the
 * fragment list: len counts all of them, data_len the non-linear part.
 *
 * Clones share the head area; a clone's data may be read but not written
 * until the owner makes it private (pskb_expand_head).
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/checksum.h>
#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/types.h>

struct sock;
struct net_device;
struct page;
struct iov_iter;
struct msghdr;

/* Fragments one buffer may carry: 64 KiB of payload in pages, plus two. */
#define MAX_SKB_FRAGS 17

/* Why a buffer was freed. */
enum skb_drop_reason {
	SKB_NOT_DROPPED_YET = 0,
	SKB_CONSUMED = 1,
	SKB_DROP_REASON_NOT_SPECIFIED = 2,
	SKB_DROP_REASON_NO_SOCKET = 3,
	SKB_DROP_REASON_PKT_TOO_SMALL = 4,
	SKB_DROP_REASON_SOCKET_FILTER = 6,
	SKB_DROP_REASON_SOCKET_RCVBUFF = 16,
	SKB_DROP_REASON_DEV_READY = 28,
	SKB_DROP_REASON_NEIGH_FAILED = 50,
	SKB_DROP_REASON_NEIGH_QUEUEFULL = 51,
	SKB_DROP_REASON_NEIGH_DEAD = 52,
	SKB_DROP_REASON_CPU_BACKLOG = 59,
	SKB_DROP_REASON_UNHANDLED_PROTO = 61,
	SKB_DROP_REASON_NOMEM = 77,
	SKB_DROP_REASON_QUEUE_PURGE = 85,
	SKB_DROP_REASON_PACKET_SOCK_ERROR = 87,
	SKB_DROP_REASON_MAX = 128,
};

/* How much of the checksum the device has done (ip_summed). */
enum : u8 {
	CHECKSUM_NONE = 0,	  // nothing: software verifies or computes it
	CHECKSUM_UNNECESSARY = 1, // verified on receive
	CHECKSUM_COMPLETE = 2,	  // csum holds the sum over the whole packet on receive
	CHECKSUM_PARTIAL = 3,	  // on send: to be completed from csum_start at csum_offset
};

/* Who a received packet is addressed to (pkt_type). */
enum : u8 {
	PACKET_HOST = 0,
	PACKET_BROADCAST = 1,
	PACKET_MULTICAST = 2,
	PACKET_OTHERHOST = 3,
	PACKET_OUTGOING = 4,
	PACKET_LOOPBACK = 5,
};

/* Transmit timestamp requests (skb_shared_info.tx_flags). */
enum : u8 {
	SKBTX_HW_TSTAMP = 1 << 0,
	SKBTX_SW_TSTAMP = 1 << 1,
	SKBTX_IN_PROGRESS = 1 << 2,
	SKBTX_HW_TSTAMP_USE_CYCLES = 1 << 3,
	SKBTX_WIFI_STATUS = 1 << 4,
	SKBTX_HW_TSTAMP_NETDEV = 1 << 5,
	SKBTX_SCHED_TSTAMP = 1 << 6,
};

/* One page fragment of a buffer's paged data. */
struct skb_frag {
	struct page *netmem;
	unsigned int len;
	unsigned int offset;
};
typedef struct skb_frag skb_frag_t;

/* Shared by a buffer and its clones; sits at the end of the head area. */
struct skb_shared_info {
	u8 flags;
	u8 meta_len;
	u8 nr_frags;
	u8 tx_flags;
	unsigned short gso_size;
	unsigned short gso_segs;
	struct sk_buff *frag_list;
	u64 hwtstamps;
	unsigned int gso_type;
	u32 tskey;
	/* Buffers whose data is this head area: the buffer and its clones. */
	atomic_t dataref;
	void *destructor_arg;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

struct sk_buff {
	union {
		struct {
			struct sk_buff *next;
			struct sk_buff *prev;
		};
		struct list_head list;
	};
	struct sock *sk;
	ktime_t tstamp;
	struct net_device *dev;
	/* Control area: private to the layer that holds the buffer. */
	char cb[48] __aligned(8);
	unsigned long _skb_refdst;
	void (*destructor)(struct sk_buff *skb);

	unsigned int len;
	unsigned int data_len;
	u16 mac_len;
	u16 hdr_len;
	u16 queue_mapping;

	u8 cloned : 1;
	u8 nohdr : 1;
	u8 peeked : 1;
	u8 head_frag : 1;
	u8 pfmemalloc : 1;
	u8 pkt_type : 3;

	u8 ip_summed : 2;
	u8 ooo_okay : 1;
	u8 l4_hash : 1;
	u8 sw_hash : 1;
	u8 csum_valid : 1;
	u8 csum_level : 2;

	u8 csum_complete_sw : 1;
	/* The stamp was made when a reader asked, not when the packet came. */
	u8 false_tstamp : 1;
	/* A wireless device reported whether the frame was acknowledged. */
	u8 wifi_acked_valid : 1;
	u8 wifi_acked : 1;
	u8 no_fcs : 1;
	u8 encapsulation : 1;
	u8 scrubbed : 1;
	/* The clock of tstamp: real time for an arrival stamp; monotonic or
	 * TAI make it a delivery time the sender asked for. */
	u8 tstamp_type : 2;

	int skb_iif;
	u32 hash;
	u32 priority;
	u32 mark;
	u16 vlan_tci;
	__be16 vlan_proto;
	__be16 protocol;
	/* Header positions as offsets from head; ~0 when unset. */
	u16 transport_header;
	u16 network_header;
	u16 mac_header;
	union {
		__wsum csum;
		struct {
			u16 csum_start;
			u16 csum_offset;
		};
	};

	/* Offsets from head. */
	unsigned int tail;
	unsigned int end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	refcount_t users;
};

/* A queue of buffers: the head links into the ring like a buffer. */
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};

#define SKB_DATA_ALIGN(x) (((x) + (64 - 1)) & ~(unsigned int)(64 - 1))
#define SKB_TRUESIZE(x) ((x) + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + \
			 SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))
/* Headroom kept in front of a packet a device receives. */
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 0

/* Clocks of sk_buff.tstamp. */
enum skb_tstamp_type : u8 {
	SKB_CLOCK_REALTIME,
	SKB_CLOCK_MONOTONIC,
	SKB_CLOCK_TAI,
};

/* A delivery time the sender gave on its socket's clock; any clock but
 * monotonic and TAI is taken as real time. Zero means none. */
static inline void skb_set_delivery_type_by_clockid(struct sk_buff *skb, ktime_t kt, int clockid)
{
	constexpr int clock_monotonic = 1, clock_tai = 11;
	skb->tstamp = kt;
	if (!kt)
		skb->tstamp_type = SKB_CLOCK_REALTIME;
	else if (clockid == clock_monotonic)
		skb->tstamp_type = SKB_CLOCK_MONOTONIC;
	else if (clockid == clock_tai)
		skb->tstamp_type = SKB_CLOCK_TAI;
	else
		skb->tstamp_type = SKB_CLOCK_REALTIME;
}

/* Whether tstamp is a delivery time rather than an arrival stamp. */
static inline bool skb_tstamp_is_delivery_time(const struct sk_buff *skb)
{
	return skb->tstamp && skb->tstamp_type != SKB_CLOCK_REALTIME;
}

static inline void skb_clear_tstamp(struct sk_buff *skb)
{
	skb->tstamp = 0;
	skb->tstamp_type = SKB_CLOCK_REALTIME;
}

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->end;
}
static inline unsigned int skb_end_offset(const struct sk_buff *skb)
{
	return skb->end;
}
static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return reinterpret_cast<struct skb_shared_info *>(skb_end_pointer(skb));
}
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->tail;
}
static inline void skb_reset_tail_pointer(struct sk_buff *skb)
{
	skb->tail = (unsigned int)(skb->data - skb->head);
}
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset)
{
	skb_reset_tail_pointer(skb);
	skb->tail += offset;
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len;
}
static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}
static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return (unsigned int)(skb->data - skb->head);
}
/* Free bytes after the linear data; none when the buffer holds paged data. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
static inline int skb_availroom(const struct sk_buff *skb)
{
	return skb_tailroom(skb);
}
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

static inline bool skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && atomic_read(&skb_shinfo(skb)->dataref) != 1;
}
static inline bool skb_shared(const struct sk_buff *skb)
{
	return refcount_read(&skb->users) != 1;
}
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}
static inline bool skb_unref(struct sk_buff *skb)
{
	if (!skb)
		return false;
	if (refcount_read(&skb->users) == 1)
		return true;
	return refcount_dec_and_test(&skb->users);
}

static inline unsigned int skb_frag_size(const skb_frag_t *frag)
{
	return frag->len;
}
static inline unsigned int skb_frag_off(const skb_frag_t *frag)
{
	return frag->offset;
}
static inline struct page *skb_frag_page(const skb_frag_t *frag)
{
	return frag->netmem;
}
extern "C" void *skb_frag_address(const skb_frag_t *frag);
static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int len = 0;
	for (int i = shinfo->nr_frags - 1; i >= 0; i--)
		len += skb_frag_size(&shinfo->frags[i]);
	return len + skb_headlen(skb);
}
static inline bool skb_has_frag_list(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->frag_list != nullptr;
}
#define skb_walk_frags(skb, iter) \
	for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

/* Header positions. */
static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}
static inline bool skb_mac_header_was_set(const struct sk_buff *skb)
{
	return skb->mac_header != (u16)~0U;
}
static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	skb->mac_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
	skb_reset_mac_header(skb);
	skb->mac_header += offset;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb_reset_network_header(skb);
	skb->network_header += offset;
}
static inline int skb_network_offset(const struct sk_buff *skb)
{
	return (int)(skb_network_header(skb) - skb->data);
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
	return skb->transport_header != (u16)~0U;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb_reset_transport_header(skb);
	skb->transport_header += offset;
}
static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return (int)(skb_transport_header(skb) - skb->data);
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	skb->mac_len = (u16)(skb->network_header - skb->mac_header);
}

static inline void skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	}
}

/* The destination reference: a pointer with a reference-free flag in bit 0. */
#define SKB_DST_NOREF 1UL
#define SKB_DST_PTRMASK ~(SKB_DST_NOREF)
static inline void *skb_dst(const struct sk_buff *skb)
{
	return reinterpret_cast<void *>(skb->_skb_refdst & SKB_DST_PTRMASK);
}

extern "C" {
/* The cache of sk_buff structures. */
extern struct kmem_cache *skbuff_cache;
void skb_init(void);

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
/* A buffer with NET_SKB_PAD of headroom for a packet a device receives. */
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length);
struct sk_buff *dev_alloc_skb(unsigned int length);
/* Wraps frag_size bytes at data (kmalloc'ed, room for the shared info included). */
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason);
void sk_skb_reason_drop(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason);
void kfree_skb(struct sk_buff *skb);
void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason);

void *skb_put(struct sk_buff *skb, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void *skb_pull_data(struct sk_buff *skb, size_t len);
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len);
void *__pskb_pull_tail(struct sk_buff *skb, int delta);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom);
int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len);
int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error);

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
				gfp_t gfp_mask);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
/* A buffer the caller alone may change: the same one or a private copy. */
struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri);
struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri);
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first);

void skb_add_rx_frag_netmem(struct sk_buff *skb, int i, struct page *netmem, int off, int size,
			    unsigned int truesize);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
		     unsigned int truesize);
void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size);

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);
int skb_checksum_help(struct sk_buff *skb);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);

int skb_copy_datagram_iter(const struct sk_buff *from, int offset, struct iov_iter *to,
			   int size);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from,
				int len);

/* Queues. */
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason);
}

static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	list->prev = list->next = reinterpret_cast<struct sk_buff *>(list);
	list->qlen = 0;
}
static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	list->prev = list->next = reinterpret_cast<struct sk_buff *>(list);
	list->qlen = 0;
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == reinterpret_cast<const struct sk_buff *>(list);
}
static inline bool skb_queue_empty_lockless(const struct sk_buff_head *list)
{
	return __atomic_load_n(&list->next, __ATOMIC_RELAXED) ==
	       reinterpret_cast<const struct sk_buff *>(list);
}
static inline u32 skb_queue_len(const struct sk_buff_head *list)
{
	return list->qlen;
}
static inline u32 skb_queue_len_lockless(const struct sk_buff_head *list)
{
	return __atomic_load_n(&list->qlen, __ATOMIC_RELAXED);
}
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == reinterpret_cast<const struct sk_buff *>(list);
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_next(struct sk_buff *skb, const struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next;
	return next == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : next;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = newsk;
	prev->next = newsk;
	list->qlen++;
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next,
				      struct sk_buff *newsk)
{
	__skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev,
				     struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_before(list, reinterpret_cast<struct sk_buff *>(list), newsk);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_after(list, reinterpret_cast<struct sk_buff *>(list), newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	list->qlen--;
	struct sk_buff *next = skb->next, *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
/* Moves every buffer of list to the tail of head; list is left empty. */
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (skb_queue_empty(list))
		return;
	struct sk_buff *first = list->next, *last = list->prev;
	struct sk_buff *at = head->prev;
	first->prev = at;
	at->next = first;
	last->next = reinterpret_cast<struct sk_buff *>(head);
	head->prev = last;
	head->qlen += list->qlen;
	__skb_queue_head_init(list);
}
static inline void skb_queue_purge(struct sk_buff_head *list)
{
	skb_queue_purge_reason(list, SKB_DROP_REASON_QUEUE_PURGE);
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(list)))
		kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
}

#define skb_queue_walk(queue, skb)                                          \
	for (skb = (queue)->next; skb != reinterpret_cast<struct sk_buff *>(queue); \
	     skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                \
	for (skb = (queue)->next, tmp = skb->next;                          \
	     skb != reinterpret_cast<struct sk_buff *>(queue); skb = tmp, tmp = skb->next)

/* Moves the data pointer without the checks of the out-of-line forms. */
static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline void *__skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
static inline void *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	return skb->data += len;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memcpy(tmp, data, len);
	return tmp;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memset(tmp, 0, len);
	return tmp;
}
/* Whether len bytes are (or could be made) linear at data. */
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (len <= skb_headlen(skb))
		return true;
	if (len > skb->len)
		return false;
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline void *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len || !pskb_may_pull(skb, len))
		return nullptr;
	skb->len -= len;
	return skb->data += len;
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
/* Cuts the packet to len bytes, paged data too; non-zero on allocation failure. */
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	return len < skb->len ? __pskb_trim(skb, len) : 0;
}
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	int delta = 0;
	if (headroom > skb_headroom(skb))
		delta = (int)(headroom - skb_headroom(skb));
	if (delta || skb_cloned(skb))
		return pskb_expand_head(skb, (delta + (NET_SKB_PAD - 1)) & ~(NET_SKB_PAD - 1), 0,
					GFP_ATOMIC);
	return 0;
}
static inline int skb_linearize(struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM)
				     : 0;
}
static inline int skb_pad(struct sk_buff *skb, int pad)
{
	return __skb_pad(skb, pad, true);
}
/* Extends a buffer to at least len bytes with zeroes; frees it on failure. */
static inline int skb_put_padto(struct sk_buff *skb, unsigned int len)
{
	unsigned int size = skb->len;
	if (size < len) {
		if (__skb_pad(skb, (int)(len - size), true))
			return -ENOMEM;
		__skb_put(skb, len - size);
	}
	return 0;
}
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
	return skb->csum_start - (int)skb_headroom(skb);
}
static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_sub(skb->csum, csum_partial(start, (int)len, 0), 0);
	else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}
static inline void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_add(skb->csum, csum_partial(start, (int)len, 0), 0);
}
static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
	       (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}
static inline struct sk_buff *skb_list_next(struct sk_buff *skb)
{
	return skb->next;
}

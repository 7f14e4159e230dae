// Packet rings: fixed-size frames (versions 1 and 2) or blocks of packed
// frames (version 3) in memory the user maps, filled on receive without a
// buffer per frame. A frame or block belongs to the kernel until its
// status word hands it to the user, who writes the kernel status back when
// done with it. Version 3 hands over a block when it is full or when its
// retire timer finds it idle with frames in it.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/mm.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/vmalloc.h>
#include <uapi/kavro/if.h>

#include "internal.h"

namespace {

constexpr unsigned int BLK_HDR_LEN = sizeof(struct tpacket_block_desc);
constexpr unsigned int DEFAULT_PRB_RETIRE_TOV = 8; // milliseconds

unsigned int align8(unsigned int x)
{
	return (x + 7) & ~7u;
}

unsigned int blk_plus_priv(unsigned int sizeof_priv)
{
	return BLK_HDR_LEN + align8(sizeof_priv);
}

void free_pg_vec(struct pgv *pg_vec, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		vfree(pg_vec[i].buffer);
	kfree(pg_vec);
}

// Blocks are virtually contiguous: the kernel fills them through their
// addresses and the user's mapping is built page by page.
struct pgv *alloc_pg_vec(unsigned int block_size, unsigned int block_nr)
{
	auto *pg_vec = static_cast<struct pgv *>(kcalloc(block_nr, sizeof(struct pgv), GFP_KERNEL));
	if (!pg_vec)
		return nullptr;
	for (unsigned int i = 0; i < block_nr; i++) {
		pg_vec[i].buffer = static_cast<char *>(vzalloc(block_size));
		if (!pg_vec[i].buffer) {
			free_pg_vec(pg_vec, i);
			return nullptr;
		}
	}
	return pg_vec;
}

// --- Version 3 blocks -----------------------------------------------------

struct tpacket_block_desc *prb_current_block(struct tpacket_kbdq_core *pkc)
{
	return reinterpret_cast<struct tpacket_block_desc *>(pkc->pkbdq[pkc->kactive_blk_num].buffer);
}

unsigned int prb_block_status(const struct tpacket_block_desc *pbd)
{
	smp_rmb();
	return READ_ONCE(pbd->hdr.bh1.block_status);
}

struct packet_sock *prb_owner(struct tpacket_kbdq_core *pkc)
{
	return container_of(pkc, struct packet_sock, rx_ring.prb_bdqc);
}

void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd)
{
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	h1->seq_num = pkc->knxt_seq_num++;
	h1->num_pkts = 0;
	h1->offset_to_first_pkt = h1->blk_len = blk_plus_priv(pkc->blk_sizeof_priv);
	h1->ts_first_pkt.ts_sec = (unsigned int)ts.tv_sec;
	h1->ts_first_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	pbd->offset_to_priv = BLK_HDR_LEN;
	pbd->version = pkc->version;
	pkc->pkblk_start = reinterpret_cast<char *>(pbd);
	pkc->nxt_offset = pkc->pkblk_start + blk_plus_priv(pkc->blk_sizeof_priv);
	pkc->prev = pkc->nxt_offset;
	pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
	pkc->reset_pending_on_curr_blk = 0;
	mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
	pkc->last_kactive_blk_num = pkc->kactive_blk_num;
	smp_wmb();
}

// Hands the active block to the user and moves on to the next one.
void prb_close_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd,
		     struct packet_sock *po, unsigned int status)
{
	struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
	if (atomic_read(&po->tp_drops))
		status |= TPS_LOSING;
	auto *last = reinterpret_cast<struct tpacket3_hdr *>(pkc->prev);
	last->tp_next_offset = 0;
	if (h1->num_pkts) {
		h1->ts_last_pkt.ts_sec = last->tp_sec;
		h1->ts_last_pkt.ts_nsec = last->tp_nsec;
	} else {
		struct timespec64 ts;
		ktime_get_real_ts64(&ts);
		h1->ts_last_pkt.ts_sec = (unsigned int)ts.tv_sec;
		h1->ts_last_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
	}
	smp_wmb();
	WRITE_ONCE(h1->block_status, status | TPS_USER);
	po->sk.sk_data_ready(&po->sk);
	pkc->kactive_blk_num =
		pkc->kactive_blk_num + 1u < pkc->knum_blocks ? (unsigned short)(pkc->kactive_blk_num + 1) : 0;
}

// Closes the active block unless the user has it already. The receive
// path first waits for copies into the block still in progress.
void prb_retire_current_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po,
			      unsigned int status)
{
	struct tpacket_block_desc *pbd = prb_current_block(pkc);
	if (prb_block_status(pbd) != TPS_KERNEL)
		return;
	if (!status) {
		write_lock(&pkc->blk_fill_in_prog_lock);
		write_unlock(&pkc->blk_fill_in_prog_lock);
	}
	prb_close_block(pkc, pbd, po, status);
}

// The next block, opened; or none when the user still has it, which
// freezes the queue until it comes back.
char *prb_dispatch_next_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	struct tpacket_block_desc *pbd = prb_current_block(pkc);
	if (prb_block_status(pbd) & TPS_USER) {
		po->stats_freeze_q_cnt++;
		pkc->reset_pending_on_curr_blk = 1;
		return nullptr;
	}
	prb_open_block(pkc, pbd);
	return pkc->nxt_offset;
}

void prb_retire_rx_blk_timer_expired(struct timer_list *t)
{
	struct tpacket_kbdq_core *pkc = from_timer(pkc, t, retire_blk_timer);
	struct packet_sock *po = prb_owner(pkc);
	spin_lock(&po->sk.sk_receive_queue.lock);
	if (pkc->delete_blk_timer) {
		spin_unlock(&po->sk.sk_receive_queue.lock);
		return;
	}
	struct tpacket_block_desc *pbd = prb_current_block(pkc);
	if (pbd->hdr.bh1.num_pkts) {
		write_lock(&pkc->blk_fill_in_prog_lock);
		write_unlock(&pkc->blk_fill_in_prog_lock);
	}
	if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
		if (pkc->reset_pending_on_curr_blk) {
			if (!(prb_block_status(pbd) & TPS_USER)) {
				prb_open_block(pkc, pbd);
				spin_unlock(&po->sk.sk_receive_queue.lock);
				return;
			}
		} else if (pbd->hdr.bh1.num_pkts) {
			prb_retire_current_block(pkc, po, TPS_BLK_TMO);
			if (prb_dispatch_next_block(pkc, po)) {
				spin_unlock(&po->sk.sk_receive_queue.lock);
				return;
			}
		}
	}
	mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
	pkc->last_kactive_blk_num = pkc->kactive_blk_num;
	spin_unlock(&po->sk.sk_receive_queue.lock);
}

// No device reports its link speed yet: the timeout for a slow link.
unsigned int prb_calc_retire_blk_tmo(struct packet_sock *, unsigned int)
{
	return DEFAULT_PRB_RETIRE_TOV;
}

void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
		   const struct tpacket_req3 *req3)
{
	struct tpacket_kbdq_core *p1 = &rb->prb_bdqc;
	memset(p1, 0, sizeof(*p1));
	p1->knxt_seq_num = 1;
	p1->pkbdq = pg_vec;
	p1->kblk_size = (int)req3->tp_block_size;
	p1->knum_blocks = req3->tp_block_nr;
	p1->hdrlen = po->tp_hdrlen;
	p1->version = (unsigned short)po->tp_version;
	po->stats_freeze_q_cnt = 0;
	p1->retire_blk_tov = (unsigned short)(req3->tp_retire_blk_tov
						      ? req3->tp_retire_blk_tov
						      : prb_calc_retire_blk_tmo(po, req3->tp_block_size));
	p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
	if (!p1->tov_in_jiffies)
		p1->tov_in_jiffies = 1;
	p1->blk_sizeof_priv = (unsigned short)req3->tp_sizeof_priv;
	p1->max_frame_len = (unsigned int)p1->kblk_size - blk_plus_priv(p1->blk_sizeof_priv);
	p1->feature_req_word = req3->tp_feature_req_word;
	rwlock_init(&p1->blk_fill_in_prog_lock);
	timer_setup(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, 0);
	prb_open_block(p1, reinterpret_cast<struct tpacket_block_desc *>(pg_vec[0].buffer));
}

void prb_shutdown_retire_blk_timer(struct packet_sock *po, struct sk_buff_head *rb_queue)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	spin_lock_bh(&rb_queue->lock);
	pkc->delete_blk_timer = 1;
	spin_unlock_bh(&rb_queue->lock);
	timer_delete_sync(&pkc->retire_blk_timer);
}

void prb_fill_curr_block(char *curr, struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd,
			 unsigned int len, struct sk_buff *skb)
{
	auto *ppd = reinterpret_cast<struct tpacket3_hdr *>(curr);
	ppd->tp_next_offset = align8(len);
	pkc->prev = curr;
	pkc->nxt_offset += align8(len);
	pbd->hdr.bh1.blk_len += align8(len);
	pbd->hdr.bh1.num_pkts++;
	read_lock(&pkc->blk_fill_in_prog_lock);
	// No device tags frames out of band: no VLAN fields.
	ppd->hv1.tp_vlan_tci = 0;
	ppd->hv1.tp_vlan_tpid = 0;
	ppd->hv1.tp_padding = 0;
	ppd->tp_status = TPS_KERNEL;
	ppd->hv1.tp_rxhash = (pkc->feature_req_word & 1) ? skb->hash : 0;
}

// A place for len bytes in the active block, or in the next one.
char *prb_lookup_frame_in_block(struct packet_sock *po, struct sk_buff *skb, unsigned int len)
{
	struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
	struct tpacket_block_desc *pbd = prb_current_block(pkc);
	if (pkc->reset_pending_on_curr_blk) {
		if (prb_block_status(pbd) & TPS_USER)
			return nullptr;
		prb_open_block(pkc, pbd);
	}
	smp_mb();
	char *curr = pkc->nxt_offset;
	pkc->skb = skb;
	if (curr + align8(len) < pkc->pkblk_end) {
		prb_fill_curr_block(curr, pkc, pbd, len, skb);
		return curr;
	}
	prb_retire_current_block(pkc, po, 0);
	curr = prb_dispatch_next_block(pkc, po);
	if (curr)
		prb_fill_curr_block(curr, pkc, prb_current_block(pkc), len, skb);
	return curr;
}

// --- Mapping ----------------------------------------------------------------

void packet_mm_open(struct vm_area_struct *vma)
{
	atomic_inc(&pkt_sk(static_cast<struct sock *>(vma->vm_private_data))->mapped);
}

void packet_mm_close(struct vm_area_struct *vma)
{
	atomic_dec(&pkt_sk(static_cast<struct sock *>(vma->vm_private_data))->mapped);
}

// The rings cannot change while mapped, and the mapping holds the socket's
// file: a page is found by its offset, receive ring first.
vm_fault_t packet_mm_fault(struct vm_fault *vmf)
{
	struct packet_sock *po = pkt_sk(static_cast<struct sock *>(vmf->vma->vm_private_data));
	unsigned long pgoff = vmf->pgoff - vmf->vma->vm_pgoff;
	struct packet_ring_buffer *rings[] = {&po->rx_ring, &po->tx_ring};
	for (struct packet_ring_buffer *rb : rings) {
		if (!rb->pg_vec)
			continue;
		unsigned long pages = (unsigned long)rb->pg_vec_len * rb->pg_vec_pages;
		if (pgoff < pages) {
			char *addr = rb->pg_vec[pgoff / rb->pg_vec_pages].buffer +
				     (pgoff % rb->pg_vec_pages) * PAGE_SIZE;
			struct page *page = vmalloc_to_page(addr);
			get_page(page);
			vmf->page = page;
			return 0;
		}
		pgoff -= pages;
	}
	return VM_FAULT_SIGBUS;
}

const struct vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
	.fault = packet_mm_fault,
};

} // namespace

// --- Status words -------------------------------------------------------

void packet_set_status(struct packet_sock *po, void *frame, unsigned int status)
{
	switch (po->tp_version) {
	case TPACKET_V1:
		WRITE_ONCE(static_cast<struct tpacket_hdr *>(frame)->tp_status, status);
		break;
	case TPACKET_V2:
		WRITE_ONCE(static_cast<struct tpacket2_hdr *>(frame)->tp_status, status);
		break;
	case TPACKET_V3:
		WRITE_ONCE(static_cast<struct tpacket3_hdr *>(frame)->tp_status, status);
		break;
	}
	smp_wmb();
}

unsigned int packet_get_status(const struct packet_sock *po, const void *frame)
{
	smp_rmb();
	switch (po->tp_version) {
	case TPACKET_V1:
		// The word is wider; the status is its low half.
		return (unsigned int)READ_ONCE(static_cast<const struct tpacket_hdr *>(frame)->tp_status);
	case TPACKET_V2:
		return READ_ONCE(static_cast<const struct tpacket2_hdr *>(frame)->tp_status);
	default:
		return READ_ONCE(static_cast<const struct tpacket3_hdr *>(frame)->tp_status);
	}
}

void *packet_lookup_frame(struct packet_sock *po, struct packet_ring_buffer *rb,
			  unsigned int position, unsigned int status)
{
	unsigned int block = position / rb->frames_per_block;
	unsigned int offset = position % rb->frames_per_block;
	char *frame = rb->pg_vec[block].buffer + offset * rb->frame_size;
	return packet_get_status(po, frame) == status ? frame : nullptr;
}

// --- Ring memory ----------------------------------------------------------

unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec64 *ts, unsigned int flags)
{
	u64 hw = skb_shinfo(skb)->hwtstamps;
	if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
		*ts = ns_to_timespec64((s64)hw);
		return TPS_TS_RAW_HARDWARE;
	}
	// A delivery time the sender asked for is not a time the frame was seen.
	if ((flags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp && !skb_tstamp_is_delivery_time(skb)) {
		*ts = ns_to_timespec64(skb->tstamp);
		return TPS_TS_SOFTWARE;
	}
	return 0;
}

int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (vma->vm_pgoff)
		return -EINVAL;
	MutexGuard g(&po->pg_vec_lock);
	unsigned long expected = 0;
	struct packet_ring_buffer *rings[] = {&po->rx_ring, &po->tx_ring};
	for (struct packet_ring_buffer *rb : rings) {
		if (rb->pg_vec)
			expected += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
	}
	if (!expected || vma->vm_end - vma->vm_start != expected)
		return -EINVAL;
	vma->vm_private_data = sk;
	vma->vm_ops = &packet_mmap_ops;
	atomic_inc(&po->mapped);
	return 0;
}

bool packet_rx_ring_readable(struct packet_sock *po)
{
	struct packet_ring_buffer *rb = &po->rx_ring;
	if (!rb->pg_vec)
		return false;
	if (po->tp_version == TPACKET_V3) {
		struct tpacket_kbdq_core *pkc = &rb->prb_bdqc;
		unsigned int prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1u : pkc->knum_blocks - 1u;
		return prb_block_status(reinterpret_cast<struct tpacket_block_desc *>(
			       pkc->pkbdq[prev].buffer)) != TPS_KERNEL;
	}
	unsigned int prev = rb->head ? rb->head - 1 : rb->frame_max;
	return !packet_lookup_frame(po, rb, prev, TPS_KERNEL);
}

int packet_rcv_room(struct packet_sock *po, const struct sk_buff *skb)
{
	struct sock *sk = &po->sk;
	struct packet_ring_buffer *rb = &po->rx_ring;
	if (!READ_ONCE(rb->pg_vec)) {
		int avail = READ_ONCE(sk->sk_rcvbuf) - sk_rmem_alloc_get(sk) -
			    (skb ? (int)skb->truesize : 0);
		if (avail > READ_ONCE(sk->sk_rcvbuf) / 4)
			return ROOM_NORMAL;
		return avail > 0 ? ROOM_LOW : ROOM_NONE;
	}
	SpinLockIrqSaveGuard g(&sk->sk_receive_queue.lock);
	if (po->tp_version == TPACKET_V3) {
		struct tpacket_kbdq_core *pkc = &rb->prb_bdqc;
		auto kernel_owned = [&](unsigned int blk) {
			return prb_block_status(reinterpret_cast<struct tpacket_block_desc *>(
				       pkc->pkbdq[blk % pkc->knum_blocks].buffer)) == TPS_KERNEL;
		};
		if (kernel_owned(pkc->kactive_blk_num + pkc->knum_blocks / 4))
			return ROOM_NORMAL;
		return kernel_owned(pkc->kactive_blk_num) ? ROOM_LOW : ROOM_NONE;
	}
	unsigned int ahead = (rb->head + (rb->frame_max + 1) / 4) % (rb->frame_max + 1);
	if (packet_lookup_frame(po, rb, ahead, TPS_KERNEL))
		return ROOM_NORMAL;
	return packet_lookup_frame(po, rb, rb->head, TPS_KERNEL) ? ROOM_LOW : ROOM_NONE;
}

int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, bool closing, bool tx_ring)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_ring_buffer *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
	struct tpacket_req *req = &req_u->req;
	struct pgv *pg_vec = nullptr;
	unsigned long *rx_owner_map = nullptr;
	unsigned int block_nr = req->tp_block_nr;
	unsigned int order = 0;
	int err;

	if (!closing && (atomic_read(&po->mapped) || (tx_ring && packet_read_pending(rb))))
		return -EBUSY;

	if (block_nr) {
		if (rb->pg_vec)
			return -EBUSY;
		po->tp_hdrlen = po->tp_version == TPACKET_V3 ? TPACKET_HDRLEN_V3 : TPACKET_HDRLEN_V12;
		if ((int)req->tp_block_size <= 0 || req->tp_block_size % PAGE_SIZE)
			return -EINVAL;
		if (po->tp_version == TPACKET_V3 &&
		    (u64)req->tp_block_size < (u64)po->tp_hdrlen + po->tp_reserve + BLK_HDR_LEN +
						      (((u64)req_u->req3.tp_sizeof_priv + 7) & ~7ull))
			return -EINVAL;
		if (req->tp_frame_size < po->tp_hdrlen + po->tp_reserve)
			return -EINVAL;
		if (req->tp_frame_size & (TPACKET_ALIGNMENT - 1))
			return -EINVAL;
		if (req->tp_block_size < req->tp_frame_size)
			return -EINVAL;
		rb->frames_per_block = req->tp_block_size / req->tp_frame_size;
		unsigned int frames;
		if (__builtin_mul_overflow(rb->frames_per_block, block_nr, &frames) ||
		    frames != req->tp_frame_nr)
			return -EINVAL;
		order = (unsigned int)get_order(req->tp_block_size);
		pg_vec = alloc_pg_vec(req->tp_block_size, block_nr);
		if (!pg_vec)
			return -ENOMEM;
		if (po->tp_version == TPACKET_V3) {
			if (tx_ring) {
				if (req_u->req3.tp_retire_blk_tov || req_u->req3.tp_sizeof_priv ||
				    req_u->req3.tp_feature_req_word) {
					free_pg_vec(pg_vec, block_nr);
					return -EINVAL;
				}
			} else {
				init_prb_bdqc(po, rb, pg_vec, &req_u->req3);
			}
		} else if (!tx_ring) {
			rx_owner_map = bitmap_zalloc(req->tp_frame_nr, GFP_KERNEL);
			if (!rx_owner_map) {
				free_pg_vec(pg_vec, block_nr);
				return -ENOMEM;
			}
		}
	} else if (req->tp_frame_nr) {
		return -EINVAL;
	}

	// The hook is off while the ring changes under it.
	spin_lock(&po->bind_lock);
	bool was_running = po->running;
	__be16 num = po->num;
	WRITE_ONCE(po->num, 0);
	if (was_running)
		unregister_prot_hook(sk, false);
	spin_unlock(&po->bind_lock);
	synchronize_net();

	err = -EBUSY;
	bool old_v3_rx = !tx_ring && po->tp_version == TPACKET_V3;
	{
		MutexGuard g(&po->pg_vec_lock);
		if (closing || !atomic_read(&po->mapped)) {
			err = 0;
			spin_lock_bh(&rb_queue->lock);
			struct pgv *old = rb->pg_vec;
			rb->pg_vec = pg_vec;
			pg_vec = old;
			if (po->tp_version <= TPACKET_V2) {
				unsigned long *old_map = rb->rx_owner_map;
				rb->rx_owner_map = rx_owner_map;
				rx_owner_map = old_map;
			}
			rb->frame_max = req->tp_frame_nr - 1;
			rb->head = 0;
			rb->frame_size = req->tp_frame_size;
			spin_unlock_bh(&rb_queue->lock);
			unsigned int old_order = rb->pg_vec_order;
			rb->pg_vec_order = order;
			order = old_order;
			unsigned int old_len = rb->pg_vec_len;
			rb->pg_vec_len = block_nr;
			block_nr = old_len;
			rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
			po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
			skb_queue_purge(rb_queue);
			if (atomic_read(&po->mapped))
				pr_err("af_packet: packet_mmap: vma is busy: %ld\n",
				       (long)atomic_read(&po->mapped));
		}
	}

	spin_lock(&po->bind_lock);
	if (was_running) {
		WRITE_ONCE(po->num, num);
		register_prot_hook(sk);
	}
	spin_unlock(&po->bind_lock);

	// What is left over: the old ring after a swap, the new one after a
	// refusal.
	if (pg_vec && old_v3_rx)
		prb_shutdown_retire_blk_timer(po, rb_queue);
	bitmap_free(rx_owner_map);
	if (pg_vec)
		free_pg_vec(pg_vec, block_nr);
	return err;
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		struct net_device *orig_dev)
{
	struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
	struct packet_sock *po = pkt_sk(sk);
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	unsigned int status = TPS_USER;
	unsigned int macoff, netoff, snaplen, slot_id = 0;
	unsigned int hdrlen = 0;
	void *frame;

	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	// A raw socket sees the link header, a datagram socket what follows it.
	if (sk->sk_type != SOCK_DGRAM && dev->header_ops && skb_mac_header_was_set(skb) &&
	    skb_mac_header(skb) < skb->data)
		skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	snaplen = skb->len;

	if (skb->ip_summed == CHECKSUM_PARTIAL)
		status |= TPS_CSUMNOTREADY;
	else if (skb->pkt_type != PACKET_OUTGOING && skb_csum_unnecessary(skb))
		status |= TPS_CSUM_VALID;

	if (sk->sk_type == SOCK_DGRAM) {
		macoff = netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
	} else {
		unsigned int maclen = sk->sk_type != SOCK_DGRAM && skb_mac_header_was_set(skb)
					      ? (unsigned int)(skb_network_header(skb) - skb->data)
					      : 0;
		if (maclen > skb->len)
			maclen = 0;
		netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve +
			 po->vnet_hdr_sz;
		macoff = netoff - maclen;
	}
	if (netoff > 0xFFFF) {
		atomic_inc(&po->tp_drops);
		goto drop_n_restore;
	}
	if (po->tp_version <= TPACKET_V2) {
		if (macoff + snaplen > po->rx_ring.frame_size)
			snaplen = macoff < po->rx_ring.frame_size ? po->rx_ring.frame_size - macoff : 0;
	} else if (macoff + snaplen > po->rx_ring.prb_bdqc.max_frame_len) {
		unsigned int nval = macoff < po->rx_ring.prb_bdqc.max_frame_len
					    ? po->rx_ring.prb_bdqc.max_frame_len - macoff
					    : 0;
		pr_err_once("af_packet: tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n",
			    snaplen, nval, macoff);
		snaplen = nval;
		if (!nval)
			macoff = po->rx_ring.prb_bdqc.max_frame_len;
	}

	spin_lock(&sk->sk_receive_queue.lock);
	if (po->tp_version <= TPACKET_V2) {
		slot_id = po->rx_ring.head;
		frame = packet_lookup_frame(po, &po->rx_ring, slot_id, TPS_KERNEL);
		if (frame && test_bit(slot_id, po->rx_ring.rx_owner_map))
			frame = nullptr;
		if (frame) {
			__set_bit(slot_id, po->rx_ring.rx_owner_map);
			po->rx_ring.head = po->rx_ring.head != po->rx_ring.frame_max ? po->rx_ring.head + 1 : 0;
			if (atomic_read(&po->tp_drops))
				status |= TPS_LOSING;
		}
	} else {
		frame = prb_lookup_frame_in_block(po, skb, macoff + snaplen);
	}
	if (!frame) {
		spin_unlock(&sk->sk_receive_queue.lock);
		atomic_inc(&po->tp_drops);
		sk->sk_data_ready(sk);
		goto drop_n_restore;
	}
	po->stats_packets++;
	spin_unlock(&sk->sk_receive_queue.lock);

	skb_copy_bits(skb, 0, static_cast<char *>(frame) + macoff, (int)snaplen);
	{
		struct timespec64 ts;
		unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp | SOF_TIMESTAMPING_SOFTWARE);
		if (ts_status)
			status |= ts_status;
		else
			ktime_get_real_ts64(&ts);
		switch (po->tp_version) {
		case TPACKET_V1: {
			auto *h = static_cast<struct tpacket_hdr *>(frame);
			h->tp_len = skb->len;
			h->tp_snaplen = snaplen;
			h->tp_mac = (unsigned short)macoff;
			h->tp_net = (unsigned short)netoff;
			h->tp_sec = (unsigned int)ts.tv_sec;
			h->tp_usec = (unsigned int)(ts.tv_nsec / 1000);
			hdrlen = sizeof(*h);
			break;
		}
		case TPACKET_V2: {
			auto *h = static_cast<struct tpacket2_hdr *>(frame);
			h->tp_len = skb->len;
			h->tp_snaplen = snaplen;
			h->tp_mac = (unsigned short)macoff;
			h->tp_net = (unsigned short)netoff;
			h->tp_sec = (unsigned int)ts.tv_sec;
			h->tp_nsec = (unsigned int)ts.tv_nsec;
			h->tp_vlan_tci = 0;
			h->tp_vlan_tpid = 0;
			memset(h->tp_padding, 0, sizeof(h->tp_padding));
			hdrlen = sizeof(*h);
			break;
		}
		case TPACKET_V3: {
			auto *h = static_cast<struct tpacket3_hdr *>(frame);
			h->tp_status |= status;
			h->tp_len = skb->len;
			h->tp_snaplen = snaplen;
			h->tp_mac = (unsigned short)macoff;
			h->tp_net = (unsigned short)netoff;
			h->tp_sec = (unsigned int)ts.tv_sec;
			h->tp_nsec = (unsigned int)ts.tv_nsec;
			memset(h->tp_padding, 0, sizeof(h->tp_padding));
			hdrlen = sizeof(*h);
			break;
		}
		}
	}
	{
		auto *sll = reinterpret_cast<struct sockaddr_ll *>(static_cast<char *>(frame) +
								   TPACKET_ALIGN(hdrlen));
		sll->sll_halen = 0;
		if (dev->header_ops && dev->header_ops->parse && skb_mac_header_was_set(skb))
			sll->sll_halen = (unsigned char)dev->header_ops->parse(skb, sll->sll_addr);
		sll->sll_family = AF_PACKET;
		sll->sll_hatype = dev->type;
		sll->sll_protocol = skb->protocol;
		sll->sll_pkttype = skb->pkt_type;
		sll->sll_ifindex = test_bit(PACKET_SOCK_ORIGDEV, &po->flags) ? orig_dev->ifindex
									   : dev->ifindex;
	}
	smp_mb();

	if (po->tp_version <= TPACKET_V2) {
		spin_lock(&sk->sk_receive_queue.lock);
		packet_set_status(po, frame, status);
		__clear_bit(slot_id, po->rx_ring.rx_owner_map);
		spin_unlock(&sk->sk_receive_queue.lock);
		sk->sk_data_ready(sk);
	} else {
		// The reader is woken when the block closes.
		read_unlock(&po->rx_ring.prb_bdqc.blk_fill_in_prog_lock);
	}

drop_n_restore:
	// Other hooks may still look at a shared frame as it came.
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	consume_skb(skb);
	return 0;
}

// Sending from a packet socket's transmit ring: every frame the user has
// marked for sending goes out, in ring order, when the socket is sent on;
// its slot comes back to the user, with the time it went if asked, once the
// device has freed the buffer. A malformed frame stops the send and is
// marked as such, or, with the loss option, is skipped.
#include <kavro/byteorder.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/net.h>
#include <kavro/netdevice.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <uapi/kavro/if.h>

#include "internal.h"

namespace {

void *packet_current_frame(struct packet_sock *po, struct packet_ring_buffer *rb, unsigned int status)
{
	return packet_lookup_frame(po, rb, rb->head, status);
}

void packet_increment_head(struct packet_ring_buffer *rb)
{
	rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0;
}

void tpacket_destruct_skb(struct sk_buff *skb)
{
	struct packet_sock *po = pkt_sk(skb->sk);
	void *ph = skb_shinfo(skb)->destructor_arg;
	if (po->tx_ring.pg_vec && ph) {
		this_cpu_dec(*po->tx_ring.pending_refcnt);
		struct timespec64 ts;
		unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp);
		if (ts_status) {
			switch (po->tp_version) {
			case TPACKET_V1: {
				auto *h = static_cast<struct tpacket_hdr *>(ph);
				h->tp_sec = (unsigned int)ts.tv_sec;
				h->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
				break;
			}
			case TPACKET_V2: {
				auto *h = static_cast<struct tpacket2_hdr *>(ph);
				h->tp_sec = (unsigned int)ts.tv_sec;
				h->tp_nsec = (unsigned int)ts.tv_nsec;
				break;
			}
			case TPACKET_V3: {
				auto *h = static_cast<struct tpacket3_hdr *>(ph);
				h->tp_sec = (unsigned int)ts.tv_sec;
				h->tp_nsec = (unsigned int)ts.tv_nsec;
				break;
			}
			}
		}
		packet_set_status(po, ph, TPS_AVAILABLE | ts_status);
		complete(&po->skb_completion);
	}
	sock_wfree(skb);
}

// The length a slot asks to send and where its data starts, or an error.
int tpacket_parse_header(struct packet_sock *po, void *frame, int size_max, void **data)
{
	unsigned int tp_len, off_mac, off_net;
	switch (po->tp_version) {
	case TPACKET_V1: {
		auto *h = static_cast<struct tpacket_hdr *>(frame);
		tp_len = h->tp_len, off_mac = h->tp_mac, off_net = h->tp_net;
		break;
	}
	case TPACKET_V2: {
		auto *h = static_cast<struct tpacket2_hdr *>(frame);
		tp_len = h->tp_len, off_mac = h->tp_mac, off_net = h->tp_net;
		break;
	}
	default: {
		auto *h = static_cast<struct tpacket3_hdr *>(frame);
		if (h->tp_next_offset) {
			pr_warn_once("af_packet: variable sized slot not supported");
			return -EINVAL;
		}
		tp_len = h->tp_len, off_mac = h->tp_mac, off_net = h->tp_net;
		break;
	}
	}
	if (tp_len > (unsigned int)size_max) {
		pr_err("af_packet: packet size is too long (%d > %d)\n", (int)tp_len, size_max);
		return -EMSGSIZE;
	}
	unsigned int off_min = po->tp_hdrlen - sizeof(struct sockaddr_ll);
	unsigned int off_max = po->tx_ring.frame_size - tp_len;
	unsigned int off = off_min;
	if (test_bit(PACKET_SOCK_TX_HAS_OFF, &po->flags)) {
		off = po->sk.sk_type == SOCK_DGRAM ? off_net : off_mac;
		if (off < off_min || off > off_max)
			return -EINVAL;
	}
	*data = static_cast<char *>(frame) + off;
	return (int)tp_len;
}

// One slot's buffer: the link header built (datagram) or checked (raw),
// then the data copied behind it.
int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame, struct net_device *dev,
		     void *data, int tp_len, __be16 proto, const unsigned char *addr, int hlen,
		     const struct sockcm_cookie *sockc, unsigned int extra_len)
{
	struct sock *sk = &po->sk;
	packet_snd_fill(po, skb, dev, proto, sockc, extra_len);
	skb_shinfo(skb)->destructor_arg = frame;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	if (sk->sk_type == SOCK_DGRAM) {
		if (dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned int)tp_len) < 0 &&
		    dev->header_ops)
			return -EINVAL;
	}
	char *start = static_cast<char *>(skb_put(skb, (unsigned int)tp_len));
	memcpy(start, data, (size_t)tp_len);
	if (sk->sk_type == SOCK_RAW && !packet_validate_header(dev, start, (unsigned int)tp_len))
		return -EINVAL;
	packet_parse_headers(skb, sk->sk_socket);
	return tp_len;
}

} // namespace

unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
	if (!rb->pending_refcnt)
		return 0;
	unsigned int sum = 0;
	unsigned int cpu;
	unsigned int *counts = rb->pending_refcnt;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(counts, cpu);
	return sum;
}

// Closing waits for what is still in flight: its slots live in the ring.
void packet_wait_tx_drained(struct packet_sock *po)
{
	while (packet_read_pending(&po->tx_ring))
		wait_for_completion_timeout(&po->skb_completion, 1);
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
	struct sock *sk = &po->sk;
	MutexGuard g(&po->pg_vec_lock);
	if (!po->tx_ring.pg_vec)
		return -EBUSY;

	__be16 proto;
	const unsigned char *addr;
	struct net_device *dev = packet_snd_dev(po, msg, &proto, &addr);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	int err = -ENETDOWN;
	int total = 0;
	bool need_wait = !(msg->msg_flags & MSGF_DONTWAIT);
	long timeo = sock_sndtimeo(sk, !need_wait);
	int reserve = sk->sk_type == SOCK_RAW ? dev->hard_header_len : 0;
	int size_max = (int)(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll)));
	int hlen = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
	const unsigned int vnet_hdr_sz = po->vnet_hdr_sz;
	struct sockcm_cookie sockc;
	unsigned int extra_len = 0;
	if (!(dev->flags & IFF_UP))
		goto out;
	err = packet_snd_prepare(po, msg, dev, &sockc, &extra_len);
	if (err)
		goto out;
	// A frame to be segmented may be longer than one transmission unit.
	if (!vnet_hdr_sz && size_max > (int)(dev->mtu + reserve + VLAN_HLEN))
		size_max = (int)(dev->mtu + reserve + VLAN_HLEN);
	reinit_completion(&po->skb_completion);

	err = 0;
	for (;;) {
		void *ph = packet_current_frame(po, &po->tx_ring, TPS_SEND_REQUEST);
		if (!ph) {
			if (!need_wait || !packet_read_pending(&po->tx_ring))
				break;
			timeo = wait_for_completion_interruptible_timeout(&po->skb_completion, (unsigned long)timeo);
			if (timeo <= 0) {
				err = timeo == 0 ? -ETIMEDOUT : -ERESTARTSYS;
				goto out;
			}
			continue;
		}
		void *data = nullptr;
		struct sk_buff *skb = nullptr;
		struct virtio_net_hdr vh = {};
		int tp_len = tpacket_parse_header(po, ph, size_max, &data);
		// A virtio-net header leads the slot's data.
		if (tp_len >= 0 && vnet_hdr_sz) {
			tp_len -= (int)vnet_hdr_sz;
			if (tp_len < 0) {
				tp_len = -EINVAL;
			} else {
				memcpy(&vh, data, sizeof(vh));
				data = static_cast<char *>(data) + vnet_hdr_sz;
				if (packet_snd_vnet_fixup(&vh, (size_t)tp_len))
					tp_len = -EINVAL;
			}
		}
		if (tp_len >= 0) {
			skb = sock_alloc_send_skb(sk, (unsigned long)(hlen + tp_len + dev->needed_tailroom),
						  !need_wait, &err);
			// No memory now: the slot stays requested for a later call.
			if (!skb) {
				if (total)
					err = 0;
				goto out;
			}
			tp_len = tpacket_fill_skb(po, skb, ph, dev, data, tp_len, proto, addr, hlen, &sockc,
						  extra_len);
		}
		// Longer than the device takes, unless one VLAN tag is the excess.
		if (!vnet_hdr_sz && tp_len > (int)dev->mtu + reserve &&
		    !packet_extra_vlan_len_allowed(dev, skb))
			tp_len = -EMSGSIZE;
		if (vnet_hdr_sz && tp_len >= 0 && packet_snd_vnet_apply(skb, &vh))
			tp_len = -EINVAL;
		if (tp_len < 0) {
			kfree_skb(skb);
			if (test_bit(PACKET_SOCK_TP_LOSS, &po->flags)) {
				packet_set_status(po, ph, TPS_AVAILABLE);
				packet_increment_head(&po->tx_ring);
				continue;
			}
			packet_set_status(po, ph, TPS_WRONG_FORMAT);
			err = tp_len;
			goto out;
		}
		skb->destructor = tpacket_destruct_skb;
		packet_set_status(po, ph, TPS_SENDING);
		this_cpu_inc(*po->tx_ring.pending_refcnt);
		int rc = packet_xmit(po, skb);
		if (rc > 0)
			rc = (rc & NET_XMIT_MASK) == NET_XMIT_CN ? 0 : -ENOBUFS;
		// A failed frame already freed goes back to the user's request.
		if (rc && packet_get_status(po, ph) == TPS_AVAILABLE) {
			packet_set_status(po, ph, TPS_SEND_REQUEST);
			err = rc;
			goto out;
		}
		packet_increment_head(&po->tx_ring);
		total += tp_len;
	}
out:
	dev_put(dev);
	return err ? err : total;
}

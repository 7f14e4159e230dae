// Packet sockets: a receive hook per socket for one protocol
// (or all) on one device (or all), frames queued with their link-level
// address, and frames sent as given (raw) or behind a header the device
// builds (datagram).
#include <kavro/byteorder.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/percpu.h>
#include <kavro/poll.h>
#include <kavro/netdevice.h>
#include <kavro/proc_fs.h>
#include <kavro/rtnetlink.h>
#include <kavro/seq_file_net.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/sockios.h>

#include "internal.h"

extern "C" {
bool capable(int cap);
}

namespace {

// What a queued frame carries besides its bytes.
struct packet_skb_cb {
	union {
		struct sockaddr_pkt pkt;
		struct sockaddr_ll sll;
	};
	unsigned int origlen;
};
static_assert(sizeof(struct packet_skb_cb) <= SOCK_SKB_CB_OFFSET);
struct packet_skb_cb *PACKET_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct packet_skb_cb *>(skb->cb);
}

// Every packet socket, for the device notifier.
LIST_HEAD(packet_sklist);
DEFINE_MUTEX(packet_sklist_lock);

struct proto packet_proto = {
	.obj_size = sizeof(struct packet_sock),
	.name = "PACKET",
};

} // namespace

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	       struct net_device *orig_dev)
{
	struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
	// Frames this host sent to itself are seen once, as they go out.
	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return NET_RX_DROP;
	{
		unsigned int origlen = skb->len;
		// A raw socket gets the link header back in front of the data.
		if (sk->sk_type != SOCK_DGRAM && dev->header_ops && skb_mac_header_was_set(skb) &&
		    skb_mac_header(skb) < skb->data) {
			unsigned int hdr = (unsigned int)(skb->data - skb_mac_header(skb));
			skb_push(skb, hdr);
			origlen += hdr;
		}
		struct packet_skb_cb *cb = PACKET_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->sll.sll_family = AF_PACKET;
		cb->sll.sll_hatype = dev->type;
		cb->sll.sll_protocol = skb->protocol;
		cb->sll.sll_pkttype = skb->pkt_type;
		cb->sll.sll_ifindex = orig_dev->ifindex;
		if (dev->header_ops && dev->header_ops->parse && skb_mac_header_was_set(skb))
			cb->sll.sll_halen = (unsigned char)dev->header_ops->parse(skb, cb->sll.sll_addr);
		cb->origlen = origlen;
		skb->dev = nullptr;
		// A delivery time is no arrival stamp: a reader gets the time
		// now, when anyone stamps, or none.
		if (skb_tstamp_is_delivery_time(skb)) {
			skb->tstamp = net_timestamp_needed() ? ktime_get_real() : 0;
			skb->tstamp_type = SKB_CLOCK_REALTIME;
		}
		if (sock_queue_rcv_skb(sk, skb) == 0)
			return 0;
		atomic_inc(&sk->sk_drops);
	}
drop:
	kfree_skb_reason(skb, SKB_DROP_REASON_PACKET_SOCK_ERROR);
	return 0;
}

// The legacy type: every frame with its link header, named by its device.
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev)
{
	(void)orig_dev;
	struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 0;
	if (skb_mac_header_was_set(skb) && skb_mac_header(skb) < skb->data)
		skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	{
		struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->pkt;
		memset(spkt, 0, sizeof(*spkt));
		// The family field carries the device type.
		spkt->spkt_family = dev->type;
		strscpy(reinterpret_cast<char *>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
		spkt->spkt_protocol = skb->protocol;
		skb->dev = nullptr;
		if (sock_queue_rcv_skb(sk, skb) == 0)
			return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
}

void register_prot_hook(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	if (!po->running && po->num) {
		if (po->fanout)
			fanout_link(sk, po);
		else
			dev_add_pack(&po->prot_hook);
		sock_hold(sk);
		po->running = true;
	}
}

void unregister_prot_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = pkt_sk(sk);
	if (!po->running)
		return;
	po->running = false;
	if (po->fanout)
		fanout_unlink(sk, po);
	else
		__dev_remove_pack(&po->prot_hook);
	if (sync)
		synchronize_net();
	__sock_put(sk);
}

namespace {

int packet_do_bind(struct sock *sk, int ifindex, __be16 proto)
{
	struct packet_sock *po = pkt_sk(sk);
	struct net_device *dev = nullptr;
	if (ifindex) {
		dev = dev_get_by_index(sock_net(sk), ifindex);
		if (!dev)
			return -ENODEV;
	}
	lock_sock(sk);
	// A group member stays where the group listens.
	if (po->fanout) {
		release_sock(sk);
		dev_put(dev);
		return -EINVAL;
	}
	spin_lock(&po->bind_lock);
	if (proto == po->num && dev == po->prot_hook.dev && ifindex == po->ifindex) {
		spin_unlock(&po->bind_lock);
		release_sock(sk);
		dev_put(dev);
		return 0;
	}
	bool unlisted = false;
	if (po->running) {
		WRITE_ONCE(po->num, 0);
		unregister_prot_hook(sk, false);
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
		// The device may have gone while the old hook drained.
		unlisted = dev && READ_ONCE(dev->reg_state) != NETREG_REGISTERED;
	}
	WRITE_ONCE(po->num, proto);
	po->prot_hook.type = proto;
	// No reference is kept: the device notifier unhooks a going device.
	if (unlisted) {
		po->ifindex = -1;
		po->prot_hook.dev = nullptr;
	} else {
		po->ifindex = dev ? dev->ifindex : 0;
		po->prot_hook.dev = dev;
	}
	if (proto) {
		// A device that is down takes the socket when it comes up.
		if (!unlisted && (!dev || (dev->flags & IFF_UP))) {
			register_prot_hook(sk);
		} else {
			sk->sk_err = ENETDOWN;
			if (!sock_flag(sk, SOCK_DEAD))
				sk_error_report(sk);
		}
	}
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	dev_put(dev);
	return 0;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_ll *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
	if (addr_len < (int)sizeof(struct sockaddr_ll))
		return -EINVAL;
	if (sll->sll_family != AF_PACKET)
		return -EINVAL;
	return packet_do_bind(sock->sk, sll->sll_ifindex,
			      sll->sll_protocol ? sll->sll_protocol : pkt_sk(sock->sk)->num);
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	struct packet_sock *po = pkt_sk(sock->sk);
	struct sockaddr_ll *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
	memset(sll, 0, sizeof(*sll));
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = po->ifindex;
	sll->sll_protocol = po->num;
	struct net_device *dev = po->ifindex ? dev_get_by_index(sock_net(sock->sk), po->ifindex) : nullptr;
	if (dev) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len;
		memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len < 8 ? dev->addr_len : 8);
		dev_put(dev);
	}
	return (int)(offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
}

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len != (int)sizeof(struct sockaddr))
		return -EINVAL;
	char name[sizeof(uaddr->sa_data) + 1];
	memcpy(name, uaddr->sa_data, sizeof(uaddr->sa_data));
	name[sizeof(uaddr->sa_data)] = 0;
	struct net_device *dev = dev_get_by_name(sock_net(sock->sk), name);
	if (!dev)
		return -ENODEV;
	int ifindex = dev->ifindex;
	dev_put(dev);
	return packet_do_bind(sock->sk, ifindex, pkt_sk(sock->sk)->num);
}

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
	struct net_device *dev = dev_get_by_index(sock_net(sock->sk), pkt_sk(sock->sk)->ifindex);
	if (dev) {
		strscpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
		dev_put(dev);
	}
	return (int)sizeof(*uaddr);
}

int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct sockaddr_pkt *saddr = static_cast<struct sockaddr_pkt *>(msg->msg_name);
	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < (int)sizeof(struct sockaddr))
		return -EINVAL;
	__be16 proto = msg->msg_namelen == (int)sizeof(struct sockaddr_pkt) ? saddr->spkt_protocol : 0;
	char name[sizeof(saddr->spkt_device) + 1];
	memcpy(name, saddr->spkt_device, sizeof(saddr->spkt_device));
	name[sizeof(saddr->spkt_device)] = 0;
	struct net_device *dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	int err = -ENETDOWN;
	struct sk_buff *skb = nullptr;
	struct sockcm_cookie sockc;
	unsigned int extra_len = 0;
	if (!(dev->flags & IFF_UP))
		goto out;
	err = packet_snd_prepare(po, msg, dev, &sockc, &extra_len);
	if (err)
		goto out;
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len)
		goto out;
	{
		const unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
		skb = sock_alloc_send_skb(sk, len + hlen + dev->needed_tailroom,
					  msg->msg_flags & MSGF_DONTWAIT, &err);
		if (!skb)
			goto out;
		skb_reserve(skb, (int)hlen);
	}
	skb_reset_network_header(skb);
	skb_put(skb, (unsigned int)len);
	err = -EFAULT;
	if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len))
		goto out_free;
	// The frame must hold its link header, and have something in it.
	err = -EINVAL;
	if (!len || !packet_validate_header(dev, reinterpret_cast<char *>(skb->data), (unsigned int)len))
		goto out_free;
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->hard_header_len + extra_len && !packet_extra_vlan_len_allowed(dev, skb))
		goto out_free;
	packet_snd_fill(po, skb, dev, proto, &sockc, extra_len);
	packet_parse_headers(skb, sock);
	dev_queue_xmit(skb);
	dev_put(dev);
	return (int)len;
out_free:
	kfree_skb(skb);
out:
	dev_put(dev);
	return err;
}

} // namespace

struct net_device *packet_snd_dev(struct packet_sock *po, struct msghdr *msg, __be16 *proto,
				  const unsigned char **addr)
{
	struct sockaddr_ll *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
	int ifindex;
	*addr = nullptr;
	if (!saddr) {
		ifindex = po->ifindex;
		*proto = po->num;
	} else {
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
			return static_cast<struct net_device *>(ERR_PTR(-EINVAL));
		if (saddr->sll_family != AF_PACKET)
			return static_cast<struct net_device *>(ERR_PTR(-EINVAL));
		// The name must hold the address it says it has.
		if (msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
			return static_cast<struct net_device *>(ERR_PTR(-EINVAL));
		ifindex = saddr->sll_ifindex;
		*proto = saddr->sll_protocol;
		*addr = saddr->sll_addr;
	}
	struct net_device *dev = dev_get_by_index(sock_net(&po->sk), ifindex);
	if (!dev)
		return static_cast<struct net_device *>(ERR_PTR(-ENXIO));
	// A datagram socket's header is built from the name: it needs the
	// device's whole address.
	if (saddr && po->sk.sk_type == SOCK_DGRAM &&
	    msg->msg_namelen < (int)(offsetof(struct sockaddr_ll, sll_addr) + dev->addr_len)) {
		dev_put(dev);
		return static_cast<struct net_device *>(ERR_PTR(-EINVAL));
	}
	return dev;
}

int packet_snd_prepare(struct packet_sock *po, struct msghdr *msg, struct net_device *dev,
		       struct sockcm_cookie *sockc, unsigned int *extra_len)
{
	struct sock *sk = &po->sk;
	sockcm_init(sockc, sk);
	if (msg->msg_controllen) {
		int err = sock_cmsg_send(sk, msg, sockc);
		if (err)
			return err;
	}
	*extra_len = 0;
	// Sending without a frame check sequence leaves the device room to
	// append the sender's own.
	if (sock_flag(sk, SOCK_NOFCS)) {
		if (!(dev->priv_flags & IFF_SUPP_NOFCS))
			return -EPROTONOSUPPORT;
		*extra_len = 4;
	}
	return 0;
}

int packet_snd_vnet_fixup(struct virtio_net_hdr *vh, size_t len)
{
	const unsigned int csum_end = (unsigned int)vh->csum_start + vh->csum_offset + 2;
	if ((vh->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && csum_end > vh->hdr_len)
		vh->hdr_len = (u16)csum_end;
	return vh->hdr_len > len ? -EINVAL : 0;
}

void packet_snd_fill(struct packet_sock *po, struct sk_buff *skb, struct net_device *dev, __be16 proto,
		     const struct sockcm_cookie *sockc, unsigned int extra_len)
{
	struct sock *sk = &po->sk;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sockc->priority;
	skb->mark = sockc->mark;
	skb_set_delivery_type_by_clockid(skb, (ktime_t)sockc->transmit_time, READ_ONCE(sk->sk_clockid));
	__sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
	if (sockc->tsflags & SOF_TIMESTAMPING_OPT_ID)
		skb_shinfo(skb)->tskey = __atomic_fetch_add(&sk->sk_tskey, 1, __ATOMIC_RELAXED);
	if (extra_len)
		skb->no_fcs = 1;
}

bool packet_extra_vlan_len_allowed(const struct net_device *dev, const struct sk_buff *skb)
{
	// Only an Ethernet frame carrying one 802.1Q tag gets the tag's slack.
	if (dev->type != ARPHRD_ETHER || skb->len < ETH_HLEN)
		return false;
	__be16 type;
	memcpy(&type, skb->data + 12, sizeof(type));
	return type == ETH_P_8021Q_BE;
}

bool packet_validate_header(const struct net_device *dev, char *ll_header, unsigned int len)
{
	if (len >= dev->hard_header_len)
		return true;
	if (len < dev->min_header_len)
		return false;
	// A short header is the sender's to vouch for, or the device's to
	// accept; the missing bytes are zeroed for the privileged sender.
	if (capable(CAP_SYS_RAWIO)) {
		memset(ll_header + len, 0, dev->hard_header_len - len);
		return true;
	}
	return dev->header_ops && dev->header_ops->validate && dev->header_ops->validate(ll_header, len);
}

void packet_parse_headers(struct sk_buff *skb, struct socket *sock)
{
	struct net_device *dev = skb->dev;
	if (sock->type == SOCK_RAW && (!skb->protocol || skb->protocol == htons(ETH_P_ALL))) {
		skb_reset_mac_header(skb);
		skb->protocol = dev->header_ops && dev->header_ops->parse_protocol
					? dev->header_ops->parse_protocol(skb)
					: 0;
	}
	// On Ethernet the network header starts after the frame's VLAN tags.
	if (dev->type == ARPHRD_ETHER && eth_type_vlan(skb->protocol)) {
		unsigned int off = ETH_HLEN;
		__be16 type = skb->protocol;
		for (int depth = 0; depth < 8 && eth_type_vlan(type); depth++, off += VLAN_HLEN) {
			if (!pskb_may_pull(skb, off + VLAN_HLEN))
				return;
			memcpy(&type, skb->data + off + 2, sizeof(type));
		}
		if (!eth_type_vlan(type))
			skb_set_network_header(skb, (int)off);
	}
}

int packet_xmit(const struct packet_sock *po, struct sk_buff *skb)
{
	if (!test_bit(PACKET_SOCK_QDISC_BYPASS, &po->flags))
		return dev_queue_xmit(skb);
	// Straight to the driver's queue: the device's own choice when it
	// makes one, else the sending CPU's share of the queues.
	struct net_device *dev = skb->dev;
	const unsigned int queues = dev->real_num_tx_queues ? dev->real_num_tx_queues : 1;
	u16 queue = (u16)(raw_smp_processor_id() % queues);
	if (dev->netdev_ops->ndo_select_queue) {
		queue = dev->netdev_ops->ndo_select_queue(dev, skb, nullptr);
		if (queue >= queues) {
			net_warn_ratelimited("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n",
					     dev->name, queue, queues);
			queue = 0;
		}
	}
	int ret = __dev_direct_xmit(skb, queue);
	// A driver that did not take the frame leaves it to the sender.
	if (ret >= 15)
		kfree_skb(skb);
	return ret;
}

int packet_snd_vnet_apply(struct sk_buff *skb, const struct virtio_net_hdr *vh)
{
	int err = virtio_net_hdr_to_skb(skb, vh);
	if (err)
		return err;
	if (!skb->protocol && vh->gso_type)
		skb->protocol = htons((vh->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) == VIRTIO_NET_HDR_GSO_TCPV6
					      ? ETH_P_IPV6
					      : ETH_P_IP);
	return 0;
}

__be16 vlan_get_protocol_dgram(const struct sk_buff *skb)
{
	__be16 proto = skb->protocol;
	if (!eth_type_vlan(proto))
		return proto;
	// The walk starts at the outer tag's own type field.
	unsigned int off = skb->mac_len ? skb->mac_len - VLAN_HLEN : ETH_HLEN;
	for (int depth = 0; depth < 8; depth++, off += VLAN_HLEN) {
		const unsigned char *p = skb_mac_header(skb) + off + 2;
		if (p + 2 > skb_tail_pointer(skb))
			return 0;
		memcpy(&proto, p, sizeof(proto));
		if (!eth_type_vlan(proto))
			return proto;
	}
	return 0;
}

u16 vlan_get_tci(const struct sk_buff *skb, const struct net_device *dev)
{
	unsigned int hlen;
	if (dev->hard_header_len == dev->min_header_len)
		hlen = dev->hard_header_len;
	else if (dev->priv_flags & IFF_802_1Q_VLAN)
		hlen = dev->min_header_len;
	else
		return 0;
	const unsigned char *p = skb_mac_header(skb) + hlen;
	if (p + 2 > skb_tail_pointer(skb))
		return 0;
	return (u16)(p[0] << 8 | p[1]);
}

int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
	unsigned int gso_type = 0, thlen = 0, nh_min_len = 20;
	const unsigned int kind = hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
	if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		switch (kind) {
		case VIRTIO_NET_HDR_GSO_TCPV4:
			gso_type = SKB_GSO_TCPV4;
			thlen = 20;
			break;
		case VIRTIO_NET_HDR_GSO_TCPV6:
			gso_type = SKB_GSO_TCPV6;
			thlen = 20;
			nh_min_len = 40;
			break;
		case VIRTIO_NET_HDR_GSO_UDP:
			gso_type = SKB_GSO_UDP;
			thlen = 8;
			break;
		case VIRTIO_NET_HDR_GSO_UDP_L4:
			gso_type = SKB_GSO_UDP_L4;
			thlen = 8;
			break;
		default:
			return -EINVAL;
		}
		if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
			gso_type |= SKB_GSO_TCP_ECN;
		if (!hdr->gso_size)
			return -EINVAL;
	}
	skb_reset_mac_header(skb);
	unsigned int p_off;
	if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
		const unsigned int start = hdr->csum_start, off = hdr->csum_offset;
		const unsigned int needed = start + (thlen > off + 2 ? thlen : off + 2);
		if (needed > skb->len || !pskb_may_pull(skb, needed))
			return -EINVAL;
		if (!skb_partial_csum_set(skb, (u16)start, (u16)off))
			return -EINVAL;
		p_off = (unsigned int)skb_transport_offset(skb);
		if (p_off < nh_min_len)
			return -EINVAL;
		p_off += thlen;
		if (p_off > skb->len || !pskb_may_pull(skb, p_off))
			return -EINVAL;
	} else {
		// No flow dissector here: the headers must at least be present.
		p_off = nh_min_len + thlen;
		if (gso_type && (p_off > skb->len || !pskb_may_pull(skb, p_off)))
			return -EINVAL;
	}
	if (!gso_type)
		return 0;
	const bool partial = skb->ip_summed == CHECKSUM_PARTIAL;
	if ((gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) && partial && hdr->csum_offset != 16)
		return -EINVAL;
	unsigned int nh_off = p_off;
	if (gso_type & SKB_GSO_UDP)
		nh_off -= thlen;
	const unsigned int payload = skb->len > nh_off ? skb->len - nh_off : 0;
	if (gso_type & SKB_GSO_UDP_L4) {
		if (!partial || hdr->csum_offset != 6 || (gso_type & SKB_GSO_TCP_ECN) ||
		    payload > 128u * hdr->gso_size)
			return -EINVAL;
	}
	if (hdr->gso_size == 0xFFFF)
		return -EINVAL;
	// A frame no longer than one segment is not segmented at all.
	if (payload > hdr->gso_size) {
		struct skb_shared_info *si = skb_shinfo(skb);
		si->gso_size = hdr->gso_size;
		si->gso_type = gso_type | SKB_GSO_DODGY;
		si->gso_segs = 0;
	}
	return 0;
}

namespace {

// Reads the virtio-net header before a frame to send; *len is left with
// the frame's own length.
int packet_snd_vnet_parse(struct msghdr *msg, size_t *len, struct virtio_net_hdr *vh,
			  unsigned int vnet_hdr_sz)
{
	if (*len < vnet_hdr_sz)
		return -EINVAL;
	*len -= vnet_hdr_sz;
	if (!copy_from_iter_full(vh, sizeof(*vh), &msg->msg_iter))
		return -EFAULT;
	if (packet_snd_vnet_fixup(vh, *len))
		return -EINVAL;
	iov_iter_advance(&msg->msg_iter, vnet_hdr_sz - sizeof(*vh));
	return 0;
}

// Writes the virtio-net header that tells a reader the frame's checksum
// and segmentation state; *len is left with the room for the frame.
int packet_rcv_vnet(struct msghdr *msg, const struct sk_buff *skb, size_t *len, unsigned int vnet_hdr_sz)
{
	if (*len < vnet_hdr_sz)
		return -EINVAL;
	struct virtio_net_hdr_mrg_rxbuf h = {};
	const struct skb_shared_info *si = skb_shinfo(skb);
	if (si->gso_size) {
		h.hdr.hdr_len = (u16)skb_headlen(skb);
		h.hdr.gso_size = si->gso_size;
		if (si->gso_type & SKB_GSO_TCPV4)
			h.hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
		else if (si->gso_type & SKB_GSO_TCPV6)
			h.hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
		else if (si->gso_type & SKB_GSO_UDP_L4)
			h.hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
		else
			return -EINVAL;
		if (si->gso_type & SKB_GSO_TCP_ECN)
			h.hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		h.hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		h.hdr.csum_start = (u16)skb_checksum_start_offset(skb);
		h.hdr.csum_offset = skb->csum_offset;
	} else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		h.hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
	}
	static_assert(sizeof(h) >= 12);
	if (copy_to_iter(&h, vnet_hdr_sz, &msg->msg_iter) != vnet_hdr_sz)
		return -EFAULT;
	*len -= vnet_hdr_sz;
	return 0;
}

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	__be16 proto;
	const unsigned char *addr = nullptr;

	// With a transmit ring the frames come from the ring, not the call.
	if (READ_ONCE(po->tx_ring.pg_vec))
		return tpacket_snd(po, msg);
	struct net_device *dev = packet_snd_dev(po, msg, &proto, &addr);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	int err = -ENETDOWN;
	struct sk_buff *skb = nullptr;
	// A raw frame brings its own link header.
	const unsigned int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
	struct virtio_net_hdr vh = {};
	const unsigned int vnet_hdr_sz = READ_ONCE(po->vnet_hdr_sz);
	const size_t total_len = len;
	struct sockcm_cookie sockc;
	unsigned int extra_len = 0;
	if (!(dev->flags & IFF_UP))
		goto out;
	err = packet_snd_prepare(po, msg, dev, &sockc, &extra_len);
	if (err)
		goto out;
	if (vnet_hdr_sz) {
		err = packet_snd_vnet_parse(msg, &len, &vh, vnet_hdr_sz);
		if (err)
			goto out;
	}
	err = -EMSGSIZE;
	// A frame to be segmented may be longer than one transmission unit;
	// one VLAN tag of slack is checked once the frame is in hand.
	if (!vh.gso_type && len > dev->mtu + reserve + VLAN_HLEN + extra_len)
		goto out;
	{
		const unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
		skb = sock_alloc_send_skb(sk, hlen + len + dev->needed_tailroom, msg->msg_flags & MSGF_DONTWAIT,
					  &err);
		if (!skb)
			goto out;
		skb_reserve(skb, (int)hlen);
	}
	skb_reset_network_header(skb);
	err = -EINVAL;
	if (sock->type == SOCK_DGRAM) {
		if (dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned int)len) < 0 &&
		    dev->header_ops)
			goto out_free;
	}
	skb_put(skb, (unsigned int)len);
	err = skb_copy_datagram_from_iter(skb, (int)(skb->len - len), &msg->msg_iter, (int)len);
	if (err)
		goto out_free;
	err = -EINVAL;
	if (!len || (sock->type == SOCK_RAW &&
		     !packet_validate_header(dev, reinterpret_cast<char *>(skb->data), (unsigned int)len)))
		goto out_free;
	err = -EMSGSIZE;
	if (!vh.gso_type && len > dev->mtu + reserve + extra_len && !packet_extra_vlan_len_allowed(dev, skb))
		goto out_free;
	packet_snd_fill(po, skb, dev, proto, &sockc, extra_len);
	packet_parse_headers(skb, sock);
	if (vnet_hdr_sz) {
		err = packet_snd_vnet_apply(skb, &vh);
		if (err)
			goto out_free;
	}
	err = packet_xmit(po, skb);
	skb = nullptr;
	if (err > 0) {
		// A congestion notice is not a failure; a drop is.
		err = (err & NET_XMIT_MASK) == NET_XMIT_CN ? 0 : -ENOBUFS;
	}
	if (!err)
		err = (int)total_len;
	dev_put(dev);
	return err;
out_free:
	kfree_skb(skb);
out:
	dev_put(dev);
	return err;
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	int err = 0;
	if (flags & ~(MSGF_PEEK | MSGF_DONTWAIT | MSGF_TRUNC | MSGF_CMSG_COMPAT | MSGF_ERRQUEUE |
		      MSGF_CMSG_CLOEXEC | MSGF_WAITALL))
		return -EINVAL;
	// The error queue holds transmit reports, never received frames.
	if (flags & MSGF_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, PKTOPT_TX_TIMESTAMP);
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		return err;
	const unsigned int vnet_hdr_sz = READ_ONCE(pkt_sk(sk)->vnet_hdr_sz);
	if (vnet_hdr_sz) {
		err = packet_rcv_vnet(msg, skb, &len, vnet_hdr_sz);
		if (err) {
			skb_free_datagram(sk, skb);
			return err;
		}
	}
	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSGF_TRUNC;
	}
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
	if (!err)
		__sock_recv_cmsgs(msg, sk, skb);
	if (!err && msg->msg_name) {
		if (sock->type == SOCK_PACKET) {
			msg->msg_namelen = (int)sizeof(struct sockaddr_pkt);
			memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->pkt, sizeof(struct sockaddr_pkt));
		} else {
			struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sll;
			// A datagram reader gets the protocol inside the tags.
			sll->sll_protocol = sock->type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol;
			int namelen = (int)(offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
			memcpy(msg->msg_name, sll, sizeof(*sll));
			// A short address still fills a whole address record.
			if (namelen < (int)sizeof(*sll)) {
				memset(static_cast<char *>(msg->msg_name) + namelen, 0, sizeof(sll->sll_addr));
				namelen = (int)sizeof(*sll);
			}
			msg->msg_namelen = namelen;
		}
	}
	if (!err && sock->type != SOCK_PACKET && test_bit(PACKET_SOCK_AUXDATA, &pkt_sk(sk)->flags)) {
		struct tpacket_auxdata aux = {};
		aux.tp_status = TPS_USER;
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			aux.tp_status |= TPS_CSUMNOTREADY;
		else if (skb->pkt_type != PACKET_OUTGOING && skb_csum_unnecessary(skb))
			aux.tp_status |= TPS_CSUM_VALID;
		aux.tp_len = PACKET_SKB_CB(skb)->origlen;
		aux.tp_snaplen = skb->len;
		aux.tp_net = (u16)skb_network_offset(skb);
		// A tag a device took out of the frame.
		if (skb->vlan_proto) {
			aux.tp_vlan_tci = skb->vlan_tci;
			aux.tp_vlan_tpid = ntohs(skb->vlan_proto);
			aux.tp_status |= TPS_VLAN_VALID | TPS_VLAN_TPID_VALID;
		} else if (sock->type == SOCK_DGRAM && eth_type_vlan(skb->protocol)) {
			// A tag still in the frame, in front of the data a
			// datagram reader gets.
			struct net_device *dev = dev_get_by_index(sock_net(sk), PACKET_SKB_CB(skb)->sll.sll_ifindex);
			if (dev) {
				aux.tp_vlan_tci = vlan_get_tci(skb, dev);
				dev_put(dev);
			}
			aux.tp_vlan_tpid = ntohs(skb->protocol);
			aux.tp_status |= TPS_VLAN_VALID | TPS_VLAN_TPID_VALID;
		}
		put_cmsg(msg, SOL_PACKET, PKTOPT_AUXDATA, sizeof(aux), &aux);
	}
	if (!err)
		err = (int)(vnet_hdr_sz + ((flags & MSGF_TRUNC) ? skb->len : copied));
	skb_free_datagram(sk, skb);
	return err;
}

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	{
		MutexGuard g(&packet_sklist_lock);
		list_del(&pkt_sk(sk)->node);
	}
	lock_sock(sk);
	unregister_prot_hook(sk, false);
	release_sock(sk);
	packet_flush_mclist(sk);
	lock_sock(sk);
	struct packet_sock *po = pkt_sk(sk);
	union tpacket_req_u req_u;
	memset(&req_u, 0, sizeof(req_u));
	release_sock(sk);
	packet_wait_tx_drained(po);
	lock_sock(sk);
	if (po->rx_ring.pg_vec)
		packet_set_ring(sk, &req_u, true, false);
	if (po->tx_ring.pg_vec)
		packet_set_ring(sk, &req_u, true, true);
	release_sock(sk);
	fanout_release(sk);
	synchronize_net();
	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	free_percpu(po->tx_ring.pending_refcnt);
	po->tx_ring.pending_refcnt = nullptr;
	sock_put(sk);
	return 0;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int amount;
	switch (cmd) {
	case SIOCOUTQ:
		amount = sk_wmem_alloc_get(sk);
		break;
	case SIOCINQ: {
		SpinLockIrqSaveGuard g(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		amount = skb ? (int)skb->len : 0;
		break;
	}
	default:
		// The IPv4 interface requests go to the IPv4 family once it
		// exists; until then the device layer answers them like every
		// other interface request.
		return -ENOIOCTLCMD;
	}
	return put_user(amount, UserPtr<int>::from_addr(arg));
}


unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask = datagram_poll(file, sock, wait);
	{
		SpinLockIrqSaveGuard g(&sk->sk_receive_queue.lock);
		if (packet_rx_ring_readable(pkt_sk(sk)))
			mask |= POLLIN | POLLRDNORM;
	}
	struct packet_sock *po = pkt_sk(sk);
	SpinLockIrqSaveGuard g(&sk->sk_write_queue.lock);
	if (po->tx_ring.pg_vec && packet_lookup_frame(po, &po->tx_ring, po->tx_ring.head, TPS_AVAILABLE))
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

bool packet_has_ring(struct packet_sock *po)
{
	return po->rx_ring.pg_vec || po->tx_ring.pg_vec;
}

int packet_copy_opt(void *dst, void *optval, unsigned int len, bool user)
{
	if (user)
		return copy_from_user(dst, UserPtr<const void>::from_addr((unsigned long)optval), len)
			       ? -EFAULT
			       : 0;
	memcpy(dst, optval, len);
	return 0;
}

// An option that is refused while a ring exists, since the receive path
// reads it as it fills frames.
int packet_set_unless_ring(struct sock *sk, auto set)
{
	lock_sock(sk);
	int err = packet_has_ring(pkt_sk(sk)) ? -EBUSY : (set(), 0);
	release_sock(sk);
	return err;
}

int packet_setsockopt(struct socket *sock, int level, int optname, void *optval,
		      unsigned int optlen, bool user)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int val = 0;
	switch (optname) {
	case PKTOPT_RX_RING:
	case PKTOPT_TX_RING: {
		union tpacket_req_u req_u;
		memset(&req_u, 0, sizeof(req_u));
		lock_sock(sk);
		unsigned int len = po->tp_version == TPACKET_V3 ? sizeof(req_u.req3) : sizeof(req_u.req);
		int err = -EINVAL;
		if (optlen >= len && !packet_copy_opt(&req_u, optval, len, user))
			err = packet_set_ring(sk, &req_u, false, optname == PKTOPT_TX_RING);
		release_sock(sk);
		return err;
	}
	case PKTOPT_ADD_MEMBERSHIP:
	case PKTOPT_DROP_MEMBERSHIP: {
		struct packet_mreq_max mreq;
		if (optlen < sizeof(struct packet_mreq))
			return -EINVAL;
		memset(&mreq, 0, sizeof(mreq));
		unsigned int len = optlen < sizeof(mreq) ? optlen : (unsigned int)sizeof(mreq);
		if (packet_copy_opt(&mreq, optval, len, user))
			return -EFAULT;
		if (len < mreq.mr_alen + offsetof(struct packet_mreq_max, mr_address))
			return -EINVAL;
		return optname == PKTOPT_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq)
							: packet_mc_drop(sk, &mreq);
	}
	case PKTOPT_FANOUT: {
		struct fanout_args args = {};
		if (optlen != sizeof(int) && optlen != sizeof(args))
			return -EINVAL;
		if (packet_copy_opt(&args, optval, optlen, user))
			return -EFAULT;
		return fanout_add(sk, &args);
	}
	case PKTOPT_AUXDATA:
	case PKTOPT_ORIGDEV:
		if (optlen < sizeof(val))
			return -EINVAL;
		if (packet_copy_opt(&val, optval, sizeof(val), user))
			return -EFAULT;
		if (val)
			set_bit(optname == PKTOPT_AUXDATA ? PACKET_SOCK_AUXDATA : PACKET_SOCK_ORIGDEV, &po->flags);
		else
			clear_bit(optname == PKTOPT_AUXDATA ? PACKET_SOCK_AUXDATA : PACKET_SOCK_ORIGDEV,
				  &po->flags);
		return 0;
	case PKTOPT_COPY_THRESH:
	case PKTOPT_TIMESTAMP:
	case PKTOPT_QDISC_BYPASS:
	case PKTOPT_IGNORE_OUTGOING:
	case PKTOPT_VERSION:
	case PKTOPT_RESERVE:
	case PKTOPT_LOSS:
	case PKTOPT_TX_HAS_OFF:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (packet_copy_opt(&val, optval, sizeof(val), user))
			return -EFAULT;
		break;
	case PKTOPT_VNET_HDR:
	case PKTOPT_VNET_HDR_SZ:
		if (sock->type != SOCK_RAW || optlen < sizeof(val))
			return -EINVAL;
		if (packet_copy_opt(&val, optval, sizeof(val), user))
			return -EFAULT;
		break;
	default:
		return -ENOPROTOOPT;
	}

	switch (optname) {
	case PKTOPT_COPY_THRESH:
		WRITE_ONCE(po->copy_thresh, val);
		return 0;
	case PKTOPT_TIMESTAMP:
		WRITE_ONCE(po->tp_tstamp, (unsigned int)val);
		return 0;
	case PKTOPT_QDISC_BYPASS:
		if (val)
			set_bit(PACKET_SOCK_QDISC_BYPASS, &po->flags);
		else
			clear_bit(PACKET_SOCK_QDISC_BYPASS, &po->flags);
		return 0;
	case PKTOPT_IGNORE_OUTGOING:
		if (val != 0 && val != 1)
			return -EINVAL;
		WRITE_ONCE(po->prot_hook.ignore_outgoing, (bool)val);
		return 0;
	case PKTOPT_VERSION:
		if (val < TPACKET_V1 || val > TPACKET_V3)
			return -EINVAL;
		return packet_set_unless_ring(sk, [&] { po->tp_version = (enum tpacket_versions)val; });
	case PKTOPT_RESERVE:
		if (val < 0)
			return -EINVAL;
		return packet_set_unless_ring(sk, [&] { po->tp_reserve = (unsigned int)val; });
	case PKTOPT_LOSS:
		return packet_set_unless_ring(sk, [&] {
			if (val)
				set_bit(PACKET_SOCK_TP_LOSS, &po->flags);
			else
				clear_bit(PACKET_SOCK_TP_LOSS, &po->flags);
		});
	case PKTOPT_TX_HAS_OFF:
		// Left as it is while a ring exists, without an error.
		packet_set_unless_ring(sk, [&] {
			if (val)
				set_bit(PACKET_SOCK_TX_HAS_OFF, &po->flags);
			else
				clear_bit(PACKET_SOCK_TX_HAS_OFF, &po->flags);
		});
		return 0;
	case PKTOPT_VNET_HDR:
		val = val ? 10 : 0;
		return packet_set_unless_ring(sk, [&] { po->vnet_hdr_sz = (unsigned int)val; });
	case PKTOPT_VNET_HDR_SZ:
		if (val != 0 && val != 10 && val != 12)
			return -EINVAL;
		return packet_set_unless_ring(sk, [&] { po->vnet_hdr_sz = (unsigned int)val; });
	}
	return -ENOPROTOOPT;
}

int packet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen,
		      bool user)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len = *optlen;
	if (len < 0)
		return -EINVAL;
	int val = 0;
	struct tpacket_stats_v3 st = {};
	struct tpacket_rollover_stats rstats = {};
	const void *data = &val;
	int size = sizeof(val);
	switch (optname) {
	case PKTOPT_STATISTICS: {
		SpinLockIrqSaveGuard g(&sk->sk_receive_queue.lock);
		unsigned int drops = (unsigned int)atomic_xchg(&po->tp_drops, 0);
		st.tp_packets = po->stats_packets + drops;
		st.tp_drops = drops;
		st.tp_freeze_q_cnt = po->stats_freeze_q_cnt;
		po->stats_packets = 0;
		po->stats_freeze_q_cnt = 0;
		data = &st;
		size = po->tp_version == TPACKET_V3 ? sizeof(struct tpacket_stats_v3)
						    : sizeof(struct tpacket_stats);
		break;
	}
	case PKTOPT_AUXDATA:
		val = test_bit(PACKET_SOCK_AUXDATA, &po->flags);
		break;
	case PKTOPT_ORIGDEV:
		val = test_bit(PACKET_SOCK_ORIGDEV, &po->flags);
		break;
	case PKTOPT_LOSS:
		val = test_bit(PACKET_SOCK_TP_LOSS, &po->flags);
		break;
	case PKTOPT_TX_HAS_OFF:
		val = test_bit(PACKET_SOCK_TX_HAS_OFF, &po->flags);
		break;
	case PKTOPT_QDISC_BYPASS:
		val = test_bit(PACKET_SOCK_QDISC_BYPASS, &po->flags);
		break;
	case PKTOPT_VNET_HDR:
		val = po->vnet_hdr_sz != 0;
		break;
	case PKTOPT_VNET_HDR_SZ:
		val = (int)po->vnet_hdr_sz;
		break;
	case PKTOPT_COPY_THRESH:
		val = po->copy_thresh;
		break;
	case PKTOPT_VERSION:
		val = po->tp_version;
		break;
	case PKTOPT_RESERVE:
		val = (int)po->tp_reserve;
		break;
	case PKTOPT_TIMESTAMP:
		val = (int)po->tp_tstamp;
		break;
	case PKTOPT_IGNORE_OUTGOING:
		val = po->prot_hook.ignore_outgoing;
		break;
	case PKTOPT_FANOUT: {
		struct packet_fanout *f = READ_ONCE(po->fanout);
		val = f ? (int)((u32)f->id | (u32)f->type << 16 | (u32)f->flags << 24) : 0;
		break;
	}
	case PKTOPT_ROLLOVER_STATS:
		if (!po->rollover)
			return -EINVAL;
		rstats.tp_all = (u64)atomic_long_read(&po->rollover->num);
		rstats.tp_huge = (u64)atomic_long_read(&po->rollover->num_huge);
		rstats.tp_failed = (u64)atomic_long_read(&po->rollover->num_failed);
		data = &rstats;
		size = sizeof(rstats);
		break;
	case PKTOPT_HDRLEN:
		if (len < (int)sizeof(int))
			return -EINVAL;
		if (user ? copy_from_user(&val, UserPtr<const void>::from_addr((unsigned long)optval),
					  sizeof(val))
			 : (memcpy(&val, optval, sizeof(val)), 0))
			return -EFAULT;
		if (val == TPACKET_V1 || val == TPACKET_V2)
			val = sizeof(struct tpacket2_hdr);
		else if (val == TPACKET_V3)
			val = sizeof(struct tpacket3_hdr);
		else
			return -EINVAL;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len > size)
		len = size;
	*optlen = len;
	if (user)
		return copy_to_user(UserPtr<void>::from_addr((unsigned long)optval), data, (unsigned long)len)
			       ? -EFAULT
			       : 0;
	memcpy(optval, data, (size_t)len);
	return 0;
}

const struct proto_ops packet_ops = {
	.family = PF_PACKET,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
};

// The legacy type: devices by name, no rings, options or polling of its own.
const struct proto_ops packet_ops_spkt = {
	.family = PF_PACKET,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
};

int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto, kern);
	if (!sk)
		return -ENOBUFS;
	pkt_sk(sk)->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
	if (!pkt_sk(sk)->tx_ring.pending_refcnt) {
		sk_free(sk);
		return -ENOBUFS;
	}
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(sock, sk);
	sk->sk_family = PF_PACKET;
	struct packet_sock *po = pkt_sk(sk);
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	init_completion(&po->skb_completion);
	po->num = (__be16)protocol;
	po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->prot_hook.af_packet_priv = sk;
	po->prot_hook.af_packet_net = net;
	if (protocol) {
		po->prot_hook.type = (__be16)protocol;
		register_prot_hook(sk);
	}
	MutexGuard g(&packet_sklist_lock);
	list_add(&po->node, &packet_sklist);
	return 0;
}

// A device going down stops the sockets bound to it, with ENETDOWN; coming
// up again it starts those still bound to its index. A device going away
// also takes its memberships along and leaves its sockets bound to index
// -1, which no later device matches.
int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (msg != NETDEV_UNREGISTER && msg != NETDEV_DOWN && msg != NETDEV_UP)
		return NOTIFY_DONE;
	MutexGuard g(&packet_sklist_lock);
	struct packet_sock *po;
	list_for_each_entry(po, &packet_sklist, node) {
		struct sock *sk = &po->sk;
		if (!net_eq(sock_net(sk), dev_net(dev)))
			continue;
		if (msg == NETDEV_UNREGISTER)
			packet_dev_mclist_delete(dev, &po->mclist);
		if (po->ifindex != dev->ifindex)
			continue;
		spin_lock(&po->bind_lock);
		if (msg == NETDEV_UP) {
			if (po->num)
				register_prot_hook(sk);
			spin_unlock(&po->bind_lock);
			continue;
		}
		bool stopped = po->running;
		if (stopped) {
			unregister_prot_hook(sk, false);
			sk->sk_err = ENETDOWN;
		}
		if (msg == NETDEV_UNREGISTER) {
			po->ifindex = -1;
			po->prot_hook.dev = nullptr;
		}
		spin_unlock(&po->bind_lock);
		if (stopped && !sock_flag(sk, SOCK_DEAD))
			sk_error_report(sk);
	}
	return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

const struct net_proto_family packet_family_ops = {
	.family = PF_PACKET,
	.create = packet_create,
};

// The proc file: one line per socket of the namespace, the socket list
// locked from start to stop; position 0 is the header.
struct packet_sock *packet_seq_socket(struct net *net, loff_t pos)
{
	struct packet_sock *po;
	list_for_each_entry(po, &packet_sklist, node) {
		if (net_eq(sock_net(&po->sk), net) && --pos == 0)
			return po;
	}
	return nullptr;
}

void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&packet_sklist_lock);
	return *pos ? packet_seq_socket(seq_file_net(seq), *pos) : SEQ_START_TOKEN;
}

void *packet_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return packet_seq_socket(seq_file_net(seq), *pos);
}

void packet_seq_stop(struct seq_file *, void *)
{
	mutex_unlock(&packet_sklist_lock);
}

int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -17, "sk");
		return 0;
	}
	struct packet_sock *po = static_cast<struct packet_sock *>(v);
	struct sock *s = &po->sk;
	seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s,
		   (int)refcount_read(&s->sk_refcnt), s->sk_type, ntohs(po->num), po->ifindex,
		   po->running ? 1 : 0, (unsigned int)sk_rmem_alloc_get(s),
		   __kuid_val(sock_i_uid(s)), sock_i_ino(s));
	return 0;
}

const struct seq_operations packet_seq_ops = {
	.start = packet_seq_start,
	.stop = packet_seq_stop,
	.next = packet_seq_next,
	.show = packet_seq_show,
};

int packet_net_init(struct net *net)
{
	if (!proc_create_net_data("packet", 0, net->proc_net, &packet_seq_ops,
				  sizeof(struct seq_net_private), nullptr))
		return -ENOMEM;
	return 0;
}

void packet_net_exit(struct net *net)
{
	remove_proc_entry("packet", net->proc_net);
}

struct pernet_operations packet_net_ops = {
	.init = packet_net_init,
	.exit = packet_net_exit,
};

} // namespace

extern "C" int __init packet_init(void)
{
	int rc = proto_register(&packet_proto, 0);
	if (rc)
		return rc;
	rc = register_pernet_subsys(&packet_net_ops);
	if (rc)
		return rc;
	rc = sock_register(&packet_family_ops);
	if (rc)
		return rc;
	return register_netdevice_notifier(&packet_netdev_notifier);
}
device_initcall(packet_init);

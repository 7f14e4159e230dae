// Ethernet headers: building and parsing them, the receive-side protocol
// and packet-type classification, and the set-up shared by Ethernet-like
// devices.
#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/netdevice.h>
#include <kavro/string.h>

namespace {

bool is_multicast_ether_addr(const u8 *addr)
{
	return addr[0] & 0x01;
}

bool is_broadcast_ether_addr(const u8 *addr)
{
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}

bool is_zero_ether_addr(const u8 *addr)
{
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
	       const void *daddr, const void *saddr, unsigned int len)
{
	struct ethhdr *eth = static_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
	// 802.3 frames carry their length instead of a type.
	if (type != ETH_P_802_3 && type != ETH_P_802_2)
		eth->h_proto = htons(type);
	else
		eth->h_proto = htons((u16)len);
	memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	// A loopback device needs no destination.
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct ethhdr *eth = reinterpret_cast<const struct ethhdr *>(skb_mac_header(skb));
	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}

__be16 eth_header_parse_protocol(const struct sk_buff *skb)
{
	const struct ethhdr *eth = reinterpret_cast<const struct ethhdr *>(skb_mac_header(skb));
	return eth->h_proto;
}

bool eth_header_validate(const char *ll_header, unsigned int len)
{
	return len >= ETH_HLEN;
}

} // namespace

extern "C" {

const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.validate = eth_header_validate,
	.parse_protocol = eth_header_parse_protocol,
};

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = reinterpret_cast<const struct ethhdr *>(skb->data);
	skb_pull(skb, ETH_HLEN);
	skb_postpull_rcsum(skb, eth, ETH_HLEN);

	if (is_multicast_ether_addr(eth->h_dest)) {
		skb->pkt_type = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST
								     : PACKET_MULTICAST;
	} else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN)) {
		skb->pkt_type = PACKET_OTHERHOST;
	}
	if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN)
		return eth->h_proto;
	// Raw 802.3 (Novell) frames start with 0xFFFF where 802.2 has its header.
	if (skb->len >= 2 && *reinterpret_cast<const unsigned short *>(skb->data) == 0xFFFF)
		return htons(ETH_P_802_3);
	return htons(ETH_P_802_2);
}

void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = ETH_MIN_MTU;
	dev->max_mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}

int eth_mac_addr(struct net_device *dev, void *p)
{
	const u8 *addr = static_cast<const u8 *>(p) + 2; // past sa_family
	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr(addr))
		return -EADDRNOTAVAIL;
	memcpy(dev->dev_addr, addr, ETH_ALEN);
	return 0;
}

int eth_validate_addr(struct net_device *dev)
{
	return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

} // extern "C"

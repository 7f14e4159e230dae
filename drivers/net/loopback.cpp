// The loopback device "lo", one per namespace, which hands every packet it
// sends straight back to the receive path; and the system's one blackhole
// device, which drops everything and is never registered anywhere.
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/net.h>
#include <kavro/rtnetlink.h>
#include <kavro/sock.h>

extern "C" {
struct net_device *blackhole_netdev;
}

namespace {

// Scatter-gather, fragment lists, every software segmentation, hardware and
// receive checksums, SCTP CRC, high DMA, VLAN-challenged, loopback.
constexpr netdev_features_t loopback_features = 0x516401D0469ULL;
// The software segmentation set.
constexpr netdev_features_t loopback_changeable_features = 0x6401D0000ULL;
constexpr unsigned int loopback_tso_max_size = 524280;

netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	skb_tx_timestamp(skb);
	// A delivery time the sender set stays for the receiver to see; an
	// old arrival stamp does not.
	if (!skb_tstamp_is_delivery_time(skb))
		skb_clear_tstamp(skb);
	skb_orphan(skb);
	// A borrowed route would not outlive the sender's RCU section.
	if (skb->_skb_refdst & SKB_DST_NOREF)
		skb->_skb_refdst = 0;
	skb->protocol = eth_type_trans(skb, dev);
	unsigned int len = skb->len;
	if (__netif_rx(skb) == NET_RX_SUCCESS)
		dev_lstats_add(dev, len);
	return NETDEV_TX_OK;
}

void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 packets, bytes;
	dev_lstats_read(dev, &packets, &bytes);
	stats->rx_packets = packets;
	stats->tx_packets = packets;
	stats->rx_bytes = bytes;
	stats->tx_bytes = bytes;
}

int loopback_dev_init(struct net_device *dev)
{
	dev->lstats = alloc_percpu(struct pcpu_lstats);
	return dev->lstats ? 0 : -ENOMEM;
}

void loopback_dev_free(struct net_device *dev)
{
	dev_net(dev)->loopback_dev = nullptr;
	free_percpu(dev->lstats);
	dev->lstats = nullptr;
}

const struct net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = loopback_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = loopback_get_stats64,
};

netdev_tx_t blackhole_netdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kfree_skb(skb);
	net_warn_ratelimited("%s(): Dropping skb.\n", __func__);
	return NETDEV_TX_OK;
}

const struct net_device_ops blackhole_netdev_ops = {
	.ndo_start_xmit = blackhole_netdev_xmit,
};

// The set-up both devices share; the blackhole device differs in a few values.
void gen_lo_setup(struct net_device *dev, unsigned int mtu, const struct header_ops *hdr_ops,
		  const struct net_device_ops *dev_ops, void (*dev_destructor)(struct net_device *))
{
	dev->mtu = mtu;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
	dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
	dev->lltx = true;
	dev->netns_local = true;
	dev->hw_features = loopback_changeable_features;
	dev->features = loopback_features;
	dev->tso_max_size = loopback_tso_max_size;
	dev->header_ops = hdr_ops;
	dev->netdev_ops = dev_ops;
	dev->needs_free_netdev = true;
	dev->priv_destructor = dev_destructor;
}

void loopback_setup(struct net_device *dev)
{
	gen_lo_setup(dev, 1 << 16, &eth_header_ops, &loopback_ops, loopback_dev_free);
}

void blackhole_netdev_setup(struct net_device *dev)
{
	gen_lo_setup(dev, ETH_MIN_MTU, nullptr, &blackhole_netdev_ops, nullptr);
}

} // namespace

extern "C" {

int loopback_net_init(struct net *net)
{
	int err = -ENOMEM;
	struct net_device *dev = alloc_netdev(0, "lo", NET_NAME_PREDICTABLE, loopback_setup);
	if (!dev)
		goto out;
	dev_net_set(dev, net);
	err = register_netdev(dev);
	if (err)
		goto out_free;
	BUG_ON(dev->ifindex != 1);
	net->loopback_dev = dev;
	return 0;

out_free:
	free_netdev(dev);
out:
	if (net_eq(net, &init_net))
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

struct pernet_operations loopback_net_ops = {
	.init = loopback_net_init,
};

int __init blackhole_netdev_init(void)
{
	blackhole_netdev = alloc_netdev(0, "blackhole_dev", NET_NAME_UNKNOWN,
					blackhole_netdev_setup);
	if (!blackhole_netdev)
		return -ENOMEM;
	// Running, but in no namespace's device list.
	blackhole_netdev->flags |= IFF_UP | IFF_RUNNING;
	set_bit(__LINK_STATE_START, &blackhole_netdev->state);
	set_bit(__LINK_STATE_PRESENT, &blackhole_netdev->state);
	dev_net_set(blackhole_netdev, &init_net);
	return 0;
}
device_initcall(blackhole_netdev_init);

} // extern "C"

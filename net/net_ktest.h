// In-kernel tests of the network stack: its start-up runs from initcalls;
// while the boot does not run them yet, the cases start it themselves,
// once, in the order the initcall levels would.
#pragma once

#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/skbuff.h>

extern "C" {
int sock_init(void);
int af_unix_init(void);
int netlink_proto_init(void);
int genl_init(void);
int kobject_uevent_init(void);
int packet_init(void);
}

#include <kavro/sched.h>

/*
 * Received frames reach their hooks from the receive soft interrupt, which
 * may run in its own thread: waits up to a second for done() to hold.
 */
template <typename F> static inline bool net_ktest_wait_for(F done)
{
	for (int i = 0; i < 250 && !done(); i++)
		schedule_timeout_uninterruptible(1);
	return done();
}

static inline void net_ktest_bring_up(void)
{
	if (!skbuff_cache)
		sock_init();
	if (!sock_is_registered(AF_NETLINK)) {
		netlink_proto_init();
		genl_init();
		kobject_uevent_init();
	}
	if (!init_net.loopback_dev)
		net_dev_init();
	if (!sock_is_registered(AF_UNIX))
		af_unix_init();
	if (!blackhole_netdev)
		blackhole_netdev_init();
	if (!sock_is_registered(AF_PACKET))
		packet_init();
}

/* An Ethernet device that drops what it is sent, freed when unregistered;
 * registered by the caller (under RTNL), down until opened. */
static inline void net_ktest_plain_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->needs_free_netdev = true;
}
static inline netdev_tx_t net_ktest_drop_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops net_ktest_plain_ops = {.ndo_start_xmit = net_ktest_drop_xmit};
static inline struct net_device *net_ktest_plain_device(const char *name)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, net_ktest_plain_setup);
	if (dev)
		dev->netdev_ops = &net_ktest_plain_ops;
	return dev;
}

// In-kernel tests of the device layer: "lo" in the initial namespace, a
// frame sent on it coming back through the backlog to a protocol hook with
// its owner gone and the counters grown, a full backlog, the blackhole
// device, device naming and the notifier chain, and a new namespace with
// its own "lo".
#include <kavro/byteorder.h>
#include <kavro/err.h>
#include <kavro/ktest.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/string.h>
#include "../net_ktest.h"

namespace {

// The local experimental Ethertype: nothing else in the system hooks it.
constexpr u16 test_proto = 0x88B5;

struct sk_buff *received;
int receive_calls;
int hook(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	 struct net_device *orig_dev)
{
	receive_calls++;
	if (received)
		kfree_skb(received);
	received = skb;
	return NET_RX_SUCCESS;
}

struct packet_type test_hook = {.type = cpu_to_be16(test_proto), .func = hook};

int destructor_calls;
void count_destructor(struct sk_buff *)
{
	destructor_calls++;
}

// A frame of payload_len bytes for dev, owned by a pretend socket.
struct sk_buff *test_frame(struct net_device *dev, unsigned int payload_len)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + payload_len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	memset(skb_put(skb, payload_len), 0x5a, payload_len);
	skb->dev = dev;
	dev_hard_header(skb, dev, test_proto, nullptr, nullptr, payload_len);
	skb->destructor = count_destructor;
	skb->sk = reinterpret_cast<struct sock *>(1);
	return skb;
}

void lo_up(struct ktest_result *__ktest)
{
	struct net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int err = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
	rtnl_unlock();
	KEXPECT_EQ(err, 0, "bringing lo up failed");
}

} // namespace

KTEST(netdev, loopback_is_the_first_device)
{
	net_ktest_bring_up();
	struct net_device *lo = init_net.loopback_dev;
	KASSERT_TRUE(lo, "the initial namespace has no loopback device");
	KEXPECT_EQ(lo->ifindex, 1);
	KEXPECT_EQ(strcmp(lo->name, "lo"), 0, "named %s", lo->name);
	KEXPECT_EQ(lo->type, ARPHRD_LOOPBACK);
	KEXPECT_EQ(lo->mtu, 65536u);
	KEXPECT_TRUE(lo->flags & IFF_LOOPBACK);
	KEXPECT_EQ(__dev_get_by_index(&init_net, 1), lo);
	KEXPECT_EQ(dev_get_by_name_rcu(&init_net, "lo"), lo);
	KEXPECT_TRUE(blackhole_netdev, "no blackhole device");
	KEXPECT_EQ(dev_get_by_name_rcu(&init_net, "blackhole_dev"), nullptr,
		   "the blackhole device is in a device list");
}

KTEST(netdev, a_frame_sent_on_lo_comes_back)
{
	net_ktest_bring_up();
	struct net_device *lo = init_net.loopback_dev;
	KASSERT_TRUE(lo);
	lo_up(__ktest);
	unsigned int flags = dev_get_flags(lo);
	KEXPECT_TRUE(flags & IFF_UP);
	KEXPECT_TRUE(flags & IFF_RUNNING);
	KEXPECT_TRUE(flags & IFF_LOWER_UP);

	dev_add_pack(&test_hook);
	struct rtnl_link_stats64 before, after;
	dev_get_stats(lo, &before);
	destructor_calls = receive_calls = 0;
	struct sk_buff *skb = test_frame(lo, 100);
	KASSERT_TRUE(skb);
	// Enabling bottom halves again runs the receive soft interrupt.
	KEXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	net_ktest_wait_for([] { return receive_calls == 1; });
	KEXPECT_EQ(receive_calls, 1, "the frame did not come back");
	KEXPECT_EQ(destructor_calls, 1, "the sender still owns the frame");
	if (received) {
		KEXPECT_EQ(received->len, 100u, "the Ethernet header was not pulled");
		KEXPECT_EQ(received->protocol, cpu_to_be16(test_proto));
		KEXPECT_EQ(received->dev, lo);
		KEXPECT_EQ(received->sk, nullptr);
		KEXPECT_EQ(received->skb_iif, 1);
		kfree_skb(received);
		received = nullptr;
	}
	dev_get_stats(lo, &after);
	KEXPECT_EQ(after.tx_packets, before.tx_packets + 1);
	KEXPECT_EQ(after.rx_packets, before.rx_packets + 1);
	KEXPECT_EQ(after.tx_bytes, before.tx_bytes + 100);
	KEXPECT_EQ(after.rx_bytes, before.rx_bytes + 100);

	// A full backlog drops the frame, counts nothing, and the send still succeeds.
	int saved = netdev_max_backlog;
	netdev_max_backlog = 0;
	skb = test_frame(lo, 10);
	KASSERT_TRUE(skb);
	KEXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	netdev_max_backlog = saved;
	net_ktest_wait_for([] { return receive_calls > 1; });
	KEXPECT_EQ(receive_calls, 1, "a frame got past a full backlog");
	struct rtnl_link_stats64 full;
	dev_get_stats(lo, &full);
	KEXPECT_EQ(full.tx_packets, after.tx_packets);
	KEXPECT_EQ(full.rx_dropped, after.rx_dropped + 1);
	dev_remove_pack(&test_hook);
}

KTEST(netdev, the_blackhole_drops_what_it_is_sent)
{
	net_ktest_bring_up();
	KASSERT_TRUE(blackhole_netdev);
	destructor_calls = 0;
	struct sk_buff *skb = test_frame(blackhole_netdev, 20);
	KASSERT_TRUE(skb);
	KEXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	KEXPECT_EQ(destructor_calls, 1, "the packet was not freed");
}

namespace {

int events[8];
int event_count;
struct net_device *watched;
int record_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (netdev_notifier_info_to_dev(ptr) == watched && event_count < 8)
		events[event_count++] = (int)event;
	return NOTIFY_DONE;
}
struct notifier_block watcher = {.notifier_call = record_event};

struct net_device *plain_device(const char *name)
{
	return net_ktest_plain_device(name);
}

} // namespace

KTEST(netdev, templates_take_the_lowest_free_unit)
{
	net_ktest_bring_up();
	struct net_device *a = plain_device("kt%d"), *b = plain_device("kt%d");
	KASSERT_TRUE(a && b);
	rtnl_lock();
	KEXPECT_EQ(register_netdevice(a), 0);
	KEXPECT_EQ(register_netdevice(b), 0);
	rtnl_unlock();
	KEXPECT_EQ(strcmp(a->name, "kt0"), 0, "got %s", a->name);
	KEXPECT_EQ(strcmp(b->name, "kt1"), 0, "got %s", b->name);
	KEXPECT_TRUE(b->ifindex > a->ifindex);

	struct {
		const char *name;
		int err;
	} refused[] = {{"", -EINVAL}, {".", -EINVAL}, {"..", -EINVAL}, {"a/b", -EINVAL},
		       {"a b", -EINVAL}, {"a:b", -EINVAL}, {"kt1", -EEXIST}, {"lo", -EEXIST}};
	for (auto &c : refused) {
		struct net_device *d = plain_device("x");
		KASSERT_TRUE(d);
		strscpy(d->name, c.name, IFNAMSIZ);
		rtnl_lock();
		KEXPECT_EQ(register_netdevice(d), c.err, "name \"%s\"", c.name);
		rtnl_unlock();
		free_netdev(d);
	}
	KEXPECT_EQ(plain_device("sixteen-chars-xx"), nullptr, "a name without room for its end");

	rtnl_lock();
	unregister_netdevice(a);
	rtnl_unlock();
	struct net_device *c = plain_device("kt%d");
	KASSERT_TRUE(c);
	rtnl_lock();
	KEXPECT_EQ(register_netdevice(c), 0);
	KEXPECT_EQ(strcmp(c->name, "kt0"), 0, "the freed unit was not reused: %s", c->name);
	unregister_netdevice(b);
	unregister_netdevice(c);
	rtnl_unlock();
	KEXPECT_EQ(__dev_get_by_name(&init_net, "kt0"), nullptr);
}

KTEST(netdev, notifier_sees_a_device_life)
{
	net_ktest_bring_up();
	struct net_device *dev = plain_device("ktn%d");
	KASSERT_TRUE(dev);
	memcpy(dev->dev_addr, "\x02\x00\x00\x00\x00\x01", ETH_ALEN);
	watched = dev;
	event_count = 0;
	KASSERT_EQ(register_netdevice_notifier(&watcher), 0);
	rtnl_lock();
	KEXPECT_EQ(register_netdevice(dev), 0);
	KEXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
	KEXPECT_EQ(dev_set_mtu(dev, 100000), -EINVAL, "an MTU past the maximum");
	KEXPECT_EQ(dev_set_mtu(dev, 1400), 0);
	KEXPECT_EQ(dev->mtu, 1400u);
	KEXPECT_EQ(dev_change_name(dev, "ktrenamed"), -EBUSY, "renamed while up");
	KEXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFF_UP, nullptr), 0);
	KEXPECT_EQ(dev_change_name(dev, "ktrenamed"), 0);
	KEXPECT_EQ(__dev_get_by_name(&init_net, "ktrenamed"), dev);
	unregister_netdevice(dev);
	rtnl_unlock();
	unregister_netdevice_notifier(&watcher);
	int expected[] = {NETDEV_REGISTER, NETDEV_PRE_UP,      NETDEV_UP,
			  NETDEV_PRECHANGEMTU, NETDEV_CHANGEMTU, NETDEV_GOING_DOWN,
			  NETDEV_DOWN, NETDEV_CHANGENAME};
	KEXPECT_EQ(event_count, 8);
	for (int i = 0; i < event_count && i < 8; i++)
		KEXPECT_EQ(events[i], expected[i], "event %d", i);
}

KTEST(netdev, a_new_namespace_has_its_own_lo)
{
	net_ktest_bring_up();
	struct net *net = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(net), "copy_net_ns: %ld", PTR_ERR(net));
	KEXPECT_TRUE(net->loopback_dev);
	if (net->loopback_dev) {
		KEXPECT_EQ(net->loopback_dev->ifindex, 1);
		KEXPECT_NE(net->loopback_dev, init_net.loopback_dev);
		KEXPECT_EQ(dev_get_by_name_rcu(net, "lo"), net->loopback_dev);
	}
	KEXPECT_NE(net->net_cookie, init_net.net_cookie);
	KEXPECT_EQ(copy_net_ns(0, nullptr, net), net, "no new namespace without the flag");
	put_net(net);
	put_net(net);
}

namespace {
unsigned int generic_id;
int generic_inits;
int generic_init(struct net *net)
{
	generic_inits++;
	*static_cast<int *>(net_generic(net, generic_id)) = 42;
	return 0;
}
struct pernet_operations generic_ops = {
	.init = generic_init,
	.id = &generic_id,
	.size = sizeof(int),
};
} // namespace

KTEST(netdev, pernet_data_reaches_every_namespace)
{
	net_ktest_bring_up();
	generic_inits = 0;
	KASSERT_EQ(register_pernet_subsys(&generic_ops), 0);
	KEXPECT_TRUE(generic_id >= 3u, "id %u", generic_id);
	KEXPECT_TRUE(generic_inits >= 1);
	KEXPECT_EQ(*static_cast<int *>(net_generic(&init_net, generic_id)), 42);
	// Stays registered: unregistering waits for RCU callbacks, which the
	// boot cannot do while no other task runs.
}

// Network devices: allocation, naming and registration in a namespace's
// lists and hashes, unregistration with the wait for the last reference,
// the notifier chain, state and configuration changes, the receive path
// (per-CPU backlog, the NET_RX soft interrupt, taps and protocol hooks)
// and the transmit path to the driver.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/byteorder.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/jhash.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/netlink.h>
#include <kavro/rtnetlink.h>
#include <kavro/sock.h>
#include <uapi/kavro/errqueue.h>
#include <kavro/bitops.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rculist.h>
#include <kavro/rcupdate.h>
#include <kavro/sprintf.h>
#include <kavro/timekeeping.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/wait.h>

DEFINE_PER_CPU(struct softnet_data, softnet_data);

extern "C" {
int netdev_max_backlog = 1000;
int weight_p = 64;
int netdev_budget = 300;
// Stamp packets as they are queued to the backlog rather than when processed.
int netdev_tstamp_prequeue = 1;
// Devices unregistered whose last references are still awaited, and where
// those who wait for the count to reach zero sleep.
atomic_t dev_unreg_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
}

namespace {

constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;
// Transmit nesting past this is a loop between virtual devices.
constexpr u16 XMIT_RECURSION_LIMIT = 8;

// Sockets that want receive stamps: while there are any, every packet is
// stamped as it enters the receive path (or as a tap copies it out).
atomic_t netstamp_needed = ATOMIC_INIT(0);

void net_timestamp_set(struct sk_buff *skb)
{
	skb_clear_tstamp(skb);
	skb->false_tstamp = 0;
	if (atomic_read(&netstamp_needed))
		__net_timestamp(skb);
}

// A packet that arrived with no stamp gets one, at the point the
// prequeue setting chooses.
void net_timestamp_check(bool cond, struct sk_buff *skb)
{
	if (cond && !skb->tstamp && atomic_read(&netstamp_needed))
		__net_timestamp(skb);
}

RAW_NOTIFIER_HEAD(netdev_chain);
DEFINE_SPINLOCK(ptype_lock);
LIST_HEAD(ptype_all);
struct list_head ptype_base[16];

unsigned int name_hash(const char *name)
{
	return jhash(name, strnlen(name, IFNAMSIZ), 0) & (NETDEV_HASHENTRIES - 1);
}

struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	return &net->dev_name_head[name_hash(name)];
}

struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

// Links a device into its namespace's list and hashes (RTNL held).
void list_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	net->dev_base_seq++;
}

void unlist_netdevice(struct net_device *dev)
{
	list_del_rcu(&dev->dev_list);
	hlist_del_rcu(&dev->name_hlist);
	hlist_del_rcu(&dev->index_hlist);
	dev_net(dev)->dev_base_seq++;
}

// The requested index when free, else the next free one; -EBUSY when the
// requested one is taken.
int dev_index_reserve(struct net *net, int ifindex)
{
	if (ifindex < 0)
		return -EINVAL;
	if (ifindex)
		return __dev_get_by_index(net, ifindex) ? -EBUSY : ifindex;
	for (;;) {
		if (++net->ifindex <= 0)
			net->ifindex = 1;
		if (!__dev_get_by_index(net, net->ifindex))
			return net->ifindex;
	}
}

// Fills a "%d" template with the lowest number no device of the namespace uses.
int __dev_alloc_name(struct net *net, const char *name, char *res)
{
	const char *p = strchr(name, '%');
	if (!p || p[1] != 'd' || strchr(p + 2, '%'))
		return -EINVAL;
	constexpr unsigned int max_netdevices = 8 * 4096;
	unsigned long *inuse = bitmap_zalloc(max_netdevices, GFP_ATOMIC);
	if (!inuse)
		return -ENOMEM;
	size_t prefix = (size_t)(p - name);
	const char *suffix = p + 2;
	size_t suffix_len = strlen(suffix);
	struct net_device *d;
	list_for_each_entry(d, &net->dev_base_head, dev_list) {
		if (strncmp(d->name, name, prefix))
			continue;
		const char *q = d->name + prefix;
		unsigned long n = 0;
		size_t digits = 0;
		while (q[digits] >= '0' && q[digits] <= '9' && digits < 6)
			n = n * 10 + (unsigned long)(q[digits++] - '0');
		// "eth01" is not unit 1 of "eth%d".
		if (!digits || (digits > 1 && q[0] == '0') || strcmp(q + digits, suffix))
			continue;
		(void)suffix_len;
		if (n < max_netdevices)
			__set_bit(n, inuse);
	}
	unsigned long i = find_first_zero_bit(inuse, max_netdevices);
	bitmap_free(inuse);
	if (i == max_netdevices)
		return -ENFILE;
	char buf[IFNAMSIZ + 16];
	snprintf(buf, sizeof(buf), "%.*s%lu%s", (int)prefix, name, i, suffix);
	if (strlen(buf) >= IFNAMSIZ)
		return -ENFILE;
	strscpy(res, buf, IFNAMSIZ);
	return (int)i;
}

int call_netdevice_notifiers_extack(unsigned long val, struct net_device *dev,
				    struct netlink_ext_ack *extack)
{
	struct netdev_notifier_info info = {.dev = dev, .extack = extack};
	return call_netdevice_notifiers_info(val, &info);
}

int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!(dev->state & (1UL << __LINK_STATE_PRESENT)))
		return -ENODEV;
	int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
	if (ret)
		return ret;
	set_bit(__LINK_STATE_START, &dev->state);
	if (ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops->ndo_open)
		ret = ops->ndo_open(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev->flags |= IFF_UP;
	if (ops->ndo_set_rx_mode)
		ops->ndo_set_rx_mode(dev);
	return 0;
}

void __dev_close(struct net_device *dev)
{
	call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
	clear_bit(__LINK_STATE_START, &dev->state);
	synchronize_net();
	if (dev->netdev_ops->ndo_stop)
		dev->netdev_ops->ndo_stop(dev);
	dev->flags &= ~IFF_UP;
}

// Devices whose unregistration waits for rtnl_unlock.
LIST_HEAD(net_todo_list);

void deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	refcount_inc(&skb->users);
	pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

int __netif_receive_skb(struct sk_buff *skb)
{
	struct net_device *orig_dev = skb->dev;
	struct packet_type *ptype, *pt_prev = nullptr;
	int ret = NET_RX_DROP;

	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	skb->skb_iif = skb->dev->ifindex;
	net_timestamp_check(!READ_ONCE(netdev_tstamp_prequeue), skb);

	rcu_read_lock();
	list_for_each_entry_rcu(ptype, &ptype_all, list) {
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	bool handled = false;
	__be16 type = skb->protocol;
	list_for_each_entry_rcu(ptype, &ptype_base[ntohs(type) & 15], list) {
		if (ptype->type != type || (ptype->dev && ptype->dev != skb->dev))
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
		handled = true;
	}
	if (pt_prev) {
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	} else {
		kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
	}
	if (!handled)
		netdev_core_stats_inc(orig_dev, offsetof(struct net_device_core_stats, rx_nohandler));
	rcu_read_unlock();
	return ret;
}

void net_rx_action(void)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	int budget = READ_ONCE(netdev_budget);

	for (;;) {
		struct sk_buff *skb;
		while (budget > 0 && (skb = __skb_dequeue(&sd->process_queue))) {
			__netif_receive_skb(skb);
			sd->processed++;
			budget--;
		}
		unsigned long flags;
		spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
		if (skb_queue_empty(&sd->input_pkt_queue) || budget <= 0) {
			bool more = !skb_queue_empty(&sd->input_pkt_queue) ||
				    !skb_queue_empty(&sd->process_queue);
			sd->backlog_scheduled = more;
			spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
			// Out of budget: the rest waits for the next run.
			if (more) {
				sd->time_squeeze++;
				raise_softirq(NET_RX_SOFTIRQ);
			}
			return;
		}
		skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
	}
}

// Hands a copy of an outgoing packet to every tap.
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct packet_type *ptype;
	struct list_head *lists[] = {&ptype_all, &dev->ptype_all};
	rcu_read_lock();
	for (struct list_head *head : lists) {
		list_for_each_entry_rcu(ptype, head, list) {
			if (ptype->ignore_outgoing)
				continue;
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
			if (!skb2)
				break;
			skb_reset_mac_header(skb2);
			skb_reset_network_header(skb2);
			skb2->pkt_type = PACKET_OUTGOING;
			net_timestamp_set(skb2);
			ptype->func(skb2, skb->dev, ptype, skb->dev);
		}
	}
	rcu_read_unlock();
}

bool has_taps(struct net_device *dev)
{
	return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all);
}

netdev_tx_t xmit_one(struct sk_buff *skb, struct net_device *dev)
{
	if (has_taps(dev))
		dev_queue_xmit_nit(skb, dev);
	return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

int netdev_net_init(struct net *net)
{
	INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = static_cast<struct hlist_head *>(
		kcalloc(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL));
	net->dev_index_head = static_cast<struct hlist_head *>(
		kcalloc(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL));
	if (!net->dev_name_head || !net->dev_index_head) {
		kfree(net->dev_name_head);
		kfree(net->dev_index_head);
		return -ENOMEM;
	}
	return 0;
}

void netdev_net_exit(struct net *net)
{
	WARN_ON(!list_empty(&net->dev_base_head));
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
}

struct pernet_operations netdev_net_ops = {
	.init = netdev_net_init,
	.exit = netdev_net_exit,
};

// The devices still in a dying namespace go with it.
void default_device_exit_batch(struct list_head *net_list, struct list_head *dev_kill_list)
{
	struct net *net;
	struct net_device *dev;
	list_for_each_entry(net, net_list, exit_list) {
		list_for_each_entry_reverse(dev, &net->dev_base_head, dev_list)
			unregister_netdevice_queue(dev, dev_kill_list);
	}
}

struct pernet_operations default_device_ops = {
	.exit_batch_rtnl = default_device_exit_batch,
};

} // namespace

extern "C" {

void synchronize_net(void)
{
	synchronize_rcu();
}

bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++) {
		if (*name == '/' || *name == ':' || *name == ' ' || *name == '\t' ||
		    *name == '\n' || *name == '\r' || *name == '\f' || *name == '\v')
			return false;
	}
	return true;
}

int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
	if (!dev_valid_name(name))
		return -EINVAL;
	if (strchr(name, '%')) {
		int ret = __dev_alloc_name(net, name, dev->name);
		return ret < 0 ? ret : 0;
	}
	if (__dev_get_by_name(net, name))
		return -EEXIST;
	if (dev->name != name)
		strscpy(dev->name, name, IFNAMSIZ);
	return 0;
}

int dev_alloc_name(struct net_device *dev, const char *name)
{
	return __dev_alloc_name(dev_net(dev), name, dev->name);
}

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;
	hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const char *ha)
{
	struct net_device *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
		if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
			return dev;
	return nullptr;
}

int dev_get_iflink(const struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
		return dev->netdev_ops->ndo_get_iflink(dev);
	return dev->ifindex;
}

void netdev_copy_name(struct net_device *dev, char *name)
{
	// Renames happen under RTNL; a reader outside it takes a snapshot.
	char buf[IFNAMSIZ];
	memcpy(buf, dev->name, IFNAMSIZ);
	buf[IFNAMSIZ - 1] = '\0';
	strscpy(name, buf, IFNAMSIZ);
}

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
				    unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs)
{
	if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ) {
		pr_err("alloc_netdev: Unable to allocate device with name: %s\n", name);
		return nullptr;
	}
	if (txqs < 1 || rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	size_t alloc_size = NETDEV_PRIV_OFFSET + (size_t)sizeof_priv + NETDEV_ALIGN - 1;
	void *p = kvzalloc(alloc_size, GFP_KERNEL);
	if (!p)
		return nullptr;
	struct net_device *dev = reinterpret_cast<struct net_device *>(
		((uintptr_t)p + NETDEV_ALIGN - 1) & ~(uintptr_t)(NETDEV_ALIGN - 1));
	dev->alloc_base = p;
	refcount_set(&dev->dev_refcnt, 1);
	INIT_LIST_HEAD(&dev->dev_list);
	INIT_LIST_HEAD(&dev->todo_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->ptype_all);
	dev_net_set(dev, &init_net);
	dev->gso_max_size = 65536;
	dev->gso_max_segs = 65535;
	dev->tso_max_size = 65536;
	dev->gro_max_size = 65536;
	dev->tso_max_segs = 65535;
	dev->gso_ipv4_max_size = 65536;
	dev->gro_ipv4_max_size = 65536;
	dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
	dev->num_tx_queues = dev->real_num_tx_queues = txqs;
	dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
	dev->_tx = static_cast<struct netdev_queue *>(
		kcalloc(txqs, sizeof(struct netdev_queue), GFP_KERNEL));
	dev->_rx = static_cast<struct netdev_rx_queue *>(
		kcalloc(rxqs, sizeof(struct netdev_rx_queue), GFP_KERNEL));
	dev->core_stats = alloc_percpu(struct net_device_core_stats);
	if (!dev->_tx || !dev->_rx || !dev->core_stats) {
		free_netdev(dev);
		return nullptr;
	}
	for (unsigned int i = 0; i < txqs; i++) {
		dev->_tx[i].dev = dev;
		spin_lock_init(&dev->_tx[i]._xmit_lock);
	}
	for (unsigned int i = 0; i < rxqs; i++)
		dev->_rx[i].dev = dev;
	setup(dev);
	if (!dev->tx_queue_len) {
		dev->priv_flags |= IFF_NO_QUEUE;
		dev->tx_queue_len = 1000;
	}
	strscpy(dev->name, name, IFNAMSIZ);
	dev->name_assign_type = name_assign_type;
	return dev;
}

void free_netdev(struct net_device *dev)
{
	if (!dev)
		return;
	// A registered device is freed by its unregistration.
	if (WARN_ON(dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING))
		return;
	kfree(dev->_tx);
	kfree(dev->_rx);
	free_percpu(dev->core_stats);
	kfree(dev->ifalias);
	kfree(dev->offload_xstats_l3);
	dev->reg_state = NETREG_RELEASED;
	kvfree(dev->alloc_base);
}

bool netdev_offload_xstats_enabled(const struct net_device *dev,
				   enum netdev_offload_xstats_type type)
{
	return type == NETDEV_OFFLOAD_XSTATS_TYPE_L3 && dev->offload_xstats_l3;
}

int netdev_offload_xstats_enable(struct net_device *dev, enum netdev_offload_xstats_type type,
				 struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	if (type != NETDEV_OFFLOAD_XSTATS_TYPE_L3)
		return -EINVAL;
	if (dev->offload_xstats_l3)
		return -EALREADY;
	dev->offload_xstats_l3 = static_cast<struct rtnl_hw_stats64 *>(
		kzalloc(sizeof(struct rtnl_hw_stats64), GFP_KERNEL));
	return dev->offload_xstats_l3 ? 0 : -ENOMEM;
}

int netdev_offload_xstats_disable(struct net_device *dev, enum netdev_offload_xstats_type type)
{
	ASSERT_RTNL();
	if (type != NETDEV_OFFLOAD_XSTATS_TYPE_L3)
		return -EINVAL;
	if (!dev->offload_xstats_l3)
		return -EALREADY;
	kfree(dev->offload_xstats_l3);
	dev->offload_xstats_l3 = nullptr;
	return 0;
}

int netdev_offload_xstats_get(struct net_device *dev, enum netdev_offload_xstats_type type,
			      struct rtnl_hw_stats64 *stats, bool *used, struct netlink_ext_ack *)
{
	if (!netdev_offload_xstats_enabled(dev, type))
		return -EINVAL;
	// No driver here counts in hardware: the counters stay as enabled.
	if (used)
		*used = false;
	if (stats)
		*stats = *dev->offload_xstats_l3;
	return 0;
}

int register_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (!err) {
		// A new listener hears of the devices that already exist.
		struct net *net;
		struct net_device *dev;
		for_each_net(net) {
			list_for_each_entry(dev, &net->dev_base_head, dev_list) {
				struct netdev_notifier_info info = {.dev = dev, .extack = nullptr};
				nb->notifier_call(nb, NETDEV_REGISTER, &info);
				if (dev->flags & IFF_UP)
					nb->notifier_call(nb, NETDEV_UP, &info);
			}
		}
	}
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	rtnl_unlock();
	return err;
}

int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info)
{
	return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	return call_netdevice_notifiers_extack(val, dev, nullptr);
}

int register_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	ASSERT_RTNL();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);

	int ret = dev_get_valid_name(net, dev, dev->name);
	if (ret < 0)
		return ret;
	if (dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret)
			return ret > 0 ? -EIO : ret;
	}
	ret = dev_index_reserve(net, dev->ifindex);
	if (ret < 0)
		goto err_uninit;
	dev->ifindex = ret;
	// A device without bounds takes any MTU up to the largest frame,
	// and always the one it started with (the loopback's is larger).
	if (!dev->min_mtu && !dev->max_mtu)
		dev->max_mtu = dev->mtu > ETH_MAX_MTU ? dev->mtu : ETH_MAX_MTU;

	set_bit(__LINK_STATE_PRESENT, &dev->state);
	list_netdevice(dev);
	dev->reg_state = NETREG_REGISTERED;
	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		// A listener refused the device: take it back out as it came.
		dev->reg_state = NETREG_UNREGISTERING;
		unlist_netdevice(dev);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		synchronize_net();
		dev->reg_state = NETREG_UNINITIALIZED;
		dev->ifindex = 0;
		goto err_uninit;
	}
	if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL, 0, nullptr);
	return 0;

err_uninit:
	if (dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	return ret;
}

int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat,
			       int new_ifindex)
{
	ASSERT_RTNL();
	// Each namespace keeps its own loopback.
	if (dev->netns_local || dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (net_eq(dev_net(dev), net))
		return 0;
	// The name and index it will have there, found before anything moves.
	char newname[IFNAMSIZ];
	strscpy(newname, dev->name, sizeof(newname));
	if (__dev_get_by_name(net, dev->name)) {
		if (!pat || !dev_valid_name(pat))
			return -EEXIST;
		if (strchr(pat, '%')) {
			int err = __dev_alloc_name(net, pat, newname);
			if (err < 0)
				return err;
		} else if (__dev_get_by_name(net, pat)) {
			return -EEXIST;
		} else {
			strscpy(newname, pat, sizeof(newname));
		}
	}
	int ifindex;
	if (new_ifindex) {
		ifindex = dev_index_reserve(net, new_ifindex);
		if (ifindex < 0)
			return ifindex;
	} else {
		ifindex = dev_index_reserve(net, __dev_get_by_index(net, dev->ifindex) ? 0 : dev->ifindex);
	}

	// The old namespace sees the device go as if unregistered, the new one
	// sees it arrive as if registered.
	dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL, 0, nullptr);
	dev_net_set(dev, net);
	strscpy(dev->name, newname, sizeof(dev->name));
	dev->ifindex = ifindex;
	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL, 0, nullptr);
	synchronize_net();
	return 0;
}

int register_netdev(struct net_device *dev)
{
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		list_move_tail(&dev->unreg_list, head);
	} else {
		LIST_HEAD(single);
		list_add(&dev->unreg_list, &single);
		unregister_netdevice_many(&single);
	}
}

void unregister_netdevice_many(struct list_head *head)
{
	unregister_netdevice_many_notify(head, 0, nullptr);
}

void unregister_netdevice_many_notify(struct list_head *head, u32 portid,
				      const struct nlmsghdr *nlh)
{
	struct net_device *dev, *tmp;
	ASSERT_RTNL();
	if (list_empty(head))
		return;
	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		if (WARN_ON(dev->reg_state != NETREG_REGISTERED)) {
			list_del_init(&dev->unreg_list);
			continue;
		}
		if (dev->flags & IFF_UP) {
			unsigned int old_flags = dev->flags;
			__dev_close(dev);
			__dev_notify_flags(dev, old_flags, IFF_UP, 0, nullptr);
		}
	}
	list_for_each_entry(dev, head, unreg_list) {
		dev->reg_state = NETREG_UNREGISTERING;
		unlist_netdevice(dev);
	}
	synchronize_net();
	list_for_each_entry(dev, head, unreg_list) {
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL, portid, nlh);
		if (dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
	}
	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		list_del_init(&dev->unreg_list);
		list_add_tail(&dev->todo_list, &net_todo_list);
		atomic_inc(&dev_unreg_count);
	}
}

void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

void netdev_run_todo(void)
{
	LIST_HEAD(list);
	list_splice_init(&net_todo_list, &list);
	__rtnl_unlock();

	struct net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &list, todo_list) {
		list_del_init(&dev->todo_list);
		// The reference the device holds on itself is the last to go.
		unsigned int waited = 0;
		while (refcount_read(&dev->dev_refcnt) != 1) {
			mdelay(1);
			if (++waited % 10000 == 0)
				pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
					 dev->name, refcount_read(&dev->dev_refcnt) - 1);
		}
		dev->reg_state = NETREG_UNREGISTERED;
		clear_bit(__LINK_STATE_PRESENT, &dev->state);
		if (dev->priv_destructor)
			dev->priv_destructor(dev);
		if (dev->needs_free_netdev)
			free_netdev(dev);
		if (atomic_dec_and_test(&dev_unreg_count))
			wake_up(&netdev_unregistering_wq);
	}
}

int dev_change_name(struct net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	// A running device keeps its name unless it said otherwise.
	if (dev->flags & IFF_UP && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE))
		return -EBUSY;
	char oldname[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	struct net_device probe;
	memset(&probe, 0, sizeof(probe));
	int err = dev_get_valid_name(dev_net(dev), &probe, newname);
	if (err < 0)
		return err;
	hlist_del_rcu(&dev->name_hlist);
	synchronize_net();
	memcpy(dev->name, probe.name, IFNAMSIZ);
	dev->name_assign_type = NET_NAME_RENAMED;
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
	dev_net(dev)->dev_base_seq++;
	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (err) {
		hlist_del_rcu(&dev->name_hlist);
		synchronize_net();
		memcpy(dev->name, oldname, IFNAMSIZ);
		hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
		return err;
	}
	return 0;
}

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	if (len >= IFALIASZ)
		return -EINVAL;
	char *n = nullptr;
	if (len) {
		n = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!n)
			return -ENOMEM;
		memcpy(n, alias, len);
		n[len] = '\0';
	}
	char *old = dev->ifalias;
	__atomic_store_n(&dev->ifalias, n, __ATOMIC_RELEASE);
	synchronize_net();
	kfree(old);
	return (int)len;
}

int dev_get_alias(const struct net_device *dev, char *name, size_t len)
{
	rcu_read_lock();
	const char *alias = __atomic_load_n(&dev->ifalias, __ATOMIC_ACQUIRE);
	int ret = 0;
	if (alias)
		ret = (int)strscpy(name, alias, len);
	rcu_read_unlock();
	return ret < 0 ? (int)len - 1 : ret;
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	if (dev->flags & IFF_UP)
		return 0;
	int ret = __dev_open(dev, extack);
	if (ret < 0)
		return ret;
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return ret;
}

void dev_close(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return;
	__dev_close(dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
	call_netdevice_notifiers(NETDEV_DOWN, dev);
}

unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING |
					      IFF_LOWER_UP | IFF_DORMANT)) |
			     (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (dev->state & (1UL << __LINK_STATE_DORMANT))
			flags |= IFF_DORMANT;
	}
	return flags;
}

int __dev_change_flags(struct net_device *dev, unsigned int flags,
		       struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags;
	int ret = 0;
	ASSERT_RTNL();

	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC |
			       IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	if (dev->netdev_ops->ndo_change_rx_flags && ((old_flags ^ dev->flags) & IFF_MULTICAST))
		dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
	if ((old_flags ^ flags) & IFF_UP) {
		if (old_flags & IFF_UP)
			__dev_close(dev);
		else
			ret = __dev_open(dev, extack);
	}
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		dev->gflags ^= IFF_PROMISC;
		dev_set_promiscuity(dev, inc);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		dev_set_allmulti(dev, inc);
	}
	return ret;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges,
			u32 portid, const void *nlh)
{
	unsigned int changes = dev->flags ^ old_flags;
	if (gchanges)
		rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC, portid,
			     static_cast<const struct nlmsghdr *>(nlh));
	if (changes & IFF_UP)
		call_netdevice_notifiers(dev->flags & IFF_UP ? NETDEV_UP : NETDEV_DOWN, dev);
	if (dev->flags & IFF_UP && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
		struct netdev_notifier_change_info change_info = {
			.info = {.dev = dev, .extack = nullptr},
			.flags_changed = changes,
		};
		call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
	}
}

int dev_change_flags(struct net_device *dev, unsigned int flags,
		     struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	int ret = __dev_change_flags(dev, flags, extack);
	if (ret < 0)
		return ret;
	unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
	__dev_notify_flags(dev, old_flags, changes, 0, nullptr);
	return ret;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	dev->promiscuity += inc;
	if (dev->promiscuity == 0) {
		if (inc < 0)
			dev->flags &= ~IFF_PROMISC;
	} else if (dev->promiscuity < 0) {
		dev->promiscuity -= inc;
		return -EOVERFLOW;
	} else {
		dev->flags |= IFF_PROMISC;
	}
	if (dev->flags != old_flags) {
		pr_info("device %s %s promiscuous mode\n", dev->name,
			dev->flags & IFF_PROMISC ? "entered" : "left");
		if (dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
	}
	return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	dev->allmulti += inc;
	if (dev->allmulti == 0) {
		if (inc < 0)
			dev->flags &= ~IFF_ALLMULTI;
	} else if (dev->allmulti < 0) {
		dev->allmulti -= inc;
		return -EOVERFLOW;
	} else {
		dev->flags |= IFF_ALLMULTI;
	}
	if (dev->flags != old_flags && dev->netdev_ops->ndo_change_rx_flags)
		dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
	return 0;
}

int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if (new_mtu < 0 || (dev->min_mtu && (unsigned int)new_mtu < dev->min_mtu)) {
		NL_SET_ERR_MSG(extack, "mtu less than device minimum");
		return -EINVAL;
	}
	if (dev->max_mtu > 0 && (unsigned int)new_mtu > dev->max_mtu) {
		NL_SET_ERR_MSG(extack, "mtu greater than device maximum");
		return -EINVAL;
	}
	return 0;
}

int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if ((unsigned int)new_mtu == dev->mtu)
		return 0;
	int err = dev_validate_mtu(dev, new_mtu, extack);
	if (err)
		return err;
	if (!(dev->state & (1UL << __LINK_STATE_PRESENT)))
		return -ENODEV;
	err = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRECHANGEMTU, dev, extack));
	if (err)
		return err;
	unsigned int orig_mtu = dev->mtu;
	if (dev->netdev_ops->ndo_change_mtu)
		err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
	else
		dev->mtu = (unsigned int)new_mtu;
	if (err)
		return err;
	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
	if (err) {
		// A listener could not take the new MTU: everyone goes back.
		dev->mtu = orig_mtu;
		call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
	}
	return err;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	return dev_set_mtu_ext(dev, new_mtu, nullptr);
}

int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	if (new_len != (unsigned int)new_len)
		return -ERANGE;
	if (new_len == dev->tx_queue_len)
		return 0;
	unsigned int orig_len = dev->tx_queue_len;
	dev->tx_queue_len = (unsigned int)new_len;
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
	if (err) {
		dev->tx_queue_len = orig_len;
		return err;
	}
	return 0;
}

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa,
			struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (!(dev->state & (1UL << __LINK_STATE_PRESENT)))
		return -ENODEV;
	int err = ops->ndo_set_mac_address(dev, sa);
	if (err)
		return err;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return 0;
}

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (!dev->netdev_ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!netif_running(dev))
		return -EINVAL;
	return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

void dev_set_group(struct net_device *dev, int new_group)
{
	dev->group = new_group;
}

void netdev_state_change(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_netdevice_notifiers(NETDEV_CHANGE, dev);
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
	}
}

void netif_carrier_on(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state) &&
	    dev->reg_state == NETREG_REGISTERED)
		netdev_state_change(dev);
}

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state) &&
	    dev->reg_state == NETREG_REGISTERED)
		netdev_state_change(dev);
}

void netdev_core_stats_inc(struct net_device *dev, u32 offset)
{
	if (!dev || !dev->core_stats)
		return;
	unsigned long *field = reinterpret_cast<unsigned long *>(
		reinterpret_cast<char *>(this_cpu_ptr(dev->core_stats)) + offset);
	__atomic_add_fetch(field, 1, __ATOMIC_RELAXED);
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	memset(storage, 0, sizeof(*storage));
	if (ops->ndo_get_stats64) {
		ops->ndo_get_stats64(dev, storage);
	} else {
		const struct net_device_stats *s =
			ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats;
		const unsigned long *from = reinterpret_cast<const unsigned long *>(s);
		u64 *to = reinterpret_cast<u64 *>(storage);
		static_assert(sizeof(struct net_device_stats) / sizeof(unsigned long) == 23);
		for (size_t i = 0; i < sizeof(*s) / sizeof(unsigned long); i++)
			to[i] = from[i];
	}
	if (dev->core_stats) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			const struct net_device_core_stats *core = per_cpu_ptr(dev->core_stats, cpu);
			storage->rx_dropped += core->rx_dropped;
			storage->tx_dropped += core->tx_dropped;
			storage->rx_nohandler += core->rx_nohandler;
			storage->rx_otherhost_dropped += core->rx_otherhost_dropped;
		}
	}
	return storage;
}

void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes)
{
	*packets = 0;
	*bytes = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const struct pcpu_lstats *lstats = per_cpu_ptr(dev->lstats, cpu);
		*packets += __atomic_load_n(&lstats->packets, __ATOMIC_RELAXED);
		*bytes += __atomic_load_n(&lstats->bytes, __ATOMIC_RELAXED);
	}
}

void dev_add_pack(struct packet_type *pt)
{
	struct list_head *head;
	if (pt->type == htons(ETH_P_ALL))
		head = pt->dev ? &pt->dev->ptype_all : &ptype_all;
	else
		head = &ptype_base[ntohs(pt->type) & 15];
	SpinLockGuard<spinlock_t> g(&ptype_lock);
	list_add_rcu(&pt->list, head);
}

void __dev_remove_pack(struct packet_type *pt)
{
	SpinLockGuard<spinlock_t> g(&ptype_lock);
	list_del_rcu(&pt->list);
}

void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}

// Ports belong to bridges and bonds, kinds of device not built here: no
// device has a master.
struct net_device *netdev_master_upper_dev_get(struct net_device *)
{
	return nullptr;
}

void net_enable_timestamp(void)
{
	atomic_inc(&netstamp_needed);
}

void net_disable_timestamp(void)
{
	atomic_dec(&netstamp_needed);
}

bool net_timestamp_needed(void)
{
	return atomic_read(&netstamp_needed) != 0;
}

void __net_timestamp(struct sk_buff *skb)
{
	skb->tstamp = ktime_get_real();
	skb->tstamp_type = SKB_CLOCK_REALTIME;
	skb->false_tstamp = 0;
}

int __netif_rx(struct sk_buff *skb)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned long flags;
	net_timestamp_check(READ_ONCE(netdev_tstamp_prequeue), skb);
	spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
	if (skb_queue_len(&sd->input_pkt_queue) < (u32)netdev_max_backlog) {
		__skb_queue_tail(&sd->input_pkt_queue, skb);
		if (!sd->backlog_scheduled) {
			sd->backlog_scheduled = true;
			raise_softirq_irqoff(NET_RX_SOFTIRQ);
		}
		spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
		return NET_RX_SUCCESS;
	}
	sd->dropped++;
	spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
	netdev_core_stats_inc(skb->dev, offsetof(struct net_device_core_stats, rx_dropped));
	kfree_skb_reason(skb, SKB_DROP_REASON_CPU_BACKLOG);
	return NET_RX_DROP;
}

int netif_rx(struct sk_buff *skb)
{
	local_bh_disable();
	int ret = __netif_rx(skb);
	local_bh_enable();
	return ret;
}

int netif_receive_skb(struct sk_buff *skb)
{
	local_bh_disable();
	int ret = __netif_receive_skb(skb);
	local_bh_enable();
	return ret;
}

int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev)
{
	struct net_device *dev = skb->dev;
	int rc = -ENETDOWN;

	skb_reset_mac_header(skb);
	local_bh_disable();
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	if (!(dev->flags & IFF_UP) || !netif_running(dev)) {
		kfree_skb_reason(skb, SKB_DROP_REASON_DEV_READY);
		goto out;
	}
	if (sd->xmit.recursion > XMIT_RECURSION_LIMIT) {
		pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		kfree_skb(skb);
		rc = -ENETDOWN;
		goto out;
	}
	// Handed to the device's queue: the point a scheduling stamp marks.
	if (skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP)
		__skb_tstamp_tx(skb, nullptr, skb->sk, SCM_TSTAMP_SCHED);
	{
		u16 q = 0;
		if (dev->netdev_ops->ndo_select_queue)
			q = dev->netdev_ops->ndo_select_queue(dev, skb, sb_dev);
		if (q >= dev->real_num_tx_queues)
			q = 0;
		skb->queue_mapping = q;
		struct netdev_queue *txq = netdev_get_tx_queue(dev, q);
		sd->xmit.recursion++;
		// Without a queueing discipline a busy driver is a drop.
		if (!dev->lltx)
			spin_lock(&txq->_xmit_lock);
		netdev_tx_t ret = xmit_one(skb, dev);
		if (!dev->lltx)
			spin_unlock(&txq->_xmit_lock);
		sd->xmit.recursion--;
		if (ret == NETDEV_TX_BUSY) {
			kfree_skb(skb);
			netdev_core_stats_inc(dev, offsetof(struct net_device_core_stats, tx_dropped));
			rc = NET_XMIT_DROP;
		} else {
			rc = ret;
		}
	}
out:
	local_bh_enable();
	return rc;
}

int dev_queue_xmit(struct sk_buff *skb)
{
	return __dev_queue_xmit(skb, nullptr);
}

int __dev_direct_xmit(struct sk_buff *skb, u16 queue_id)
{
	struct net_device *dev = skb->dev;
	if (!netif_running(dev) || !(dev->flags & IFF_UP)) {
		kfree_skb_reason(skb, SKB_DROP_REASON_DEV_READY);
		return NET_XMIT_DROP;
	}
	if (queue_id >= dev->real_num_tx_queues)
		queue_id = 0;
	skb->queue_mapping = queue_id;
	struct netdev_queue *txq = netdev_get_tx_queue(dev, queue_id);
	local_bh_disable();
	if (!dev->lltx)
		spin_lock(&txq->_xmit_lock);
	netdev_tx_t ret = xmit_one(skb, dev);
	if (!dev->lltx)
		spin_unlock(&txq->_xmit_lock);
	local_bh_enable();
	return ret;
}

int dev_loopback_xmit(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	__skb_pull(skb, (unsigned int)skb_network_offset(skb));
	skb->pkt_type = PACKET_LOOPBACK;
	if (skb->ip_summed == CHECKSUM_NONE)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	netif_rx(skb);
	return 0;
}

int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		    const void *daddr, const void *saddr, unsigned int len)
{
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

int __init net_dev_init(void)
{
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct softnet_data *sd = &per_cpu(softnet_data, cpu);
		skb_queue_head_init(&sd->input_pkt_queue);
		skb_queue_head_init(&sd->process_queue);
	}
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	// The loopback device is the first device of every namespace.
	if (register_pernet_device(&loopback_net_ops))
		return -ENOMEM;
	if (register_pernet_device(&default_device_ops))
		return -ENOMEM;
	if (dev_proc_init())
		return -ENOMEM;
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	return 0;
}

} // extern "C"

subsys_initcall(net_dev_init);

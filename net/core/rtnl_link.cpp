// Link kinds and per-family link data: the registry of the kinds of virtual
// device user space creates by name, the registry of the address families
// that add their own nest to link messages, and the resolution and rights
// check of the namespace a link request names.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/nlmsg.h>
#include <kavro/rculist.h>
#include <kavro/rcupdate.h>
#include <kavro/rtnetlink.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/wait.h>

extern "C" {
bool capable(int cap);
}

namespace {

constexpr int CAP_NET_ADMIN = 12;

// Both lists change under RTNL; message building reads the families under RCU.
LIST_HEAD(link_ops);
LIST_HEAD(rtnl_af_ops_list);

// Queues one device for a batch unregistration: the removal of a kind that
// creates devices and names no removal of its own.
void rtnl_default_dellink(struct net_device *dev, struct list_head *head)
{
	unregister_netdevice_queue(dev, head);
}

} // namespace

extern "C" {

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	if (rtnl_link_ops_get(ops->kind))
		return -EEXIST;
	if ((ops->alloc || ops->setup) && !ops->dellink)
		ops->dellink = rtnl_default_dellink;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}

int rtnl_link_register(struct rtnl_link_ops *ops)
{
	if (WARN_ON(ops->maxtype > RTNL_MAX_TYPE || ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE))
		return -EINVAL;
	rtnl_lock();
	int err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	ASSERT_RTNL();
	struct net *net;
	for_each_net(net) {
		LIST_HEAD(list_kill);
		struct net_device *dev, *tmp;
		list_for_each_entry_safe(dev, tmp, &net->dev_base_head, dev_list)
			if (dev->rtnl_link_ops == ops)
				ops->dellink(dev, &list_kill);
		unregister_netdevice_many(&list_kill);
	}
	list_del(&ops->list);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	// No namespace comes or goes while the kind's devices are collected,
	// and no device of the kind is half way out when the walk starts.
	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	while (atomic_read(&dev_unreg_count)) {
		__rtnl_unlock();
		wait_event(netdev_unregistering_wq, atomic_read(&dev_unreg_count) == 0);
		rtnl_lock();
	}
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
}

const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	struct rtnl_link_ops *ops;
	list_for_each_entry(ops, &link_ops, list)
		if (!strcmp(ops->kind, kind))
			return ops;
	return nullptr;
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_add_tail_rcu(&ops->list, &rtnl_af_ops_list);
	rtnl_unlock();
}

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_del_rcu(&ops->list);
	rtnl_unlock();
	// Readers inside a message build may still hold it.
	synchronize_rcu();
}

const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
	ASSERT_RTNL();
	const struct rtnl_af_ops *ops;
	list_for_each_entry(ops, &rtnl_af_ops_list, list)
		if (ops->family == family)
			return ops;
	return nullptr;
}

int rtnl_af_for_each(int (*fn)(const struct rtnl_af_ops *ops, void *arg), void *arg)
{
	int err = 0;
	rcu_read_lock();
	const struct rtnl_af_ops *ops;
	list_for_each_entry_rcu(ops, &rtnl_af_ops_list, list) {
		err = fn(ops, arg);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
	if (tb[IFLA_NET_NS_PID])
		return get_net_ns_by_pid((pid_t)nla_get_u32(tb[IFLA_NET_NS_PID]));
	if (tb[IFLA_NET_NS_FD])
		return get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
	return get_net(src_net);
}

struct net *rtnl_link_get_net_capable(const struct sk_buff *skb, struct net *src_net,
				      struct nlattr *tb[], int cap)
{
	(void)skb;
	struct net *net;
	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
		net = rtnl_link_get_net(src_net, tb);
		if (IS_ERR(net))
			return net;
	} else if (tb[IFLA_TARGET_NETNSID]) {
		net = get_net_ns_by_id(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
		if (!net)
			return static_cast<struct net *>(ERR_PTR(-EINVAL));
	} else {
		net = get_net(src_net);
	}
	// Every namespace belongs to the one user namespace: the sender's
	// capability there is the test.
	if (!capable(cap)) {
		put_net(net);
		return static_cast<struct net *>(ERR_PTR(-EPERM));
	}
	return net;
}

struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid)
{
	struct net *net = get_net_ns_by_id(sock_net(sk), netnsid);
	if (!net)
		return static_cast<struct net *>(ERR_PTR(-EINVAL));
	if (!capable(CAP_NET_ADMIN)) {
		put_net(net);
		return static_cast<struct net *>(ERR_PTR(-EACCES));
	}
	return net;
}

int rtnl_ensure_unique_netns(struct nlattr *tb[], struct netlink_ext_ack *extack,
			     bool netns_id_only)
{
	if (netns_id_only) {
		if (!tb[IFLA_NET_NS_PID] && !tb[IFLA_NET_NS_FD])
			return 0;
		NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
		return -EOPNOTSUPP;
	}
	if ((tb[IFLA_TARGET_NETNSID] ? 1 : 0) + (tb[IFLA_NET_NS_PID] ? 1 : 0) +
		    (tb[IFLA_NET_NS_FD] ? 1 : 0) > 1) {
		NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

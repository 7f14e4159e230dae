// Routing netlink: the lock that serialises all network configuration, the
// per-namespace kernel socket and the table of request handlers, and the
// link messages: building them, get and dump, changes to a device's flags,
// MTU, name and queue length, and notifications to the link group.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/nlmsg.h>
#include <kavro/rtnetlink.h>
#include <kavro/sock.h>
#include <kavro/string.h>

extern "C" {
bool capable(int cap);
}

namespace {

DEFINE_MUTEX(rtnl_mutex);


struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	unsigned int flags;
};

// Handlers by family (only "unspecified" so far) and message type.
struct rtnl_link rtnl_msg_handlers[RTM_NR_MSGTYPES];

constexpr int CAP_NET_ADMIN = 12;

struct ifla_policy_table {
	struct nla_policy p[IFLA_MAX + 1];
};

constexpr struct ifla_policy_table make_ifla_policy()
{
	struct ifla_policy_table t = {};
	t.p[IFLA_ADDRESS].type = NLA_BINARY;
	t.p[IFLA_ADDRESS].len = MAX_ADDR_LEN;
	t.p[IFLA_BROADCAST].type = NLA_BINARY;
	t.p[IFLA_BROADCAST].len = MAX_ADDR_LEN;
	t.p[IFLA_IFNAME].type = NLA_STRING;
	t.p[IFLA_IFNAME].len = IFNAMSIZ - 1;
	t.p[IFLA_MTU].type = NLA_U32;
	t.p[IFLA_LINK].type = NLA_U32;
	t.p[IFLA_MASTER].type = NLA_U32;
	t.p[IFLA_TXQLEN].type = NLA_U32;
	t.p[IFLA_WEIGHT].type = NLA_U32;
	t.p[IFLA_OPERSTATE].type = NLA_U8;
	t.p[IFLA_LINKMODE].type = NLA_U8;
	t.p[IFLA_LINKINFO].type = NLA_NESTED;
	t.p[IFLA_NET_NS_PID].type = NLA_U32;
	t.p[IFLA_IFALIAS].type = NLA_STRING;
	t.p[IFLA_IFALIAS].len = IFALIASZ - 1;
	t.p[IFLA_AF_SPEC].type = NLA_NESTED;
	t.p[IFLA_GROUP].type = NLA_U32;
	t.p[IFLA_NET_NS_FD].type = NLA_U32;
	t.p[IFLA_EXT_MASK].type = NLA_U32;
	t.p[IFLA_PROMISCUITY].type = NLA_U32;
	t.p[IFLA_NUM_TX_QUEUES].type = NLA_U32;
	t.p[IFLA_NUM_RX_QUEUES].type = NLA_U32;
	t.p[IFLA_CARRIER].type = NLA_U8;
	t.p[IFLA_PROTO_DOWN].type = NLA_U8;
	t.p[IFLA_TARGET_NETNSID].type = NLA_S32;
	t.p[IFLA_ALT_IFNAME].type = NLA_STRING;
	t.p[IFLA_ALT_IFNAME].len = 127;
	return t;
}

constexpr struct ifla_policy_table ifla_policy_table = make_ifla_policy();
const struct nla_policy *const ifla_policy = ifla_policy_table.p;

int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev)
{
	struct rtnl_link_stats64 stats;
	dev_get_stats(dev, &stats);
	if (nla_put_64bit(skb, IFLA_STATS64, sizeof(stats), &stats, IFLA_PAD))
		return -EMSGSIZE;
	struct rtnl_link_stats s32;
	const u64 *from = reinterpret_cast<const u64 *>(&stats);
	u32 *to = reinterpret_cast<u32 *>(&s32);
	for (size_t i = 0; i < sizeof(s32) / sizeof(u32); i++)
		to[i] = (u32)from[i];
	return nla_put(skb, IFLA_STATS, sizeof(s32), &s32);
}

size_t if_nlmsg_size(const struct net_device *dev)
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) +
	       nla_total_size(IFALIASZ) + nla_total_size(4) * 20 + nla_total_size(1) * 4 +
	       nla_total_size(MAX_ADDR_LEN) * 3 + nla_total_size(sizeof(struct rtnl_link_stats64)) + nla_total_size(0) +
	       nla_total_size(sizeof(struct rtnl_link_stats)) + nla_total_size(0) +
	       nla_total_size(1) + nla_total_size(IFNAMSIZ) + 64;
}

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ifinfomsg *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	ifm->ifi_family = AF_UNSPEC;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	char name[IFNAMSIZ];
	netdev_copy_name(dev, name);
	unsigned char operstate = netif_running(dev) ? dev->operstate : (unsigned char)IF_OPER_DOWN;
	struct nlattr *xdp;
	char alias[IFALIASZ];
	static const unsigned char zero_addr[MAX_ADDR_LEN] = {};

	if (nla_put_string(skb, IFLA_IFNAME, name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) ||
	    nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) || nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) ||
	    nla_put_u32(skb, IFLA_PROMISCUITY, (u32)dev->promiscuity) ||
	    nla_put_u32(skb, IFLA_ALLMULTI, (u32)dev->allmulti) ||
	    nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
	    nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
	    nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
	    nla_put_u32(skb, IFLA_GRO_MAX_SIZE, dev->gro_max_size) ||
	    nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, dev->gso_max_size) ||
	    nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, dev->gro_max_size) ||
	    nla_put_u32(skb, IFLA_TSO_MAX_SIZE, dev->tso_max_size) ||
	    nla_put_u32(skb, IFLA_TSO_MAX_SEGS, 65535) ||
	    nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
		goto nla_put_failure;
	if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
		goto nla_put_failure;
	if (dev_get_alias(dev, alias, sizeof(alias)) > 0 && nla_put_string(skb, IFLA_IFALIAS, alias))
		goto nla_put_failure;
	if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, 0) || nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, 0) ||
	    nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, 0) || nla_put_u8(skb, IFLA_PROTO_DOWN, 0))
		goto nla_put_failure;
	if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
			      nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
		goto nla_put_failure;
	if (rtnl_fill_stats(skb, dev))
		goto nla_put_failure;
	xdp = nla_nest_start_noflag(skb, IFLA_XDP);
	if (!xdp || nla_put_u8(skb, IFLA_XDP_ATTACHED, 0))
		goto nla_put_failure;
	nla_nest_end(skb, xdp);
	if (dev->addr_len && memcmp(dev->perm_addr, zero_addr, dev->addr_len) &&
	    nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
		goto nla_put_failure;
	if (dev_get_iflink(dev) != dev->ifindex && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev)))
		goto nla_put_failure;
	// Devices without a queueing discipline show "noqueue".
	if ((dev->priv_flags & IFF_NO_QUEUE) && nla_put_string(skb, IFLA_QDISC, "noqueue"))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(NETLINK_CB(cb->skb).sk);
	int start = (int)cb->args[0];
	const struct nlmsghdr *nlh = cb->nlh;
	if (cb->strict_check) {
		if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
			NL_SET_ERR_MSG(cb->extack, "Invalid header for link dump");
			return -EINVAL;
		}
		const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
		if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
			NL_SET_ERR_MSG(cb->extack, "Invalid values in header for link dump request");
			return -EINVAL;
		}
		if (ifm->ifi_index) {
			NL_SET_ERR_MSG(cb->extack, "Filter by device index not supported for link dumps");
			return -EINVAL;
		}
	}
	rtnl_lock();
	// Devices in increasing index order, from where the last batch stopped.
	int err = 0;
	for (;;) {
		struct net_device *dev, *next = nullptr;
		list_for_each_entry(dev, &net->dev_base_head, dev_list)
			if (dev->ifindex >= start && (!next || dev->ifindex < next->ifindex))
				next = dev;
		if (!next)
			break;
		err = rtnl_fill_ifinfo(skb, next, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
				       nlh->nlmsg_seq, 0, NLM_F_MULTI);
		if (err)
			break;
		start = next->ifindex + 1;
	}
	cb->args[0] = start;
	rtnl_unlock();
	return err ? err : 0;
}

// The device a link request names by index or, without one, by name.
struct net_device *rtnl_dev_get(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb)
{
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	if (tb[IFLA_IFNAME]) {
		char name[IFNAMSIZ];
		nla_strscpy(name, tb[IFLA_IFNAME], IFNAMSIZ);
		return __dev_get_by_name(net, name);
	}
	return nullptr;
}

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_MAX + 1];
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header for get link");
		return -EINVAL;
	}
	int err = netlink_strict_get_check(skb)
			  ? nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack)
			  : nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX,
						   ifla_policy, extack);
	if (err < 0)
		return err;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME])
		return -EINVAL;
	struct net_device *dev = rtnl_dev_get(net, ifm, tb);
	if (!dev)
		return -ENODEV;
	struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	err = netlink_unicast(net->rtnl, nskb, NETLINK_CB(skb).portid, 1);
	return err < 0 ? err : 0;
}

// The changes a set or new request asks of an existing device.
int do_setlink(struct net_device *dev, const struct ifinfomsg *ifm, struct nlattr **tb,
	       struct netlink_ext_ack *extack, const struct nlmsghdr *nlh)
{
	int err;
	if (tb[IFLA_IFNAME]) {
		char name[IFNAMSIZ];
		nla_strscpy(name, tb[IFLA_IFNAME], IFNAMSIZ);
		if (strcmp(name, dev->name)) {
			err = dev_change_name(dev, name);
			if (err < 0)
				return err;
		}
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu_ext(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
		if (err < 0)
			return err;
	}
	if (tb[IFLA_TXQLEN]) {
		err = dev_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
		if (err)
			return err;
	}
	if (tb[IFLA_GROUP])
		dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
				    strnlen(static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
					    nla_len(tb[IFLA_IFALIAS])));
		if (err < 0)
			return err;
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
		unsigned int flags = ifm->ifi_flags;
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) | (dev_get_flags(dev) & ~ifm->ifi_change);
		err = __dev_change_flags(dev, flags, extack);
		if (err < 0)
			return err;
		__dev_notify_flags(dev, old_flags,
				   (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags),
				   nlh->nlmsg_pid, nlh);
	}
	return 0;
}

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_MAX + 1];
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy,
					 extack);
	if (err < 0)
		return err;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME]) {
		NL_SET_ERR_MSG(extack, "Device name or index is required");
		return -EINVAL;
	}
	struct net_device *dev = rtnl_dev_get(net, ifm, tb);
	if (!dev)
		return -ENODEV;
	return do_setlink(dev, ifm, tb, extack, nlh);
}

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_MAX + 1];
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy,
					 extack);
	if (err < 0)
		return err;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	struct net_device *dev = rtnl_dev_get(net, ifm, tb);
	if (dev) {
		if (nlh->nlmsg_flags & NLM_F_EXCL)
			return -EEXIST;
		return do_setlink(dev, ifm, tb, extack, nlh);
	}
	if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
		if (ifm->ifi_index > 0 || tb[IFLA_IFNAME])
			return -ENODEV;
		NL_SET_ERR_MSG(extack, "Device name or index is required");
		return -EINVAL;
	}
	// No link kinds are registered: nothing can be created.
	NL_SET_ERR_MSG(extack, "Unknown device type");
	return -EOPNOTSUPP;
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_MAX + 1];
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy,
					 extack);
	if (err < 0)
		return err;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	if (ifm->ifi_index <= 0 && !tb[IFLA_IFNAME])
		return -EINVAL;
	struct net_device *dev = rtnl_dev_get(net, ifm, tb);
	if (!dev)
		return -ENODEV;
	// Only devices of a link kind can be deleted.
	if (!dev->rtnl_link_ops)
		return -EOPNOTSUPP;
	unregister_netdevice(dev);
	return 0;
}

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;
	// Every message carries at least the family byte.
	if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg))
		return 0;
	int kind = type & 3;
	if (kind != 2 && !capable(CAP_NET_ADMIN))
		return -EPERM;
	const struct rtnl_link *link = &rtnl_msg_handlers[type];
	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		if (!link->dumpit)
			return -EOPNOTSUPP;
		struct netlink_dump_control c = {};
		c.dump = link->dumpit;
		c.extack = extack;
		return netlink_dump_start(net->rtnl, skb, nlh, &c);
	}
	if (!link->doit)
		return -EOPNOTSUPP;
	if (link->flags & RTNL_FLAG_DOIT_UNLOCKED)
		return link->doit(skb, nlh, extack);
	rtnl_lock();
	int err = link->doit(skb, nlh, extack);
	rtnl_unlock();
	return err;
}

void rtnetlink_rcv(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, rtnetlink_rcv_msg);
}

int rtnetlink_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = RTNLGRP_MAX;
	cfg.input = rtnetlink_rcv;
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnetlink_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

struct pernet_operations rtnetlink_net_ops = {
	.init = rtnetlink_net_init,
	.exit = rtnetlink_net_exit,
};

void rtnl_register(int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	rtnl_msg_handlers[msgtype - RTM_BASE] = {doit, dumpit, 0};
}

} // namespace

extern "C" void rtnl_register_flags(int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
				    unsigned int flags)
{
	rtnl_msg_handlers[msgtype - RTM_BASE] = {doit, dumpit, flags};
}

extern "C" {

void rtnl_lock(void)
{
	mutex_lock(&rtnl_mutex);
}

int rtnl_lock_killable(void)
{
	return mutex_lock_killable(&rtnl_mutex);
}

int rtnl_trylock(void)
{
	return mutex_trylock(&rtnl_mutex);
}

void __rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
}

void rtnl_unlock(void)
{
	// Devices unregistered under the lock are finished after it is released.
	netdev_run_todo();
}

bool rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags,
		  u32 portid, const struct nlmsghdr *nlh)
{
	struct net *net = dev_net(dev);
	if (dev->reg_state != NETREG_REGISTERED && type != RTM_DELLINK)
		return;
	if (!net->rtnl)
		return;
	struct sk_buff *skb = nlmsg_new(if_nlmsg_size(dev), flags);
	int err = -ENOBUFS;
	if (skb) {
		err = rtnl_fill_ifinfo(skb, dev, type, 0, nlh ? nlh->nlmsg_seq : 0, change, 0);
		if (err < 0) {
			// The estimate is meant to fit every message.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			nlmsg_notify(net->rtnl, skb, portid, RTNLGRP_LINK, 0, flags);
			return;
		}
	}
	netlink_set_err(net->rtnl, 0, RTNLGRP_LINK, -err);
}

void __init rtnetlink_init(void)
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	rtnl_register(RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo);
	rtnl_register(RTM_SETLINK, rtnl_setlink, nullptr);
	rtnl_register(RTM_NEWLINK, rtnl_newlink, nullptr);
	rtnl_register(RTM_DELLINK, rtnl_dellink, nullptr);
	net_nsid_init();
	rtnl_stats_init();
}

} // extern "C"

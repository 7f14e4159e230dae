// Routing netlink: the lock that serialises all network configuration, the
// per-namespace kernel socket and the table of request handlers, and the
// link messages: building them, get and dump, changes to a device's flags,
// MTU, name and queue length, and notifications to the link group.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/module.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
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

// A policy array built by a constexpr function.
template <int N> struct policy_table {
	struct nla_policy p[N + 1];
};

// One policy type (and length) for each attribute of a list.
template <int M, size_t N>
constexpr void set_types(policy_table<M> &t, const int (&attrs)[N], u8 type, u16 len = 0)
{
	for (int a : attrs) {
		t.p[a].type = type;
		t.p[a].len = len;
	}
}

constexpr policy_table<IFLA_MAX> make_ifla_policy()
{
	policy_table<IFLA_MAX> t = {};
	set_types(t, {IFLA_ADDRESS, IFLA_BROADCAST, IFLA_PHYS_PORT_ID, IFLA_PHYS_SWITCH_ID}, NLA_BINARY,
		  MAX_ADDR_LEN);
	set_types(t, {IFLA_IFNAME}, NLA_STRING, IFNAMSIZ - 1);
	set_types(t, {IFLA_ALT_IFNAME}, NLA_STRING, ALTIFNAMSIZ - 1);
	set_types(t, {IFLA_IFALIAS}, NLA_BINARY, IFALIASZ - 1);
	set_types(t, {IFLA_MAP}, NLA_UNSPEC, sizeof(struct rtnl_link_ifmap));
	set_types(t, {IFLA_MTU, IFLA_LINK, IFLA_MASTER, IFLA_TXQLEN, IFLA_WEIGHT, IFLA_NET_NS_PID,
		      IFLA_GROUP, IFLA_NET_NS_FD, IFLA_EXT_MASK, IFLA_PROMISCUITY, IFLA_NUM_TX_QUEUES,
		      IFLA_NUM_RX_QUEUES, IFLA_CARRIER_CHANGES, IFLA_GSO_MAX_SEGS, IFLA_EVENT,
		      IFLA_CARRIER_UP_COUNT, IFLA_CARRIER_DOWN_COUNT, IFLA_MIN_MTU, IFLA_MAX_MTU,
		      IFLA_GRO_MAX_SIZE, IFLA_GRO_IPV4_MAX_SIZE, IFLA_GSO_MAX_SIZE,
		      IFLA_GSO_IPV4_MAX_SIZE},
		  NLA_U32);
	t.p[IFLA_GSO_MAX_SIZE].validation_type = NLA_VALIDATE_MIN;
	t.p[IFLA_GSO_MAX_SIZE].min = 321;
	t.p[IFLA_GSO_IPV4_MAX_SIZE].validation_type = NLA_VALIDATE_MIN;
	t.p[IFLA_GSO_IPV4_MAX_SIZE].min = 321;
	set_types(t, {IFLA_OPERSTATE, IFLA_LINKMODE, IFLA_CARRIER, IFLA_PROTO_DOWN}, NLA_U8);
	set_types(t, {IFLA_LINK_NETNSID, IFLA_TARGET_NETNSID, IFLA_NEW_IFINDEX}, NLA_S32);
	t.p[IFLA_NEW_IFINDEX].validation_type = NLA_VALIDATE_MIN;
	t.p[IFLA_NEW_IFINDEX].min = 1;
	set_types(t, {IFLA_LINKINFO, IFLA_VFINFO_LIST, IFLA_VF_PORTS, IFLA_PORT_SELF, IFLA_AF_SPEC,
		      IFLA_XDP, IFLA_PROP_LIST, IFLA_PROTO_DOWN_REASON},
		  NLA_NESTED);
	set_types(t, {IFLA_PARENT_DEV_NAME}, NLA_NUL_STRING);
	// Reported, never set.
	set_types(t, {IFLA_PERM_ADDRESS, IFLA_TSO_MAX_SIZE, IFLA_TSO_MAX_SEGS, IFLA_ALLMULTI},
		  NLA_REJECT);
	return t;
}

constexpr policy_table<IFLA_MAX> ifla_policy_table = make_ifla_policy();
const struct nla_policy *const ifla_policy = ifla_policy_table.p;

constexpr policy_table<IFLA_INFO_MAX> make_ifla_info_policy()
{
	policy_table<IFLA_INFO_MAX> t = {};
	set_types(t, {IFLA_INFO_KIND, IFLA_INFO_SLAVE_KIND}, NLA_STRING);
	set_types(t, {IFLA_INFO_DATA, IFLA_INFO_SLAVE_DATA}, NLA_NESTED);
	return t;
}

constexpr policy_table<IFLA_INFO_MAX> ifla_info_policy_table = make_ifla_info_policy();
const struct nla_policy *const ifla_info_policy = ifla_info_policy_table.p;

constexpr policy_table<IFLA_VF_MAX> make_ifla_vf_policy()
{
	policy_table<IFLA_VF_MAX> t = {};
	constexpr struct {
		int type;
		u16 len;
	} min_len[] = {{IFLA_VF_MAC, 36},	 {IFLA_VF_VLAN, 12},	      {IFLA_VF_TX_RATE, 8},
		       {IFLA_VF_SPOOFCHK, 8},	 {IFLA_VF_LINK_STATE, 8},     {IFLA_VF_RATE, 12},
		       {IFLA_VF_RSS_QUERY_EN, 8}, {IFLA_VF_TRUST, 8},	      {IFLA_VF_IB_NODE_GUID, 16},
		       {IFLA_VF_IB_PORT_GUID, 16}};
	for (auto m : min_len)
		t.p[m.type].len = m.len;
	set_types(t, {IFLA_VF_STATS, IFLA_VF_VLAN_LIST}, NLA_NESTED);
	set_types(t, {IFLA_VF_BROADCAST}, NLA_REJECT);
	return t;
}

constexpr policy_table<IFLA_VF_MAX> ifla_vf_policy_table = make_ifla_vf_policy();
const struct nla_policy *const ifla_vf_policy = ifla_vf_policy_table.p;

constexpr policy_table<IFLA_XDP_MAX> make_ifla_xdp_policy()
{
	policy_table<IFLA_XDP_MAX> t = {};
	t.p[IFLA_XDP_UNSPEC].strict_start_type = IFLA_XDP_EXPECTED_FD;
	set_types(t, {IFLA_XDP_FD, IFLA_XDP_EXPECTED_FD}, NLA_S32);
	set_types(t, {IFLA_XDP_FLAGS, IFLA_XDP_PROG_ID}, NLA_U32);
	set_types(t, {IFLA_XDP_ATTACHED}, NLA_U8);
	return t;
}

constexpr policy_table<IFLA_XDP_MAX> ifla_xdp_policy_table = make_ifla_xdp_policy();
const struct nla_policy *const ifla_xdp_policy = ifla_xdp_policy_table.p;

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

// The kind nest of a device created through a link kind.
int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return 0;
	struct nlattr *linkinfo = nla_nest_start_noflag(skb, IFLA_LINKINFO);
	if (!linkinfo || nla_put_string(skb, IFLA_INFO_KIND, ops->kind))
		return -EMSGSIZE;
	int err;
	if (ops->fill_xstats && (err = ops->fill_xstats(skb, dev)) < 0)
		goto out;
	if (ops->fill_info) {
		struct nlattr *data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
		err = -EMSGSIZE;
		if (!data)
			goto out;
		err = ops->fill_info(skb, dev);
		if (err < 0)
			goto out;
		nla_nest_end(skb, data);
	}
	nla_nest_end(skb, linkinfo);
	return 0;
out:
	nla_nest_cancel(skb, linkinfo);
	return err;
}

size_t rtnl_link_get_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return 0;
	size_t size = nla_total_size(sizeof(struct nlattr)) + nla_total_size(strlen(ops->kind) + 1);
	if (ops->get_size)
		size += nla_total_size(sizeof(struct nlattr)) + ops->get_size(dev);
	if (ops->get_xstats_size)
		size += nla_total_size(ops->get_xstats_size(dev));
	return size;
}

struct af_fill {
	struct sk_buff *skb;
	const struct net_device *dev;
	u32 ext_filter_mask;
	size_t size;
};

int rtnl_fill_one_af(const struct rtnl_af_ops *ops, void *arg)
{
	struct af_fill *f = static_cast<struct af_fill *>(arg);
	if (!ops->fill_link_af)
		return 0;
	struct nlattr *af = nla_nest_start_noflag(f->skb, ops->family);
	if (!af)
		return -EMSGSIZE;
	int err = ops->fill_link_af(f->skb, f->dev, f->ext_filter_mask);
	// A family with nothing to say leaves no empty nest behind.
	if (err == -ENODATA)
		nla_nest_cancel(f->skb, af);
	else if (err < 0)
		return err;
	else
		nla_nest_end(f->skb, af);
	return 0;
}

int rtnl_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
	struct nlattr *af_spec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
	if (!af_spec)
		return -EMSGSIZE;
	struct af_fill f = {skb, dev, ext_filter_mask, 0};
	int err = rtnl_af_for_each(rtnl_fill_one_af, &f);
	if (err < 0)
		return err;
	nla_nest_end(skb, af_spec);
	return 0;
}

int rtnl_size_one_af(const struct rtnl_af_ops *ops, void *arg)
{
	struct af_fill *f = static_cast<struct af_fill *>(arg);
	if (ops->get_link_af_size)
		f->size += nla_total_size(sizeof(struct nlattr)) + ops->get_link_af_size(f->dev, 0);
	return 0;
}

size_t rtnl_link_af_size(const struct net_device *dev)
{
	struct af_fill f = {nullptr, dev, 0, (size_t)nla_total_size(sizeof(struct nlattr))};
	rtnl_af_for_each(rtnl_size_one_af, &f);
	return f.size;
}

size_t if_nlmsg_size(const struct net_device *dev)
{
	return rtnl_link_get_size(dev) + rtnl_link_af_size(dev) + NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) +
	       nla_total_size(IFALIASZ) + nla_total_size(4) * 22 + nla_total_size(1) * 4 +
	       nla_total_size(MAX_ADDR_LEN) * 3 + nla_total_size(sizeof(struct rtnl_link_stats64)) + nla_total_size(0) +
	       nla_total_size(sizeof(struct rtnl_link_stats)) + nla_total_size(0) +
	       nla_total_size(1) + nla_total_size(IFNAMSIZ) + 64;
}

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask = 0, int tgt_netnsid = -1)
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
	struct net_device *master = netdev_master_upper_dev_get(dev);

	if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid))
		goto nla_put_failure;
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
	    nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, dev->gso_ipv4_max_size) ||
	    nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, dev->gro_ipv4_max_size) ||
	    nla_put_u32(skb, IFLA_TSO_MAX_SIZE, dev->tso_max_size) ||
	    nla_put_u32(skb, IFLA_TSO_MAX_SEGS, dev->tso_max_segs) ||
	    nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
		goto nla_put_failure;
	if (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex))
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
	if (rtnl_link_fill(skb, dev) || rtnl_fill_link_af(skb, dev, ext_filter_mask))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The kind a dump asks for in its link information, if it names a
// registered one: an unknown or missing kind filters nothing.
const struct rtnl_link_ops *linkinfo_to_kind_ops(const struct nlattr *nla)
{
	struct nlattr *linfo[IFLA_INFO_MAX + 1] = {};
	if (nla_parse_deprecated(linfo, IFLA_INFO_MAX, static_cast<const struct nlattr *>(nla_data(nla)),
				 nla_len(nla), ifla_info_policy, nullptr) < 0 ||
	    !linfo[IFLA_INFO_KIND])
		return nullptr;
	char kind[MODULE_NAME_LEN];
	nla_strscpy(kind, linfo[IFLA_INFO_KIND], sizeof(kind));
	return rtnl_link_ops_get(kind);
}

// A device a filtered dump leaves out: master 0xffffffff keeps those
// without a master, another non-zero master those below it.
bool link_dump_filtered(struct net_device *dev, int master_idx, const struct rtnl_link_ops *kind_ops)
{
	if (master_idx) {
		struct net_device *master = netdev_master_upper_dev_get(dev);
		if (master_idx == -1 ? master != nullptr : !master || master->ifindex != master_idx)
			return true;
	}
	return kind_ops && dev->rtnl_link_ops != kind_ops;
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(NETLINK_CB(cb->skb).sk);
	int start = (int)cb->args[0];
	const struct nlmsghdr *nlh = cb->nlh;
	struct nlattr *tb[IFLA_MAX + 1] = {};
	int err;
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
		err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, cb->extack);
		if (err < 0)
			return err;
	} else {
		// Old requesters send the one-byte family header alone; what does
		// not parse filters nothing.
		int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
									    : (int)sizeof(struct ifinfomsg);
		if (nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, cb->extack) < 0)
			memset(tb, 0, sizeof(tb));
	}

	struct net *tgt_net = net;
	int netnsid = -1;
	u32 ext_filter_mask = 0;
	int master_idx = 0;
	const struct rtnl_link_ops *kind_ops = nullptr;
	for (int i = 0; i <= IFLA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case IFLA_TARGET_NETNSID:
			netnsid = nla_get_s32(tb[i]);
			tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(cb->skb).sk, netnsid);
			if (IS_ERR(tgt_net)) {
				NL_SET_ERR_MSG(cb->extack, "Invalid target network namespace id");
				return (int)PTR_ERR(tgt_net);
			}
			break;
		case IFLA_EXT_MASK:
			ext_filter_mask = nla_get_u32(tb[i]);
			break;
		case IFLA_MASTER:
			master_idx = (int)nla_get_u32(tb[i]);
			break;
		case IFLA_LINKINFO:
			kind_ops = linkinfo_to_kind_ops(tb[i]);
			break;
		default:
			if (cb->strict_check) {
				NL_SET_ERR_MSG(cb->extack, "Unsupported attribute in link dump request");
				if (netnsid >= 0)
					put_net(tgt_net);
				return -EINVAL;
			}
		}
	}
	unsigned int flags = NLM_F_MULTI;
	if (master_idx || kind_ops)
		flags |= NLM_F_DUMP_FILTERED;

	rtnl_lock();
	// A batch after the device list changed is marked on its last message.
	bool changed = cb->args[3] && (unsigned int)cb->args[3] != tgt_net->dev_base_seq;
	cb->args[3] = tgt_net->dev_base_seq;
	struct nlmsghdr *last = nullptr;
	// Devices in increasing index order, from where the last batch stopped.
	err = 0;
	for (;;) {
		struct net_device *dev, *next = nullptr;
		list_for_each_entry(dev, &tgt_net->dev_base_head, dev_list)
			if (dev->ifindex >= start && (!next || dev->ifindex < next->ifindex))
				next = dev;
		if (!next)
			break;
		if (!link_dump_filtered(next, master_idx, kind_ops)) {
			unsigned int before = skb->len;
			err = rtnl_fill_ifinfo(skb, next, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
					       nlh->nlmsg_seq, 0, flags, ext_filter_mask, netnsid);
			if (err)
				break;
			last = reinterpret_cast<struct nlmsghdr *>(skb->data + before);
		}
		start = next->ifindex + 1;
	}
	if (changed && last)
		last->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->args[0] = start;
	rtnl_unlock();
	if (netnsid >= 0)
		put_net(tgt_net);
	return err ? err : 0;
}

// The device a link request names by index or, without one, by name.
struct net_device *rtnl_dev_get(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb)
{
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	char name[ALTIFNAMSIZ];
	if (tb[IFLA_IFNAME])
		nla_strscpy(name, tb[IFLA_IFNAME], IFNAMSIZ);
	else if (tb[IFLA_ALT_IFNAME])
		nla_strscpy(name, tb[IFLA_ALT_IFNAME], ALTIFNAMSIZ);
	else
		return nullptr;
	return __dev_get_by_name(net, name);
}

bool rtnl_names_link(const struct ifinfomsg *ifm, struct nlattr **tb)
{
	return ifm->ifi_index > 0 || tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME];
}

int rtnl_parse_link(const struct nlmsghdr *nlh, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return nlmsg_parse_deprecated(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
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
	err = rtnl_ensure_unique_netns(tb, extack, true);
	if (err < 0)
		return err;
	struct net *tgt_net = net;
	int netnsid = -1;
	if (tb[IFLA_TARGET_NETNSID]) {
		netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
		tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, netnsid);
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}
	u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	struct net_device *dev = nullptr;
	struct sk_buff *nskb = nullptr;
	err = -EINVAL;
	if (!rtnl_names_link(ifm, tb))
		goto out;
	err = -ENODEV;
	dev = rtnl_dev_get(tgt_net, ifm, tb);
	if (!dev)
		goto out;
	err = -ENOBUFS;
	nskb = nlmsg_new(if_nlmsg_size(dev), GFP_KERNEL);
	if (!nskb)
		goto out;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
			       ext_filter_mask, netnsid);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		goto out;
	}
	err = netlink_unicast(net->rtnl, nskb, NETLINK_CB(skb).portid, 1);
	if (err > 0)
		err = 0;
out:
	if (netnsid >= 0)
		put_net(tgt_net);
	return err;
}

// Checks of a create or change request against the device before anything is done.
int validate_linkmsg(struct net_device *dev, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	if (dev) {
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) > dev->tso_max_size) {
			NL_SET_ERR_MSG(extack, "too big gso_max_size");
			return -EINVAL;
		}
		if (tb[IFLA_GSO_MAX_SEGS] && (nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > GSO_MAX_SEGS ||
					      nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
			NL_SET_ERR_MSG(extack, "too big gso_max_segs");
			return -EINVAL;
		}
		if (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) > GRO_MAX_SIZE) {
			NL_SET_ERR_MSG(extack, "too big gro_max_size");
			return -EINVAL;
		}
		if (tb[IFLA_GSO_IPV4_MAX_SIZE] &&
		    nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
			NL_SET_ERR_MSG(extack, "too big gso_ipv4_max_size");
			return -EINVAL;
		}
		if (tb[IFLA_GRO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) > GRO_MAX_SIZE) {
			NL_SET_ERR_MSG(extack, "too big gro_ipv4_max_size");
			return -EINVAL;
		}
	}
	if (tb[IFLA_AF_SPEC]) {
		const struct nlattr *af;
		int rem;
		nla_for_each_attr(af, static_cast<const struct nlattr *>(nla_data(tb[IFLA_AF_SPEC])),
				  nla_len(tb[IFLA_AF_SPEC]), rem) {
			const struct rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));
			if (!ops)
				return -EAFNOSUPPORT;
			if (!ops->set_link_af)
				return -EOPNOTSUPP;
			if (ops->validate_link_af) {
				int err = ops->validate_link_af(dev, af, extack);
				if (err < 0)
					return err;
			}
		}
	}
	return 0;
}

// The flags a request's header asks for: the bits it marks as changing
// from the request, the others as the user last set them.
unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
	unsigned int flags = ifm->ifi_flags;
	if (ifm->ifi_change)
		flags = (flags & ifm->ifi_change) |
			(((dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) |
			  (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI))) & ~ifm->ifi_change);
	return flags;
}

void set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING ||
		     operstate == IF_OPER_UNKNOWN) &&
		    !test_bit(__LINK_STATE_DORMANT, &dev->state) &&
		    !test_bit(__LINK_STATE_TESTING, &dev->state))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_TESTING:
	case IF_OPER_DORMANT:
		if (netif_oper_up(dev))
			operstate = transition;
		break;
	}
	netdev_set_operstate(dev, operstate);
}

// The gso/gro bounds of a request, as allocation and change store them.
void rtnl_set_gso_gro(struct net_device *dev, struct nlattr **tb)
{
	if (tb[IFLA_GSO_MAX_SIZE]) {
		u32 v = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
		dev->gso_max_size = v;
		if (v <= GSO_LEGACY_MAX_SIZE)
			dev->gso_ipv4_max_size = v;
	}
	if (tb[IFLA_GSO_MAX_SEGS])
		dev->gso_max_segs = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
	if (tb[IFLA_GRO_MAX_SIZE]) {
		u32 v = nla_get_u32(tb[IFLA_GRO_MAX_SIZE]);
		dev->gro_max_size = v;
		if (v <= GRO_LEGACY_MAX_SIZE)
			dev->gro_ipv4_max_size = v;
	}
	if (tb[IFLA_GSO_IPV4_MAX_SIZE])
		dev->gso_ipv4_max_size = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
	if (tb[IFLA_GRO_IPV4_MAX_SIZE])
		dev->gro_ipv4_max_size = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
}

bool rtnl_gso_gro_differ(const struct net_device *dev, struct nlattr **tb)
{
	return (tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) != dev->gso_max_size) ||
	       (tb[IFLA_GSO_MAX_SEGS] && nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) != dev->gso_max_segs) ||
	       (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) != dev->gro_max_size) ||
	       (tb[IFLA_GSO_IPV4_MAX_SIZE] &&
		nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) != dev->gso_ipv4_max_size) ||
	       (tb[IFLA_GRO_IPV4_MAX_SIZE] &&
		nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) != dev->gro_ipv4_max_size);
}

// No device here has ports: a master can only be released, never set.
int do_set_master(struct net_device *dev, int ifindex, struct netlink_ext_ack *extack)
{
	(void)extack;
	if (!ifindex)
		return 0;
	if (!__dev_get_by_index(dev_net(dev), ifindex))
		return -EINVAL;
	return -EOPNOTSUPP;
}

// One virtual-function entry: no device here has virtual functions, so an
// entry that asks for anything finds no operation, and an empty one fails.
int do_setvfinfo(struct nlattr **tb)
{
	static constexpr int settable[] = {IFLA_VF_MAC,	      IFLA_VF_VLAN,	IFLA_VF_VLAN_LIST,
					   IFLA_VF_TX_RATE,   IFLA_VF_RATE,	IFLA_VF_SPOOFCHK,
					   IFLA_VF_LINK_STATE, IFLA_VF_RSS_QUERY_EN, IFLA_VF_TRUST,
					   IFLA_VF_IB_NODE_GUID, IFLA_VF_IB_PORT_GUID};
	for (int t : settable)
		if (tb[t])
			return -EOPNOTSUPP;
	return -EINVAL;
}

constexpr int DO_SETLINK_MODIFIED = 1;
constexpr int DO_SETLINK_NOTIFY = 3;

// The changes a set or new request asks of an existing device, in their
// fixed order; the first failure stops, what was done stays done.
int do_setlink(const struct sk_buff *skb, struct net_device *dev, const struct ifinfomsg *ifm,
	       struct netlink_ext_ack *extack, struct nlattr **tb, int status)
{
	int err = 0;
	char ifname[IFNAMSIZ] = "";
	if (tb[IFLA_IFNAME])
		nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);

	if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
		struct net *net = rtnl_link_get_net_capable(skb, dev_net(dev), tb, CAP_NET_ADMIN);
		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			goto out;
		}
		int new_ifindex = tb[IFLA_NEW_IFINDEX] ? nla_get_s32(tb[IFLA_NEW_IFINDEX]) : 0;
		err = __dev_change_net_namespace(dev, net, ifname[0] ? ifname : nullptr, new_ifindex);
		put_net(net);
		if (err)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MAP]) {
		// No driver here takes a resource map.
		err = -EOPNOTSUPP;
		goto out;
	}
	if (tb[IFLA_ADDRESS]) {
		struct sockaddr_storage ss = {};
		struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&ss);
		sa->sa_family = dev->type;
		memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address(dev, sa, extack);
		if (err)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu_ext(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
		if (err < 0)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_GROUP]) {
		dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
		status |= DO_SETLINK_NOTIFY;
	}
	// A device named by its index may take the name it is given.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_IFALIAS]) {
		err = dev_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
				    nla_len(tb[IFLA_IFALIAS]));
		if (err < 0)
			goto out;
		status |= DO_SETLINK_NOTIFY;
	}
	if (tb[IFLA_BROADCAST]) {
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), extack);
		if (err < 0)
			goto out;
	}
	if (tb[IFLA_MASTER]) {
		err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), extack);
		if (err)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_CARRIER]) {
		err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
		if (err)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_TXQLEN]) {
		err = dev_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
		if (err)
			goto out;
		status |= DO_SETLINK_MODIFIED;
	}
	if (rtnl_gso_gro_differ(dev, tb)) {
		rtnl_set_gso_gro(dev, tb);
		status |= DO_SETLINK_MODIFIED;
	}
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
		if (dev->link_mode != value) {
			dev->link_mode = value;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_VFINFO_LIST]) {
		const struct nlattr *attr;
		int rem;
		nla_for_each_attr(attr, static_cast<const struct nlattr *>(nla_data(tb[IFLA_VFINFO_LIST])),
				  nla_len(tb[IFLA_VFINFO_LIST]), rem) {
			if (nla_type(attr) != IFLA_VF_INFO || nla_len(attr) < NLA_HDRLEN) {
				err = -EINVAL;
				goto out;
			}
			struct nlattr *vfinfo[IFLA_VF_MAX + 1];
			err = nla_parse_deprecated(vfinfo, IFLA_VF_MAX,
						   static_cast<const struct nlattr *>(nla_data(attr)),
						   nla_len(attr), ifla_vf_policy, extack);
			if (err < 0)
				goto out;
			err = do_setvfinfo(vfinfo);
			if (err < 0)
				goto out;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
		// No driver here has ports of virtual functions.
		err = -EOPNOTSUPP;
		goto out;
	}
	if (tb[IFLA_AF_SPEC]) {
		const struct nlattr *af;
		int rem;
		nla_for_each_attr(af, static_cast<const struct nlattr *>(nla_data(tb[IFLA_AF_SPEC])),
				  nla_len(tb[IFLA_AF_SPEC]), rem) {
			const struct rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));
			err = ops->set_link_af(dev, af, extack);
			if (err < 0)
				goto out;
			status |= DO_SETLINK_NOTIFY;
		}
	}
	if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
		NL_SET_ERR_MSG(extack, "Protodown not supported by device");
		err = -EOPNOTSUPP;
		goto out;
	}
	if (tb[IFLA_XDP]) {
		struct nlattr *xdp[IFLA_XDP_MAX + 1];
		err = nla_parse_deprecated(xdp, IFLA_XDP_MAX,
					   static_cast<const struct nlattr *>(nla_data(tb[IFLA_XDP])),
					   nla_len(tb[IFLA_XDP]), ifla_xdp_policy, extack);
		if (err < 0)
			goto out;
		err = -EINVAL;
		if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID])
			goto out;
		u32 flags = xdp[IFLA_XDP_FLAGS] ? nla_get_u32(xdp[IFLA_XDP_FLAGS]) : 0;
		if ((flags & ~XDP_FLAGS_MASK) || __builtin_popcount(flags & XDP_FLAGS_MODES) > 1)
			goto out;
		if (xdp[IFLA_XDP_FD]) {
			if ((flags & XDP_FLAGS_REPLACE) && !xdp[IFLA_XDP_EXPECTED_FD])
				goto out;
			// Programs are not attached to devices yet.
			NL_SET_ERR_MSG(extack, "Attaching programs to devices is not supported");
			err = -EOPNOTSUPP;
			goto out;
		}
		err = 0;
	}
out:
	if (status & DO_SETLINK_MODIFIED) {
		if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY)
			netdev_state_change(dev);
		if (err < 0)
			pr_warn_ratelimited("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
					    dev->name);
	}
	return err;
}

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_MAX + 1];
	int err = rtnl_parse_link(nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack, false);
	if (err < 0)
		return err;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	if (!rtnl_names_link(ifm, tb)) {
		NL_SET_ERR_MSG(extack, "Device name or index is required");
		return -EINVAL;
	}
	struct net_device *dev = rtnl_dev_get(net, ifm, tb);
	if (!dev)
		return -ENODEV;
	err = validate_linkmsg(dev, tb, extack);
	if (err < 0)
		return err;
	return do_setlink(skb, dev, ifm, extack, tb, 0);
}

// The parse scratch of one creation request, too large for the stack.
struct rtnl_newlink_tbs {
	struct nlattr *tb[IFLA_MAX + 1];
	struct nlattr *attr[RTNL_MAX_TYPE + 1];
	struct nlattr *slave_attr[RTNL_SLAVE_MAX_TYPE + 1];
};

int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group,
			  const struct ifinfomsg *ifm, struct netlink_ext_ack *extack,
			  struct nlattr **tb)
{
	struct net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &net->dev_base_head, dev_list) {
		if (dev->group != group)
			continue;
		int err = validate_linkmsg(dev, tb, extack);
		if (!err)
			err = do_setlink(skb, dev, ifm, extack, tb, 0);
		if (err < 0)
			return err;
	}
	return 0;
}

int rtnl_newlink_create(struct sk_buff *skb, const struct nlmsghdr *nlh, const struct ifinfomsg *ifm,
			const struct rtnl_link_ops *ops, struct nlattr **tb, struct nlattr **data,
			struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	u32 portid = NETLINK_CB(skb).portid;
	if (!ops->alloc && !ops->setup)
		return -EOPNOTSUPP;
	char ifname[IFNAMSIZ];
	unsigned char name_assign_type;
	if (tb[IFLA_IFNAME]) {
		nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
		name_assign_type = NET_NAME_USER;
	} else {
		snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
		name_assign_type = NET_NAME_ENUM;
	}
	struct net *dest_net = rtnl_link_get_net_capable(skb, net, tb, CAP_NET_ADMIN);
	if (IS_ERR(dest_net))
		return (int)PTR_ERR(dest_net);
	struct net *link_net = nullptr;
	int err;
	struct net_device *dev;
	if (tb[IFLA_LINK_NETNSID]) {
		link_net = get_net_ns_by_id(dest_net, nla_get_s32(tb[IFLA_LINK_NETNSID]));
		if (!link_net) {
			NL_SET_ERR_MSG(extack, "Unknown network namespace id");
			err = -EINVAL;
			goto out;
		}
		if (!capable(CAP_NET_ADMIN)) {
			err = -EPERM;
			goto out;
		}
		// The device would be made there and moved, which devices cannot yet.
		if (link_net != dest_net) {
			NL_SET_ERR_MSG(extack, "Moving a device to another namespace is not supported");
			err = -EOPNOTSUPP;
			goto out;
		}
	}
	dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb,
			       extack);
	if (IS_ERR(dev)) {
		err = (int)PTR_ERR(dev);
		goto out;
	}
	dev->ifindex = ifm->ifi_index;
	if (ops->newlink)
		err = ops->newlink(link_net ? link_net : net, dev, tb, data, extack);
	else
		err = register_netdevice(dev);
	if (err < 0) {
		free_netdev(dev);
		goto out;
	}
	err = rtnl_configure_link(dev, ifm, portid, nlh);
	if (!err && tb[IFLA_MASTER])
		err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), extack);
	if (err < 0) {
		// Configured in part: taken out again.
		if (ops->newlink) {
			LIST_HEAD(list_kill);
			ops->dellink(dev, &list_kill);
			unregister_netdevice_many(&list_kill);
		} else {
			unregister_netdevice(dev);
		}
	}
out:
	if (link_net)
		put_net(link_net);
	put_net(dest_net);
	return err;
}

int __rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct rtnl_newlink_tbs *tbs,
		   struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr **tb = tbs->tb;
	bool loaded = false;
replay:
	int err = rtnl_parse_link(nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack, false);
	if (err < 0)
		return err;
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	struct net_device *dev = nullptr;
	if (ifm->ifi_index > 0) {
		dev = __dev_get_by_index(net, ifm->ifi_index);
	} else if (ifm->ifi_index < 0) {
		NL_SET_ERR_MSG(extack, "ifindex can't be negative");
		return -EINVAL;
	} else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
		dev = rtnl_dev_get(net, ifm, tb);
	}
	bool names_link = rtnl_names_link(ifm, tb);

	struct nlattr *linkinfo[IFLA_INFO_MAX + 1] = {};
	if (tb[IFLA_LINKINFO]) {
		err = nla_parse_deprecated(linkinfo, IFLA_INFO_MAX,
					   static_cast<const struct nlattr *>(nla_data(tb[IFLA_LINKINFO])),
					   nla_len(tb[IFLA_LINKINFO]), ifla_info_policy, extack);
		if (err < 0)
			return err;
	}
	char kind[MODULE_NAME_LEN] = "";
	const struct rtnl_link_ops *ops = nullptr;
	if (linkinfo[IFLA_INFO_KIND]) {
		nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		ops = rtnl_link_ops_get(kind);
	}
	struct nlattr **data = nullptr;
	if (ops) {
		if (ops->maxtype > RTNL_MAX_TYPE)
			return -EINVAL;
		if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
			err = nla_parse_deprecated(tbs->attr, (int)ops->maxtype,
						   static_cast<const struct nlattr *>(nla_data(linkinfo[IFLA_INFO_DATA])),
						   nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy, extack);
			if (err < 0)
				return err;
			data = tbs->attr;
		}
		if (ops->validate) {
			err = ops->validate(tb, data, extack);
			if (err < 0)
				return err;
		}
	}

	if (dev) {
		if (nlh->nlmsg_flags & NLM_F_EXCL)
			return -EEXIST;
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			return -EOPNOTSUPP;
		err = validate_linkmsg(dev, tb, extack);
		if (err < 0)
			return err;
		int status = 0;
		if (linkinfo[IFLA_INFO_DATA]) {
			if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
				return -EOPNOTSUPP;
			err = ops->changelink(dev, tb, data, extack);
			if (err < 0)
				return err;
			status |= DO_SETLINK_NOTIFY;
		}
		// No device here has a master to take port data.
		if (linkinfo[IFLA_INFO_SLAVE_DATA])
			return -EOPNOTSUPP;
		return do_setlink(skb, dev, ifm, extack, tb, status);
	}

	if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
		if (!names_link && tb[IFLA_GROUP])
			return rtnl_group_changelink(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm,
						     extack, tb);
		return -ENODEV;
	}
	if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
		return -EOPNOTSUPP;
	if (!ops) {
		if (kind[0] && !loaded) {
			// The kind may come with its module: ask once, then start over.
			__rtnl_unlock();
			request_module("rtnl-link-%s", kind);
			rtnl_lock();
			loaded = true;
			if (rtnl_link_ops_get(kind))
				goto replay;
		}
		NL_SET_ERR_MSG(extack, "Unknown device type");
		return -EOPNOTSUPP;
	}
	return rtnl_newlink_create(skb, nlh, ifm, ops, tb, data, extack);
}

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct rtnl_newlink_tbs *tbs =
		static_cast<struct rtnl_newlink_tbs *>(kmalloc(sizeof(*tbs), GFP_KERNEL));
	if (!tbs)
		return -ENOMEM;
	int err = __rtnl_newlink(skb, nlh, tbs, extack);
	kfree(tbs);
	return err;
}

int rtnl_group_dellink(struct net *net, int group)
{
	if (!group)
		return -EPERM;
	struct net_device *dev, *tmp;
	bool found = false;
	list_for_each_entry(dev, &net->dev_base_head, dev_list) {
		if (dev->group != group)
			continue;
		if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
			return -EOPNOTSUPP;
		found = true;
	}
	if (!found)
		return -ENODEV;
	LIST_HEAD(list_kill);
	list_for_each_entry_safe(dev, tmp, &net->dev_base_head, dev_list)
		if (dev->group == group)
			dev->rtnl_link_ops->dellink(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_MAX + 1];
	int err = rtnl_parse_link(nlh, tb, extack);
	if (err < 0)
		return err;
	err = rtnl_ensure_unique_netns(tb, extack, true);
	if (err < 0)
		return err;
	struct net *tgt_net = net;
	if (tb[IFLA_TARGET_NETNSID]) {
		tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk,
						  nla_get_s32(tb[IFLA_TARGET_NETNSID]));
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	if (rtnl_names_link(ifm, tb)) {
		struct net_device *dev = rtnl_dev_get(tgt_net, ifm, tb);
		err = dev ? rtnl_delete_link(dev, NETLINK_CB(skb).portid, nlh) : -ENODEV;
	} else if (tb[IFLA_GROUP]) {
		err = rtnl_group_dellink(tgt_net, (int)nla_get_u32(tb[IFLA_GROUP]));
	} else {
		err = -EINVAL;
	}
	if (tgt_net != net)
		put_net(tgt_net);
	return err;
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

struct net_device *rtnl_create_link(struct net *net, const char *ifname,
				    unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack)
{
	unsigned int num_tx_queues = 1, num_rx_queues = 1;
	if (tb[IFLA_NUM_TX_QUEUES])
		num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
	else if (ops->get_num_tx_queues)
		num_tx_queues = ops->get_num_tx_queues();
	if (tb[IFLA_NUM_RX_QUEUES])
		num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
	else if (ops->get_num_rx_queues)
		num_rx_queues = ops->get_num_rx_queues();
	if (num_tx_queues < 1 || num_tx_queues > 4096) {
		NL_SET_ERR_MSG(extack, "Invalid number of transmit queues");
		return static_cast<struct net_device *>(ERR_PTR(-EINVAL));
	}
	if (num_rx_queues < 1 || num_rx_queues > 4096) {
		NL_SET_ERR_MSG(extack, "Invalid number of receive queues");
		return static_cast<struct net_device *>(ERR_PTR(-EINVAL));
	}
	struct net_device *dev;
	if (ops->alloc) {
		dev = ops->alloc(tb, ifname, name_assign_type, num_tx_queues, num_rx_queues);
		if (IS_ERR(dev))
			return dev;
	} else {
		dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup,
				       num_tx_queues, num_rx_queues);
	}
	if (!dev)
		return static_cast<struct net_device *>(ERR_PTR(-ENOMEM));
	int err = validate_linkmsg(dev, tb, extack);
	if (err < 0) {
		free_netdev(dev);
		return static_cast<struct net_device *>(ERR_PTR(err));
	}
	dev_net_set(dev, net);
	dev->rtnl_link_ops = ops;
	dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
	if (tb[IFLA_MTU]) {
		u32 mtu = nla_get_u32(tb[IFLA_MTU]);
		err = dev_validate_mtu(dev, (int)mtu, extack);
		if (err) {
			free_netdev(dev);
			return static_cast<struct net_device *>(ERR_PTR(err));
		}
		dev->mtu = mtu;
	}
	if (tb[IFLA_ADDRESS]) {
		dev->addr_len = (unsigned char)nla_len(tb[IFLA_ADDRESS]);
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		dev->addr_assign_type = NET_ADDR_SET;
	}
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), nla_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
	if (tb[IFLA_GROUP])
		dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
	rtnl_set_gso_gro(dev, tb);
	return dev;
}

int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm, u32 portid,
			const struct nlmsghdr *nlh)
{
	unsigned int old_flags = dev->flags;
	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), nullptr);
		if (err < 0)
			return err;
	}
	if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
		__dev_notify_flags(dev, old_flags, dev->flags ^ old_flags, portid, nlh);
	} else {
		// The first announcement of the device, now that it is set up.
		dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
		__dev_notify_flags(dev, old_flags, ~0U, portid, nlh);
	}
	return 0;
}

int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops || !ops->dellink)
		return -EOPNOTSUPP;
	LIST_HEAD(list_kill);
	ops->dellink(dev, &list_kill);
	unregister_netdevice_many_notify(&list_kill, portid, nlh);
	return 0;
}

void netdev_set_operstate(struct net_device *dev, int newstate)
{
	unsigned char old = __atomic_load_n(&dev->operstate, __ATOMIC_RELAXED);
	do {
		if (old == newstate)
			return;
	} while (!__atomic_compare_exchange_n(&dev->operstate, &old, (unsigned char)newstate, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	netdev_state_change(dev);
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

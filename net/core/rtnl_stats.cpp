// Link statistics messages: RTM_GETSTATS as a get or a dump of the
// namespace's devices, carrying only the counter groups the requester's
// filter mask selects, and RTM_SETSTATS switching a device's layer-3
// hardware counters.
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/nlmsg.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

namespace {

constexpr int IFLA_STATS_FILTER_BIT(int attr)
{
	return 1 << (attr - 1);
}
constexpr u32 STATS_MASK_ALL = (1u << IFLA_STATS_MAX) - 1;
constexpr u32 OFFLOAD_MASK_ALL = (1u << IFLA_OFFLOAD_XSTATS_MAX) - 1;

struct rtnl_stats_dump_filters {
	u32 mask[IFLA_STATS_MAX + 1];
};

struct stats_policy_tables {
	struct nla_policy req[IFLA_STATS_GETSET_MAX + 1];
	struct nla_policy filters[IFLA_STATS_MAX + 1];
};

constexpr stats_policy_tables make_stats_policies()
{
	stats_policy_tables t = {};
	t.filters[IFLA_STATS_LINK_OFFLOAD_XSTATS].type = NLA_U32;
	t.filters[IFLA_STATS_LINK_OFFLOAD_XSTATS].validation_type = NLA_VALIDATE_MASK;
	t.filters[IFLA_STATS_LINK_OFFLOAD_XSTATS].mask = OFFLOAD_MASK_ALL;
	t.req[IFLA_STATS_GET_FILTERS].type = NLA_NESTED;
	t.req[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].type = NLA_U8;
	t.req[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].validation_type = NLA_VALIDATE_MAX;
	t.req[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].max = 1;
	return t;
}
constexpr stats_policy_tables stats_policies = make_stats_policies();

// Room for an attribute that may need a padding attribute to align it.
size_t nla_total_size_64bit(size_t payload)
{
	return (size_t)nla_total_size((int)payload) + (size_t)nla_total_size(0);
}

bool stats_attr_valid(u32 mask, int attrid, int idxattr)
{
	return (mask & IFLA_STATS_FILTER_BIT(attrid)) && (!idxattr || idxattr == attrid);
}

// The offload stages, each resumable: CPU hits, what the hardware
// counters are doing, and the layer-3 counters while enabled.
int rtnl_offload_xstats_fill(struct sk_buff *skb, struct net_device *dev, int *prividx,
			     u32 off_filter_mask, struct netlink_ext_ack *extack)
{
	bool have_data = false;
	// No device here reports CPU-hit counters of its own.
	if ((off_filter_mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO)) &&
	    *prividx <= IFLA_OFFLOAD_XSTATS_HW_S_INFO) {
		*prividx = IFLA_OFFLOAD_XSTATS_HW_S_INFO;
		bool enabled = netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
		bool used = false;
		if (enabled) {
			int err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr,
							    &used, extack);
			if (err)
				return err;
		}
		struct nlattr *info = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
		if (!info)
			return -EMSGSIZE;
		struct nlattr *l3 = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_L3_STATS);
		if (!l3 || nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST, enabled) ||
		    nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED, used)) {
			nla_nest_cancel(skb, info);
			return -EMSGSIZE;
		}
		nla_nest_end(skb, l3);
		nla_nest_end(skb, info);
		have_data = true;
	}
	if ((off_filter_mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_L3_STATS)) &&
	    *prividx <= IFLA_OFFLOAD_XSTATS_L3_STATS &&
	    netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3)) {
		*prividx = IFLA_OFFLOAD_XSTATS_L3_STATS;
		struct nlattr *attr = nla_reserve_64bit(skb, IFLA_OFFLOAD_XSTATS_L3_STATS,
						       sizeof(struct rtnl_hw_stats64),
						       IFLA_OFFLOAD_XSTATS_UNSPEC);
		if (!attr)
			return -EMSGSIZE;
		int err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3,
						    static_cast<struct rtnl_hw_stats64 *>(nla_data(attr)),
						    nullptr, extack);
		if (err)
			return err;
		have_data = true;
	}
	if (!have_data)
		return -ENODATA;
	*prividx = 0;
	return 0;
}

size_t rtnl_offload_xstats_get_size(const struct net_device *dev, u32 mask)
{
	size_t size = 0;
	if (!mask)
		return 0;
	if (mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO))
		size += nla_total_size(0) + nla_total_size(0) + 2 * nla_total_size(sizeof(u8));
	if ((mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_L3_STATS)) &&
	    netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3))
		size += nla_total_size_64bit(sizeof(struct rtnl_hw_stats64));
	return size ? size + nla_total_size(0) : 0;
}

size_t if_nlmsg_stats_size(const struct net_device *dev,
			   const struct rtnl_stats_dump_filters *filters)
{
	size_t size = NLMSG_ALIGN(sizeof(struct if_stats_msg));
	u32 mask = filters->mask[0];
	if (stats_attr_valid(mask, IFLA_STATS_LINK_64, 0))
		size += nla_total_size_64bit(sizeof(struct rtnl_link_stats64));
	if (stats_attr_valid(mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0))
		size += rtnl_offload_xstats_get_size(dev,
						     filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS]);
	if (stats_attr_valid(mask, IFLA_STATS_AF_SPEC, 0))
		size += nla_total_size(0);
	return size;
}

int rtnl_fill_statsinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
			unsigned int flags, const struct rtnl_stats_dump_filters *filters,
			int *idxattr, int *prividx, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	u32 filter_mask = filters->mask[0];
	int s_prividx = *prividx;
	int err;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct if_stats_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	struct if_stats_msg *ifsm = static_cast<struct if_stats_msg *>(nlmsg_data(nlh));
	ifsm->family = 0;
	ifsm->pad1 = 0;
	ifsm->pad2 = 0;
	ifsm->ifindex = (u32)dev->ifindex;
	ifsm->filter_mask = filter_mask;

	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
		struct nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS_LINK_64,
						       sizeof(struct rtnl_link_stats64), IFLA_STATS_UNSPEC);
		if (!attr) {
			err = -EMSGSIZE;
			goto nla_put_failure;
		}
		dev_get_stats(dev, static_cast<struct rtnl_link_stats64 *>(nla_data(attr)));
	}
	// Per-kind and slave statistics: no link kind here fills any.
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
		*idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
		struct nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
		if (!attr) {
			err = -EMSGSIZE;
			goto nla_put_failure;
		}
		err = rtnl_offload_xstats_fill(skb, dev, prividx,
					       filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS], extack);
		if (err == -ENODATA) {
			nla_nest_cancel(skb, attr);
		} else {
			nla_nest_end(skb, attr);
			if (err)
				goto nla_put_failure;
		}
		*idxattr = 0;
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
		*idxattr = IFLA_STATS_AF_SPEC;
		// No address family registers statistics of its own yet.
		struct nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
		if (!attr) {
			err = -EMSGSIZE;
			goto nla_put_failure;
		}
		nla_nest_end(skb, attr);
		*idxattr = 0;
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// A dump that got into an attribute keeps its part for the next buffer.
	if (!flags || s_prividx == *prividx)
		nlmsg_cancel(skb, nlh);
	else
		nlmsg_end(skb, nlh);
	return err;
}

int rtnl_valid_stats_req(const struct nlmsghdr *nlh, bool strict_check, bool is_dump,
			 struct netlink_ext_ack *extack)
{
	if ((int)nlh->nlmsg_len < nlmsg_msg_size(sizeof(struct if_stats_msg))) {
		NL_SET_ERR_MSG(extack, "Invalid header for stats dump");
		return -EINVAL;
	}
	if (!strict_check)
		return 0;
	const struct if_stats_msg *ifsm = static_cast<const struct if_stats_msg *>(nlmsg_data(nlh));
	if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for stats dump request");
		return -EINVAL;
	}
	if (ifsm->filter_mask >= IFLA_STATS_FILTER_BIT(IFLA_STATS_MAX + 1)) {
		NL_SET_ERR_MSG(extack, "Invalid stats requested through filter mask");
		return -EINVAL;
	}
	return 0;
}

int rtnl_stats_get_parse(const struct nlmsghdr *nlh, u32 filter_mask,
			 struct rtnl_stats_dump_filters *filters, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
	filters->mask[0] = filter_mask;
	for (int at = 1; at <= IFLA_STATS_MAX; at++)
		filters->mask[at] = 0xffffffffu;
	if ((int)nlh->nlmsg_len < nlmsg_msg_size(sizeof(struct if_stats_msg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse(nlh, sizeof(struct if_stats_msg), tb, IFLA_STATS_GETSET_MAX,
			      stats_policies.req, extack);
	if (err < 0)
		return err;
	if (!tb[IFLA_STATS_GET_FILTERS])
		return 0;
	if (!(tb[IFLA_STATS_GET_FILTERS]->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG(extack, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	struct nlattr *ftb[IFLA_STATS_MAX + 1];
	err = nla_parse(ftb, IFLA_STATS_MAX, static_cast<struct nlattr *>(nla_data(tb[IFLA_STATS_GET_FILTERS])),
			nla_len(tb[IFLA_STATS_GET_FILTERS]), stats_policies.filters, extack);
	if (err < 0)
		return err;
	for (int at = 1; at <= IFLA_STATS_MAX; at++) {
		if (!ftb[at])
			continue;
		if (!(filter_mask & IFLA_STATS_FILTER_BIT(at))) {
			NL_SET_ERR_MSG_ATTR(extack, ftb[at], "Filtered attribute not enabled in filter_mask");
			return -EINVAL;
		}
		filters->mask[at] = nla_get_u32(ftb[at]);
	}
	return 0;
}

int rtnl_stats_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct rtnl_stats_dump_filters filters;
	int idxattr = 0, prividx = 0;
	int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
	if (err)
		return err;
	const struct if_stats_msg *ifsm = static_cast<const struct if_stats_msg *>(nlmsg_data(nlh));
	if (!ifsm->ifindex)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	if (!dev)
		return -ENODEV;
	if (!ifsm->filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be set for stats get");
		return -EINVAL;
	}
	err = rtnl_stats_get_parse(nlh, ifsm->filter_mask, &filters, extack);
	if (err)
		return err;
	struct sk_buff *nskb = nlmsg_new(if_nlmsg_stats_size(dev, &filters), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_statsinfo(nskb, dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0,
				  &filters, &idxattr, &prividx, extack);
	if (err < 0) {
		// The size computed above is meant to fit.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	err = netlink_unicast(net->rtnl, nskb, NETLINK_CB(skb).portid, MSGF_DONTWAIT);
	return err < 0 ? err : 0;
}

int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(NETLINK_CB(cb->skb).sk);
	struct netlink_ext_ack *extack = cb->extack;
	const struct nlmsghdr *nlh = cb->nlh;
	struct rtnl_stats_dump_filters filters;
	// The position: next device index, interrupted attribute, its own index.
	int start = (int)cb->args[0];
	int idxattr = (int)cb->args[1];
	int prividx = (int)cb->args[2];
	int err = rtnl_valid_stats_req(nlh, cb->strict_check, true, extack);
	if (err)
		return err;
	const struct if_stats_msg *ifsm = static_cast<const struct if_stats_msg *>(nlmsg_data(nlh));
	if (!ifsm->filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be set for stats dump");
		return -EINVAL;
	}
	err = rtnl_stats_get_parse(nlh, ifsm->filter_mask, &filters, extack);
	if (err)
		return err;
	rtnl_lock();
	bool changed = cb->args[3] && (unsigned int)cb->args[3] != net->dev_base_seq;
	cb->args[3] = net->dev_base_seq;
	for (;;) {
		struct net_device *dev, *next = nullptr;
		list_for_each_entry(dev, &net->dev_base_head, dev_list)
			if (dev->ifindex >= start && (!next || dev->ifindex < next->ifindex))
				next = dev;
		if (!next) {
			err = 0;
			break;
		}
		unsigned int before = skb->len;
		err = rtnl_fill_statsinfo(skb, next, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid,
					  nlh->nlmsg_seq, NLM_F_MULTI, &filters, &idxattr, &prividx,
					  extack);
		// One device's message must fit an empty buffer.
		WARN_ON((err == -EMSGSIZE) && (skb->len == 0));
		if (err)
			break;
		if (changed) {
			reinterpret_cast<struct nlmsghdr *>(skb->data + before)->nlmsg_flags |=
				NLM_F_DUMP_INTR;
			changed = false;
		}
		prividx = 0;
		idxattr = 0;
		start = next->ifindex + 1;
	}
	rtnl_unlock();
	cb->args[0] = start;
	cb->args[1] = idxattr;
	cb->args[2] = prividx;
	return err == -EMSGSIZE && skb->len ? (int)skb->len : err;
}

int rtnl_stats_set(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
	int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
	if (err)
		return err;
	const struct if_stats_msg *ifsm = static_cast<const struct if_stats_msg *>(nlmsg_data(nlh));
	if (ifsm->family != AF_UNSPEC) {
		NL_SET_ERR_MSG(extack, "Address family should be AF_UNSPEC");
		return -EINVAL;
	}
	if (!ifsm->ifindex)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	if (!dev)
		return -ENODEV;
	if (ifsm->filter_mask) {
		NL_SET_ERR_MSG(extack, "Filter mask must be 0 for stats set");
		return -EINVAL;
	}
	err = nlmsg_parse(nlh, sizeof(*ifsm), tb, IFLA_STATS_GETSET_MAX, stats_policies.req, extack);
	if (err < 0)
		return err;
	if (!tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS])
		return 0;
	u8 req = nla_get_u8(tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]);
	if (req)
		err = netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, extack);
	else
		err = netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
	if (err == -EALREADY)
		return 0;
	if (err)
		return err;
	rtnl_offload_xstats_notify(dev);
	return 0;
}

} // namespace

extern "C" {

void rtnl_offload_xstats_notify(struct net_device *dev)
{
	ASSERT_RTNL();
	struct net *net = dev_net(dev);
	struct rtnl_stats_dump_filters filters = {};
	filters.mask[0] = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_OFFLOAD_XSTATS);
	filters.mask[IFLA_STATS_LINK_OFFLOAD_XSTATS] =
		IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO);
	int idxattr = 0, prividx = 0;
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(if_nlmsg_stats_size(dev, &filters), GFP_KERNEL);
	if (skb) {
		err = rtnl_fill_statsinfo(skb, dev, RTM_NEWSTATS, 0, 0, 0, &filters, &idxattr,
					  &prividx, nullptr);
		if (!err) {
			nlmsg_notify(net->rtnl, skb, 0, RTNLGRP_STATS, 0, GFP_KERNEL);
			return;
		}
		kfree_skb(skb);
	}
	netlink_set_err(net->rtnl, 0, RTNLGRP_STATS, -err);
}

void rtnl_stats_init(void)
{
	rtnl_register_flags(RTM_GETSTATS, rtnl_stats_get, rtnl_stats_dump, 0);
	rtnl_register_flags(RTM_SETSTATS, rtnl_stats_set, nullptr, 0);
}

} // extern "C"

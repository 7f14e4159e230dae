/* Routing netlink: the configuration lock and link notifications. */
#pragma once

#include <kavro/bug.h>
#include <kavro/gfp_types.h>
#include <kavro/list.h>
#include <kavro/netdevice.h>
#include <kavro/types.h>
#include <uapi/kavro/rtnetlink.h>

#define ASSERT_RTNL() WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", \
				__FILE__, __LINE__)

struct netlink_callback;
struct netlink_ext_ack;
typedef int (*rtnl_doit_func)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *);
typedef int (*rtnl_dumpit_func)(struct sk_buff *, struct netlink_callback *);
/* The handler runs without the configuration lock. */
#define RTNL_FLAG_DOIT_UNLOCKED 0x1

struct nla_policy;
struct nlattr;
struct net;
struct sock;

/* Where a device created through a link kind is in its first configuration. */
enum rtnl_link_state {
	RTNL_LINK_INITIALIZED,
	RTNL_LINK_INITIALIZING,
};

/* Highest attribute types a kind's own data and its ports' data may use. */
#define RTNL_MAX_TYPE 50
#define RTNL_SLAVE_MAX_TYPE 44

/* One kind of virtual device user space creates by name. */
struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	struct net_device *(*alloc)(struct nlattr *tb[], const char *ifname,
				    unsigned char name_assign_type, unsigned int num_tx_queues,
				    unsigned int num_rx_queues);
	void (*setup)(struct net_device *dev);
	bool netns_refund;
	unsigned int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
	int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[],
		       struct nlattr *data[], struct netlink_ext_ack *extack);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			  struct netlink_ext_ack *extack);
	void (*dellink)(struct net_device *dev, struct list_head *head);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
	unsigned int (*get_num_tx_queues)(void);
	unsigned int (*get_num_rx_queues)(void);
	unsigned int slave_maxtype;
	const struct nla_policy *slave_policy;
	int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev,
				struct nlattr *tb[], struct nlattr *data[],
				struct netlink_ext_ack *extack);
	size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
	int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev,
			       const struct net_device *slave_dev);
	struct net *(*get_link_net)(const struct net_device *dev);
	size_t (*get_linkxstats_size)(const struct net_device *dev, int attr);
	int (*fill_linkxstats)(struct sk_buff *skb, const struct net_device *dev, int *prividx,
			       int attr);
};

/* One address family's part of a link message (nested in IFLA_AF_SPEC). */
struct rtnl_af_ops {
	struct list_head list;
	int family;
	int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
	size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
	int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr,
				struct netlink_ext_ack *extack);
	int (*set_link_af)(struct net_device *dev, const struct nlattr *attr,
			   struct netlink_ext_ack *extack);
	int (*fill_stats_af)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_stats_af_size)(const struct net_device *dev);
};

extern "C" {
/* Tells the statistics group that a device's hardware counters changed state. */
void rtnl_offload_xstats_notify(struct net_device *dev);
void rtnl_stats_init(void);
/* A request handler of the unspecified family for one message type. */
void rtnl_register_flags(int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
			 unsigned int flags);
/* Announces a change of dev to the link group; change is the flag mask that changed. */
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags,
		  u32 portid, const struct nlmsghdr *nlh);
/* Link kinds and per-family link data. */
int __rtnl_link_register(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);
const struct rtnl_af_ops *rtnl_af_lookup(int family);
/* Walks the registered families under RCU: fn(ops, arg) for each until it returns non-zero. */
int rtnl_af_for_each(int (*fn)(const struct rtnl_af_ops *ops, void *arg), void *arg);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
struct net *rtnl_link_get_net_capable(const struct sk_buff *skb, struct net *src_net,
				      struct nlattr *tb[], int cap);
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
int rtnl_ensure_unique_netns(struct nlattr *tb[], struct netlink_ext_ack *extack,
			     bool netns_id_only);
/* Creating and deleting devices of a kind, for kinds that make peers. */
struct net_device *rtnl_create_link(struct net *net, const char *ifname,
				    unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm, u32 portid,
			const struct nlmsghdr *nlh);
int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh);
/* Stores a new operational state and announces it when it changed; safe without RTNL. */
void netdev_set_operstate(struct net_device *dev, int newstate);
}


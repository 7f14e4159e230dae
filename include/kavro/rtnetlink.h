/* Routing netlink: the configuration lock and link notifications. */
#pragma once

#include <kavro/bug.h>
#include <kavro/gfp_types.h>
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
}

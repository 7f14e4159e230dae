/* Routing netlink: the configuration lock and link notifications. */
#pragma once

#include <kavro/bug.h>
#include <kavro/gfp_types.h>
#include <kavro/netdevice.h>
#include <kavro/types.h>
#include <uapi/kavro/rtnetlink.h>

#define ASSERT_RTNL() WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", \
				__FILE__, __LINE__)

extern "C" {
/* Announces a change of dev to the link group; change is the flag mask that changed. */
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags,
		  u32 portid, const struct nlmsghdr *nlh);
}

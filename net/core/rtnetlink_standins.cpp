// Stand-ins for routing-netlink link messages, until netlink sockets
// exist: no socket can listen to the link group, so there is nobody to tell.

#include <kavro/compiler.h>
#include <kavro/rtnetlink.h>

extern "C" {

__weak void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags,
			 u32 portid, const struct nlmsghdr *nlh)
{
}

} // extern "C"

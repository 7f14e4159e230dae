// Stand-ins for netlink sockets, until the socket layer is part of the
// image: no socket exists, so nobody listens and a broadcast finds no one.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/netlink.h>

extern "C" {

__weak int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			     gfp_t allocation)
{
	return -ESRCH;
}

__weak int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	return 0;
}

} // extern "C"

// In-kernel tests of the network stack: its start-up runs from initcalls;
// while the boot does not run them yet, the cases start it themselves,
// once, in the order the initcall levels would.
#pragma once

#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/skbuff.h>

extern "C" {
int sock_init(void);
int af_unix_init(void);
int netlink_proto_init(void);
int genl_init(void);
int kobject_uevent_init(void);
int packet_init(void);
}

#include <kavro/sched.h>

/*
 * Received frames reach their hooks from the receive soft interrupt, which
 * may run in its own thread: waits up to a second for done() to hold.
 */
template <typename F> static inline bool net_ktest_wait_for(F done)
{
	for (int i = 0; i < 250 && !done(); i++)
		schedule_timeout_uninterruptible(1);
	return done();
}

static inline void net_ktest_bring_up(void)
{
	if (!skbuff_cache)
		sock_init();
	if (!sock_is_registered(AF_NETLINK)) {
		netlink_proto_init();
		genl_init();
		kobject_uevent_init();
	}
	if (!init_net.loopback_dev)
		net_dev_init();
	if (!sock_is_registered(AF_UNIX))
		af_unix_init();
	if (!blackhole_netdev)
		blackhole_netdev_init();
	if (!sock_is_registered(AF_PACKET))
		packet_init();
}

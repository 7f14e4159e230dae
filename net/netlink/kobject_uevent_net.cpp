// The network side of uevents: one kernel uevent socket per namespace, on
// the list the uevent broadcaster walks; user space listens on its group.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/nlmsg.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

namespace {

struct uevent_sock *uevent_sock_of(struct net *net)
{
	struct uevent_sock *ue_sk;
	list_for_each_entry(ue_sk, &uevent_sock_list, list)
		if (ue_sk->sk && sock_net(ue_sk->sk) == net)
			return ue_sk;
	return nullptr;
}

} // namespace

extern "C" {

int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	// Sending uevents from user space is not offered.
	NL_SET_ERR_MSG(extack, "uevents cannot be sent to the kernel");
	return -EOPNOTSUPP;
}

void uevent_net_rcv(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, uevent_net_rcv_skb);
}

int uevent_net_init(struct net *net)
{
	struct uevent_sock *ue_sk =
		static_cast<struct uevent_sock *>(kzalloc(sizeof(*ue_sk), GFP_KERNEL));
	if (!ue_sk)
		return -ENOMEM;
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 1;
	cfg.input = uevent_net_rcv;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	net->uevent_sock = ue_sk->sk;
	MutexGuard g(&uevent_sock_mutex);
	list_add_tail(&ue_sk->list, &uevent_sock_list);
	return 0;
}

void uevent_net_exit(struct net *net)
{
	struct uevent_sock *ue_sk;
	{
		MutexGuard g(&uevent_sock_mutex);
		ue_sk = uevent_sock_of(net);
		if (ue_sk)
			list_del(&ue_sk->list);
	}
	if (!ue_sk)
		return;
	netlink_kernel_release(ue_sk->sk);
	net->uevent_sock = nullptr;
	kfree(ue_sk);
}

} // extern "C"

namespace {

struct pernet_operations uevent_net_ops = {
	.init = uevent_net_init,
	.exit = uevent_net_exit,
};

} // namespace

extern "C" int __init kobject_uevent_init(void)
{
	return register_pernet_subsys(&uevent_net_ops);
}
// After the netlink family exists (same level, linked earlier).
postcore_initcall(kobject_uevent_init);

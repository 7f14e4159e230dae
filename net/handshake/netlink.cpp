// The handshake netlink family: handler daemons hear that requests are
// waiting, accept the oldest one of their class (getting a descriptor for
// its socket and the handshake's parameters), and report how it went.
// Each namespace keeps its own queue and stops taking requests when it
// goes away, completing what is still waiting with a timeout.
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <uapi/kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/genetlink.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/netlink.h>
#include <kavro/printk.h>
#include <kavro/sock.h>
#include <kavro/string.h>

#include "handshake.h"

extern "C" {
unsigned int handshake_net_id;
}

namespace {

struct genl_family handshake_nl_family;

int handshake_nl_accept_doit(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	struct handshake_net *hn = handshake_pernet(info->net);
	if (!hn)
		return -EOPNOTSUPP;
	if (!info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]) {
		if (info->extack)
			info->extack->miss_type = HANDSHAKE_A_ACCEPT_HANDLER_CLASS;
		return -EINVAL;
	}
	int cls = (int)nla_get_u32(info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]);
	struct handshake_req *req = handshake_req_next(hn, cls);
	if (!req)
		return -EAGAIN;
	struct file *file = req->hr_sk->sk_socket->file;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	int err = fd;
	if (fd >= 0) {
		err = req->hr_proto->hp_accept(req, info, fd);
		if (!err) {
			get_file(file);
			fd_install((unsigned int)fd, file);
			return 0;
		}
		put_unused_fd((unsigned int)fd);
	}
	// The consumer is not left waiting for a daemon that could not take it.
	handshake_complete(req, (unsigned int)-EIO, nullptr);
	return err;
}

int handshake_nl_done_doit(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	if (!info->attrs[HANDSHAKE_A_DONE_SOCKFD]) {
		if (info->extack)
			info->extack->miss_type = HANDSHAKE_A_DONE_SOCKFD;
		return -EINVAL;
	}
	int err;
	struct socket *sock = sockfd_lookup((int)nla_get_s32(info->attrs[HANDSHAKE_A_DONE_SOCKFD]), &err);
	if (!sock)
		return err;
	struct handshake_req *req = handshake_req_hash_lookup(sock->sk);
	if (!req) {
		fput(sock->file);
		return -EBUSY;
	}
	int status = -EIO;
	if (info->attrs[HANDSHAKE_A_DONE_STATUS])
		status = (int)nla_get_u32(info->attrs[HANDSHAKE_A_DONE_STATUS]);
	handshake_complete(req, (unsigned int)status, info);
	fput(sock->file);
	return 0;
}

struct nla_policy accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS + 1];
struct nla_policy done_policy[HANDSHAKE_A_DONE_MAX + 1];

struct genl_ops handshake_nl_ops[2];

const struct genl_multicast_group handshake_nl_mcgrps[] = {
	{HANDSHAKE_MCGRP_NONE, 0},
	{HANDSHAKE_MCGRP_TLSHD, 0},
};

int handshake_net_init(struct net *net)
{
	struct handshake_net *hn = static_cast<struct handshake_net *>(net_generic(net, handshake_net_id));
	memset(hn, 0, sizeof(*hn));
	spin_lock_init(&hn->hn_lock);
	INIT_LIST_HEAD(&hn->hn_requests);
	hn->hn_pending_max = handshake_pending_limit(totalram_pages(), PAGE_SIZE);
	return 0;
}

void handshake_net_exit(struct net *net)
{
	struct handshake_net *hn = static_cast<struct handshake_net *>(net_generic(net, handshake_net_id));
	LIST_HEAD(requests);
	{
		SpinLockGuard<spinlock_t> g(&hn->hn_lock);
		set_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags);
		list_splice_init(&hn->hn_requests, &requests);
		hn->hn_pending = 0;
	}
	while (!list_empty(&requests)) {
		struct handshake_req *req = list_first_entry(&requests, struct handshake_req, hr_list);
		list_del_init(&req->hr_list);
		handshake_complete(req, (unsigned int)-ETIMEDOUT, nullptr);
	}
}

struct pernet_operations handshake_genl_net_ops = {
	.init = handshake_net_init,
	.exit = handshake_net_exit,
	.id = &handshake_net_id,
	.size = sizeof(struct handshake_net),
};

} // namespace

extern "C" {

struct handshake_net *handshake_pernet(struct net *net)
{
	return handshake_net_id ? static_cast<struct handshake_net *>(net_generic(net, handshake_net_id))
				: nullptr;
}

void *handshake_genl_put(struct sk_buff *msg, struct genl_info *info)
{
	return genlmsg_put(msg, info->snd_portid, info->snd_seq, &handshake_nl_family, 0,
			   info->genlhdr->cmd);
}

int handshake_genl_notify(struct net *net, const struct handshake_proto *proto, gfp_t flags)
{
	if (!test_bit(HANDSHAKE_F_PROTO_NOTIFY, &proto->hp_flags))
		return 0;
	unsigned int group = handshake_nl_family.mcgrp_offset + (unsigned int)proto->hp_handler_class;
	if (!netlink_has_listeners(net->genl_sock, group))
		return -ESRCH;
	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, flags);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, 0, 0, &handshake_nl_family, 0, HANDSHAKE_CMD_READY);
	if (!hdr || nla_put_u32(msg, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, (u32)proto->hp_handler_class)) {
		kfree_skb(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	int err = netlink_broadcast(net->genl_sock, msg, 0, group, flags);
	return err > 0 ? 0 : err;
}

int __init handshake_init(void)
{
	accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS].type = NLA_U32;
	accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS].validation_type = NLA_VALIDATE_MAX;
	accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS].max = HANDSHAKE_HANDLER_CLASS_MAX;
	done_policy[HANDSHAKE_A_DONE_STATUS].type = NLA_U32;
	done_policy[HANDSHAKE_A_DONE_SOCKFD].type = NLA_S32;
	done_policy[HANDSHAKE_A_DONE_REMOTE_AUTH].type = NLA_U32;
	handshake_nl_ops[0].cmd = HANDSHAKE_CMD_ACCEPT;
	handshake_nl_ops[0].doit = handshake_nl_accept_doit;
	handshake_nl_ops[0].policy = accept_policy;
	handshake_nl_ops[0].maxattr = HANDSHAKE_A_ACCEPT_HANDLER_CLASS;
	handshake_nl_ops[0].flags = GENL_ADMIN_PERM;
	handshake_nl_ops[1].cmd = HANDSHAKE_CMD_DONE;
	handshake_nl_ops[1].doit = handshake_nl_done_doit;
	handshake_nl_ops[1].policy = done_policy;
	handshake_nl_ops[1].maxattr = HANDSHAKE_A_DONE_MAX;
	strscpy(handshake_nl_family.name, HANDSHAKE_FAMILY_NAME, sizeof(handshake_nl_family.name));
	handshake_nl_family.version = HANDSHAKE_FAMILY_VERSION;
	handshake_nl_family.netnsok = true;
	handshake_nl_family.ops = handshake_nl_ops;
	handshake_nl_family.n_ops = 2;
	handshake_nl_family.mcgrps = handshake_nl_mcgrps;
	handshake_nl_family.n_mcgrps = 2;
	int ret = genl_register_family(&handshake_nl_family);
	if (ret) {
		pr_warn("handshake: netlink registration failed (%d)\n", ret);
		return ret;
	}
	ret = register_pernet_subsys(&handshake_genl_net_ops);
	if (ret) {
		pr_warn("handshake: pernet registration failed (%d)\n", ret);
		genl_unregister_family(&handshake_nl_family);
	}
	return ret;
}
device_initcall(handshake_init);

} // extern "C"

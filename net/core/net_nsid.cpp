// Namespace ids: each namespace numbers the other namespaces it has to
// name in messages, in a table of its own; the routing netlink requests
// that assign and look them up, and their notifications.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/idr.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/nlmsg.h>
#include <kavro/process.h>
#include <kavro/nsproxy.h>
#include <kavro/proc_ns.h>
#include <kavro/sched/task.h>
#include <kavro/sched/signal.h>
#include <kavro/rtnetlink.h>
#include <kavro/sched.h>
#include <kavro/sock.h>

extern "C" {
bool capable(int cap);
}

namespace {

constexpr int CAP_NET_ADMIN = 12;

struct net_fill_args {
	u32 portid;
	u32 seq;
	int flags;
	int cmd;
	int nsid;
	bool add_ref;
	int ref_nsid;
};

struct rtnl_net_dump_cb {
	struct net *tgt_net;
	struct net *ref_net;
	struct sk_buff *skb;
	struct net_fill_args fillargs;
	int idx;
	int s_idx;
};

constexpr auto rtnl_net_policy = [] {
	struct {
		struct nla_policy p[NETNSA_MAX + 1];
	} t = {};
	t.p[NETNSA_NSID].type = NLA_S32;
	t.p[NETNSA_PID].type = NLA_U32;
	t.p[NETNSA_FD].type = NLA_U32;
	t.p[NETNSA_TARGET_NSID].type = NLA_S32;
	return t;
}();

// The walk in id order stops at the first entry naming peer.
int __peernet2id(const struct net *net, struct net *peer)
{
	int id = 0;
	void *p;
	while ((p = idr_get_next(const_cast<struct idr *>(&net->netns_ids), &id))) {
		if (p == peer)
			return id;
		id++;
	}
	return NETNSA_NSID_NOT_ASSIGNED;
}

// Exactly the requested id when one is given, else the lowest free one.
int alloc_netid(struct net *net, struct net *peer, int reqid)
{
	int min = 0, max = 0;
	if (reqid >= 0) {
		min = reqid;
		max = reqid + 1;
	}
	return idr_alloc(&net->netns_ids, peer, min, max, GFP_ATOMIC);
}

size_t rtnl_net_get_size(void)
{
	return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + nla_total_size(sizeof(s32)) +
	       nla_total_size(sizeof(s32));
}

int rtnl_net_fill(struct sk_buff *skb, const struct net_fill_args *args)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->cmd,
					 sizeof(struct rtgenmsg), args->flags);
	if (!nlh)
		return -EMSGSIZE;
	static_cast<struct rtgenmsg *>(nlmsg_data(nlh))->rtgen_family = AF_UNSPEC;
	if (nla_put_s32(skb, NETNSA_NSID, args->nsid) ||
	    (args->add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, args->ref_nsid))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// The peer a request names by process, namespace file or (for a lookup)
// id, with a reference; the attribute that named it in *nla.
struct net *rtnl_net_peer(struct net *net, struct nlattr **tb, bool by_id, struct nlattr **nla,
			  struct netlink_ext_ack *extack)
{
	struct net *peer;
	if (tb[NETNSA_PID]) {
		peer = get_net_ns_by_pid((pid_t)nla_get_u32(tb[NETNSA_PID]));
		*nla = tb[NETNSA_PID];
	} else if (tb[NETNSA_FD]) {
		peer = get_net_ns_by_fd((int)nla_get_u32(tb[NETNSA_FD]));
		*nla = tb[NETNSA_FD];
	} else if (by_id && tb[NETNSA_NSID]) {
		peer = get_net_ns_by_id(net, nla_get_s32(tb[NETNSA_NSID]));
		if (!peer)
			peer = static_cast<struct net *>(ERR_PTR(-ENOENT));
		*nla = tb[NETNSA_NSID];
	} else {
		NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
		return static_cast<struct net *>(ERR_PTR(-EINVAL));
	}
	if (IS_ERR(peer))
		NL_SET_ERR_MSG_ATTR(extack, *nla, "Peer netns reference is invalid");
	return peer;
}

int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct nlattr *nla;
	struct net *peer;
	if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX,
					 rtnl_net_policy.p, extack);
	if (err < 0)
		return err;
	if (!tb[NETNSA_NSID]) {
		NL_SET_ERR_MSG(extack, "nsid is missing");
		return -EINVAL;
	}
	int nsid = nla_get_s32(tb[NETNSA_NSID]);
	peer = rtnl_net_peer(net, tb, false, &nla, extack);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);

	spin_lock_bh(&net->nsid_lock);
	if (__peernet2id(net, peer) >= 0) {
		spin_unlock_bh(&net->nsid_lock);
		NL_SET_ERR_MSG_ATTR(extack, nla, "Peer netns already has a nsid assigned");
		put_net(peer);
		return -EEXIST;
	}
	err = alloc_netid(net, peer, nsid);
	spin_unlock_bh(&net->nsid_lock);
	if (err >= 0) {
		rtnl_net_notifyid(net, RTM_NEWNSID, err, NETLINK_CB(skb).portid, nlh, GFP_KERNEL);
		err = 0;
	} else if (err == -ENOSPC && nsid >= 0) {
		err = -EEXIST;
		NL_SET_ERR_MSG_ATTR(extack, tb[NETNSA_NSID], "The specified nsid is already used");
	}
	put_net(peer);
	return err;
}

int rtnl_net_valid_getid_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
			     struct netlink_ext_ack *extack)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX,
					      rtnl_net_policy.p, extack);
	int err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy.p,
			      extack);
	if (err)
		return err;
	for (int i = 0; i <= NETNSA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case NETNSA_PID:
		case NETNSA_FD:
		case NETNSA_NSID:
		case NETNSA_TARGET_NSID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in peer netns getid request");
			return -EINVAL;
		}
	}
	return 0;
}

int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	struct nlattr *tb[NETNSA_MAX + 1] = {};
	struct net_fill_args fillargs = {};
	fillargs.portid = NETLINK_CB(skb).portid;
	fillargs.seq = nlh->nlmsg_seq;
	fillargs.cmd = RTM_NEWNSID;
	struct net *peer, *target = net;
	struct nlattr *nla;
	int err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
	if (err < 0)
		return err;
	peer = rtnl_net_peer(net, tb, true, &nla, extack);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);
	if (tb[NETNSA_TARGET_NSID]) {
		int id = nla_get_s32(tb[NETNSA_TARGET_NSID]);
		target = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, id);
		if (IS_ERR(target)) {
			NL_SET_ERR_MSG_ATTR(extack, tb[NETNSA_TARGET_NSID],
					    "Target netns reference is invalid");
			err = (int)PTR_ERR(target);
			goto out;
		}
		fillargs.add_ref = true;
		fillargs.ref_nsid = peernet2id(net, peer);
	}
	{
		struct sk_buff *msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
		if (!msg) {
			err = -ENOMEM;
			goto out;
		}
		fillargs.nsid = peernet2id(target, peer);
		err = rtnl_net_fill(msg, &fillargs);
		if (err < 0) {
			nlmsg_free(msg);
			goto out;
		}
		err = netlink_unicast(net->rtnl, msg, NETLINK_CB(skb).portid, MSGF_DONTWAIT);
		if (err > 0)
			err = 0;
	}
out:
	if (fillargs.add_ref)
		put_net(target);
	put_net(peer);
	return err;
}

int rtnl_net_dumpid_one(int id, void *peer, void *data)
{
	struct rtnl_net_dump_cb *net_cb = static_cast<struct rtnl_net_dump_cb *>(data);
	if (net_cb->idx < net_cb->s_idx)
		goto cont;
	net_cb->fillargs.nsid = id;
	if (net_cb->fillargs.add_ref)
		net_cb->fillargs.ref_nsid =
			__peernet2id(net_cb->ref_net, static_cast<struct net *>(peer));
	if (rtnl_net_fill(net_cb->skb, &net_cb->fillargs) < 0)
		return -EMSGSIZE;
cont:
	net_cb->idx++;
	return 0;
}

int rtnl_valid_dump_net_req(const struct nlmsghdr *nlh, struct sock *sk,
			    struct rtnl_net_dump_cb *net_cb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[NETNSA_MAX + 1] = {};
	if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg)) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy.p,
			      extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NETNSA_MAX; i++) {
		if (!tb[i])
			continue;
		if (i == NETNSA_TARGET_NSID) {
			struct net *net = rtnl_get_net_ns_capable(sk, nla_get_s32(tb[i]));
			if (IS_ERR(net)) {
				NL_SET_ERR_MSG_ATTR(extack, tb[i], "Invalid target network namespace id");
				return (int)PTR_ERR(net);
			}
			net_cb->fillargs.add_ref = true;
			net_cb->ref_net = net_cb->tgt_net;
			net_cb->tgt_net = net;
		} else {
			NL_SET_ERR_MSG_ATTR(extack, tb[i], "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	return 0;
}

int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct rtnl_net_dump_cb net_cb = {};
	struct sock *sk = NETLINK_CB(cb->skb).sk;
	net_cb.tgt_net = sock_net(sk);
	net_cb.skb = skb;
	net_cb.fillargs.portid = NETLINK_CB(cb->skb).portid;
	net_cb.fillargs.seq = cb->nlh->nlmsg_seq;
	net_cb.fillargs.flags = NLM_F_MULTI;
	net_cb.fillargs.cmd = RTM_NEWNSID;
	net_cb.idx = 0;
	net_cb.s_idx = (int)cb->args[0];
	int err = 0;
	if (cb->strict_check) {
		err = rtnl_valid_dump_net_req(cb->nlh, sk, &net_cb, cb);
		if (err < 0)
			goto end;
	}
	rcu_read_lock();
	idr_for_each(&net_cb.tgt_net->netns_ids, rtnl_net_dumpid_one, &net_cb);
	rcu_read_unlock();
	cb->args[0] = net_cb.idx;
end:
	if (net_cb.fillargs.add_ref)
		put_net(net_cb.tgt_net);
	return err < 0 ? err : (int)skb->len;
}

} // namespace

extern "C" {

struct net *get_net_ns_by_pid(pid_t pid)
{
	struct task_struct *tsk = find_get_task_by_vpid(pid);
	if (!tsk)
		return static_cast<struct net *>(ERR_PTR(-ESRCH));
	struct net *net = nullptr;
	// A task that has given its namespaces back has none.
	task_lock(tsk);
	if (tsk->nsproxy && tsk->nsproxy->net_ns)
		net = get_net(tsk->nsproxy->net_ns);
	task_unlock(tsk);
	put_task_struct(tsk);
	return net ? net : static_cast<struct net *>(ERR_PTR(-ESRCH));
}

struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return static_cast<struct net *>(ERR_PTR(-EBADF));
	struct net *net = static_cast<struct net *>(ERR_PTR(-EINVAL));
	if (proc_ns_file(file)) {
		struct ns_common *ns = get_proc_ns(file);
		if (ns->ops == &netns_operations)
			net = get_net(container_of(ns, struct net, ns));
	}
	fput(file);
	return net;
}

int peernet2id(const struct net *net, struct net *peer)
{
	rcu_read_lock();
	int id = __peernet2id(net, peer);
	rcu_read_unlock();
	return id;
}

bool peernet_has_id(const struct net *net, struct net *peer)
{
	return peernet2id(net, peer) >= 0;
}

int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp)
{
	if (atomic_read(&net->ns.count) == 0)
		return NETNSA_NSID_NOT_ASSIGNED;
	spin_lock_bh(&net->nsid_lock);
	int id = __peernet2id(net, peer);
	if (id >= 0) {
		spin_unlock_bh(&net->nsid_lock);
		return id;
	}
	// Found on a list while it is being torn down: no id for it.
	if (!maybe_get_net(peer)) {
		spin_unlock_bh(&net->nsid_lock);
		return NETNSA_NSID_NOT_ASSIGNED;
	}
	id = alloc_netid(net, peer, -1);
	spin_unlock_bh(&net->nsid_lock);
	put_net(peer);
	if (id < 0)
		return NETNSA_NSID_NOT_ASSIGNED;
	rtnl_net_notifyid(net, RTM_NEWNSID, id, 0, nullptr, gfp);
	return id;
}

struct net *get_net_ns_by_id(const struct net *net, int id)
{
	if (id < 0)
		return nullptr;
	rcu_read_lock();
	struct net *peer =
		static_cast<struct net *>(idr_find(&net->netns_ids, (unsigned long)id));
	if (peer)
		peer = maybe_get_net(peer);
	rcu_read_unlock();
	return peer;
}

void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, struct nlmsghdr *nlh,
		       gfp_t gfp)
{
	struct net_fill_args fillargs = {};
	fillargs.portid = portid;
	fillargs.seq = nlh ? nlh->nlmsg_seq : 0;
	fillargs.cmd = cmd;
	fillargs.nsid = id;
	int err = -ENOMEM;
	struct sk_buff *msg = nlmsg_new(rtnl_net_get_size(), gfp);
	if (msg) {
		err = rtnl_net_fill(msg, &fillargs);
		if (!err) {
			nlmsg_notify(net->rtnl, msg, portid, RTNLGRP_NSID,
				     nlh ? !!(nlh->nlmsg_flags & NLM_F_ECHO) : 0, gfp);
			return;
		}
		nlmsg_free(msg);
	}
	if (net->rtnl)
		netlink_set_err(net->rtnl, 0, RTNLGRP_NSID, -err);
}

// A namespace going away leaves every other namespace's table, each
// removal announced there; its own table goes with it.
void net_unhash_nsid(struct net *net)
{
	struct net *tmp;
	for_each_net(tmp) {
		spin_lock_bh(&tmp->nsid_lock);
		int id = __peernet2id(tmp, net);
		if (id >= 0)
			idr_remove(&tmp->netns_ids, (unsigned long)id);
		spin_unlock_bh(&tmp->nsid_lock);
		if (id >= 0)
			rtnl_net_notifyid(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
	}
	spin_lock_bh(&net->nsid_lock);
	idr_destroy(&net->netns_ids);
	spin_unlock_bh(&net->nsid_lock);
}

void net_nsid_init(void)
{
	rtnl_register_flags(RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
	rtnl_register_flags(RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, RTNL_FLAG_DOIT_UNLOCKED);
}

} // extern "C"

// Netlink sockets: the per-protocol socket table with port ids and
// multicast groups, unicast and broadcast delivery, kernel sockets whose
// input runs in the sender's context, the request loop with its
// acknowledgements and extended errors, and dumps that continue as the
// reader drains its queue.
#include <kavro/bitops.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/net.h>
#include <kavro/nlmsg.h>
#include <kavro/poll.h>
#include <kavro/proc_fs.h>
#include <kavro/sched.h>
#include <kavro/seq_file_net.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
bool capable(int cap);
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
void rtnetlink_init(void);
}

namespace {

constexpr int CAP_NET_ADMIN = 12;
constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1;
constexpr u32 NETLINK_F_RECV_PKTINFO = 0x2;
constexpr u32 NETLINK_F_BROADCAST_SEND_ERROR = 0x4;
constexpr u32 NETLINK_F_RECV_NO_ENOBUFS = 0x8;
constexpr u32 NETLINK_F_LISTEN_ALL_NSID = 0x10;
constexpr u32 NETLINK_F_CAP_ACK = 0x20;
constexpr u32 NETLINK_F_EXT_ACK = 0x40;
constexpr u32 NETLINK_F_STRICT_CHK = 0x80;

struct netlink_sock {
	struct sock sk;
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 flags;
	u32 subscriptions;
	u32 ngroups;
	unsigned long groups[1]; // the first 64 groups
	bool bound;
	bool cb_running;
	int dump_done_errno;
	struct netlink_callback cb;
	struct mutex cb_mutex;
	void (*netlink_rcv)(struct sk_buff *skb);
	struct hlist_node node;
};

struct netlink_sock *nlk_sk(struct sock *sk)
{
	return reinterpret_cast<struct netlink_sock *>(sk);
}

struct netlink_table {
	struct hlist_head socks;
	unsigned int groups;
	// Kernel sockets of the protocol, one per namespace: the protocol
	// stays available while any namespace has one.
	int registered;
	void (*input_unused)(struct sk_buff *);
};

struct netlink_table nl_table[MAX_LINKS];
DEFINE_SPINLOCK(nl_table_lock);
int autobind_next = -4096;

struct proto netlink_proto = {
	.obj_size = sizeof(struct netlink_sock),
	.name = "NETLINK",
};

// The socket of protocol with port id portid in net, with a reference.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	struct netlink_sock *nlk;
	hlist_for_each_entry(nlk, &nl_table[protocol].socks, node) {
		if (nlk->bound && nlk->portid == portid && net_eq(sock_net(&nlk->sk), net)) {
			sock_hold(&nlk->sk);
			return &nlk->sk;
		}
	}
	return nullptr;
}

int netlink_insert(struct sock *sk, u32 portid)
{
	struct netlink_sock *nlk = nlk_sk(sk), *o;
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	if (nlk->bound)
		return nlk->portid == portid ? 0 : -EBUSY;
	hlist_for_each_entry(o, &nl_table[sk->sk_protocol].socks, node)
		if (o->bound && o->portid == portid && net_eq(sock_net(&o->sk), sock_net(sk)))
			return -EADDRINUSE;
	nlk->portid = portid;
	nlk->bound = true;
	return 0;
}

int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	// The task's own id first, as user programs expect; then negative ids.
	s32 portid = current ? current->pid : 0;
	int err = portid > 0 ? netlink_insert(sk, (u32)portid) : -EADDRINUSE;
	while (err == -EADDRINUSE) {
		{
			SpinLockGuard<spinlock_t> g(&nl_table_lock);
			portid = autobind_next--;
			if (autobind_next > -4096)
				autobind_next = -4096;
		}
		err = netlink_insert(sk, (u32)portid);
	}
	return err == -EBUSY ? 0 : err;
}

void netlink_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_receive_queue);
}

int __netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	mutex_init(&nlk->cb_mutex);
	INIT_HLIST_NODE(&nlk->node);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = (unsigned short)protocol;
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	hlist_add_head(&nlk->node, &nl_table[protocol].socks);
	return 0;
}

void netlink_remove(struct sock *sk)
{
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	hlist_del_init(&nlk_sk(sk)->node);
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct netlink_sock *nlk = nlk_sk(sk);
	netlink_remove(sk);
	sock_orphan(sk);
	{
		MutexGuard g(&nlk->cb_mutex);
		if (nlk->cb_running) {
			if (nlk->cb.done)
				nlk->cb.done(&nlk->cb);
			nlk->cb_running = false;
			consume_skb(nlk->cb.skb);
		}
	}
	if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
		SpinLockGuard<spinlock_t> g(&nl_table_lock);
		nl_table[sk->sk_protocol].registered--;
	}
	sock->sk = nullptr;
	sock_put(sk);
	return 0;
}

const struct proto_ops netlink_ops_placeholder = {};

// Queues skb on a user socket, or refuses it when the receive queue is full.
int netlink_queue(struct sock *sk, struct sk_buff *skb)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
		// The reader lost messages: it is told once through its error.
		if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
			sk->sk_err = ENOBUFS;
			sk_error_report(sk);
		}
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -ENOBUFS;
	}
	skb_set_owner_r(skb, sk);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return 0;
}

int netlink_dump(struct sock *sk);

} // namespace

extern "C" {

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len,
			     int flags)
{
	int size = nlmsg_msg_size(len);
	struct nlmsghdr *nlh = static_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_ALIGN(size)));
	nlh->nlmsg_type = (u16)type;
	nlh->nlmsg_len = (u32)size;
	nlh->nlmsg_flags = (u16)flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	if (NLMSG_ALIGN(size) - size)
		memset((unsigned char *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN(size) - size);
	return nlh;
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
	if (!sk) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	struct netlink_sock *nlk = nlk_sk(sk);
	int len = (int)skb->len;
	int err;
	if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
		// A kernel socket handles the message at once, in the sender's context.
		NETLINK_CB(skb).sk = ssk;
		if (nlk->netlink_rcv)
			nlk->netlink_rcv(skb);
		consume_skb(skb);
		err = len;
	} else {
		err = netlink_queue(sk, skb);
		if (!err)
			err = len;
		else if (err == -ENOBUFS && nonblock)
			err = -EAGAIN;
	}
	sock_put(sk);
	return err;
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	if (!group)
		return 0;
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	struct netlink_sock *nlk;
	hlist_for_each_entry(nlk, &nl_table[sk->sk_protocol].socks, node) {
		if (group - 1 < 64 && test_bit(group - 1, nlk->groups) &&
		    net_eq(sock_net(&nlk->sk), sock_net(sk)))
			return 1;
	}
	return 0;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
		      gfp_t allocation)
{
	struct sock *targets[64];
	int n = 0;
	bool overflow = false;
	if (group && group - 1 < 64) {
		SpinLockGuard<spinlock_t> g(&nl_table_lock);
		struct netlink_sock *nlk;
		hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].socks, node) {
			if (nlk->portid == portid && nlk->bound)
				continue;
			if (!test_bit(group - 1, nlk->groups) ||
			    !net_eq(sock_net(&nlk->sk), sock_net(ssk)))
				continue;
			if (n == 64) {
				overflow = true;
				break;
			}
			sock_hold(&nlk->sk);
			targets[n++] = &nlk->sk;
		}
	}
	NETLINK_CB(skb).dst_group = group;
	int delivered = 0, err = 0;
	for (int i = 0; i < n; i++) {
		struct sk_buff *c = skb_clone(skb, allocation);
		if (!c) {
			targets[i]->sk_err = ENOBUFS;
			sk_error_report(targets[i]);
			err = -ENOBUFS;
		} else if (netlink_queue(targets[i], c) == 0) {
			delivered++;
		} else if (nlk_sk(targets[i])->flags & NETLINK_F_BROADCAST_SEND_ERROR) {
			err = -ENOBUFS;
		}
		sock_put(targets[i]);
	}
	consume_skb(skb);
	if (overflow)
		pr_warn("netlink: more listeners on group %u than one broadcast reaches\n", group);
	if (err)
		return err;
	return delivered ? 0 : -ESRCH;
}

void netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	if (!group || group - 1 >= 64)
		return;
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	struct netlink_sock *nlk;
	hlist_for_each_entry(nlk, &nl_table[ssk->sk_protocol].socks, node) {
		if (nlk->portid == portid || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS))
			continue;
		nlk->sk.sk_err = code;
		sk_error_report(&nlk->sk);
	}
}

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
		 gfp_t flags)
{
	int err = 0;
	if (group) {
		int exclude_portid = 0;
		if (report) {
			skb_get(skb);
			exclude_portid = (int)portid;
		}
		err = netlink_broadcast(sk, skb, (u32)exclude_portid, group, flags);
		if (err == -ESRCH)
			err = 0;
	}
	if (report) {
		int err2 = netlink_unicast(sk, skb, portid, 1);
		if (!err)
			err = err2 < 0 ? err2 : 0;
	}
	return err;
}

bool netlink_strict_get_check(struct sk_buff *skb)
{
	struct sock *sk = NETLINK_CB(skb).sk;
	return sk && (nlk_sk(sk)->flags & NETLINK_F_STRICT_CHK);
}

size_t netlink_ack_tlv_len(struct netlink_sock *nlk, int err, const struct netlink_ext_ack *extack)
{
	if (!(nlk->flags & NETLINK_F_EXT_ACK) || !extack)
		return 0;
	size_t tlvlen = 0;
	if (extack->_msg)
		tlvlen += nla_total_size((int)strlen(extack->_msg) + 1);
	if (err && extack->bad_attr)
		tlvlen += nla_total_size(sizeof(u32));
	if (extack->cookie_len)
		tlvlen += nla_total_size(extack->cookie_len);
	if (err && extack->policy)
		tlvlen += netlink_policy_dump_attr_size_estimate(extack->policy);
	if (err && extack->miss_type)
		tlvlen += nla_total_size(sizeof(u32));
	return tlvlen;
}

// The extended-error attributes about request nlh, after the message.
void netlink_ack_tlv_fill(struct sk_buff *skb, const struct nlmsghdr *nlh, int err,
			  const struct netlink_ext_ack *extack)
{
	if (extack->_msg)
		nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg);
	if (err && extack->bad_attr &&
	    (const unsigned char *)extack->bad_attr >= (const unsigned char *)nlh &&
	    (const unsigned char *)extack->bad_attr < (const unsigned char *)nlh + nlh->nlmsg_len)
		nla_put_u32(skb, NLMSGERR_ATTR_OFFS,
			    (u32)((const unsigned char *)extack->bad_attr - (const unsigned char *)nlh));
	if (extack->cookie_len)
		nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie);
	// The rule the rejected attribute broke.
	if (err && extack->policy)
		netlink_policy_dump_write_attr(skb, extack->policy, NLMSGERR_ATTR_POLICY);
	// The attribute the request should have had.
	if (err && extack->miss_type)
		nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, extack->miss_type);
}

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err,
		 const struct netlink_ext_ack *extack)
{
	struct sock *ssk = NETLINK_CB(in_skb).sk;
	if (!ssk)
		return;
	struct netlink_sock *nlk = nlk_sk(ssk);
	size_t payload = sizeof(struct nlmsgerr);
	unsigned int flags = 0;
	// A failed request comes back whole unless the sender asked for headers only.
	if (err && !(nlk->flags & NETLINK_F_CAP_ACK))
		payload += nlmsg_len(nlh);
	else
		flags |= NLM_F_CAPPED;
	size_t tlvlen = netlink_ack_tlv_len(nlk, err, extack);
	if (tlvlen)
		flags |= NLM_F_ACK_TLVS;
	struct sk_buff *skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
	if (!skb) {
		ssk->sk_err = ENOBUFS;
		sk_error_report(ssk);
		return;
	}
	struct nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
					   NLMSG_ERROR, (int)payload, (int)flags);
	struct nlmsgerr *errmsg = static_cast<struct nlmsgerr *>(nlmsg_data(rep));
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));
	if (tlvlen)
		netlink_ack_tlv_fill(skb, nlh, err, extack);
	nlmsg_end(skb, rep);
	netlink_unicast(ssk, skb, NETLINK_CB(in_skb).portid, 1);
}

int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *))
{
	while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
		struct netlink_ext_ack extack = {};
		struct nlmsghdr *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
		int err = 0;
		// A header that claims less than itself or more than is left ends the batch.
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		if (!(nlh->nlmsg_flags & NLM_F_REQUEST))
			goto ack;
		if (nlh->nlmsg_type < NLMSG_MIN_TYPE)
			goto ack;
		err = cb(skb, nlh, &extack);
		if (err == -EINTR)
			goto skip;
	ack:
		if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
			netlink_ack(skb, nlh, err, &extack);
	skip: {
		unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	}
	return 0;
}

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control)
{
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
	if (!sk)
		return -ECONNREFUSED;
	struct netlink_sock *nlk = nlk_sk(sk);
	mutex_lock(&nlk->cb_mutex);
	if (nlk->cb_running) {
		mutex_unlock(&nlk->cb_mutex);
		sock_put(sk);
		return -EBUSY;
	}
	struct netlink_callback *cb = &nlk->cb;
	memset(cb, 0, sizeof(*cb));
	cb->dump = control->dump;
	cb->done = control->done;
	cb->nlh = nlh;
	cb->data = control->data;
	cb->min_dump_alloc = control->min_dump_alloc;
	cb->skb = skb_get(skb);
	cb->strict_check = nlk_sk(NETLINK_CB(skb).sk)->flags & NETLINK_F_STRICT_CHK;
	if (control->start) {
		// The request's acknowledgement record lives only while it is handled.
		cb->extack = control->extack;
		int ret = control->start(cb);
		cb->extack = nullptr;
		if (ret) {
			consume_skb(cb->skb);
			mutex_unlock(&nlk->cb_mutex);
			sock_put(sk);
			return ret;
		}
	}
	nlk->cb_running = true;
	nlk->dump_done_errno = INT_MAX;
	mutex_unlock(&nlk->cb_mutex);
	int ret = netlink_dump(sk);
	sock_put(sk);
	if (ret)
		return ret;
	// The request loop sends no acknowledgement: the dump ends with its own DONE.
	return -EINTR;
}

} // extern "C"

namespace {

int netlink_dump(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	MutexGuard g(&nlk->cb_mutex);
	if (!nlk->cb_running)
		return -EINVAL;
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		return 0;
	struct netlink_callback *cb = &nlk->cb;
	size_t alloc_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
	struct sk_buff *skb = alloc_skb((unsigned int)alloc_size, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	NETLINK_CB(skb).portid = 0;
	struct netlink_ext_ack extack = {};
	if (nlk->dump_done_errno > 0) {
		cb->extack = &extack;
		nlk->dump_done_errno = cb->dump(skb, cb);
		cb->extack = nullptr;
		// A batch that holds something goes out; a full one means more to come.
		if (nlk->dump_done_errno == -EMSGSIZE && skb->len)
			nlk->dump_done_errno = 1;
	}
	if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(int))) {
		netlink_queue(sk, skb);
		return 0;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, nlk->portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
					 sizeof(int), NLM_F_MULTI | cb->answer_flags);
	if (nlh) {
		int e = nlk->dump_done_errno;
		memcpy(nlmsg_data(nlh), &e, sizeof(e));
		// Why the dump failed travels with its end, as with an acknowledgement.
		size_t tlvlen = netlink_ack_tlv_len(nlk, e, &extack);
		if (tlvlen) {
			nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
			if (skb_tailroom(skb) >= (int)tlvlen)
				netlink_ack_tlv_fill(skb, cb->nlh, e, &extack);
		}
		nlmsg_end(skb, nlh);
	}
	netlink_queue(sk, skb);
	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	consume_skb(cb->skb);
	cb->skb = nullptr;
	return 0;
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	if (addr_len < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	if (nladdr->nl_groups && !capable(CAP_NET_ADMIN))
		return -EPERM;
	int err;
	if (nlk->bound) {
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	} else {
		err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
		if (err)
			return err;
	}
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
	return 0;
}

int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = 0;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_groups && !capable(CAP_NET_ADMIN))
		return -EPERM;
	int err = nlk->bound ? 0 : netlink_autobind(sock);
	if (!err) {
		sk->sk_state = 2; // connected
		nlk->dst_portid = nladdr->nl_pid;
		nlk->dst_group = nladdr->nl_groups ? (u32)__builtin_ffs(nladdr->nl_groups) : 0;
	}
	return err;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int peer)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	struct sockaddr_nl *nladdr = reinterpret_cast<struct sockaddr_nl *>(addr);
	memset(nladdr, 0, sizeof(*nladdr));
	nladdr->nl_family = AF_NETLINK;
	if (peer) {
		nladdr->nl_pid = nlk->dst_portid;
		nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
	} else {
		nladdr->nl_pid = nlk->portid;
		nladdr->nl_groups = (u32)nlk->groups[0];
	}
	return sizeof(*nladdr);
}

int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	u32 dst_portid, dst_group;
	int err;

	if (msg->msg_flags & MSGF_OOB)
		return -EOPNOTSUPP;
	if (msg->msg_namelen) {
		struct sockaddr_nl *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl) || addr->nl_family != AF_NETLINK)
			return -EINVAL;
		dst_portid = addr->nl_pid;
		dst_group = addr->nl_groups ? (u32)__builtin_ffs(addr->nl_groups) : 0;
		if (dst_group && !capable(CAP_NET_ADMIN))
			return -EPERM;
	} else {
		dst_portid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}
	if (!nlk->bound && (err = netlink_autobind(sock)))
		return err;
	if (len > (size_t)sk->sk_sndbuf - 32)
		return -EMSGSIZE;
	struct sk_buff *skb = alloc_skb((unsigned int)len, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).sk = sk;
	skb_put(skb, (unsigned int)len);
	if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	if (dst_group) {
		skb_get(skb);
		netlink_broadcast(sk, skb, nlk->portid, dst_group, GFP_KERNEL);
	}
	err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSGF_DONTWAIT);
	return err < 0 ? err : (int)len;
}

int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	int err = 0;
	if (flags & MSGF_OOB)
		return -EOPNOTSUPP;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		return err;
	size_t data_skb_len = skb->len;
	size_t copied = data_skb_len;
	if (len < copied) {
		msg->msg_flags |= MSGF_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
	if (msg->msg_name) {
		struct sockaddr_nl *addr = static_cast<struct sockaddr_nl *>(msg->msg_name);
		memset(addr, 0, sizeof(*addr));
		addr->nl_family = AF_NETLINK;
		addr->nl_pid = NETLINK_CB(skb).portid;
		addr->nl_groups = NETLINK_CB(skb).dst_group ? 1u << (NETLINK_CB(skb).dst_group - 1) : 0;
		msg->msg_namelen = sizeof(*addr);
	}
	if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
		u32 group = NETLINK_CB(skb).dst_group;
		put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
	}
	if (flags & MSGF_TRUNC)
		copied = data_skb_len;
	skb_free_datagram(sk, skb);
	// Room again in the queue: the dump in progress goes on.
	if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
		int ret = netlink_dump(sk);
		if (ret) {
			sk->sk_err = -ret;
			sk_error_report(sk);
		}
	}
	return err ? err : (int)copied;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, void *optval,
		       unsigned int optlen, bool user)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	unsigned int val = 0;
	if (optlen >= sizeof(int)) {
		if (user ? copy_from_user(&val, UserPtr<const void>::from_addr((unsigned long)optval), sizeof(val))
			 : (memcpy(&val, optval, sizeof(val)), 0))
			return -EFAULT;
	}
	auto set_flag = [&](u32 flag) {
		if (optlen < sizeof(int))
			return -EINVAL;
		if (val)
			nlk->flags |= flag;
		else
			nlk->flags &= ~flag;
		return 0;
	};
	switch (optname) {
	case NETLINK_PKTINFO:
		return set_flag(NETLINK_F_RECV_PKTINFO);
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (optlen < sizeof(int))
			return -EINVAL;
		if (!val || val > 64)
			return -EINVAL;
		if (!nlk->bound) {
			int err = netlink_autobind(sock);
			if (err)
				return err;
		}
		SpinLockGuard<spinlock_t> g(&nl_table_lock);
		if (optname == NETLINK_ADD_MEMBERSHIP)
			set_bit(val - 1, nlk->groups);
		else
			clear_bit(val - 1, nlk->groups);
		return 0;
	}
	case NETLINK_BROADCAST_ERROR:
		return set_flag(NETLINK_F_BROADCAST_SEND_ERROR);
	case NETLINK_NO_ENOBUFS:
		if (val)
			sk->sk_err = 0;
		return set_flag(NETLINK_F_RECV_NO_ENOBUFS);
	case NETLINK_LISTEN_ALL_NSID:
		return set_flag(NETLINK_F_LISTEN_ALL_NSID);
	case NETLINK_CAP_ACK:
		return set_flag(NETLINK_F_CAP_ACK);
	case NETLINK_EXT_ACK:
		return set_flag(NETLINK_F_EXT_ACK);
	case NETLINK_GET_STRICT_CHK:
		return set_flag(NETLINK_F_STRICT_CHK);
	default:
		return -ENOPROTOOPT;
	}
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen,
		       bool user)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (*optlen < (int)sizeof(int))
		return -EINVAL;
	u32 flag;
	switch (optname) {
	case NETLINK_PKTINFO: flag = NETLINK_F_RECV_PKTINFO; break;
	case NETLINK_BROADCAST_ERROR: flag = NETLINK_F_BROADCAST_SEND_ERROR; break;
	case NETLINK_NO_ENOBUFS: flag = NETLINK_F_RECV_NO_ENOBUFS; break;
	case NETLINK_LISTEN_ALL_NSID: flag = NETLINK_F_LISTEN_ALL_NSID; break;
	case NETLINK_CAP_ACK: flag = NETLINK_F_CAP_ACK; break;
	case NETLINK_EXT_ACK: flag = NETLINK_F_EXT_ACK; break;
	case NETLINK_GET_STRICT_CHK: flag = NETLINK_F_STRICT_CHK; break;
	default:
		return -ENOPROTOOPT;
	}
	int val = (nlk->flags & flag) ? 1 : 0;
	*optlen = sizeof(int);
	if (user)
		return copy_to_user(UserPtr<void>::from_addr((unsigned long)optval), &val, sizeof(val)) ? -EFAULT : 0;
	memcpy(optval, &val, sizeof(val));
	return 0;
}

// Netlink has no requests of its own: the socket layer's generic ones
// apply.
int netlink_ioctl(struct socket *, unsigned int, unsigned long)
{
	return -ENOIOCTLCMD;
}

const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = datagram_poll,
	.ioctl = netlink_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
};

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;
	{
		SpinLockGuard<spinlock_t> g(&nl_table_lock);
		if (!nl_table[protocol].registered)
			return -EPROTONOSUPPORT;
	}
	sock->ops = &netlink_ops;
	return __netlink_create(net, sock, protocol, kern);
}

const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
};

} // namespace

extern "C" {

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg)
{
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	struct socket *sock;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, unit, 1) < 0) {
		sock_release(sock);
		return nullptr;
	}
	sock->ops = &netlink_ops;
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	nlk->flags |= NETLINK_F_KERNEL_SOCKET;
	if (cfg && cfg->input)
		nlk->netlink_rcv = cfg->input;
	if (netlink_insert(sk, 0)) {
		sock_release(sock);
		return nullptr;
	}
	SpinLockGuard<spinlock_t> g(&nl_table_lock);
	nl_table[unit].registered++;
	nl_table[unit].groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
	return sk;
}

void netlink_kernel_release(struct sock *sk)
{
	if (sk && sk->sk_socket)
		sock_release(sk->sk_socket);
}

} // extern "C"

namespace {

// The proc file lists the namespace's sockets by protocol, in table order;
// position 0 is the header, position n the n-th socket. The table lock is
// held from start to stop.
struct netlink_sock *netlink_seq_socket(struct net *net, loff_t pos)
{
	for (int i = 0; i < MAX_LINKS; i++) {
		struct netlink_sock *nlk;
		hlist_for_each_entry(nlk, &nl_table[i].socks, node) {
			if (net_eq(sock_net(&nlk->sk), net) && --pos == 0)
				return nlk;
		}
	}
	return nullptr;
}

void *netlink_seq_start(struct seq_file *seq, loff_t *pos)
{
	spin_lock(&nl_table_lock);
	return *pos ? netlink_seq_socket(seq_file_net(seq), *pos) : SEQ_START_TOKEN;
}

void *netlink_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return netlink_seq_socket(seq_file_net(seq), *pos);
}

void netlink_seq_stop(struct seq_file *, void *)
{
	spin_unlock(&nl_table_lock);
}

int netlink_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk               Eth Pid        Groups   "
			      "Rmem     Wmem     Dump  Locks    Drops    Inode\n");
		return 0;
	}
	struct netlink_sock *nlk = static_cast<struct netlink_sock *>(v);
	struct sock *s = &nlk->sk;
	seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", s,
		   s->sk_protocol, nlk->portid, (u32)(nlk->groups[0] & 0xFFFFFFFFu),
		   sk_rmem_alloc_get(s), sk_wmem_alloc_get(s), nlk->cb_running ? 1 : 0,
		   (int)refcount_read(&s->sk_refcnt), (u32)atomic_read(&s->sk_drops),
		   sock_i_ino(s));
	return 0;
}

const struct seq_operations netlink_seq_ops = {
	.start = netlink_seq_start,
	.stop = netlink_seq_stop,
	.next = netlink_seq_next,
	.show = netlink_seq_show,
};

int netlink_net_init(struct net *net)
{
	if (!proc_create_net_data("netlink", 0, net->proc_net, &netlink_seq_ops,
				  sizeof(struct seq_net_private), nullptr))
		return -ENOMEM;
	return 0;
}

void netlink_net_exit(struct net *net)
{
	remove_proc_entry("netlink", net->proc_net);
}

struct pernet_operations netlink_net_ops = {
	.init = netlink_net_init,
	.exit = netlink_net_exit,
};

} // namespace

extern "C" {

int __init netlink_proto_init(void)
{
	int err = proto_register(&netlink_proto, 0);
	if (err)
		return err;
	sock_register(&netlink_family_ops);
	err = register_pernet_subsys(&netlink_net_ops);
	if (err)
		return err;
	rtnetlink_init();
	return 0;
}
// After the socket layer's own start-up (same level, but linked later), as
// its kernel sockets need sockfs.
postcore_initcall(netlink_proto_init);

} // extern "C"

// In-kernel tests of the handshake service with a handler daemon played by
// a generic-netlink socket: a request is announced, accepted with a
// descriptor for its socket, and completed once; cancellation, the limits
// and the daemon's malformed commands.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/genetlink.h>
#include <kavro/handshake.h>
#include <kavro/ktest.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/nlmsg.h>
#include <kavro/sock.h>
#include <kavro/string.h>

#include "handshake.h"

namespace {

unsigned char hbuf[4096];

struct gmsg {
	struct nlmsghdr nlh;
	struct genlmsghdr genl;
	unsigned char attrs[64];
};

void gput(struct gmsg *m, u16 type, const void *data, u16 len)
{
	struct nlattr *a = reinterpret_cast<struct nlattr *>((unsigned char *)m + NLMSG_ALIGN(m->nlh.nlmsg_len));
	a->nla_type = type;
	a->nla_len = (u16)(NLA_HDRLEN + len);
	memcpy(a + 1, data, len);
	m->nlh.nlmsg_len = NLMSG_ALIGN(m->nlh.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

void gstart(struct gmsg *m, u16 family, u8 cmd)
{
	memset(m, 0, sizeof(*m));
	m->nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
	m->nlh.nlmsg_type = family;
	m->nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m->nlh.nlmsg_seq = 5;
	m->genl.cmd = cmd;
	m->genl.version = 1;
}

int gsend(struct socket *sock, struct gmsg *m)
{
	struct sockaddr_nl to = {};
	to.nl_family = AF_NETLINK;
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec iov = {m, m->nlh.nlmsg_len};
	return kernel_sendmsg(sock, &msg, &iov, 1, m->nlh.nlmsg_len);
}

// The next message; its top-level attributes in tb.
const struct nlmsghdr *grecv(struct socket *sock, struct nlattr **tb, int maxtype)
{
	struct msghdr msg = {};
	struct kvec iov = {hbuf, sizeof(hbuf)};
	int n = kernel_recvmsg(sock, &msg, &iov, 1, sizeof(hbuf), MSGF_DONTWAIT);
	if (n <= 0)
		return nullptr;
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(hbuf);
	if (nlh->nlmsg_type != NLMSG_ERROR)
		nla_parse_deprecated(tb, maxtype, nlmsg_attrdata(nlh, GENL_HDRLEN),
				     nlmsg_attrlen(nlh, GENL_HDRLEN), nullptr, nullptr);
	return nlh;
}

// The acknowledgement's error, and the missing attribute it names (0 if none).
int gack(struct socket *sock, u32 *missing)
{
	struct nlattr *tb[1];
	const struct nlmsghdr *nlh = grecv(sock, tb, 0);
	if (!nlh || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(nlmsg_data(nlh));
	*missing = 0;
	const struct nlattr *a = reinterpret_cast<const struct nlattr *>(
		(const unsigned char *)e + NLMSG_ALIGN(sizeof(*e) + (nlh->nlmsg_flags & NLM_F_CAPPED ? 0 : e->msg.nlmsg_len - sizeof(struct nlmsghdr))));
	int rem = (int)nlh->nlmsg_len - (int)((const unsigned char *)a - hbuf);
	for (; nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) == NLMSGERR_ATTR_MISS_TYPE)
			*missing = nla_get_u32(a);
	return e->error;
}

struct consumer {
	int calls;
	int status;
	key_serial_t peerid;
};

void consumer_done(void *data, int status, key_serial_t peerid)
{
	struct consumer *c = static_cast<struct consumer *>(data);
	c->calls++;
	c->status = status;
	c->peerid = peerid;
}

struct socket *socket_with_file(struct ktest_result *__ktest)
{
	struct socket *sock = nullptr;
	KEXPECT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &sock), 0);
	if (!sock)
		return nullptr;
	struct file *file = sock_alloc_file(sock, 0, nullptr);
	KEXPECT_FALSE(IS_ERR(file));
	return IS_ERR(file) ? nullptr : sock;
}

void drop_request_sock(struct socket *sock)
{
	fput(sock->file);
}

} // namespace

KTEST_LATE(handshake, a_request_is_announced_accepted_and_completed_once)
{
	KASSERT_TRUE(handshake_pernet(&init_net), "the service is not registered");
	struct socket *daemon = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &daemon), 0);
	struct sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	KEXPECT_EQ(kernel_bind(daemon, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
	int one = 1;
	daemon->ops->setsockopt(daemon, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one), false);

	// The family and its "tlshd" group, as a daemon finds them.
	struct gmsg m;
	gstart(&m, GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
	m.nlh.nlmsg_flags = NLM_F_REQUEST;
	gput(&m, CTRL_ATTR_FAMILY_NAME, "handshake", 10);
	KEXPECT_EQ(gsend(daemon, &m), (int)m.nlh.nlmsg_len);
	struct nlattr *tb[CTRL_ATTR_MAX + 1] = {};
	KASSERT_TRUE(grecv(daemon, tb, CTRL_ATTR_MAX) && tb[CTRL_ATTR_FAMILY_ID] && tb[CTRL_ATTR_MCAST_GROUPS]);
	u16 family;
	memcpy(&family, nla_data(tb[CTRL_ATTR_FAMILY_ID]), 2);
	int group = -1;
	const struct nlattr *g;
	int rem;
	nla_for_each_attr(g, static_cast<const struct nlattr *>(nla_data(tb[CTRL_ATTR_MCAST_GROUPS])),
			  nla_len(tb[CTRL_ATTR_MCAST_GROUPS]), rem) {
		struct nlattr *gt[CTRL_ATTR_MCAST_GRP_ID + 1] = {};
		nla_parse_deprecated(gt, CTRL_ATTR_MCAST_GRP_ID, static_cast<const struct nlattr *>(nla_data(g)),
				     nla_len(g), nullptr, nullptr);
		if (gt[CTRL_ATTR_MCAST_GRP_NAME] && !strcmp(static_cast<const char *>(nla_data(gt[CTRL_ATTR_MCAST_GRP_NAME])), "tlshd"))
			group = (int)nla_get_u32(gt[CTRL_ATTR_MCAST_GRP_ID]);
	}
	KASSERT_TRUE(group > 0, "no tlshd group");

	struct socket *sock = socket_with_file(__ktest);
	KASSERT_TRUE(sock);
	struct consumer c = {};
	struct tls_handshake_args args = {};
	args.ta_sock = sock;
	args.ta_done = consumer_done;
	args.ta_data = &c;
	args.ta_timeout_ms = 1234;
	void (*destruct)(struct sock *) = sock->sk->sk_destruct;

	// Nobody listens: refused, and the socket is as it was.
	KEXPECT_EQ(tls_client_hello_anon(&args, GFP_KERNEL), -ESRCH);
	KEXPECT_TRUE(sock->sk->sk_destruct == destruct && !handshake_req_hash_lookup(sock->sk));

	KEXPECT_EQ(daemon->ops->setsockopt(daemon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group), false), 0);
	KEXPECT_EQ(tls_client_hello_anon(&args, GFP_KERNEL), 0);
	KEXPECT_EQ(tls_client_hello_anon(&args, GFP_KERNEL), -EBUSY, "a second request for the socket");
	const struct nlmsghdr *nlh = grecv(daemon, tb, HANDSHAKE_A_ACCEPT_MAX);
	KASSERT_TRUE(nlh, "the daemon heard nothing");
	KEXPECT_EQ(static_cast<const struct genlmsghdr *>(nlmsg_data(nlh))->cmd, HANDSHAKE_CMD_READY);
	KEXPECT_TRUE(tb[HANDSHAKE_A_ACCEPT_HANDLER_CLASS] && nla_get_u32(tb[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]) == HANDSHAKE_HANDLER_CLASS_TLSHD);

	// An accept that names no class is told which attribute it lacks.
	u32 missing;
	gstart(&m, family, HANDSHAKE_CMD_ACCEPT);
	KEXPECT_EQ(gsend(daemon, &m), (int)m.nlh.nlmsg_len);
	KEXPECT_EQ(gack(daemon, &missing), -EINVAL);
	KEXPECT_EQ(missing, (u32)HANDSHAKE_A_ACCEPT_HANDLER_CLASS);

	u32 cls = HANDSHAKE_HANDLER_CLASS_TLSHD;
	gstart(&m, family, HANDSHAKE_CMD_ACCEPT);
	gput(&m, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, &cls, 4);
	KEXPECT_EQ(gsend(daemon, &m), (int)m.nlh.nlmsg_len);
	nlh = grecv(daemon, tb, HANDSHAKE_A_ACCEPT_MAX);
	KASSERT_TRUE(nlh && nlh->nlmsg_type == family, "no accept reply");
	KASSERT_TRUE(tb[HANDSHAKE_A_ACCEPT_SOCKFD]);
	int fd = nla_get_s32(tb[HANDSHAKE_A_ACCEPT_SOCKFD]);
	KEXPECT_TRUE(tb[HANDSHAKE_A_ACCEPT_MESSAGE_TYPE] && nla_get_u32(tb[HANDSHAKE_A_ACCEPT_MESSAGE_TYPE]) == HANDSHAKE_MSG_TYPE_CLIENTHELLO);
	KEXPECT_TRUE(tb[HANDSHAKE_A_ACCEPT_AUTH_MODE] && nla_get_u32(tb[HANDSHAKE_A_ACCEPT_AUTH_MODE]) == HANDSHAKE_AUTH_UNAUTH);
	KEXPECT_TRUE(tb[HANDSHAKE_A_ACCEPT_TIMEOUT] && nla_get_u32(tb[HANDSHAKE_A_ACCEPT_TIMEOUT]) == 1234);
	KEXPECT_FALSE(tb[HANDSHAKE_A_ACCEPT_CERTIFICATE]);
	// The acknowledgement follows the reply (and reuses its buffer).
	KEXPECT_EQ(gack(daemon, &missing), 0);
	int err;
	struct socket *got = sockfd_lookup(fd, &err);
	KEXPECT_TRUE(got == sock, "the descriptor is not the request's socket (%d)", err);
	if (got)
		fput(got->file);

	// Nothing more waits.
	KEXPECT_EQ(gsend(daemon, &m), (int)m.nlh.nlmsg_len);
	KEXPECT_EQ(gack(daemon, &missing), -EAGAIN);

	// Done with seven identities: five are kept, the first goes to the consumer.
	gstart(&m, family, HANDSHAKE_CMD_DONE);
	u32 zero = 0;
	gput(&m, HANDSHAKE_A_DONE_STATUS, &zero, 4);
	gput(&m, HANDSHAKE_A_DONE_SOCKFD, &fd, 4);
	for (u32 id = 101; id <= 107; id++)
		gput(&m, HANDSHAKE_A_DONE_REMOTE_AUTH, &id, 4);
	KEXPECT_EQ(gsend(daemon, &m), (int)m.nlh.nlmsg_len);
	KEXPECT_EQ(gack(daemon, &missing), 0);
	KEXPECT_TRUE(c.calls == 1 && c.status == 0 && c.peerid == 101, "consumer: %d calls, status %d, peer %d",
		     c.calls, c.status, c.peerid);
	// A second done finds the request completed: no second call.
	KEXPECT_EQ(gsend(daemon, &m), (int)m.nlh.nlmsg_len);
	KEXPECT_EQ(gack(daemon, &missing), 0);
	KEXPECT_EQ(c.calls, 1);
	KEXPECT_FALSE(tls_handshake_cancel(sock->sk), "a completed request was cancelled");
	close_fd((unsigned int)fd);

	// A pending request is cancelled without a callback.
	struct socket *other = socket_with_file(__ktest);
	KASSERT_TRUE(other);
	struct consumer c2 = {};
	args.ta_sock = other;
	args.ta_data = &c2;
	KEXPECT_EQ(tls_client_hello_anon(&args, GFP_KERNEL), 0);
	KEXPECT_TRUE(tls_handshake_cancel(other->sk));
	KEXPECT_FALSE(tls_handshake_cancel(other->sk));
	KEXPECT_EQ(c2.calls, 0);
	KEXPECT_EQ(handshake_pernet(&init_net)->hn_pending, 0);

	// Identity counts a pre-shared-key hello refuses.
	unsigned int counts[] = {0, TLS_MAX_PEERIDS + 1};
	for (unsigned int n : counts) {
		args.ta_num_peerids = n;
		KEXPECT_EQ(tls_client_hello_psk(&args, GFP_KERNEL), -EINVAL, "%u identities", n);
	}
	drop_request_sock(other);
	drop_request_sock(sock);
	sock_release(daemon);

	// The queue limit follows memory, within 3 and 50.
	struct {
		unsigned long pages;
		int limit;
	} limits[] = {{25 * 4096, 3}, {25 * 4096 * 10, 10}, {25 * 4096 * 80UL, 50}};
	for (auto &l : limits)
		KEXPECT_EQ(handshake_pending_limit(l.pages, 4096), l.limit);
}

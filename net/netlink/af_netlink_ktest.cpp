// In-kernel tests of netlink through a routing-netlink socket: a link dump
// that ends with DONE, bringing "lo" up with an acknowledgement and a
// notification to a listener, extended errors for malformed requests, and
// requests that are too short to be answered.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/nsproxy.h>
#include <kavro/proc_ns.h>
#include <kavro/sched.h>
#include <kavro/ktest.h>
#include <kavro/net.h>
#include <kavro/genetlink.h>
#include <kavro/nlmsg.h>
#include <kavro/rtnetlink.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include "../net_ktest.h"

namespace {

struct socket *rtnl_socket(struct ktest_result *__ktest)
{
	struct socket *sock = nullptr;
	int err = sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock);
	KEXPECT_EQ(err, 0, "creating a routing-netlink socket");
	if (err)
		return nullptr;
	struct sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	KEXPECT_EQ(kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
	int one = 1;
	KEXPECT_EQ(sock->ops->setsockopt(sock, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one), false), 0);
	return sock;
}

int send_request(struct socket *sock, const void *req, size_t len)
{
	struct sockaddr_nl to = {};
	to.nl_family = AF_NETLINK;
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSGF_DONTWAIT;
	struct kvec iov = {const_cast<void *>(req), len};
	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

int receive(struct socket *sock, void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec iov = {buf, len};
	return kernel_recvmsg(sock, &msg, &iov, 1, len, MSGF_DONTWAIT);
}

struct link_request {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
	unsigned char attrs[64];
};

size_t link_request(struct link_request *r, int type, int flags, int ifindex = 0,
		    unsigned int ifi_flags = 0, unsigned int change = 0)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r->nlh.nlmsg_type = (u16)type;
	r->nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	r->nlh.nlmsg_seq = 42;
	r->ifm.ifi_index = ifindex;
	r->ifm.ifi_flags = ifi_flags;
	r->ifm.ifi_change = change;
	return r->nlh.nlmsg_len;
}

// Appends an attribute whose length field says claimed bytes.
void add_attr(struct link_request *r, u16 type, const void *data, u16 len, u16 claimed)
{
	struct nlattr *a = reinterpret_cast<struct nlattr *>((unsigned char *)r + NLMSG_ALIGN(r->nlh.nlmsg_len));
	a->nla_type = type;
	a->nla_len = claimed;
	memcpy(a + 1, data, len);
	r->nlh.nlmsg_len = NLMSG_ALIGN(r->nlh.nlmsg_len) + NLA_ALIGN(NLA_HDRLEN + len);
}

// The error and extended message of the acknowledgement in buf.
int ack_error(const unsigned char *buf, int len, const char **text)
{
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
	if (len < (int)NLMSG_LENGTH(sizeof(struct nlmsgerr)) || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(nlmsg_data(nlh));
	*text = nullptr;
	if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
		size_t off = sizeof(struct nlmsgerr);
		if (!(nlh->nlmsg_flags & NLM_F_CAPPED))
			off += e->msg.nlmsg_len - sizeof(struct nlmsghdr);
		const struct nlattr *a = reinterpret_cast<const struct nlattr *>(
			(const unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(off));
		int rem = (int)nlh->nlmsg_len - (int)((const unsigned char *)a - buf);
		while (nla_ok(a, rem)) {
			if (nla_type(a) == NLMSGERR_ATTR_MSG)
				*text = static_cast<const char *>(nla_data(a));
			a = nla_next(a, &rem);
		}
	}
	return e->error;
}

unsigned char buf[8192];

} // namespace

KTEST(netlink, link_dump_lists_lo_and_ends_with_done)
{
	net_ktest_bring_up();
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct link_request r;
	size_t len = link_request(&r, RTM_GETLINK, NLM_F_DUMP);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	bool saw_lo = false, saw_done = false;
	for (int batch = 0; batch < 8 && !saw_done; batch++) {
		int n = receive(sock, buf, sizeof(buf));
		KASSERT_TRUE(n > 0, "no reply to the dump (%d)", n);
		const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		for (int rem = n; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			KEXPECT_EQ(nlh->nlmsg_seq, 42u);
			if (nlh->nlmsg_type == NLMSG_DONE) {
				saw_done = true;
				break;
			}
			KEXPECT_EQ(nlh->nlmsg_type, RTM_NEWLINK);
			KEXPECT_TRUE(nlh->nlmsg_flags & NLM_F_MULTI);
			const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
			if (ifm->ifi_index == 1) {
				saw_lo = true;
				KEXPECT_EQ(ifm->ifi_type, ARPHRD_LOOPBACK);
				struct nlattr *tb[IFLA_MAX + 1];
				KEXPECT_EQ(nla_parse_deprecated(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(*ifm)),
								nlmsg_attrlen(nlh, sizeof(*ifm)), nullptr, nullptr), 0);
				KEXPECT_TRUE(tb[IFLA_IFNAME] && !strcmp(static_cast<const char *>(nla_data(tb[IFLA_IFNAME])), "lo"));
				KEXPECT_TRUE(tb[IFLA_MTU] && nla_get_u32(tb[IFLA_MTU]) == 65536);
				KEXPECT_TRUE(tb[IFLA_STATS64] && nla_len(tb[IFLA_STATS64]) == sizeof(struct rtnl_link_stats64));
			}
		}
	}
	KEXPECT_TRUE(saw_lo, "lo is not in the dump");
	KEXPECT_TRUE(saw_done, "the dump did not end");
	sock_release(sock);
}

KTEST(netlink, setlink_brings_lo_up_and_tells_listeners)
{
	net_ktest_bring_up();
	struct socket *sock = rtnl_socket(__ktest), *listener = rtnl_socket(__ktest);
	KASSERT_TRUE(sock && listener);
	int group = RTNLGRP_LINK;
	KEXPECT_EQ(listener->ops->setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
					     sizeof(group), false), 0);
	struct net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	dev_change_flags(lo, lo->flags & ~IFF_UP, nullptr);
	rtnl_unlock();
	while (receive(listener, buf, sizeof(buf)) > 0)
		;

	struct link_request r;
	size_t len = link_request(&r, RTM_SETLINK, NLM_F_ACK, 1, IFF_UP, IFF_UP);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	const char *text;
	int n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), 0, "setting lo up was not acknowledged");
	KEXPECT_TRUE(lo->flags & IFF_UP);

	n = receive(listener, buf, sizeof(buf));
	KASSERT_TRUE(n > 0, "the listener heard nothing");
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
	KEXPECT_EQ(nlh->nlmsg_type, RTM_NEWLINK);
	const struct ifinfomsg *ifm = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh));
	KEXPECT_EQ(ifm->ifi_index, 1);
	KEXPECT_TRUE(ifm->ifi_flags & IFF_UP);
	KEXPECT_TRUE(ifm->ifi_change & IFF_UP);
	sock_release(listener);
	sock_release(sock);
}

KTEST(netlink, malformed_requests_get_extended_errors)
{
	net_ktest_bring_up();
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct link_request r;
	const char *text;

	// An attribute whose length runs past the message.
	size_t len = link_request(&r, RTM_GETLINK, 0);
	add_attr(&r, IFLA_IFNAME, "lo", 3, 60);
	KEXPECT_EQ(send_request(sock, &r, r.nlh.nlmsg_len), (int)r.nlh.nlmsg_len);
	int n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EINVAL);

	// A name longer than a device name can be.
	len = link_request(&r, RTM_GETLINK, 0);
	add_attr(&r, IFLA_IFNAME, "a-name-much-too-long-for-a-device", 34, NLA_HDRLEN + 34);
	KEXPECT_EQ(send_request(sock, &r, r.nlh.nlmsg_len), (int)r.nlh.nlmsg_len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -ERANGE);

	// Creating a device of no kind.
	len = link_request(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	add_attr(&r, IFLA_IFNAME, "ktnew0", 7, NLA_HDRLEN + 7);
	KEXPECT_EQ(send_request(sock, &r, r.nlh.nlmsg_len), (int)r.nlh.nlmsg_len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EOPNOTSUPP);
	KEXPECT_TRUE(text && !strcmp(text, "Unknown device type"), "extended message %s",
		     text ? text : "(none)");

	// A header shorter than itself, and a length past what was sent: no answer.
	len = link_request(&r, RTM_GETLINK, NLM_F_ACK);
	r.nlh.nlmsg_len = 8;
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	r.nlh.nlmsg_len = 4000;
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	KEXPECT_EQ(receive(sock, buf, sizeof(buf)), -EAGAIN, "a malformed batch was answered");

	// A device that does not exist.
	len = link_request(&r, RTM_GETLINK, 0, 9999);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -ENODEV);
	sock_release(sock);
}

namespace {

struct genl_request {
	struct nlmsghdr nlh;
	struct genlmsghdr genl;
	unsigned char attrs[32];
};

} // namespace

KTEST(netlink, the_generic_controller_finds_families)
{
	net_ktest_bring_up();
	struct socket *sock = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
	struct sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	KEXPECT_EQ(kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);

	struct {
		const char *name;
		int error;
	} cases[] = {{"nlctrl", 0}, {"no-such-family", -ENOENT}};
	for (auto &c : cases) {
		struct genl_request r = {};
		size_t namelen = strlen(c.name) + 1;
		r.nlh.nlmsg_type = GENL_ID_CTRL;
		r.nlh.nlmsg_flags = NLM_F_REQUEST;
		r.nlh.nlmsg_seq = 7;
		r.genl.cmd = CTRL_CMD_GETFAMILY;
		r.genl.version = 1;
		struct nlattr *a = reinterpret_cast<struct nlattr *>(r.attrs);
		a->nla_type = CTRL_ATTR_FAMILY_NAME;
		a->nla_len = (u16)(NLA_HDRLEN + namelen);
		memcpy(a + 1, c.name, namelen);
		r.nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN) + NLA_ALIGN(a->nla_len);
		KEXPECT_EQ(send_request(sock, &r, r.nlh.nlmsg_len), (int)r.nlh.nlmsg_len);
		int n = receive(sock, buf, sizeof(buf));
		KASSERT_TRUE(n > 0, "no answer for %s", c.name);
		const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		if (c.error) {
			const char *text;
			KEXPECT_EQ(ack_error(buf, n, &text), c.error, "family %s", c.name);
			continue;
		}
		KEXPECT_EQ(nlh->nlmsg_type, GENL_ID_CTRL);
		const struct genlmsghdr *g = static_cast<const struct genlmsghdr *>(nlmsg_data(nlh));
		KEXPECT_EQ(g->cmd, CTRL_CMD_NEWFAMILY);
		struct nlattr *tb[CTRL_ATTR_MAX + 1];
		KEXPECT_EQ(nla_parse_deprecated(tb, CTRL_ATTR_MAX, nlmsg_attrdata(nlh, GENL_HDRLEN),
						nlmsg_attrlen(nlh, GENL_HDRLEN), nullptr, nullptr), 0);
		KEXPECT_TRUE(tb[CTRL_ATTR_FAMILY_ID]);
		if (tb[CTRL_ATTR_FAMILY_ID]) {
			u16 id;
			memcpy(&id, nla_data(tb[CTRL_ATTR_FAMILY_ID]), 2);
			KEXPECT_EQ(id, GENL_ID_CTRL);
		}
		KEXPECT_TRUE(tb[CTRL_ATTR_OPS] && tb[CTRL_ATTR_MCAST_GROUPS]);
	}
	sock_release(sock);

	// The uevent family exists for listeners too.
	struct socket *ue = nullptr;
	KEXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &ue), 0);
	if (ue)
		sock_release(ue);
	struct socket *none = nullptr;
	KEXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 30, &none), -EPROTONOSUPPORT);
}

namespace {

// Reads a dump's replies, each message but DONE given to each(); true
// when DONE came.
template <typename F> bool read_dump(struct socket *sock, F each)
{
	int n;
	for (int tries = 0; tries < 8 && (n = receive(sock, buf, sizeof(buf))) > 0; tries++) {
		const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		for (int rem = n; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			if (nlh->nlmsg_type == NLMSG_DONE)
				return true;
			each(nlh);
		}
	}
	return false;
}

struct nsid_request {
	struct nlmsghdr nlh;
	struct rtgenmsg g;
	unsigned char pad[3];
	unsigned char attrs[64];
};

size_t nsid_request(struct nsid_request *r, int type, int flags)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
	r->nlh.nlmsg_type = (u16)type;
	r->nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	r->nlh.nlmsg_seq = 7;
	return r->nlh.nlmsg_len;
}

size_t nsid_attr(struct nsid_request *r, u16 type, s32 v)
{
	add_attr(reinterpret_cast<struct link_request *>(r), type, &v, sizeof(v), NLA_HDRLEN + 4);
	return r->nlh.nlmsg_len;
}

// The value of an attribute of the one message in buf, or def.
s32 nsid_value(const unsigned char *msg, int type, s32 def)
{
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(msg);
	const struct nlattr *a = nlmsg_attrdata(nlh, sizeof(struct rtgenmsg));
	int rem = nlmsg_attrlen(nlh, sizeof(struct rtgenmsg));
	for (; nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) == type)
			return nla_get_s32(a);
	return def;
}

} // namespace

KTEST(netlink, namespace_ids_are_given_looked_up_and_dropped)
{
	net_ktest_bring_up();
	struct net *a = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	struct net *b = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
	struct socket *sock = rtnl_socket(__ktest), *listener = rtnl_socket(__ktest);
	KASSERT_TRUE(sock && listener);
	int group = RTNLGRP_NSID;
	KEXPECT_EQ(listener->ops->setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
					     sizeof(group), false), 0);

	// The first id is 0 and is found again; a second call keeps it.
	int ida = peernet2id_alloc(&init_net, a, GFP_KERNEL);
	KEXPECT_EQ(ida, 0);
	KEXPECT_EQ(peernet2id(&init_net, a), 0);
	KEXPECT_EQ(peernet2id_alloc(&init_net, a, GFP_KERNEL), 0);
	KEXPECT_EQ(peernet2id(&init_net, b), -1);
	KEXPECT_FALSE(peernet_has_id(&init_net, b));
	KEXPECT_EQ(peernet2id_alloc(&init_net, b, GFP_KERNEL), 1);
	KEXPECT_EQ(peernet2id(a, &init_net), -1, "ids are local to the table's owner");
	struct net *got = get_net_ns_by_id(&init_net, 1);
	KEXPECT_EQ(got, b);
	if (got)
		put_net(got);
	KEXPECT_EQ(get_net_ns_by_id(&init_net, -1), (struct net *)nullptr);
	KEXPECT_EQ(get_net_ns_by_id(&init_net, 5), (struct net *)nullptr);
	int n = receive(listener, buf, sizeof(buf));
	KEXPECT_TRUE(n > 0 && reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type == RTM_NEWNSID,
		     "the allocation was not announced");
	KEXPECT_EQ(nsid_value(buf, NETNSA_NSID, -2), 0);
	while (receive(listener, buf, sizeof(buf)) > 0)
		;

	// RTM_NEWNSID: the requester's own namespace through a process id.
	struct nsid_request r;
	const char *text;
	s32 self_pid = current->pid;
	nsid_request(&r, RTM_NEWNSID, NLM_F_ACK);
	nsid_attr(&r, NETNSA_PID, self_pid);
	size_t len = nsid_attr(&r, NETNSA_NSID, 1);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EEXIST);
	KEXPECT_TRUE(text && !strcmp(text, "The specified nsid is already used"), "%s", text);

	nsid_request(&r, RTM_NEWNSID, NLM_F_ACK);
	nsid_attr(&r, NETNSA_PID, self_pid);
	len = nsid_attr(&r, NETNSA_NSID, -1);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), 0);
	KEXPECT_EQ(peernet2id(&init_net, &init_net), 2, "the lowest free id");
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EEXIST);
	KEXPECT_TRUE(text && !strcmp(text, "Peer netns already has a nsid assigned"), "%s", text);

	len = nsid_request(&r, RTM_NEWNSID, NLM_F_ACK);
	len = nsid_attr(&r, NETNSA_PID, self_pid);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EINVAL);
	KEXPECT_TRUE(text && !strcmp(text, "nsid is missing"), "%s", text);

	// RTM_GETNSID by id and by process; with a target, both views.
	nsid_request(&r, RTM_GETNSID, 0);
	len = nsid_attr(&r, NETNSA_NSID, 1);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, RTM_NEWNSID);
	KEXPECT_EQ(nsid_value(buf, NETNSA_NSID, -2), 1);
	nsid_request(&r, RTM_GETNSID, 0);
	nsid_attr(&r, NETNSA_PID, self_pid);
	len = nsid_attr(&r, NETNSA_TARGET_NSID, 0);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(nsid_value(buf, NETNSA_NSID, -2), -1, "the target has no id for us");
	KEXPECT_EQ(nsid_value(buf, NETNSA_CURRENT_NSID, -2), 2);
	nsid_request(&r, RTM_GETNSID, NLM_F_ACK);
	len = nsid_attr(&r, NETNSA_NSID, 9);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -ENOENT);

	// The dump lists the three ids in order, then DONE.
	len = nsid_request(&r, RTM_GETNSID, NLM_F_DUMP);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	int seen = 0;
	bool done = read_dump(sock, [&](const struct nlmsghdr *nlh) {
		KEXPECT_EQ(nsid_value(reinterpret_cast<const unsigned char *>(nlh), NETNSA_NSID, -2),
			   seen);
		seen++;
	});
	KEXPECT_EQ(seen, 3);
	KEXPECT_TRUE(done);

	// A namespace that goes away leaves the table, announced.
	while (receive(listener, buf, sizeof(buf)) > 0)
		;
	put_net(a);
	KEXPECT_TRUE(net_ktest_wait_for([] { return !idr_find(&init_net.netns_ids, 0); }),
		     "the dead namespace keeps its id");
	n = receive(listener, buf, sizeof(buf));
	KEXPECT_TRUE(n > 0 && reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type == RTM_DELNSID,
		     "the removal was not announced");
	KEXPECT_EQ(nsid_value(buf, NETNSA_NSID, -2), 0);
	KEXPECT_EQ(peernet2id(&init_net, b), 1);
	put_net(b);
	KEXPECT_TRUE(net_ktest_wait_for([] { return !idr_find(&init_net.netns_ids, 1); }));
	// The first namespace's own id stays; take it back for later tests.
	spin_lock_bh(&init_net.nsid_lock);
	idr_remove(&init_net.netns_ids, 2);
	spin_unlock_bh(&init_net.nsid_lock);
	sock_release(listener);
	sock_release(sock);
}

namespace {

struct stats_request {
	struct nlmsghdr nlh;
	struct if_stats_msg ifsm;
	unsigned char attrs[64];
};

size_t stats_request(struct stats_request *r, int type, int flags, u32 ifindex, u32 mask)
{
	memset(r, 0, sizeof(*r));
	r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct if_stats_msg));
	r->nlh.nlmsg_type = (u16)type;
	r->nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	r->nlh.nlmsg_seq = 9;
	r->ifsm.ifindex = ifindex;
	r->ifsm.filter_mask = mask;
	return r->nlh.nlmsg_len;
}

// A nest holding one attribute of 32 bits, or an 8-bit attribute alone.
size_t stats_attr(struct stats_request *r, u16 type, u16 inner, u32 v, bool nested)
{
	unsigned char *at = reinterpret_cast<unsigned char *>(r) + NLMSG_ALIGN(r->nlh.nlmsg_len);
	struct nlattr *a = reinterpret_cast<struct nlattr *>(at);
	if (nested) {
		a->nla_type = type;
		a->nla_len = NLA_HDRLEN * 2 + 4;
		struct nlattr *in = a + 1;
		in->nla_type = inner;
		in->nla_len = NLA_HDRLEN + 4;
		memcpy(in + 1, &v, 4);
	} else {
		a->nla_type = type;
		a->nla_len = NLA_HDRLEN + 1;
		*reinterpret_cast<u8 *>(a + 1) = (u8)v;
	}
	r->nlh.nlmsg_len = NLMSG_ALIGN(r->nlh.nlmsg_len) + NLA_ALIGN(a->nla_len);
	return r->nlh.nlmsg_len;
}

const struct nlattr *find_attr(const struct nlattr *a, int rem, int type)
{
	for (; nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) == type)
			return a;
	return nullptr;
}

const struct nlattr *stats_attr_of(const unsigned char *msg, int type)
{
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(msg);
	return find_attr(nlmsg_attrdata(nlh, sizeof(struct if_stats_msg)),
			 nlmsg_attrlen(nlh, sizeof(struct if_stats_msg)), type);
}

// The request and used flags of the hardware-counter information.
bool hw_info(const unsigned char *msg, int *request, int *used)
{
	const struct nlattr *off = stats_attr_of(msg, IFLA_STATS_LINK_OFFLOAD_XSTATS);
	if (!off)
		return false;
	const struct nlattr *info = find_attr(static_cast<const struct nlattr *>(nla_data(off)),
					      nla_len(off), IFLA_OFFLOAD_XSTATS_HW_S_INFO);
	if (!info)
		return false;
	const struct nlattr *l3 = find_attr(static_cast<const struct nlattr *>(nla_data(info)),
					    nla_len(info), IFLA_OFFLOAD_XSTATS_L3_STATS);
	if (!l3)
		return false;
	const struct nlattr *rq = find_attr(static_cast<const struct nlattr *>(nla_data(l3)),
					    nla_len(l3), IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST);
	const struct nlattr *us = find_attr(static_cast<const struct nlattr *>(nla_data(l3)),
					    nla_len(l3), IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED);
	if (!rq || !us)
		return false;
	*request = nla_get_u8(rq);
	*used = nla_get_u8(us);
	return true;
}

bool l3_stats_present(const unsigned char *msg)
{
	const struct nlattr *off = stats_attr_of(msg, IFLA_STATS_LINK_OFFLOAD_XSTATS);
	return off && find_attr(static_cast<const struct nlattr *>(nla_data(off)), nla_len(off),
				IFLA_OFFLOAD_XSTATS_L3_STATS);
}

} // namespace

KTEST(netlink, link_statistics_follow_the_filter_mask)
{
	net_ktest_bring_up();
	struct socket *sock = rtnl_socket(__ktest), *listener = rtnl_socket(__ktest);
	KASSERT_TRUE(sock && listener);
	struct stats_request r;
	const char *text;
	constexpr u32 LINK_64 = 1u << (IFLA_STATS_LINK_64 - 1);
	constexpr u32 OFFLOAD = 1u << (IFLA_STATS_LINK_OFFLOAD_XSTATS - 1);

	// The 64-bit counters of lo, and nothing not asked for.
	size_t len = stats_request(&r, RTM_GETSTATS, 0, 1, LINK_64);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	int n = receive(sock, buf, sizeof(buf));
	KASSERT_TRUE(n > 0);
	KEXPECT_EQ(reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, RTM_NEWSTATS);
	const struct if_stats_msg *ifsm =
		static_cast<const struct if_stats_msg *>(nlmsg_data(reinterpret_cast<struct nlmsghdr *>(buf)));
	KEXPECT_EQ(ifsm->ifindex, 1u);
	KEXPECT_EQ(ifsm->filter_mask, LINK_64);
	const struct nlattr *s64 = stats_attr_of(buf, IFLA_STATS_LINK_64);
	KEXPECT_TRUE(s64 && nla_len(s64) == (int)sizeof(struct rtnl_link_stats64));
	KEXPECT_FALSE(stats_attr_of(buf, IFLA_STATS_LINK_OFFLOAD_XSTATS));
	KEXPECT_FALSE(stats_attr_of(buf, IFLA_STATS_AF_SPEC));
	if (s64) {
		struct rtnl_link_stats64 now;
		dev_get_stats(init_net.loopback_dev, &now);
		u64 rx;
		memcpy(&rx, nla_data(s64), sizeof(rx));
		KEXPECT_LE(rx, now.rx_packets);
	}

	// Refusals, each with its own text.
	struct {
		int type;
		u32 ifindex, mask;
		u8 family;
		int err;
		const char *msg;
	} bad[] = {
		{RTM_GETSTATS, 1, 0, 0, -EINVAL, "Filter mask must be set for stats get"},
		{RTM_GETSTATS, 999, LINK_64, 0, -ENODEV, nullptr},
		{RTM_SETSTATS, 999, 0, 2, -EINVAL, "Address family should be AF_UNSPEC"},
		{RTM_SETSTATS, 999, LINK_64, 0, -ENODEV, nullptr},
		{RTM_SETSTATS, 1, LINK_64, 0, -EINVAL, "Filter mask must be 0 for stats set"},
	};
	for (auto &c : bad) {
		len = stats_request(&r, c.type, NLM_F_ACK, c.ifindex, c.mask);
		r.ifsm.family = c.family;
		KEXPECT_EQ(send_request(sock, &r, len), (int)len);
		n = receive(sock, buf, sizeof(buf));
		KEXPECT_EQ(ack_error(buf, n, &text), c.err, "type %d index %u", c.type, c.ifindex);
		if (c.msg)
			KEXPECT_TRUE(text && !strcmp(text, c.msg), "%s", text ? text : "(none)");
	}
	stats_request(&r, RTM_GETSTATS, NLM_F_ACK, 1, LINK_64);
	len = stats_attr(&r, IFLA_STATS_GET_FILTERS | NLA_F_NESTED, IFLA_STATS_LINK_OFFLOAD_XSTATS,
			 2, true);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EINVAL);
	KEXPECT_TRUE(text && !strcmp(text, "Filtered attribute not enabled in filter_mask"));

	// Under strict checking a mask beyond the known groups is refused;
	// without it the unknown bits are ignored.
	int one = 1;
	struct socket *strict = rtnl_socket(__ktest);
	KASSERT_TRUE(strict);
	KEXPECT_EQ(strict->ops->setsockopt(strict, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one,
					   sizeof(one), false), 0);
	len = stats_request(&r, RTM_GETSTATS, NLM_F_ACK, 1, 0x20 | LINK_64);
	KEXPECT_EQ(send_request(strict, &r, len), (int)len);
	n = receive(strict, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), -EINVAL);
	KEXPECT_TRUE(text && !strcmp(text, "Invalid stats requested through filter mask"));
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type, RTM_NEWSTATS);
	while (receive(sock, buf, sizeof(buf)) > 0)
		;
	sock_release(strict);

	// Offload counters of lo: the information nest, no layer-3 counters.
	len = stats_request(&r, RTM_GETSTATS, 0, 1, OFFLOAD);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	int request = -1, used = -1;
	KEXPECT_TRUE(hw_info(buf, &request, &used));
	KEXPECT_EQ(request, 0);
	KEXPECT_EQ(used, 0);
	KEXPECT_FALSE(l3_stats_present(buf));
	KEXPECT_FALSE(stats_attr_of(buf, IFLA_STATS_LINK_64));

	// Switching layer-3 counters on tells the statistics group once.
	int group = RTNLGRP_STATS;
	KEXPECT_EQ(listener->ops->setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
					     sizeof(group), false), 0);
	for (int i = 0; i < 2; i++) {
		stats_request(&r, RTM_SETSTATS, NLM_F_ACK, 1, 0);
		len = stats_attr(&r, IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, 0, 1, false);
		KEXPECT_EQ(send_request(sock, &r, len), (int)len);
		n = receive(sock, buf, sizeof(buf));
		KEXPECT_EQ(ack_error(buf, n, &text), 0);
	}
	n = receive(listener, buf, sizeof(buf));
	KEXPECT_TRUE(n > 0 && reinterpret_cast<struct nlmsghdr *>(buf)->nlmsg_type == RTM_NEWSTATS);
	KEXPECT_TRUE(hw_info(buf, &request, &used) && request == 1);
	KEXPECT_TRUE(receive(listener, buf, sizeof(buf)) <= 0, "a second notification");
	len = stats_request(&r, RTM_GETSTATS, 0, 1, OFFLOAD);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_TRUE(l3_stats_present(buf));
	stats_request(&r, RTM_SETSTATS, NLM_F_ACK, 1, 0);
	len = stats_attr(&r, IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, 0, 0, false);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	n = receive(sock, buf, sizeof(buf));
	KEXPECT_EQ(ack_error(buf, n, &text), 0);
	KEXPECT_FALSE(init_net.loopback_dev->offload_xstats_l3);

	// The dump: one message per device, then DONE.
	len = stats_request(&r, RTM_GETSTATS, NLM_F_DUMP, 0, LINK_64);
	KEXPECT_EQ(send_request(sock, &r, len), (int)len);
	int msgs = 0;
	bool done = read_dump(sock, [&](const struct nlmsghdr *nlh) {
		KEXPECT_EQ(nlh->nlmsg_type, RTM_NEWSTATS);
		msgs++;
	});
	KEXPECT_TRUE(msgs >= 1);
	KEXPECT_TRUE(done);
	sock_release(listener);
	sock_release(sock);
}

namespace {

// A kind of device that drops what it is sent, registered by the tests.
netdev_tx_t ktkind_xmit(struct sk_buff *skb, struct net_device *dev)
{
	(void)dev;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops ktkind_netdev_ops = {
	.ndo_start_xmit = ktkind_xmit,
};

void ktkind_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ktkind_netdev_ops;
	dev->needs_free_netdev = true;
}

struct rtnl_link_ops ktkind_ops = {};

void ktkind_init(struct rtnl_link_ops *ops, const char *kind)
{
	*ops = {};
	ops->kind = kind;
	ops->setup = ktkind_setup;
}

// A request of up to 256 bytes with nests.
struct big_link_request {
	struct link_request r;
	unsigned char more[192];
};

void put_attr(struct link_request *r, u16 type, const void *data, u16 len)
{
	add_attr(r, type, data, len, (u16)(NLA_HDRLEN + len));
}

void put_u32(struct link_request *r, u16 type, u32 v)
{
	put_attr(r, type, &v, sizeof(v));
}

struct nlattr *nest_start(struct link_request *r, u16 type)
{
	struct nlattr *a = reinterpret_cast<struct nlattr *>((unsigned char *)r + NLMSG_ALIGN(r->nlh.nlmsg_len));
	a->nla_type = type;
	r->nlh.nlmsg_len = NLMSG_ALIGN(r->nlh.nlmsg_len) + NLA_HDRLEN;
	return a;
}

void nest_end(struct link_request *r, struct nlattr *a)
{
	a->nla_len = (u16)((unsigned char *)r + r->nlh.nlmsg_len - (unsigned char *)a);
}

void put_kind(struct link_request *r, const char *kind)
{
	struct nlattr *li = nest_start(r, IFLA_LINKINFO);
	put_attr(r, IFLA_INFO_KIND, kind, (u16)(strlen(kind) + 1));
	nest_end(r, li);
}

// Sends the request and returns the acknowledged error (1 when there was
// no acknowledgement); *text the extended message, if any.
int transact(struct socket *sock, struct link_request *r, const char **text)
{
	r->nlh.nlmsg_flags |= NLM_F_ACK;
	if (send_request(sock, r, r->nlh.nlmsg_len) != (int)r->nlh.nlmsg_len)
		return 1;
	*text = nullptr;
	for (int i = 0; i < 8; i++) {
		int n = receive(sock, buf, sizeof(buf));
		if (n <= 0)
			return 1;
		const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		if (nlh->nlmsg_type == NLMSG_ERROR)
			return ack_error(buf, n, text);
	}
	return 1;
}

bool text_is(const char *text, const char *want)
{
	return text && !strcmp(text, want);
}

struct net_device *dev_named(const char *name)
{
	rtnl_lock();
	struct net_device *dev = __dev_get_by_name(&init_net, name);
	rtnl_unlock();
	return dev;
}

} // namespace

KTEST(netlink, link_kinds_register_once_and_take_their_devices_along)
{
	net_ktest_bring_up();
	struct rtnl_link_ops a, b;
	ktkind_init(&a, "ktkind-a");
	ktkind_init(&b, "ktkind-a");
	KEXPECT_EQ(rtnl_link_register(&a), 0);
	KEXPECT_EQ(rtnl_link_register(&b), -EEXIST, "a second kind of the same name");
	KEXPECT_TRUE(a.dellink, "a kind that creates devices has no removal");
	rtnl_lock();
	KEXPECT_TRUE(rtnl_link_ops_get("ktkind-a") == &a);
	KEXPECT_TRUE(rtnl_link_ops_get("ktkind") == nullptr, "kinds are found by the exact name");
	rtnl_unlock();

	// Devices of the kind in two namespaces go with it.
	struct net *other = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(other));
	struct nlattr *tb[IFLA_MAX + 1] = {};
	rtnl_lock();
	struct net *nets[] = {&init_net, &init_net, other};
	for (struct net *net : nets) {
		struct net_device *dev = rtnl_create_link(net, "ktk%d", NET_NAME_ENUM, &a, tb, nullptr);
		KEXPECT_FALSE(IS_ERR(dev));
		if (!IS_ERR(dev)) {
			KEXPECT_EQ(register_netdevice(dev), 0);
			KEXPECT_EQ(rtnl_configure_link(dev, nullptr, 0, nullptr), 0);
		}
	}
	KEXPECT_TRUE(__dev_get_by_name(&init_net, "ktk1") && __dev_get_by_name(other, "ktk0"));
	rtnl_unlock();
	rtnl_link_unregister(&a);
	rtnl_lock();
	KEXPECT_FALSE(__dev_get_by_name(&init_net, "ktk0") || __dev_get_by_name(&init_net, "ktk1") ||
		      __dev_get_by_name(other, "ktk0"), "a device outlived its kind");
	KEXPECT_TRUE(rtnl_link_ops_get("ktkind-a") == nullptr);
	rtnl_unlock();
	put_net(other);

	// Kinds whose data could not be described are refused.
	struct rtnl_link_ops wide;
	ktkind_init(&wide, "ktkind-wide");
	wide.maxtype = RTNL_MAX_TYPE + 1;
	KEXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
}

KTEST(netlink, links_of_a_kind_are_made_changed_and_deleted)
{
	net_ktest_bring_up();
	ktkind_init(&ktkind_ops, "ktkind");
	KASSERT_EQ(rtnl_link_register(&ktkind_ops), 0);
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct big_link_request big;
	struct link_request *r = &big.r;
	const char *text;

	// Without a name the kind's template numbers the devices.
	for (int i = 0; i < 2; i++) {
		link_request(r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
		put_u32(r, IFLA_GROUP, 7);
		put_kind(r, "ktkind");
		KEXPECT_EQ(transact(sock, r, &text), 0, "creating device %d: %s", i, text ? text : "");
	}
	struct net_device *d0 = dev_named("ktkind0"), *d1 = dev_named("ktkind1");
	KASSERT_TRUE(d0 && d1, "the devices were not made from the template");
	KEXPECT_TRUE(d0->rtnl_link_ops == &ktkind_ops && d0->group == 7);
	KEXPECT_EQ(d0->rtnl_link_state, (u8)RTNL_LINK_INITIALIZED);

	// A get reports the kind.
	link_request(r, RTM_GETLINK, 0, d0->ifindex);
	KEXPECT_EQ(send_request(sock, r, r->nlh.nlmsg_len), (int)r->nlh.nlmsg_len);
	int n = receive(sock, buf, sizeof(buf));
	KASSERT_TRUE(n > 0);
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
	struct nlattr *tb[IFLA_MAX + 1], *li[IFLA_INFO_MAX + 1];
	KEXPECT_EQ(nla_parse_deprecated(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
					nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), nullptr, nullptr), 0);
	KASSERT_TRUE(tb[IFLA_LINKINFO], "no kind nest");
	KEXPECT_EQ(nla_parse_deprecated(li, IFLA_INFO_MAX, static_cast<const struct nlattr *>(nla_data(tb[IFLA_LINKINFO])),
					nla_len(tb[IFLA_LINKINFO]), nullptr, nullptr), 0);
	KEXPECT_TRUE(li[IFLA_INFO_KIND] && !strcmp(static_cast<const char *>(nla_data(li[IFLA_INFO_KIND])), "ktkind"));

	// Requests that are refused, with what they are told.
	struct refused {
		const char *what;
		int type, flags, ifindex;
		u16 attr;
		u32 value;
		bool kind;
		int error;
		const char *text;
	} cases[] = {
		{"existing device with EXCL", RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, d0->ifindex, 0, 0, false, -EEXIST, nullptr},
		{"existing device with REPLACE", RTM_NEWLINK, NLM_F_REPLACE, d0->ifindex, 0, 0, false, -EOPNOTSUPP, nullptr},
		{"no transmit queue", RTM_NEWLINK, NLM_F_CREATE, 0, IFLA_NUM_TX_QUEUES, 0, true, -EINVAL, "Invalid number of transmit queues"},
		{"too many transmit queues", RTM_NEWLINK, NLM_F_CREATE, 0, IFLA_NUM_TX_QUEUES, 4097, true, -EINVAL, "Invalid number of transmit queues"},
		{"too many receive queues", RTM_NEWLINK, NLM_F_CREATE, 0, IFLA_NUM_RX_QUEUES, 4097, true, -EINVAL, "Invalid number of receive queues"},
		{"gso size under the policy's floor", RTM_NEWLINK, NLM_F_CREATE, 0, IFLA_GSO_MAX_SIZE, 320, true, -ERANGE, nullptr},
		{"gso size past the device's", RTM_SETLINK, 0, d0->ifindex, IFLA_GSO_MAX_SIZE, 65537, false, -EINVAL, "too big gso_max_size"},
		{"negative index", RTM_NEWLINK, NLM_F_CREATE, -3, 0, 0, true, -EINVAL, "ifindex can't be negative"},
		{"unknown device without create", RTM_NEWLINK, 0, 12345, 0, 0, false, -ENODEV, nullptr},
		{"deleting a device of no kind", RTM_DELLINK, 0, 1, 0, 0, false, -EOPNOTSUPP, nullptr},
		{"deleting group 0", RTM_DELLINK, 0, 0, IFLA_GROUP, 0, false, -EPERM, nullptr},
		{"deleting a group without members", RTM_DELLINK, 0, 0, IFLA_GROUP, 99, false, -ENODEV, nullptr},
		{"deleting by namespace file", RTM_DELLINK, 0, d0->ifindex, IFLA_NET_NS_FD, 0, false, -EOPNOTSUPP, "specified netns attribute not supported"},
		{"a report-only attribute", RTM_SETLINK, 0, d0->ifindex, IFLA_ALLMULTI, 1, false, -EINVAL, nullptr},
	};
	for (auto &c : cases) {
		link_request(r, c.type, c.flags, c.ifindex);
		if (c.attr)
			put_u32(r, c.attr, c.value);
		if (c.kind)
			put_kind(r, "ktkind");
		KEXPECT_EQ(transact(sock, r, &text), c.error, "%s", c.what);
		if (c.text)
			KEXPECT_TRUE(text_is(text, c.text), "%s: told \"%s\"", c.what, text ? text : "(nothing)");
	}
	link_request(r, RTM_SETLINK, 0, d0->ifindex);
	put_u32(r, IFLA_NET_NS_PID, 1);
	put_u32(r, IFLA_NET_NS_FD, 0);
	KEXPECT_EQ(transact(sock, r, &text), -EINVAL);
	KEXPECT_TRUE(text_is(text, "multiple netns identifying attributes specified"));

	// 4096 transmit queues are allowed; the device is then taken out by name.
	link_request(r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	put_attr(r, IFLA_IFNAME, "ktwide", 7);
	put_u32(r, IFLA_NUM_TX_QUEUES, 4096);
	put_kind(r, "ktkind");
	KEXPECT_EQ(transact(sock, r, &text), 0);
	struct net_device *wide = dev_named("ktwide");
	KEXPECT_TRUE(wide && wide->num_tx_queues == 4096);
	link_request(r, RTM_DELLINK, 0);
	put_attr(r, IFLA_IFNAME, "ktwide", 7);
	KEXPECT_EQ(transact(sock, r, &text), 0);
	KEXPECT_FALSE(dev_named("ktwide"));

	// A change that fails part way keeps what it did before.
	link_request(r, RTM_SETLINK, 0, d0->ifindex);
	put_u32(r, IFLA_MTU, 1400);
	put_u32(r, IFLA_MASTER, 12345);
	KEXPECT_EQ(transact(sock, r, &text), -EINVAL);
	KEXPECT_EQ(d0->mtu, 1400u, "the change before the failure was undone");

	// Up is taken only from states that allow it and not while dormant.
	struct {
		unsigned char from;
		bool dormant;
		unsigned char to;
	} oper[] = {{IF_OPER_DOWN, false, IF_OPER_DOWN},
		    {IF_OPER_UNKNOWN, true, IF_OPER_UNKNOWN},
		    {IF_OPER_DORMANT, false, IF_OPER_UP}};
	for (auto &o : oper) {
		rtnl_lock();
		netdev_set_operstate(d0, o.from);
		if (o.dormant)
			set_bit(__LINK_STATE_DORMANT, &d0->state);
		rtnl_unlock();
		link_request(r, RTM_SETLINK, 0, d0->ifindex);
		u8 up = IF_OPER_UP;
		put_attr(r, IFLA_OPERSTATE, &up, 1);
		KEXPECT_EQ(transact(sock, r, &text), 0);
		KEXPECT_EQ(d0->operstate, o.to, "up asked from %u%s", o.from, o.dormant ? ", dormant" : "");
		clear_bit(__LINK_STATE_DORMANT, &d0->state);
	}

	// A group is changed as one.
	link_request(r, RTM_NEWLINK, 0);
	put_u32(r, IFLA_GROUP, 7);
	put_u32(r, IFLA_MTU, 1300);
	KEXPECT_EQ(transact(sock, r, &text), 0);
	KEXPECT_TRUE(d0->mtu == 1300 && d1->mtu == 1300, "the group was not changed as one");
	link_request(r, RTM_NEWLINK, 0);
	put_u32(r, IFLA_GROUP, 98);
	KEXPECT_EQ(transact(sock, r, &text), 0, "a group without members");

	// A group holding a device of no kind is not deleted at all.
	rtnl_lock();
	dev_set_group(init_net.loopback_dev, 7);
	rtnl_unlock();
	link_request(r, RTM_DELLINK, 0);
	put_u32(r, IFLA_GROUP, 7);
	KEXPECT_EQ(transact(sock, r, &text), -EOPNOTSUPP);
	KEXPECT_TRUE(dev_named("ktkind0") && dev_named("ktkind1"));
	rtnl_lock();
	dev_set_group(init_net.loopback_dev, 0);
	rtnl_unlock();
	KEXPECT_EQ(transact(sock, r, &text), 0);
	KEXPECT_FALSE(dev_named("ktkind0") || dev_named("ktkind1"), "the group outlived its deletion");

	// A kind that no module provides, after one request for it.
	link_request(r, RTM_NEWLINK, NLM_F_CREATE);
	put_kind(r, "ktnosuchkind");
	KEXPECT_EQ(transact(sock, r, &text), -EOPNOTSUPP);
	KEXPECT_TRUE(text_is(text, "Unknown device type"));
	sock_release(sock);
	rtnl_link_unregister(&ktkind_ops);
}

namespace {

// A nested attribute's child of the given type, or nothing.
const struct nlattr *child(const struct nlattr *nest, int type)
{
	const struct nlattr *a;
	int rem;
	nla_for_each_attr(a, static_cast<const struct nlattr *>(nla_data(nest)), nla_len(nest), rem)
		if (nla_type(a) == type)
			return a;
	return nullptr;
}

u64 u64_of(const struct nlattr *a)
{
	u64 v = 0;
	if (a)
		memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

struct nla_policy nest_a[6], nest_b[3], many[12];

} // namespace

namespace {

// What a link dump listed: the device indexes, the flags every message
// carried, and the error it ended with (1: it never ended).
struct link_dump {
	int count;
	int index[16];
	unsigned int common_flags;
	int error;
	const char *text;
};

struct link_dump run_link_dump(struct socket *sock, struct link_request *r)
{
	struct link_dump d = {0, {}, ~0u, 1, nullptr};
	if (send_request(sock, r, r->nlh.nlmsg_len) != (int)r->nlh.nlmsg_len)
		return d;
	for (int batch = 0; batch < 16 && d.error == 1; batch++) {
		int n = receive(sock, buf, sizeof(buf));
		if (n <= 0)
			break;
		const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		for (int rem = n; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			if (nlh->nlmsg_type == NLMSG_ERROR) {
				d.error = ack_error(reinterpret_cast<const unsigned char *>(nlh), (int)nlh->nlmsg_len,
						    &d.text);
				break;
			}
			if (nlh->nlmsg_type == NLMSG_DONE) {
				d.error = *static_cast<const int *>(nlmsg_data(nlh));
				// The reason, if any, follows the error.
				const struct nlattr *a = reinterpret_cast<const struct nlattr *>(
					static_cast<const unsigned char *>(nlmsg_data(nlh)) + NLA_ALIGN(sizeof(int)));
				int left = (int)nlh->nlmsg_len - (int)NLMSG_LENGTH(NLA_ALIGN(sizeof(int)));
				for (; (nlh->nlmsg_flags & NLM_F_ACK_TLVS) && nla_ok(a, left); a = nla_next(a, &left))
					if (nla_type(a) == NLMSGERR_ATTR_MSG)
						d.text = static_cast<const char *>(nla_data(a));
				break;
			}
			d.common_flags &= nlh->nlmsg_flags;
			if (d.count < 16)
				d.index[d.count] = static_cast<const struct ifinfomsg *>(nlmsg_data(nlh))->ifi_index;
			d.count++;
		}
	}
	return d;
}

} // namespace

KTEST(netlink, link_dumps_filter_by_kind_and_master)
{
	net_ktest_bring_up();
	struct rtnl_link_ops kind;
	ktkind_init(&kind, "ktfilter");
	KASSERT_EQ(rtnl_link_register(&kind), 0);
	struct nlattr *none[IFLA_MAX + 1] = {};
	rtnl_lock();
	struct net_device *dev = rtnl_create_link(&init_net, "ktflt%d", NET_NAME_ENUM, &kind, none, nullptr);
	bool made = !IS_ERR(dev) && register_netdevice(dev) == 0;
	rtnl_unlock();
	KASSERT_TRUE(made, "no device of the filtered kind");
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct big_link_request big;
	struct link_request *r = &big.r;

	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	struct link_dump all = run_link_dump(sock, r);
	KEXPECT_EQ(all.error, 0);
	KEXPECT_TRUE(all.count >= 2 && !(all.common_flags & NLM_F_DUMP_FILTERED), "%d devices", all.count);

	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_kind(r, "ktfilter");
	struct link_dump of_kind = run_link_dump(sock, r);
	KEXPECT_EQ(of_kind.error, 0);
	KEXPECT_TRUE(of_kind.count == 1 && of_kind.index[0] == dev->ifindex, "%d devices of the kind",
		     of_kind.count);
	KEXPECT_TRUE(of_kind.common_flags & NLM_F_DUMP_FILTERED);

	// An unknown kind filters nothing.
	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_kind(r, "no-such-kind");
	KEXPECT_EQ(run_link_dump(sock, r).count, all.count);

	// No device here has a master: "no master" keeps all, a master none.
	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_u32(r, IFLA_MASTER, 0xffffffff);
	struct link_dump unmastered = run_link_dump(sock, r);
	KEXPECT_TRUE(unmastered.count == all.count && (unmastered.common_flags & NLM_F_DUMP_FILTERED));
	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_u32(r, IFLA_MASTER, (u32)dev->ifindex);
	struct link_dump below = run_link_dump(sock, r);
	KEXPECT_TRUE(below.error == 0 && below.count == 0, "%d devices below a device", below.count);

	// Strict requests name only what a dump understands.
	int one = 1;
	KEXPECT_EQ(sock->ops->setsockopt(sock, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one), false), 0);
	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_u32(r, IFLA_MTU, 1500);
	struct link_dump strict = run_link_dump(sock, r);
	KEXPECT_EQ(strict.error, -EINVAL);
	KEXPECT_TRUE(text_is(strict.text, "Unsupported attribute in link dump request"), "told %s",
		     strict.text ? strict.text : "(nothing)");
	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_u32(r, IFLA_TARGET_NETNSID, 77);
	strict = run_link_dump(sock, r);
	KEXPECT_EQ(strict.error, -EINVAL);
	KEXPECT_TRUE(text_is(strict.text, "Invalid target network namespace id"));
	link_request(r, RTM_GETLINK, NLM_F_DUMP);
	put_u32(r, IFLA_EXT_MASK, 1);
	struct nlattr *li = nest_start(r, IFLA_LINKINFO | NLA_F_NESTED);
	put_attr(r, IFLA_INFO_KIND, "ktfilter", 9);
	nest_end(r, li);
	struct link_dump masked = run_link_dump(sock, r);
	KEXPECT_TRUE(masked.error == 0 && masked.count == 1, "error %d (%s), %d devices", masked.error,
		     masked.text ? masked.text : "", masked.count);
	sock_release(sock);
	rtnl_link_unregister(&kind);
}

KTEST(netlink, a_device_moves_to_the_namespace_a_setlink_names)
{
	net_ktest_bring_up();
	struct net *other = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(other));
	int id = peernet2id_alloc(&init_net, other, GFP_KERNEL);
	KASSERT_TRUE(id >= 0);
	struct net_device *dev = net_ktest_plain_device("ktmv0");
	struct net_device *twin = net_ktest_plain_device("ktmv0");
	KASSERT_TRUE(dev && twin);
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	KASSERT_EQ(err, 0);
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct big_link_request big;
	struct link_request *r = &big.r;
	const char *text;

	link_request(r, RTM_SETLINK, 0, dev->ifindex);
	put_u32(r, IFLA_TARGET_NETNSID, (u32)id);
	put_u32(r, IFLA_NEW_IFINDEX, 77);
	KEXPECT_EQ(transact(sock, r, &text), 0, "moving the device: %s", text ? text : "");
	rtnl_lock();
	KEXPECT_TRUE(__dev_get_by_name(other, "ktmv0") == dev && dev_net(dev) == other);
	KEXPECT_EQ(__dev_get_by_name(&init_net, "ktmv0"), (struct net_device *)nullptr,
		   "the device stayed listed where it was");
	KEXPECT_EQ(dev->ifindex, 77);
	KEXPECT_EQ(__dev_get_by_index(other, 77), dev);

	// A device of the same name cannot follow without a new one; lo stays.
	dev_net_set(twin, &init_net);
	KEXPECT_EQ(register_netdevice(twin), 0);
	KEXPECT_EQ(__dev_change_net_namespace(twin, other, nullptr, 0), -EEXIST);
	KEXPECT_EQ(__dev_change_net_namespace(twin, other, "ktmv0", 0), -EEXIST);
	KEXPECT_EQ(__dev_change_net_namespace(twin, other, "ktmv%d", 77), -EBUSY,
		   "an index taken there");
	KEXPECT_EQ(dev_net(twin), &init_net, "a refused move left its namespace");
	KEXPECT_EQ(__dev_change_net_namespace(twin, other, "ktmv%d", 0), 0);
	KEXPECT_TRUE(!strcmp(twin->name, "ktmv1"), "moved as %s", twin->name);
	KEXPECT_EQ(__dev_change_net_namespace(init_net.loopback_dev, other, nullptr, 0), -EINVAL);
	rtnl_unlock();

	// A namespace named by a descriptor that is not open.
	link_request(r, RTM_SETLINK, 0, 1);
	put_u32(r, IFLA_NET_NS_FD, 9999);
	KEXPECT_EQ(transact(sock, r, &text), -EBADF);
	sock_release(sock);
	// The namespace takes its devices along when it goes.
	put_net(other);
}

KTEST(netlink, a_device_moves_to_the_namespace_of_a_process_or_a_namespace_file)
{
	net_ktest_bring_up();
	struct net *other = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(other));
	struct net_device *by_pid = net_ktest_plain_device("ktpid0");
	struct net_device *by_fd = net_ktest_plain_device("ktnsfd0");
	KASSERT_TRUE(by_pid && by_fd);
	rtnl_lock();
	int err = register_netdevice(by_pid);
	if (!err)
		err = register_netdevice(by_fd);
	rtnl_unlock();
	KASSERT_EQ(err, 0);
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct big_link_request big;
	struct link_request *r = &big.r;
	const char *text;

	// By process: the running task works in the other namespace while
	// the request, sent from the first, names it by its id.
	struct nsproxy *own = current->nsproxy;
	get_nsproxy(own);
	struct nsproxy *moved = create_new_namespaces(0, current, current->fs);
	KASSERT_FALSE(IS_ERR(moved));
	put_net(moved->net_ns);
	moved->net_ns = get_net(other);
	switch_task_namespaces(current, moved);
	link_request(r, RTM_SETLINK, 0, by_pid->ifindex);
	put_u32(r, IFLA_NET_NS_PID, (u32)current->pid);
	KEXPECT_EQ(transact(sock, r, &text), 0, "moving by process: %s", text ? text : "");
	switch_task_namespaces(current, own);
	KEXPECT_EQ(dev_net(by_pid), other, "the device is not in the process's namespace");

	// By a namespace file of the other namespace.
	int fd = open_namespace(&get_net(other)->ns);
	KEXPECT_TRUE(fd >= 0, "no descriptor for the namespace: %d", fd);
	if (fd >= 0) {
		link_request(r, RTM_SETLINK, 0, by_fd->ifindex);
		put_u32(r, IFLA_NET_NS_FD, (u32)fd);
		KEXPECT_EQ(transact(sock, r, &text), 0, "moving by file: %s", text ? text : "");
		KEXPECT_EQ(dev_net(by_fd), other, "the device is not in the file's namespace");
		close_fd((unsigned int)fd);
	}
	rtnl_lock();
	KEXPECT_EQ(__dev_get_by_name(other, "ktpid0"), by_pid);
	KEXPECT_EQ(__dev_get_by_name(&init_net, "ktnsfd0"), (struct net_device *)nullptr);
	rtnl_unlock();
	sock_release(sock);
	put_net(other);
}

KTEST(netlink, policy_sets_collect_what_they_nest_and_describe_each_type)
{
	// A: a plain byte, a nest of itself, a hole, a short string, a nest of B.
	nest_a[1].type = NLA_U8;
	nest_a[2].type = NLA_NESTED;
	nest_a[2].nested_policy = nest_a;
	nest_a[2].len = 5;
	nest_a[4].type = NLA_STRING;
	nest_a[4].len = 15;
	nest_a[5].type = NLA_NESTED;
	nest_a[5].nested_policy = nest_b;
	nest_a[5].len = 2;
	nest_b[1].type = NLA_U32;
	nest_b[1].validation_type = NLA_VALIDATE_MASK;
	nest_b[1].mask = 0xf;
	nest_b[2].type = NLA_FLAG;

	struct netlink_policy_dump_state *state = nullptr;
	KASSERT_EQ(netlink_policy_dump_add_policy(&state, nest_a, 5), 0);
	KEXPECT_EQ(netlink_policy_dump_add_policy(&state, nest_a, 3), 0);
	KEXPECT_EQ(netlink_policy_dump_get_policy_idx(state, nest_a, 5), 0);
	KEXPECT_EQ(netlink_policy_dump_get_policy_idx(state, nest_b, 2), 1, "the nested policy was not collected next");
	KEXPECT_EQ(netlink_policy_dump_get_policy_idx(state, nest_a, 3), 2, "another maxtype is another slot");

	struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);
	KASSERT_TRUE(skb);
	while (netlink_policy_dump_loop(state)) {
		struct nlattr *n = nla_nest_start(skb, CTRL_ATTR_POLICY);
		KASSERT_TRUE(n && !netlink_policy_dump_write(skb, state));
		nla_nest_end(skb, n);
	}
	// Which (policy, type) pairs were described, and what was said of a few.
	unsigned int seen[3] = {};
	const struct nlattr *top;
	int rem;
	nla_for_each_attr(top, reinterpret_cast<const struct nlattr *>(skb->data), (int)skb->len, rem) {
		// A type with nothing to describe leaves the wrapper empty.
		if (!nla_len(top))
			continue;
		const struct nlattr *pol = static_cast<const struct nlattr *>(nla_data(top));
		const struct nlattr *desc = static_cast<const struct nlattr *>(nla_data(pol));
		unsigned int p = nla_type(pol), t = nla_type(desc);
		KASSERT_TRUE(p < 3 && t < 6);
		seen[p] |= 1u << t;
		const struct nlattr *type = child(desc, NL_POLICY_TYPE_ATTR_TYPE);
		KEXPECT_TRUE(type, "policy %u type %u has no type word", p, t);
		if (p == 0 && t == 1) {
			KEXPECT_EQ(nla_get_u32(type), (u32)NL_ATTR_TYPE_U8);
			KEXPECT_EQ(u64_of(child(desc, NL_POLICY_TYPE_ATTR_MIN_VALUE_U)), 0u);
			KEXPECT_EQ(u64_of(child(desc, NL_POLICY_TYPE_ATTR_MAX_VALUE_U)), 255u);
		} else if (p == 0 && t == 2) {
			const struct nlattr *idx = child(desc, NL_POLICY_TYPE_ATTR_POLICY_IDX);
			KEXPECT_TRUE(idx && nla_get_u32(idx) == 0, "a nest of itself names another policy");
		} else if (p == 0 && t == 4) {
			const struct nlattr *max = child(desc, NL_POLICY_TYPE_ATTR_MAX_LENGTH);
			KEXPECT_TRUE(max && nla_get_u32(max) == 15);
			KEXPECT_FALSE(child(desc, NL_POLICY_TYPE_ATTR_MIN_LENGTH));
		} else if (p == 1 && t == 1) {
			KEXPECT_EQ(u64_of(child(desc, NL_POLICY_TYPE_ATTR_MASK)), 0xfu);
			KEXPECT_FALSE(child(desc, NL_POLICY_TYPE_ATTR_MAX_VALUE_U), "a mask entry also gave a range");
		}
	}
	KEXPECT_EQ(seen[0], 0x36u, "policy 0 described types %x", seen[0]);
	KEXPECT_EQ(seen[1], 0x6u, "policy 1 described types %x", seen[1]);
	KEXPECT_EQ(seen[2], 0x6u, "policy 2 described types %x", seen[2]);
	kfree_skb(skb);
	netlink_policy_dump_free(state);

	// Eleven distinct policies outgrow the first ten slots.
	state = nullptr;
	for (unsigned int i = 0; i < 11; i++)
		KEXPECT_EQ(netlink_policy_dump_add_policy(&state, many, i + 1), 0);
	KEXPECT_EQ(netlink_policy_dump_get_policy_idx(state, many, 11), 10);
	netlink_policy_dump_free(state);
}

namespace {

// A policy dump of nlctrl, optionally of one command; the command-to-
// policy maps it sends (command -> do and dump index, -1 when absent)
// and how many policy messages followed them.
int policy_dump(struct ktest_result *__ktest, struct socket *sock, const char *family, int op,
		int map[16][2], int *policies)
{
	struct {
		struct genl_request g;
		unsigned char more[32];
	} r = {};
	r.g.nlh.nlmsg_type = GENL_ID_CTRL;
	r.g.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK;
	r.g.nlh.nlmsg_seq = 9;
	r.g.genl.cmd = CTRL_CMD_GETPOLICY;
	r.g.genl.version = 1;
	struct link_request *lr = reinterpret_cast<struct link_request *>(&r);
	r.g.nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
	put_attr(lr, CTRL_ATTR_FAMILY_NAME, family, (u16)(strlen(family) + 1));
	if (op >= 0)
		put_u32(lr, CTRL_ATTR_OP, (u32)op);
	KEXPECT_EQ(send_request(sock, &r, r.g.nlh.nlmsg_len), (int)r.g.nlh.nlmsg_len);
	for (int i = 0; i < 16; i++)
		map[i][0] = map[i][1] = -1;
	*policies = 0;
	bool maps_done = false;
	for (int tries = 0; tries < 16; tries++) {
		int n = receive(sock, buf, sizeof(buf));
		if (n <= 0)
			return n;
		const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
		for (int rem = n; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			if (nlh->nlmsg_type == NLMSG_DONE)
				return 0;
			if (nlh->nlmsg_type == NLMSG_ERROR)
				return static_cast<const struct nlmsgerr *>(nlmsg_data(nlh))->error;
			struct nlattr *tb[CTRL_ATTR_MAX + 1];
			nla_parse_deprecated(tb, CTRL_ATTR_MAX, nlmsg_attrdata(nlh, GENL_HDRLEN),
					     nlmsg_attrlen(nlh, GENL_HDRLEN), nullptr, nullptr);
			KEXPECT_TRUE(tb[CTRL_ATTR_FAMILY_ID] != nullptr);
			if (tb[CTRL_ATTR_OP_POLICY]) {
				KEXPECT_FALSE(maps_done, "a command map came after the policies");
				const struct nlattr *cmd = static_cast<const struct nlattr *>(nla_data(tb[CTRL_ATTR_OP_POLICY]));
				int c = nla_type(cmd) & 15;
				const struct nlattr *d = child(cmd, CTRL_ATTR_POLICY_DO), *u = child(cmd, CTRL_ATTR_POLICY_DUMP);
				map[c][0] = d ? (int)nla_get_u32(d) : -1;
				map[c][1] = u ? (int)nla_get_u32(u) : -1;
			} else if (tb[CTRL_ATTR_POLICY]) {
				// Types without a description come as empty nests.
				maps_done = true;
				if (nla_len(tb[CTRL_ATTR_POLICY]))
					++*policies;
			}
		}
	}
	return 1;
}

} // namespace

KTEST(netlink, the_controller_dumps_command_policies)
{
	net_ktest_bring_up();
	struct socket *sock = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
	struct sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	KEXPECT_EQ(kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
	int map[16][2], policies;

	KEXPECT_EQ(policy_dump(__ktest, sock, "nlctrl", -1, map, &policies), 0);
	KEXPECT_TRUE(map[CTRL_CMD_GETFAMILY][0] == 0 && map[CTRL_CMD_GETFAMILY][1] == 0,
		     "family lookups map to %d/%d", map[CTRL_CMD_GETFAMILY][0], map[CTRL_CMD_GETFAMILY][1]);
	KEXPECT_TRUE(map[CTRL_CMD_GETPOLICY][0] == -1 && map[CTRL_CMD_GETPOLICY][1] == 1,
		     "policy dumps map to %d/%d", map[CTRL_CMD_GETPOLICY][0], map[CTRL_CMD_GETPOLICY][1]);
	// Family lookups: id and name; policy dumps: those and the command.
	KEXPECT_EQ(policies, 5);

	KEXPECT_EQ(policy_dump(__ktest, sock, "nlctrl", CTRL_CMD_GETPOLICY, map, &policies), 0);
	KEXPECT_TRUE(map[CTRL_CMD_GETPOLICY][0] == -1 && map[CTRL_CMD_GETPOLICY][1] == 0);
	KEXPECT_EQ(map[CTRL_CMD_GETFAMILY][0], -1, "a single command's dump mapped another");
	KEXPECT_EQ(policies, 3);

	KEXPECT_EQ(policy_dump(__ktest, sock, "nlctrl", 99, map, &policies), -ENOENT);
	KEXPECT_EQ(policy_dump(__ktest, sock, "no-such-family", -1, map, &policies), -ENOENT);
	sock_release(sock);
}

KTEST(netlink, an_attribute_refused_by_its_policy_is_described_in_the_ack)
{
	net_ktest_bring_up();
	struct socket *sock = rtnl_socket(__ktest);
	KASSERT_TRUE(sock);
	struct big_link_request big;
	struct link_request *r = &big.r;
	link_request(r, RTM_GETLINK, 0);
	put_attr(r, IFLA_IFNAME, "a-name-much-too-long-for-a-device", 34);
	KEXPECT_EQ(send_request(sock, r, r->nlh.nlmsg_len), (int)r->nlh.nlmsg_len);
	int n = receive(sock, buf, sizeof(buf));
	const char *text;
	KEXPECT_EQ(ack_error(buf, n, &text), -ERANGE);
	// The acknowledgement's attributes follow the copy of the request.
	const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf);
	const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(nlmsg_data(nlh));
	const struct nlattr *a = reinterpret_cast<const struct nlattr *>(
		(const unsigned char *)e + NLMSG_ALIGN(sizeof(*e) + e->msg.nlmsg_len - sizeof(struct nlmsghdr)));
	int rem = (int)nlh->nlmsg_len - (int)((const unsigned char *)a - buf);
	const struct nlattr *policy = nullptr;
	for (; nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) == NLMSGERR_ATTR_POLICY)
			policy = a;
	KASSERT_TRUE(policy, "the acknowledgement does not say which rule was broken");
	const struct nlattr *type = child(policy, NL_POLICY_TYPE_ATTR_TYPE);
	const struct nlattr *max = child(policy, NL_POLICY_TYPE_ATTR_MAX_LENGTH);
	KEXPECT_TRUE(type && nla_get_u32(type) == NL_ATTR_TYPE_STRING);
	KEXPECT_TRUE(max && nla_get_u32(max) == IFNAMSIZ - 1);
	sock_release(sock);
}

// In-kernel tests of netlink through a routing-netlink socket: a link dump
// that ends with DONE, bringing "lo" up with an acknowledgement and a
// notification to a listener, extended errors for malformed requests, and
// requests that are too short to be answered.
#include <kavro/err.h>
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

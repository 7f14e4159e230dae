/*
 * Sockets from user space: local sockets of the three types as pairs and
 * through names (pathname and abstract), their errors, partial reads,
 * peeking, shutdown and EPIPE; descriptors and credentials in control
 * messages with malformed control data refused and nothing leaked; netlink:
 * a link dump, bringing lo up, the generic controller, and extended errors
 * for malformed requests.
 */
#include "rt/rt.h"
#include <uapi/kavro/genetlink.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/rtnetlink.h>
#include <uapi/kavro/socket.h>

struct iovec {
	void *iov_base;
	size_t iov_len;
};

static long send_msg(int fd, const void *buf, size_t len, void *ctl, size_t ctllen, unsigned flags)
{
	struct iovec iov = {const_cast<void *>(buf), len};
	struct user_msghdr m = {};
	m.msg_iov = reinterpret_cast<struct ::iovec *>(&iov);
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = ctllen;
	return sys(__NR_sendmsg, fd, &m, flags);
}

static long recv_msg(int fd, void *buf, size_t len, void *ctl, size_t *ctllen, unsigned flags,
		     unsigned *oflags = nullptr)
{
	struct iovec iov = {buf, len};
	struct user_msghdr m = {};
	m.msg_iov = reinterpret_cast<struct ::iovec *>(&iov);
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = ctllen ? *ctllen : 0;
	long r = sys(__NR_recvmsg, fd, &m, flags);
	if (ctllen)
		*ctllen = m.msg_controllen;
	if (oflags)
		*oflags = m.msg_flags;
	return r;
}

static int abstract(struct sockaddr_un *a, const char *name)
{
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	size_t n = strlen(name);
	memcpy(a->sun_path + 1, name, n);
	return (int)(2 + 1 + n);
}

static void pairs(void)
{
	static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
	for (int type : types) {
		int sv[2];
		CHECK_RET(sys(__NR_socketpair, AF_UNIX, type, 0, sv), 0);
		char buf[16] = {};
		CHECK_RET(sys(__NR_recvfrom, sv[1], buf, sizeof(buf), MSGF_DONTWAIT, 0, 0), -EAGAIN);
		CHECK_RET(sys(__NR_sendto, sv[0], "hello", 5, 0, 0, 0), 5);
		CHECK_RET(sys(__NR_recvfrom, sv[1], buf, 2, MSGF_PEEK, 0, 0), 2);
		long r = sys(__NR_recvfrom, sv[1], buf, 3, 0, 0, 0);
		CHECK(r == 3, "type %d: first read %ld", type, r);
		r = sys(__NR_recvfrom, sv[1], buf, sizeof(buf), MSGF_DONTWAIT, 0, 0);
		// A stream keeps the rest; a record-based socket dropped it.
		if (type == SOCK_STREAM)
			CHECK(r == 2 && !memcmp(buf, "lo", 2), "stream rest %ld", r);
		else
			CHECK(r == -EAGAIN, "type %d: the rest of a record came back (%ld)", type, r);
		CHECK_RET(sys(__NR_shutdown, sv[0], SHUT_WR), 0);
		if (type != SOCK_DGRAM)
			CHECK_RET(sys(__NR_recvfrom, sv[1], buf, sizeof(buf), 0, 0, 0), 0);
		CHECK_RET(sys(__NR_sendto, sv[0], "x", 1, MSGF_NOSIGNAL, 0, 0), -EPIPE);
		struct ucred cred = {};
		int len = sizeof(cred);
		CHECK_RET(sys(__NR_getsockopt, sv[1], SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
		CHECK(cred.pid == (unsigned)sys(__NR_getpid), "peer pid %u", cred.pid);
		sys(__NR_close, sv[0]);
		sys(__NR_close, sv[1]);
	}
}

static void names(void)
{
	int a = (int)sys(__NR_socket, AF_UNIX, SOCK_STREAM, 0);
	int b = (int)sys(__NR_socket, AF_UNIX, SOCK_STREAM, 0);
	int c = (int)sys(__NR_socket, AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "/tmp-t-net.sock");
	int alen = 2 + (int)strlen(addr.sun_path);
	sys(__NR_unlink, addr.sun_path);
	CHECK_RET(sys(__NR_connect, b, &addr, alen), -ENOENT);
	CHECK_RET(sys(__NR_bind, a, &addr, alen), 0);
	CHECK_RET(sys(__NR_bind, c, &addr, alen), -EADDRINUSE);
	CHECK_RET(sys(__NR_connect, b, &addr, alen), -ECONNREFUSED);
	CHECK_RET(sys(__NR_listen, a, 4), 0);
	CHECK_RET(sys(__NR_connect, b, &addr, alen), 0);
	int acc = (int)sys(__NR_accept4, a, 0, 0, SOCKF_CLOEXEC);
	CHECK(acc >= 0, "accept %d", acc);
	CHECK_RET(sys(__NR_write, b, "ping", 4), 4);
	char buf[8] = {};
	CHECK_RET(sys(__NR_read, acc, buf, sizeof(buf)), 4);
	sys(__NR_close, acc);
	sys(__NR_close, a);
	sys(__NR_close, b);
	sys(__NR_close, c);
	sys(__NR_unlink, addr.sun_path);

	int d1 = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	int d2 = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un ab;
	int ablen = abstract(&ab, "t-net-abstract");
	CHECK_RET(sys(__NR_bind, d1, &ab, ablen), 0);
	CHECK_RET(sys(__NR_bind, d2, &ab, ablen), -EADDRINUSE);
	CHECK_RET(sys(__NR_sendto, d2, "dg", 2, 0, &ab, ablen), 2);
	struct sockaddr_un from = {};
	int fromlen = sizeof(from);
	CHECK_RET(sys(__NR_recvfrom, d1, buf, sizeof(buf), 0, &from, &fromlen), 2);
	CHECK(fromlen == 8 && from.sun_path[0] == 0, "sender's automatic name, length %d", fromlen);
	struct sockaddr_un none;
	int nlen = abstract(&none, "t-net-nobody");
	CHECK_RET(sys(__NR_sendto, d2, "x", 1, 0, &none, nlen), -ECONNREFUSED);
	sys(__NR_close, d1);
	sys(__NR_close, d2);
}

static void descriptors(void)
{
	int sv[2], p[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, sv), 0);
	CHECK_RET(sys(__NR_pipe, p), 0);
	alignas(8) unsigned char ctl[CMSG_SPACE(2 * sizeof(int))] = {};
	struct cmsghdr *h = reinterpret_cast<struct cmsghdr *>(ctl);
	h->cmsg_len = CMSG_LEN(2 * sizeof(int));
	h->cmsg_level = SOL_SOCKET;
	h->cmsg_type = SCM_RIGHTS;
	memcpy(h + 1, p, sizeof(p));
	CHECK_RET(send_msg(sv[0], "f", 1, ctl, sizeof(ctl), 0), 1);

	// Malformed control data is refused whole.
	h->cmsg_len = 4;
	CHECK_RET(send_msg(sv[0], "x", 1, ctl, sizeof(ctl), 0), -EINVAL);
	h->cmsg_len = sizeof(ctl) + 64;
	CHECK_RET(send_msg(sv[0], "x", 1, ctl, sizeof(ctl), 0), -EINVAL);
	// More descriptors than one message may carry.
	static int many[300];
	static unsigned char big[CMSG_SPACE(sizeof(many))];
	for (int &fd : many)
		fd = p[0];
	struct cmsghdr *bh = reinterpret_cast<struct cmsghdr *>(big);
	bh->cmsg_len = CMSG_LEN(sizeof(many));
	bh->cmsg_level = SOL_SOCKET;
	bh->cmsg_type = SCM_RIGHTS;
	memcpy(bh + 1, many, sizeof(many));
	CHECK_RET(send_msg(sv[0], "x", 1, big, sizeof(big), 0), -EINVAL);

	alignas(8) unsigned char rctl[CMSG_SPACE(2 * sizeof(int))] = {};
	size_t rlen = sizeof(rctl);
	char c;
	CHECK_RET(recv_msg(sv[1], &c, 1, rctl, &rlen, 0), 1);
	struct cmsghdr *r = reinterpret_cast<struct cmsghdr *>(rctl);
	CHECK(r->cmsg_type == SCM_RIGHTS && r->cmsg_len == CMSG_LEN(2 * sizeof(int)), "no descriptors");
	int got[2];
	memcpy(got, r + 1, sizeof(got));
	CHECK_RET(sys(__NR_write, got[1], "through", 7), 7);
	char buf[8] = {};
	CHECK_RET(sys(__NR_read, p[0], buf, sizeof(buf)), 7);

	// A socket sent over itself and closed in flight.
	int self[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_DGRAM, 0, self), 0);
	h->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(h + 1, &self[0], sizeof(int));
	CHECK_RET(send_msg(self[0], "s", 1, ctl, CMSG_SPACE(sizeof(int)), 0), 1);
	sys(__NR_close, self[0]);
	sys(__NR_close, self[1]);

	// Credentials when asked for.
	int on = 1;
	CHECK_RET(sys(__NR_setsockopt, sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
	CHECK_RET(sys(__NR_write, sv[0], "c", 1), 1);
	alignas(8) unsigned char cctl[CMSG_SPACE(sizeof(struct ucred))] = {};
	rlen = sizeof(cctl);
	CHECK_RET(recv_msg(sv[1], &c, 1, cctl, &rlen, 0), 1);
	struct cmsghdr *ch = reinterpret_cast<struct cmsghdr *>(cctl);
	CHECK(rlen && ch->cmsg_type == SCM_CREDENTIALS, "no credentials");

	int all[] = {sv[0], sv[1], p[0], p[1], got[0], got[1]};
	for (int fd : all)
		sys(__NR_close, fd);
}

static unsigned char nlbuf[16384];

// A netlink attribute header.
struct nla_hdr {
	unsigned short nla_len;
	unsigned short nla_type;
};

static int nl_socket(int proto)
{
	int fd = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW | SOCKF_CLOEXEC, proto);
	CHECK(fd >= 0, "netlink socket %d", fd);
	struct sockaddr_nl a = {};
	a.nl_family = AF_NETLINK;
	CHECK_RET(sys(__NR_bind, fd, &a, sizeof(a)), 0);
	int on = 1;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof(on)), 0);
	return fd;
}

struct link_req {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
	unsigned char attrs[32];
};

static int ack_of(long n)
{
	const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(nlbuf);
	if (n < (long)sizeof(*h) + 4 || h->nlmsg_type != NLMSG_ERROR)
		return 1;
	int e;
	memcpy(&e, h + 1, sizeof(e));
	return e;
}

static void netlink(void)
{
	int fd = nl_socket(NETLINK_ROUTE);
	struct link_req r = {};
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_GETLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.nlh.nlmsg_seq = 1;
	CHECK_RET(sys(__NR_sendto, fd, &r, r.nlh.nlmsg_len, 0, 0, 0), (long)r.nlh.nlmsg_len);
	bool lo = false, done = false;
	for (int i = 0; i < 16 && !done; i++) {
		long n = sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), 0, 0, 0);
		CHECK(n > 0, "dump read %ld", n);
		if (n <= 0)
			break;
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= n;) {
			const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(nlbuf + off);
			if (h->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			const struct ifinfomsg *ifm = reinterpret_cast<const struct ifinfomsg *>(h + 1);
			if (h->nlmsg_type == RTM_NEWLINK && ifm->ifi_index == 1)
				lo = true;
			off += NLMSG_ALIGN(h->nlmsg_len);
		}
	}
	CHECK(lo && done, "link dump: lo %d, done %d", lo, done);

	memset(&r, 0, sizeof(r));
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
	r.nlh.nlmsg_type = RTM_NEWLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r.ifm.ifi_index = 1;
	r.ifm.ifi_flags = IFF_UP;
	r.ifm.ifi_change = IFF_UP;
	CHECK_RET(sys(__NR_sendto, fd, &r, r.nlh.nlmsg_len, 0, 0, 0), (long)r.nlh.nlmsg_len);
	CHECK(ack_of(sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), 0, 0, 0)) == 0, "lo up not acknowledged");

	// An attribute longer than its message.
	r.nlh.nlmsg_type = RTM_GETLINK;
	r.nlh.nlmsg_flags = NLM_F_REQUEST;
	struct nla_hdr *a = reinterpret_cast<struct nla_hdr *>(r.attrs);
	a->nla_type = IFLA_IFNAME;
	a->nla_len = 200;
	memcpy(a + 1, "lo", 3);
	r.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg)) + 8;
	// Old callers' requests are parsed liberally: the bytes left over are
	// reported on the console and the request is answered.
	CHECK_RET(sys(__NR_sendto, fd, &r, r.nlh.nlmsg_len, 0, 0, 0), (long)r.nlh.nlmsg_len);
	CHECK(ack_of(sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), 0, 0, 0)) == 1,
	      "a liberal request with bytes left over was not answered");
	// A socket that asks for strict checks gets the error.
	int one = 1;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one)), 0);
	CHECK_RET(sys(__NR_sendto, fd, &r, r.nlh.nlmsg_len, 0, 0, 0), (long)r.nlh.nlmsg_len);
	CHECK(ack_of(sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), 0, 0, 0)) == -EINVAL,
	      "a malformed attribute was accepted under strict checks");
	// Truncated and oversized headers get no answer.
	r.nlh.nlmsg_len = 4;
	CHECK_RET(sys(__NR_sendto, fd, &r, 24, 0, 0, 0), 24);
	r.nlh.nlmsg_len = 1000;
	CHECK_RET(sys(__NR_sendto, fd, &r, 24, 0, 0, 0), 24);
	CHECK_RET(sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), MSGF_DONTWAIT, 0, 0), -EAGAIN);
	sys(__NR_close, fd);

	int g = nl_socket(NETLINK_GENERIC);
	struct {
		struct nlmsghdr nlh;
		struct genlmsghdr genl;
		unsigned char attrs[16];
	} q = {};
	q.nlh.nlmsg_type = GENL_ID_CTRL;
	q.nlh.nlmsg_flags = NLM_F_REQUEST;
	q.genl.cmd = CTRL_CMD_GETFAMILY;
	q.genl.version = 1;
	struct nla_hdr *na = reinterpret_cast<struct nla_hdr *>(q.attrs);
	na->nla_type = CTRL_ATTR_FAMILY_NAME;
	na->nla_len = 4 + 7;
	memcpy(na + 1, "nlctrl", 7);
	q.nlh.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN) + 12;
	CHECK_RET(sys(__NR_sendto, g, &q, q.nlh.nlmsg_len, 0, 0, 0), (long)q.nlh.nlmsg_len);
	long n = sys(__NR_recvfrom, g, nlbuf, sizeof(nlbuf), 0, 0, 0);
	const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(nlbuf);
	CHECK(n > 0 && h->nlmsg_type == GENL_ID_CTRL, "CTRL_CMD_GETFAMILY answered %ld type %d", n,
	      n > 0 ? h->nlmsg_type : -1);
	sys(__NR_close, g);
}

int main(int argc, char **argv, char **envp)
{
	pairs();
	names();
	descriptors();
	netlink();
	return rt_report();
}

/*
 * Sockets from user space: local sockets of the three types as pairs and
 * through names (pathname and abstract), their errors, partial reads,
 * peeking, shutdown and EPIPE; descriptors and credentials in control
 * messages with malformed control data refused and nothing leaked; netlink:
 * a link dump, bringing lo up, the generic controller, and extended errors
 * for malformed requests; the interface ioctls on lo and their errors; the
 * /proc/net listings of devices and of netlink, local and packet sockets;
 * packet rings of versions 2 and 3 mapped by the user and filled from lo;
 * frames sent from a transmit ring, with and without virtio-net headers;
 * receive stamps, marks and drop counts as control messages; a send's own
 * mark, delivery time and stamp requests as control messages; transmit
 * stamps read from the sender's error queue; network namespaces entered
 * by unshare, clone and setns.
 */
#include "rt/rt.h"
#include <uapi/kavro/errqueue.h>
#include <uapi/kavro/genetlink.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/if_packet.h>
#include <uapi/kavro/net_tstamp.h>
#include <uapi/kavro/rtnetlink.h>
#include <uapi/kavro/socket.h>
#include <uapi/kavro/sockios.h>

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

// Several datagrams in one call each way: lengths written back per entry,
// the partial batches, the flags that stop or refuse, and the timeout.
static void multi_messages(void)
{
	int sv[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	static char data[3][4] = {"a", "bb", "ccc"};
	static struct iovec iov[4];
	static struct mmsghdr m[4];
	memset(m, 0, sizeof(m));
	for (int i = 0; i < 3; i++) {
		iov[i] = {data[i], (size_t)i + 1};
		m[i].msg_hdr.msg_iov = reinterpret_cast<struct ::iovec *>(&iov[i]);
		m[i].msg_hdr.msg_iovlen = 1;
	}
	CHECK_RET(sys(__NR_sendmmsg, sv[0], m, 3, 0), 3);
	CHECK(m[0].msg_len == 1 && m[1].msg_len == 2 && m[2].msg_len == 3, "sent lengths %u %u %u",
	      m[0].msg_len, m[1].msg_len, m[2].msg_len);
	CHECK_RET(sys(__NR_sendmmsg, sv[0], m, 0, 0), 0);
	CHECK_RET(sys(__NR_sendmmsg, sv[0], m, 1, MSGF_CMSG_COMPAT), -EINVAL);

	static char in[4][8];
	static struct iovec riov[4];
	static struct mmsghdr r[4];
	memset(r, 0, sizeof(r));
	for (int i = 0; i < 4; i++) {
		riov[i] = {in[i], sizeof(in[i])};
		r[i].msg_hdr.msg_iov = reinterpret_cast<struct ::iovec *>(&riov[i]);
		r[i].msg_hdr.msg_iovlen = 1;
	}
	// Three queued, four asked for without waiting: three, and the
	// empty queue is not left behind as an error.
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 4, MSGF_DONTWAIT, 0), 3);
	CHECK(r[0].msg_len == 1 && r[1].msg_len == 2 && r[2].msg_len == 3 && !strcmp(in[2], "ccc"),
	      "received lengths %u %u %u", r[0].msg_len, r[1].msg_len, r[2].msg_len);
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 1, MSGF_DONTWAIT, 0), -EAGAIN);
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 1, MSGF_CMSG_COMPAT, 0), -EINVAL);

	// A bad second entry: the first is sent and counted.
	m[1].msg_hdr.msg_iov = reinterpret_cast<struct ::iovec *>(16);
	CHECK_RET(sys(__NR_sendmmsg, sv[0], m, 3, 0), 1);
	m[1].msg_hdr.msg_iov = reinterpret_cast<struct ::iovec *>(&iov[1]);
	// Waiting for one only: the queued datagram, then no wait for more.
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 4, MSGF_WAITFORONE, 0), 1);

	// A timeout that runs out after the first datagram: one, and no time left.
	CHECK_RET(sys(__NR_sendmmsg, sv[0], m, 2, 0), 2);
	struct {
		long sec, nsec;
	} t = {0, 1};
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 4, 0, &t), 1);
	CHECK(t.sec == 0 && t.nsec == 0, "time left %ld.%09ld", t.sec, t.nsec);
	struct {
		long sec, nsec;
	} bad = {-1, 0};
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 4, 0, &bad), -EINVAL);
	CHECK_RET(sys(__NR_recvmmsg, sv[1], r, 4, MSGF_DONTWAIT, 0), 1);
	sys(__NR_close, sv[0]);
	sys(__NR_close, sv[1]);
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

static int ifreq_call(int fd, unsigned long cmd, const char *name, struct ifreq *r)
{
	memset(r, 0, sizeof(*r));
	strcpy(r->ifr_name, name);
	return (int)sys(__NR_ioctl, fd, cmd, r);
}

static void ioctls(void)
{
	int fd = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq r;
	CHECK_RET(ifreq_call(fd, SIOCGIFINDEX, "lo", &r), 0);
	CHECK(r.ifr_ifindex == 1, "lo has index %d", r.ifr_ifindex);
	memset(&r, 0, sizeof(r));
	r.ifr_ifindex = 1;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCGIFNAME, &r), 0);
	CHECK(!strcmp(r.ifr_name, "lo"), "index 1 is named %s", r.ifr_name);
	r.ifr_ifindex = 9999;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCGIFNAME, &r), -ENODEV);

	// Down and up again through the flags, as the old tools do it.
	CHECK_RET(ifreq_call(fd, SIOCGIFFLAGS, "lo", &r), 0);
	CHECK((r.ifr_flags & (IFF_LOOPBACK | IFF_UP)) == (IFF_LOOPBACK | IFF_UP), "lo flags %#x",
	      r.ifr_flags);
	short up = r.ifr_flags;
	r.ifr_flags = (short)(up & ~IFF_UP);
	CHECK_RET(sys(__NR_ioctl, fd, SIOCSIFFLAGS, &r), 0);
	CHECK_RET(ifreq_call(fd, SIOCGIFFLAGS, "lo", &r), 0);
	CHECK(!(r.ifr_flags & IFF_UP), "lo still up: %#x", r.ifr_flags);
	r.ifr_flags = up;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCSIFFLAGS, &r), 0);
	CHECK_RET(ifreq_call(fd, SIOCGIFFLAGS, "lo", &r), 0);
	CHECK(r.ifr_flags & IFF_UP, "lo did not come back up: %#x", r.ifr_flags);

	CHECK_RET(ifreq_call(fd, SIOCGIFMTU, "lo", &r), 0);
	int mtu = r.ifr_mtu;
	CHECK(mtu >= 1500, "lo mtu %d", mtu);
	r.ifr_mtu = 1280;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCSIFMTU, &r), 0);
	CHECK_RET(ifreq_call(fd, SIOCGIFMTU, "lo", &r), 0);
	CHECK(r.ifr_mtu == 1280, "mtu now %d", r.ifr_mtu);
	r.ifr_mtu = -1;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCSIFMTU, &r), -EINVAL);
	r.ifr_mtu = mtu;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCSIFMTU, &r), 0);

	CHECK_RET(ifreq_call(fd, SIOCGIFHWADDR, "lo", &r), 0);
	CHECK(r.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK, "lo link type %d", r.ifr_hwaddr.sa_family);
	CHECK_RET(ifreq_call(fd, SIOCGIFTXQLEN, "lo", &r), 0);
	CHECK_RET(ifreq_call(fd, SIOCGIFFLAGS, "nosuch0", &r), -ENODEV);
	CHECK_RET(ifreq_call(fd, SIOCSIFFLAGS, "nosuch0", &r), -ENODEV);
	CHECK_RET(sys(__NR_ioctl, fd, SIOCGIFFLAGS, 8), -EFAULT);

	// No address family lists interfaces yet: the list is empty.
	struct ifconf ifc = {};
	ifc.ifc_len = 12345;
	CHECK_RET(sys(__NR_ioctl, fd, SIOCGIFCONF, &ifc), 0);
	CHECK(ifc.ifc_len == 0, "interface list of %d bytes", ifc.ifc_len);

	// A request of another kind that the family does not know, a bridge
	// request without bridging, a timestamp of a family without one.
	CHECK_RET(sys(__NR_ioctl, fd, 0x5499, 0), -ENOTTY);
	CHECK_RET(sys(__NR_ioctl, fd, SIOCBRADDBR, "br0"), -ENOPKG);
	int nl = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	long ts[2];
	CHECK_RET(sys(__NR_ioctl, nl, SIOCGSTAMP_OLD, ts), -ENOTTY);
	sys(__NR_close, nl);

	// The queue levels of a local datagram socket.
	int sv[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	CHECK_RET(sys(__NR_write, sv[0], "abc", 3), 3);
	CHECK_RET(sys(__NR_write, sv[0], "defgh", 5), 5);
	int inq = -1;
	CHECK_RET(sys(__NR_ioctl, sv[1], SIOCINQ, &inq), 0);
	CHECK(inq == 3, "input queue reports %d, not the first message's 3", inq);
	sys(__NR_close, sv[0]);
	sys(__NR_close, sv[1]);
	sys(__NR_close, fd);
}

static bool has(const char *s, const char *part)
{
	size_t n = strlen(part);
	for (; *s; s++)
		if (!strncmp(s, part, n))
			return true;
	return false;
}

// The whole text of a proc file, or an empty string.
static char proc_text[8192];
static const char *read_proc(const char *path)
{
	proc_text[0] = 0;
	int fd = (int)sys(__NR_open, path, O_RDONLY);
	if (fd < 0)
		return proc_text;
	long n = 0, r;
	while ((r = sys(__NR_read, fd, proc_text + n, sizeof(proc_text) - 1 - n)) > 0)
		n += r;
	proc_text[n] = 0;
	sys(__NR_close, fd);
	return proc_text;
}

static int lines(const char *s)
{
	int n = 0;
	for (; *s; s++)
		n += *s == '\n';
	return n;
}

#define PROCNET "/t-net-proc/net"

static void proc_files(void)
{
	long m = sys(__NR_mkdir, "/t-net-proc", 0755);
	CHECK(m == 0 || m == -EEXIST, "mkdir %ld", m);
	CHECK_RET(sys(__NR_mount, "proc", "/t-net-proc", "proc", 0, 0), 0);

	const char *t = read_proc(PROCNET "/dev");
	CHECK(has(t, "|bytes    packets errs drop fifo colls carrier compressed\n") &&
		      has(t, "\n    lo:"),
	      "/proc/net/dev: %.200s", t);

	// An abstract name with zero bytes, a pathname, and a listener.
	int d = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un ab = {};
	ab.sun_family = AF_UNIX;
	memcpy(ab.sun_path, "\0a\0b", 4);
	CHECK_RET(sys(__NR_bind, d, &ab, 2 + 4), 0);
	int l = (int)sys(__NR_socket, AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un pn = {};
	pn.sun_family = AF_UNIX;
	strcpy(pn.sun_path, "/t-net-listen.sock");
	sys(__NR_unlink, pn.sun_path);
	CHECK_RET(sys(__NR_bind, l, &pn, 2 + (int)strlen(pn.sun_path) + 1), 0);
	CHECK_RET(sys(__NR_listen, l, 1), 0);
	t = read_proc(PROCNET "/unix");
	CHECK(!strncmp(t, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56),
	      "/proc/net/unix header: %.80s", t);
	CHECK(has(t, " 00000000 00000000 0002 01 ") && has(t, " @a@b\n"),
	      "no datagram line with the abstract name: %.300s", t);
	CHECK(has(t, " 00000000 00010000 0001 01 ") && has(t, " /t-net-listen.sock\n"),
	      "no listener line with its path: %.300s", t);
	sys(__NR_close, d);
	sys(__NR_close, l);
	sys(__NR_unlink, pn.sun_path);

	t = read_proc(PROCNET "/netlink");
	CHECK(!strncmp(t, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n", 89),
	      "/proc/net/netlink header: %.100s", t);
	// At least the routing and generic kernel sockets.
	CHECK(lines(t) >= 3, "/proc/net/netlink has %d lines", lines(t));

	int p = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0x0300);
	CHECK(p >= 0, "packet socket %d", p);
	t = read_proc(PROCNET "/packet");
	CHECK(!strncmp(t, "sk               RefCnt Type Proto  Iface R Rmem   User   Inode\n", 64),
	      "/proc/net/packet header: %.80s", t);
	CHECK(has(t, " 3    0003   0     1 0 "), "no line of the raw socket: %.200s", t);
	sys(__NR_close, p);
	t = read_proc(PROCNET "/packet");
	CHECK(lines(t) == 1, "the closed packet socket is still listed: %.200s", t);

	// A socket whose only reference is a message on its own queue, closed
	// by the user: the collector finds it and it leaves the listing.
	int before = lines(read_proc(PROCNET "/unix"));
	int cyc[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, cyc), 0);
	alignas(8) unsigned char cctl[CMSG_SPACE(sizeof(int))] = {};
	struct cmsghdr *ch = reinterpret_cast<struct cmsghdr *>(cctl);
	ch->cmsg_len = CMSG_LEN(sizeof(int));
	ch->cmsg_level = SOL_SOCKET;
	ch->cmsg_type = SCM_RIGHTS;
	memcpy(ch + 1, &cyc[0], sizeof(int));
	CHECK_RET(send_msg(cyc[1], "s", 1, cctl, sizeof(cctl), 0), 1);
	CHECK(lines(read_proc(PROCNET "/unix")) == before + 2, "the pair is not listed");
	sys(__NR_close, cyc[0]);
	sys(__NR_close, cyc[1]);
	int after = -1;
	for (int i = 0; i < 200 && (after = lines(read_proc(PROCNET "/unix"))) != before; i++) {
		struct {
			long sec, nsec;
		} ten_ms = {0, 10000000};
		sys(__NR_nanosleep, &ten_ms, 0);
	}
	CHECK(after == before, "the socket held only by its own queue stays: %d lines, %d before",
	      after, before);

	// The listings take no writes.
	CHECK_RET(sys(__NR_open, PROCNET "/unix", O_WRONLY), -EACCES);

	// The namespace's directory lists its files.
	int dir = (int)sys(__NR_open, PROCNET, O_RDONLY | O_DIRECTORY);
	char dbuf[1024];
	long n = sys(__NR_getdents64, dir, dbuf, sizeof(dbuf));
	int found = 0;
	for (long off = 0; off < n;) {
		struct dirent64 *e = reinterpret_cast<struct dirent64 *>(dbuf + off);
		static const char *const want[] = {"dev", "netlink", "packet", "stat", "unix"};
		for (const char *w : want)
			found += !strcmp(e->d_name, w);
		off += e->d_reclen;
	}
	CHECK(found == 5, "/proc/net lists %d of its 5 files", found);
	sys(__NR_close, dir);
	CHECK_RET(sys(__NR_umount, "/t-net-proc", 0), 0);
}

struct pollfd_n {
	int fd;
	short events;
	short revents;
};

// A raw frame on lo with a type no protocol takes, sent from its own
// socket.
static const unsigned char ring_frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB5,
					   'k', 'a', 'v', 'r', 'o', '-', 'r', 'i', 'n', 'g'};

// lo's link-level address for a protocol number.
static struct sockaddr_ll lo_addr(unsigned short proto)
{
	struct sockaddr_ll lo = {};
	lo.sll_family = AF_PACKET;
	lo.sll_ifindex = 1;
	lo.sll_protocol = proto;
	return lo;
}

static void send_frame_on_lo(const unsigned char *frame, size_t len, unsigned short proto, int mark)
{
	int tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	if (mark)
		CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)), 0);
	struct sockaddr_ll to = lo_addr(proto);
	CHECK_RET(sys(__NR_sendto, tx, frame, len, 0, &to, sizeof(to)), (long)len);
	sys(__NR_close, tx);
}

static void send_on_lo(void)
{
	send_frame_on_lo(ring_frame, sizeof(ring_frame), 0xB588, 0);
}

// A raw packet socket hearing one protocol on lo.
static int lo_socket(unsigned short proto)
{
	int fd = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, proto);
	struct sockaddr_ll lo = lo_addr(proto);
	CHECK_RET(sys(__NR_bind, fd, &lo, sizeof(lo)), 0);
	return fd;
}

static int ring_socket(int version)
{
	int fd = lo_socket(0xB588);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_VERSION, &version, sizeof(version)), 0);
	return fd;
}

static bool wait_readable(int fd)
{
	struct pollfd_n p = {fd, 1, 0};
	return sys(__NR_poll, &p, 1, 2000) == 1 && (p.revents & 1);
}

// The frame's bytes at tp_mac and its link-level address after the header.
static void check_ring_frame(const char *frame, unsigned hdrlen, unsigned mac, unsigned snaplen)
{
	CHECK(snaplen == sizeof(ring_frame) && !memcmp(frame + mac, ring_frame, sizeof(ring_frame)),
	      "frame of %u bytes at %u", snaplen, mac);
	const struct sockaddr_ll *sll = reinterpret_cast<const struct sockaddr_ll *>(frame + hdrlen);
	CHECK(sll->sll_family == AF_PACKET && sll->sll_ifindex == 1 && sll->sll_protocol == 0xB588,
	      "address family %d index %d protocol %#x", sll->sll_family, sll->sll_ifindex,
	      sll->sll_protocol);
}

static void packet_rings(void)
{
	int fd = ring_socket(TPACKET_V2);
	int v = TPACKET_V1;
	int vlen = sizeof(v);
	CHECK_RET(sys(__NR_getsockopt, fd, SOL_PACKET, PKTOPT_HDRLEN, &v, &vlen), 0);
	CHECK(v == 32, "version 1 header of %d bytes", v);
	v = TPACKET_V3;
	CHECK_RET(sys(__NR_getsockopt, fd, SOL_PACKET, PKTOPT_HDRLEN, &v, &vlen), 0);
	CHECK(v == 48, "version 3 header of %d bytes", v);
	v = 5;
	CHECK_RET(sys(__NR_getsockopt, fd, SOL_PACKET, PKTOPT_HDRLEN, &v, &vlen), -EINVAL);

	// Version 2: two frames per page, requests checked.
	struct tpacket_req req = {4096, 2, 2048, 4};
	struct tpacket_req bad = req;
	bad.tp_frame_size = 2047;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &bad, sizeof(bad)), -EINVAL);
	bad = req;
	bad.tp_frame_nr = 5;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &bad, sizeof(bad)), -EINVAL);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &req, sizeof(req)), 0);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &req, sizeof(req)), -EBUSY);
	v = TPACKET_V3;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_VERSION, &v, sizeof(v)), -EBUSY);
	CHECK(is_err(rt_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)),
	      "a mapping of the wrong length was made");
	char *ring = static_cast<char *>(rt_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	CHECK(!is_err(ring), "ring mapping failed");
	if (!is_err(ring)) {
		send_on_lo();
		CHECK(wait_readable(fd), "no frame came into the version 2 ring");
		auto *h = reinterpret_cast<struct tpacket2_hdr *>(ring);
		CHECK(h->tp_status & TPS_USER, "frame 0 status %#x", h->tp_status);
		check_ring_frame(ring, 32, h->tp_mac, h->tp_snaplen);
		CHECK(h->tp_mac % 16 == 2 && h->tp_net == h->tp_mac + 14, "mac %u net %u", h->tp_mac,
		      h->tp_net);
		// While mapped the ring stays.
		struct tpacket_req none = {};
		CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &none, sizeof(none)), -EBUSY);
		h->tp_status = TPS_KERNEL;
		sys(__NR_munmap, ring, 8192);
		none.tp_frame_nr = 1;
		CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &none, sizeof(none)), -EINVAL);
		none.tp_frame_nr = 0;
		CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &none, sizeof(none)), 0);
	}
	sys(__NR_close, fd);

	// Version 3: frames packed into blocks, an idle block handed over by
	// its timer.
	fd = ring_socket(TPACKET_V3);
	struct tpacket_req3 r3 = {4096, 4, 2048, 8, 10, 0, 0};
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &r3, sizeof(struct tpacket_req)),
		  -EINVAL);
	struct tpacket_req3 small = r3;
	small.tp_sizeof_priv = 4096;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &small, sizeof(small)), -EINVAL);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_RX_RING, &r3, sizeof(r3)), 0);
	CHECK(is_err(rt_mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096)),
	      "a mapping at an offset was made");
	ring = static_cast<char *>(rt_mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	CHECK(!is_err(ring), "version 3 ring mapping failed");
	if (!is_err(ring)) {
		auto *b = reinterpret_cast<struct tpacket_block_desc *>(ring);
		CHECK(b->hdr.bh1.block_status == TPS_KERNEL && b->hdr.bh1.seq_num == 1,
		      "open block status %#x seq %llu", b->hdr.bh1.block_status,
		      (unsigned long long)b->hdr.bh1.seq_num);
		send_on_lo();
		CHECK(wait_readable(fd), "no block came out of the version 3 ring");
		unsigned st = b->hdr.bh1.block_status;
		CHECK((st & (TPS_USER | TPS_BLK_TMO)) == (TPS_USER | TPS_BLK_TMO) && b->hdr.bh1.num_pkts >= 1,
		      "block status %#x with %u frames", st, b->hdr.bh1.num_pkts);
		CHECK(b->hdr.bh1.offset_to_first_pkt == 48, "first frame at %u", b->hdr.bh1.offset_to_first_pkt);
		const char *f = ring + b->hdr.bh1.offset_to_first_pkt;
		auto *h3 = reinterpret_cast<const struct tpacket3_hdr *>(f);
		check_ring_frame(f, 48, h3->tp_mac, h3->tp_snaplen);
		struct tpacket_stats_v3 stats = {};
		int slen = sizeof(stats);
		CHECK_RET(sys(__NR_getsockopt, fd, SOL_PACKET, PKTOPT_STATISTICS, &stats, &slen), 0);
		CHECK(slen == 12 && stats.tp_packets >= 1 && stats.tp_drops == 0,
		      "statistics: %d bytes, %u packets, %u drops", slen, stats.tp_packets, stats.tp_drops);
		CHECK_RET(sys(__NR_getsockopt, fd, SOL_PACKET, PKTOPT_STATISTICS, &stats, &slen), 0);
		CHECK(stats.tp_packets == 0, "statistics not reset: %u", stats.tp_packets);
		b->hdr.bh1.block_status = TPS_KERNEL;
		sys(__NR_munmap, ring, 4 * 4096);
	}
	// Closing takes the ring down with the socket.
	sys(__NR_close, fd);
}

// Receive stamps: the time now in nanoseconds, and the control message of
// one level and type found in a received control area.
static long realtime_ns(void)
{
	struct {
		long sec, nsec;
	} t = {};
	sys(__NR_clock_gettime, 0, &t);
	return t.sec * 1000000000L + t.nsec;
}

static const struct cmsghdr *find_cmsg(const unsigned char *ctl, size_t len, int type,
				      int level = SOL_SOCKET)
{
	for (size_t off = 0; off + sizeof(struct cmsghdr) <= len;) {
		auto *c = reinterpret_cast<const struct cmsghdr *>(ctl + off);
		if (c->cmsg_len < sizeof(struct cmsghdr))
			break;
		if (c->cmsg_level == level && c->cmsg_type == type)
			return c;
		off += CMSG_ALIGN(c->cmsg_len);
	}
	return nullptr;
}

static const long *cmsg_words(const struct cmsghdr *c)
{
	return reinterpret_cast<const long *>(c + 1);
}

// A frame on lo for the stamp checks, with its own protocol number.
static void send_stamp_frame(int mark)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB6, 's', 't'};
	send_frame_on_lo(frame, sizeof(frame), 0xB688, mark);
}

static void drain(int fd)
{
	char buf[64];
	while (sys(__NR_recvfrom, fd, buf, sizeof(buf), MSGF_DONTWAIT, 0, 0) > 0) {
	}
}

static void timestamps(void)
{
	// Local datagrams: each option name gives its own layout and type.
	struct {
		int opt, type;
		long unit; // nanoseconds per unit of the second word
	} forms[] = {
		{SO_TIMESTAMP, SCM_TIMESTAMP, 1000},
		{SO_TIMESTAMPNS, SCM_TIMESTAMPNS, 1},
		{SO_TIMESTAMP_NEW, SCM_TIMESTAMP_NEW, 1000},
		{SO_TIMESTAMPNS_NEW, SCM_TIMESTAMPNS_NEW, 1},
	};
	int sv[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	int one = 1;
	for (auto &f : forms) {
		CHECK_RET(sys(__NR_setsockopt, sv[1], SOL_SOCKET, f.opt, &one, sizeof(one)), 0);
		for (auto &g : forms) {
			int v = -1;
			int vlen = sizeof(v);
			CHECK_RET(sys(__NR_getsockopt, sv[1], SOL_SOCKET, g.opt, &v, &vlen), 0);
			CHECK(v == (&g == &f), "option %d reads %d with %d set", g.opt, v, f.opt);
		}
		long before = realtime_ns();
		CHECK_RET(sys(__NR_sendto, sv[0], "t", 1, 0, 0, 0), 1);
		long after = realtime_ns();
		unsigned char ctl[64];
		size_t clen = sizeof(ctl);
		char c;
		CHECK_RET(recv_msg(sv[1], &c, 1, ctl, &clen, 0), 1);
		const struct cmsghdr *m = find_cmsg(ctl, clen, f.type);
		CHECK(m && m->cmsg_len == CMSG_LEN(16), "option %d: no stamp of type %d (%zu control bytes)",
		      f.opt, f.type, clen);
		if (m) {
			long ns = cmsg_words(m)[0] * 1000000000L + cmsg_words(m)[1] * f.unit;
			CHECK(cmsg_words(m)[1] * f.unit < 1000000000L && ns >= before - f.unit && ns <= after,
			      "option %d: stamp %ld outside [%ld, %ld]", f.opt, ns, before, after);
		}
	}
	// Off again: no stamp; too little room: the message is cut and flagged.
	int zero = 0;
	CHECK_RET(sys(__NR_setsockopt, sv[1], SOL_SOCKET, SO_TIMESTAMPNS_NEW, &zero, sizeof(zero)), 0);
	CHECK_RET(sys(__NR_sendto, sv[0], "u", 1, 0, 0, 0), 1);
	unsigned char ctl[64];
	size_t clen = sizeof(ctl);
	char c;
	CHECK_RET(recv_msg(sv[1], &c, 1, ctl, &clen, 0), 1);
	CHECK(clen == 0, "%zu control bytes with stamps off", clen);
	CHECK_RET(sys(__NR_setsockopt, sv[1], SOL_SOCKET, SO_TIMESTAMP, &one, sizeof(one)), 0);
	CHECK_RET(sys(__NR_sendto, sv[0], "v", 1, 0, 0, 0), 1);
	clen = sizeof(struct cmsghdr) + 8;
	unsigned oflags = 0;
	CHECK_RET(recv_msg(sv[1], &c, 1, ctl, &clen, 0, &oflags), 1);
	CHECK(oflags & MSGF_CTRUNC, "a cut stamp was not flagged (flags %#x)", oflags);
	sys(__NR_close, sv[0]);
	sys(__NR_close, sv[1]);

	// Packet sockets: structured stamps in both layouts, refused flags,
	// marks and the drop count.
	int fd = lo_socket(0xB688);
	struct so_timestamping bad = {1 << 20, 0};
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_TIMESTAMPING, &bad.flags, sizeof(int)), -EINVAL);
	bad.flags = SOF_TIMESTAMPING_BIND_PHC | SOF_TIMESTAMPING_RAW_HARDWARE;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_TIMESTAMPING, &bad, sizeof(bad)), -EINVAL);
	bad.flags = SOF_TIMESTAMPING_OPT_ID_TCP;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_TIMESTAMPING, &bad.flags, sizeof(int)), -EINVAL);
	int tsflags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	static const int ts_opts[] = {SO_TIMESTAMPING_OLD, SO_TIMESTAMPING_NEW};
	for (int opt : ts_opts) {
		CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, opt, &tsflags, sizeof(tsflags)), 0);
		struct so_timestamping got = {};
		int glen = sizeof(got);
		CHECK_RET(sys(__NR_getsockopt, fd, SOL_SOCKET, opt, &got, &glen), 0);
		CHECK(glen == 8 && got.flags == tsflags && got.bind_phc == -1, "timestamping reads %d bytes %#x %d",
		      glen, got.flags, got.bind_phc);
		long before = realtime_ns();
		send_stamp_frame(0);
		long after = realtime_ns();
		CHECK(wait_readable(fd), "no frame for the stamp check");
		clen = sizeof(ctl);
		char buf[64];
		CHECK(recv_msg(fd, buf, sizeof(buf), ctl, &clen, 0) > 0, "stamped frame not read");
		const struct cmsghdr *m = find_cmsg(ctl, clen, opt);
		CHECK(m && m->cmsg_len == CMSG_LEN(48), "option %d: no three-stamp record", opt);
		if (m) {
			const long *w = cmsg_words(m);
			long ns = w[0] * 1000000000L + w[1];
			CHECK(ns >= before && ns <= after && !w[2] && !w[3] && !w[4] && !w[5],
			      "option %d: software stamp %ld outside [%ld, %ld] or others set", opt, ns, before,
			      after);
		}
		drain(fd);
	}
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_TIMESTAMPING, &zero, sizeof(zero)), 0);

	// The mark, and with auxiliary data the frame's lengths beside it.
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVMARK, &one, sizeof(one)), 0);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_AUXDATA, &one, sizeof(one)), 0);
	send_stamp_frame(0x5a);
	CHECK(wait_readable(fd), "no frame for the mark check");
	clen = sizeof(ctl);
	char buf[64];
	long got = recv_msg(fd, buf, sizeof(buf), ctl, &clen, 0);
	CHECK(got > 0, "marked frame not read");
	const struct cmsghdr *m = find_cmsg(ctl, clen, SO_MARK);
	CHECK(m && *reinterpret_cast<const unsigned *>(m + 1) == 0x5a, "mark not reported");
	const struct cmsghdr *a = find_cmsg(ctl, clen, PKTOPT_AUXDATA, SOL_PACKET);
	CHECK(a && a->cmsg_len == CMSG_LEN(sizeof(struct tpacket_auxdata)),
	      "no auxiliary data");
	if (a) {
		auto *aux = reinterpret_cast<const struct tpacket_auxdata *>(a + 1);
		CHECK((aux->tp_status & TPS_USER) && aux->tp_len == got && aux->tp_snaplen == got &&
			      !aux->tp_mac,
		      "auxiliary data status %#x lengths %u/%u mac %u", aux->tp_status, aux->tp_len,
		      aux->tp_snaplen, aux->tp_mac);
	}
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_PACKET, PKTOPT_AUXDATA, &zero, sizeof(zero)), 0);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVMARK, &zero, sizeof(zero)), 0);
	drain(fd);
	// Reading the error queue does not take a frame from the receive queue.
	send_stamp_frame(0);
	CHECK(wait_readable(fd), "no frame for the error-queue check");
	CHECK_RET(sys(__NR_recvfrom, fd, buf, sizeof(buf), MSGF_ERRQUEUE | MSGF_DONTWAIT, 0, 0), -EAGAIN);
	CHECK(wait_readable(fd), "an error-queue read took a frame");
	drain(fd);
	// A six-byte address still comes in a whole 20-byte record.
	send_stamp_frame(0);
	CHECK(wait_readable(fd), "no frame for the name check");
	struct sockaddr_ll from;
	memset(&from, 0xff, sizeof(from));
	int flen = sizeof(from);
	CHECK(sys(__NR_recvfrom, fd, buf, sizeof(buf), 0, &from, &flen) > 0, "named frame not read");
	CHECK(flen == 20 && from.sll_halen == 6 && !from.sll_addr[6] && !from.sll_addr[7],
	      "name of %d bytes, address of %d", flen, from.sll_halen);
	drain(fd);

	// A small receive buffer overflows; the next frame queued tells how
	// many were lost.
	int small = 1;
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
	CHECK_RET(sys(__NR_setsockopt, fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)), 0);
	for (int i = 0; i < 16; i++)
		send_stamp_frame(0);
	drain(fd);
	send_stamp_frame(0);
	CHECK(wait_readable(fd), "no frame after the overflow");
	clen = sizeof(ctl);
	CHECK(recv_msg(fd, buf, sizeof(buf), ctl, &clen, 0) > 0, "frame after the overflow not read");
	m = find_cmsg(ctl, clen, SO_RXQ_OVFL);
	CHECK(m && *reinterpret_cast<const unsigned *>(m + 1) > 0, "no drop count after an overflow");
	sys(__NR_close, fd);
}

// The transmit ring: frames marked by the user go out on a send with no
// data, their slots come back free; a slot too long for a frame is marked
// and refused; version 3 slots must not chain.
static void transmit_ring(void)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB7,
					      't', 'x', '-', 'r', 'i', 'n', 'g'};
	int rx = lo_socket(0xB788);
	int tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int v = TPACKET_V2;
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_VERSION, &v, sizeof(v)), 0);
	struct tpacket_req req = {4096, 1, 2048, 2};
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_TX_RING, &req, sizeof(req)), 0);
	char *ring = static_cast<char *>(rt_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0));
	CHECK(!is_err(ring), "transmit ring mapping failed");
	if (is_err(ring)) {
		sys(__NR_close, tx);
		sys(__NR_close, rx);
		return;
	}
	struct sockaddr_ll to = lo_addr(0xB788);
	CHECK_RET(sys(__NR_sendto, tx, nullptr, 0, MSGF_DONTWAIT, &to, sizeof(to)), 0);
	struct pollfd_n p = {tx, 4, 0};
	CHECK(sys(__NR_poll, &p, 1, 0) == 1 && (p.revents & 4), "a free slot does not poll writable");

	auto *h0 = reinterpret_cast<struct tpacket2_hdr *>(ring);
	memcpy(ring + 32, frame, sizeof(frame));
	h0->tp_len = sizeof(frame);
	h0->tp_status = TPS_SEND_REQUEST;
	CHECK_RET(sys(__NR_sendto, tx, nullptr, 0, 0, &to, sizeof(to)), (long)sizeof(frame));
	CHECK(h0->tp_status == TPS_AVAILABLE, "sent slot status %#x", h0->tp_status);
	CHECK(wait_readable(rx), "the frame from the ring did not arrive");
	unsigned char buf[64] = {};
	CHECK_RET(sys(__NR_recvfrom, rx, buf, sizeof(buf), MSGF_DONTWAIT, 0, 0), (long)sizeof(frame));
	CHECK(!memcmp(buf, frame, sizeof(frame)), "the frame arrived changed");

	auto *h1 = reinterpret_cast<struct tpacket2_hdr *>(ring + 2048);
	h1->tp_len = 2048;
	h1->tp_status = TPS_SEND_REQUEST;
	CHECK_RET(sys(__NR_sendto, tx, nullptr, 0, 0, &to, sizeof(to)), -EMSGSIZE);
	CHECK(h1->tp_status == TPS_WRONG_FORMAT, "oversized slot status %#x", h1->tp_status);

	struct tpacket_req none = {};
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_TX_RING, &none, sizeof(none)), -EBUSY);
	sys(__NR_munmap, ring, 4096);
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_TX_RING, &none, sizeof(none)), 0);
	sys(__NR_close, tx);

	tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	v = TPACKET_V3;
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_VERSION, &v, sizeof(v)), 0);
	struct tpacket_req3 r3 = {4096, 1, 2048, 2, 0, 0, 0};
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_TX_RING, &r3, sizeof(r3)), 0);
	ring = static_cast<char *>(rt_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0));
	CHECK(!is_err(ring), "version 3 transmit ring mapping failed");
	if (!is_err(ring)) {
		auto *h3 = reinterpret_cast<struct tpacket3_hdr *>(ring);
		memcpy(ring + 48, frame, sizeof(frame));
		h3->tp_len = sizeof(frame);
		h3->tp_next_offset = 2048;
		h3->tp_status = TPS_SEND_REQUEST;
		CHECK_RET(sys(__NR_sendto, tx, nullptr, 0, 0, &to, sizeof(to)), -EINVAL);
		h3->tp_next_offset = 0;
		h3->tp_status = TPS_SEND_REQUEST;
		CHECK_RET(sys(__NR_sendto, tx, nullptr, 0, 0, &to, sizeof(to)), (long)sizeof(frame));
		CHECK(h3->tp_status == TPS_AVAILABLE, "version 3 slot status %#x", h3->tp_status);
		sys(__NR_munmap, ring, 4096);
	}
	sys(__NR_close, tx);
	drain(rx);
	sys(__NR_close, rx);
}

// Virtio-net headers: each frame sent and read comes after one; the
// header read back tells the checksum state the sender asked for.
static void vnet_headers(void)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB9,
					      'v', 'n', 'e', 't', '-', 'h', 'd', 'r'};
	int rx = lo_socket(0xB988);
	int tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int one = 1, twelve = 12;
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_VNET_HDR, &one, sizeof(one)), 0);
	CHECK_RET(sys(__NR_setsockopt, rx, SOL_PACKET, PKTOPT_VNET_HDR_SZ, &twelve, sizeof(twelve)), 0);
	struct sockaddr_ll to = lo_addr(0xB988);
	unsigned char out[sizeof(struct virtio_net_hdr) + sizeof(frame)];
	memcpy(out + sizeof(struct virtio_net_hdr), frame, sizeof(frame));
	struct row {
		struct virtio_net_hdr h;
		size_t len;
		long sent;
		unsigned char flags; // what the reader's header says, when sent
	};
	const struct row rows[] = {
		{{}, sizeof(out), (long)sizeof(out), 0},
		{{VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 20, 0}, sizeof(out), (long)sizeof(out),
		 VIRTIO_NET_HDR_F_NEEDS_CSUM},
		{{}, 5, -EINVAL, 0},
		{{0, 2, 0, 100, 0, 0}, sizeof(out), -EINVAL, 0},
		{{0, VIRTIO_NET_HDR_GSO_TCPV4, 0, 0, 0, 0}, sizeof(out), -EINVAL, 0},
		{{0, 0, 200, 0, 0, 0}, sizeof(out), -EINVAL, 0},
		{{VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 20, 4}, sizeof(out), -EINVAL, 0},
	};
	for (const struct row &r : rows) {
		memcpy(out, &r.h, sizeof(r.h));
		long n = sys(__NR_sendto, tx, out, r.len, 0, &to, sizeof(to));
		CHECK(n == r.sent, "header flags %#x type %u: sent %ld, expected %ld", r.h.flags, r.h.gso_type,
		      n, r.sent);
		if (r.sent < 0 || n != r.sent)
			continue;
		CHECK(wait_readable(rx), "no frame after a virtio-net header");
		unsigned char in[64] = {};
		n = sys(__NR_recvfrom, rx, in, sizeof(in), MSGF_DONTWAIT, 0, 0);
		CHECK(n == (long)(12 + sizeof(frame)) && !memcmp(in + 12, frame, sizeof(frame)),
		      "read %ld bytes behind the header", n);
		struct virtio_net_hdr got;
		memcpy(&got, in, sizeof(got));
		CHECK(got.flags == r.flags && !got.gso_type &&
			      (r.flags != VIRTIO_NET_HDR_F_NEEDS_CSUM ||
			       (got.csum_start == r.h.csum_start && got.csum_offset == r.h.csum_offset)),
		      "header read: flags %#x type %u start %u offset %u", got.flags, got.gso_type,
		      got.csum_start, got.csum_offset);
		drain(rx);
	}
	// The buffer must hold at least the header.
	send_frame_on_lo(frame, sizeof(frame), 0xB988, 0);
	CHECK(wait_readable(rx), "no frame for the short read");
	unsigned char small[8];
	CHECK_RET(sys(__NR_recvfrom, rx, small, sizeof(small), MSGF_DONTWAIT, 0, 0), -EINVAL);
	drain(rx);
	sys(__NR_close, tx);
	sys(__NR_close, rx);
}

// A VLAN tag left in the frame: a datagram reader gets the data after it,
// the protocol inside it in its name and the tag in the auxiliary data.
static void vlan_in_band(void)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00,
					      0x01, 0x23, 0x88, 0xBB, 'v', 'l', 'a', 'n'};
	int rx = (int)sys(__NR_socket, AF_PACKET, SOCK_DGRAM, 0x0081);
	struct sockaddr_ll lo = lo_addr(0x0081);
	CHECK_RET(sys(__NR_bind, rx, &lo, sizeof(lo)), 0);
	int one = 1;
	CHECK_RET(sys(__NR_setsockopt, rx, SOL_PACKET, PKTOPT_AUXDATA, &one, sizeof(one)), 0);
	send_frame_on_lo(frame, sizeof(frame), 0x0081, 0);
	CHECK(wait_readable(rx), "no tagged frame");
	unsigned char ctl[256], buf[64];
	size_t clen = sizeof(ctl);
	long got = recv_msg(rx, buf, sizeof(buf), ctl, &clen, MSGF_DONTWAIT);
	CHECK(got == 8 && !memcmp(buf, frame + 14, 8), "tagged frame read as %ld bytes", got);
	const struct cmsghdr *a = find_cmsg(ctl, clen, PKTOPT_AUXDATA, SOL_PACKET);
	CHECK(a, "no auxiliary data for the tagged frame");
	if (a) {
		auto *aux = reinterpret_cast<const struct tpacket_auxdata *>(a + 1);
		CHECK(aux->tp_vlan_tci == 0x0123 && aux->tp_vlan_tpid == 0x8100 &&
			      (aux->tp_status & (TPS_VLAN_VALID | TPS_VLAN_TPID_VALID)) ==
				      (TPS_VLAN_VALID | TPS_VLAN_TPID_VALID),
		      "tag %#x protocol %#x status %#x", aux->tp_vlan_tci, aux->tp_vlan_tpid, aux->tp_status);
	}
	send_frame_on_lo(frame, sizeof(frame), 0x0081, 0);
	CHECK(wait_readable(rx), "no second tagged frame");
	struct sockaddr_ll from = {};
	int flen = sizeof(from);
	CHECK(sys(__NR_recvfrom, rx, buf, sizeof(buf), MSGF_DONTWAIT, &from, &flen) == 8, "second frame not read");
	CHECK(from.sll_protocol == 0xBB88, "name protocol %#x, not the one inside the tag", from.sll_protocol);
	drain(rx);
	sys(__NR_close, rx);
}

// Control messages of one send: a mark and a delivery time for that frame
// only, malformed or refused ones failing the send; the no-FCS option on a
// device that cannot take it; the delivery-time clock option.
static long send_ctl_to(int fd, const void *buf, size_t len, unsigned short proto, const void *ctl,
			size_t ctllen)
{
	struct sockaddr_ll to = lo_addr(proto);
	struct iovec iov = {const_cast<void *>(buf), len};
	struct user_msghdr m = {};
	m.msg_name = &to;
	m.msg_namelen = sizeof(to);
	m.msg_iov = reinterpret_cast<struct ::iovec *>(&iov);
	m.msg_iovlen = 1;
	m.msg_control = const_cast<void *>(ctl);
	m.msg_controllen = ctllen;
	return sys(__NR_sendmsg, fd, &m, 0);
}

// One control message of level/type with len payload bytes from data.
static size_t make_cmsg(unsigned char *ctl, int level, int type, const void *data, size_t len)
{
	auto *c = reinterpret_cast<struct cmsghdr *>(ctl);
	memset(ctl, 0, CMSG_SPACE(len));
	c->cmsg_len = CMSG_LEN(len);
	c->cmsg_level = level;
	c->cmsg_type = type;
	memcpy(c + 1, data, len);
	return CMSG_SPACE(len);
}

static void send_controls(void)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xBA, 'c', 'm', 's', 'g'};
	const unsigned short proto = 0xBA88;
	int rx = lo_socket(proto);
	int tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int one = 1;
	CHECK_RET(sys(__NR_setsockopt, rx, SOL_SOCKET, SO_RCVMARK, &one, sizeof(one)), 0);
	int mark = 0x11;
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)), 0);

	// The mark of one send, then the socket's own again.
	unsigned char ctl[64];
	unsigned int send_mark = 0x77;
	size_t clen = make_cmsg(ctl, SOL_SOCKET, SO_MARK, &send_mark, sizeof(send_mark));
	const unsigned int want[] = {0x77, 0x11};
	for (unsigned int w : want) {
		long n = w == 0x77 ? send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen)
				   : send_ctl_to(tx, frame, sizeof(frame), proto, nullptr, 0);
		CHECK(n == (long)sizeof(frame), "send for mark %#x: %ld", w, n);
		CHECK(wait_readable(rx), "no frame for mark %#x", w);
		unsigned char rctl[128], buf[64];
		size_t rlen = sizeof(rctl);
		CHECK(recv_msg(rx, buf, sizeof(buf), rctl, &rlen, MSGF_DONTWAIT) > 0, "marked frame not read");
		const struct cmsghdr *m = find_cmsg(rctl, rlen, SO_MARK);
		CHECK(m && *reinterpret_cast<const unsigned *>(m + 1) == w, "mark %#x, expected %#x",
		      m ? *reinterpret_cast<const unsigned *>(m + 1) : 0, w);
		drain(rx);
	}

	// Refused control data: each send fails and nothing goes out.
	struct bad_row {
		const char *what;
		int level, type;
		size_t len; // payload bytes
		long expect;
	} bad[] = {
		{"a short mark", SOL_SOCKET, SO_MARK, 2, -EINVAL},
		{"a long mark", SOL_SOCKET, SO_MARK, 8, -EINVAL},
		{"an option that is no send control", SOL_SOCKET, SO_KEEPALIVE, 4, -EINVAL},
		{"a delivery time without the clock option", SOL_SOCKET, SCM_TXTIME, 8, -EINVAL},
		{"a receive stamp request", SOL_SOCKET, SO_TIMESTAMPING, 4, -EINVAL},
		{"a short priority", SOL_SOCKET, SO_PRIORITY, 1, -EINVAL},
	};
	for (const bad_row &b : bad) {
		unsigned char payload[8];
		unsigned int rx_sw = SOF_TIMESTAMPING_RX_SOFTWARE;
		memset(payload, 0, sizeof(payload));
		memcpy(payload, &rx_sw, sizeof(rx_sw));
		clen = make_cmsg(ctl, b.level, b.type, payload, b.len);
		long n = send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen);
		CHECK(n == b.expect, "%s: sent %ld, expected %ld", b.what, n, b.expect);
	}
	// A header longer than the control area, and one shorter than itself.
	clen = make_cmsg(ctl, SOL_SOCKET, SO_MARK, &send_mark, sizeof(send_mark));
	reinterpret_cast<struct cmsghdr *>(ctl)->cmsg_len = clen + 8;
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), -EINVAL);
	reinterpret_cast<struct cmsghdr *>(ctl)->cmsg_len = 4;
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), -EINVAL);
	char buf[64];
	CHECK_RET(sys(__NR_recvfrom, rx, buf, sizeof(buf), MSGF_DONTWAIT, 0, 0), -EAGAIN);
	// Messages of other levels are not the socket layer's to refuse;
	// transmit stamp requests and a priority are taken.
	unsigned int word = 5;
	clen = make_cmsg(ctl, SOL_PACKET, 99, &word, sizeof(word));
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), (long)sizeof(frame));
	word = SOF_TIMESTAMPING_TX_SOFTWARE;
	clen = make_cmsg(ctl, SOL_SOCKET, SO_TIMESTAMPING, &word, sizeof(word));
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), (long)sizeof(frame));
	word = 7;
	clen = make_cmsg(ctl, SOL_SOCKET, SO_PRIORITY, &word, sizeof(word));
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), (long)sizeof(frame));
	drain(rx);

	// The delivery-time clock: set, read back, refused flags and sizes.
	struct sock_txtime tt = {};
	int tlen = sizeof(tt);
	CHECK_RET(sys(__NR_getsockopt, tx, SOL_SOCKET, SO_TXTIME, &tt, &tlen), 0);
	CHECK(tlen == 8 && tt.clockid == 0 && tt.flags == 0, "fresh clock option %d %#x", tt.clockid, tt.flags);
	tt = {1, SOF_TXTIME_REPORT_ERRORS};
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_TXTIME, &tt, sizeof(tt) - 1), -EINVAL);
	struct sock_txtime badt = {1, 4};
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_TXTIME, &badt, sizeof(badt)), -EINVAL);
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_TXTIME, &tt, sizeof(tt)), 0);
	tt = {};
	CHECK_RET(sys(__NR_getsockopt, tx, SOL_SOCKET, SO_TXTIME, &tt, &tlen), 0);
	CHECK(tt.clockid == 1 && tt.flags == SOF_TXTIME_REPORT_ERRORS, "clock option reads %d %#x",
	      tt.clockid, tt.flags);
	// A delivery time on the monotonic clock reaches nobody as a stamp:
	// the reader sees when the frame came, on its own clock.
	int ns_on = 1;
	CHECK_RET(sys(__NR_setsockopt, rx, SOL_SOCKET, SO_TIMESTAMPNS, &ns_on, sizeof(ns_on)), 0);
	unsigned long when = 12345UL * 1000000000UL;
	clen = make_cmsg(ctl, SOL_SOCKET, SCM_TXTIME, &when, 4);
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), -EINVAL);
	clen = make_cmsg(ctl, SOL_SOCKET, SCM_TXTIME, &when, sizeof(when));
	long before = realtime_ns();
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, ctl, clen), (long)sizeof(frame));
	CHECK(wait_readable(rx), "no frame with a delivery time");
	unsigned char rctl[128];
	size_t rlen = sizeof(rctl);
	CHECK(recv_msg(rx, buf, sizeof(buf), rctl, &rlen, MSGF_DONTWAIT) > 0, "frame with a delivery time not read");
	long after = realtime_ns();
	const struct cmsghdr *tm = find_cmsg(rctl, rlen, SCM_TIMESTAMPNS);
	CHECK(tm, "frame with a delivery time has no stamp");
	if (tm) {
		long ns = cmsg_words(tm)[0] * 1000000000L + cmsg_words(tm)[1];
		CHECK(ns >= before && ns <= after, "frame with a delivery time stamped %ld, outside [%ld, %ld]", ns,
		      before, after);
	}
	int zero_opt = 0;
	CHECK_RET(sys(__NR_setsockopt, rx, SOL_SOCKET, SO_TIMESTAMPNS, &zero_opt, sizeof(zero_opt)), 0);
	drain(rx);

	// lo cannot send without a frame check sequence.
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_NOFCS, &one, sizeof(one)), 0);
	int v = 0, vlen = sizeof(v);
	CHECK_RET(sys(__NR_getsockopt, tx, SOL_SOCKET, SO_NOFCS, &v, &vlen), 0);
	CHECK(v == 1, "no-FCS option reads %d", v);
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, nullptr, 0), -EPROTONOSUPPORT);
	sys(__NR_close, tx);

	// Lengths: a datagram socket's frame is the MTU at most; a raw one may
	// add its link header.
	int ufd = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq r = {};
	CHECK_RET(ifreq_call(ufd, SIOCGIFMTU, "lo", &r), 0);
	sys(__NR_close, ufd);
	long mtu = r.ifr_mtu;
	int mtu_fd = (int)sys(__NR_socket, AF_PACKET, SOCK_DGRAM, 0);
	static char big[65536 + 32];
	CHECK_RET(send_ctl_to(mtu_fd, big, (size_t)mtu + 1, proto, nullptr, 0), -EMSGSIZE);
	CHECK_RET(send_ctl_to(mtu_fd, big, 0, proto, nullptr, 0), -EINVAL);
	sys(__NR_close, mtu_fd);
	int raw = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	CHECK_RET(send_ctl_to(raw, big, (size_t)mtu + 15, proto, nullptr, 0), -EMSGSIZE);
	CHECK_RET(send_ctl_to(raw, big, 13, proto, nullptr, 0), -EINVAL);
	sys(__NR_close, raw);
	sys(__NR_close, rx);
}

// A transmit ring whose slots start with a virtio-net header, sent past
// the queueing layer: the header is applied to the frame, and a slot too
// short for it, or naming more header than the frame has, is refused.
static void transmit_ring_vnet(void)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xBC,
					      'v', 'r', 'i', 'n', 'g', '-', 'h', 'd', 'r', 0};
	const unsigned short proto = 0xBC88;
	int rx = lo_socket(proto);
	int twelve = 12;
	CHECK_RET(sys(__NR_setsockopt, rx, SOL_PACKET, PKTOPT_VNET_HDR_SZ, &twelve, sizeof(twelve)), 0);
	int tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int one = 1, v = TPACKET_V2;
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_VNET_HDR, &one, sizeof(one)), 0);
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_VERSION, &v, sizeof(v)), 0);
	// These frames go straight to the driver's queue.
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_QDISC_BYPASS, &one, sizeof(one)), 0);
	struct tpacket_req req = {4096, 1, 1024, 4};
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_PACKET, PKTOPT_TX_RING, &req, sizeof(req)), 0);
	char *ring = static_cast<char *>(rt_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0));
	CHECK(!is_err(ring), "transmit ring mapping failed");
	if (is_err(ring)) {
		sys(__NR_close, tx);
		sys(__NR_close, rx);
		return;
	}
	struct sockaddr_ll to = lo_addr(proto);
	struct row {
		struct virtio_net_hdr h;
		unsigned int len;
		long sent;
		unsigned int status;
	} rows[] = {
		{{VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 20, 0}, (unsigned)(10 + sizeof(frame)),
		 (long)sizeof(frame), TPS_AVAILABLE},
		{{}, 6, -EINVAL, TPS_WRONG_FORMAT},
		{{0, 0, 200, 0, 0, 0}, (unsigned)(10 + sizeof(frame)), -EINVAL, TPS_WRONG_FORMAT},
		{{0, 2, 0, 100, 0, 0}, (unsigned)(10 + sizeof(frame)), -EINVAL, TPS_WRONG_FORMAT},
	};
	unsigned int slot = 0;
	for (const row &r : rows) {
		auto *h = reinterpret_cast<struct tpacket2_hdr *>(ring + slot * 1024);
		memcpy(ring + slot * 1024 + 32, &r.h, sizeof(r.h));
		memcpy(ring + slot * 1024 + 42, frame, sizeof(frame));
		h->tp_len = r.len;
		h->tp_status = TPS_SEND_REQUEST;
		long n = sys(__NR_sendto, tx, nullptr, 0, 0, &to, sizeof(to));
		CHECK(n == r.sent && h->tp_status == r.status, "slot %u: sent %ld status %#x, expected %ld %#x",
		      slot, n, h->tp_status, r.sent, r.status);
		// A refused slot keeps the head: the next row is written over it.
		if (r.sent < 0)
			continue;
		slot++;
		CHECK(wait_readable(rx), "no frame from a slot with a virtio-net header");
		unsigned char in[64] = {};
		n = sys(__NR_recvfrom, rx, in, sizeof(in), MSGF_DONTWAIT, 0, 0);
		struct virtio_net_hdr got;
		memcpy(&got, in, sizeof(got));
		CHECK(n == (long)(12 + sizeof(frame)) && !memcmp(in + 12, frame, sizeof(frame)) &&
			      got.flags == VIRTIO_NET_HDR_F_NEEDS_CSUM && got.csum_start == 20 && got.csum_offset == 0,
		      "read %ld bytes, header flags %#x start %u offset %u", n, got.flags, got.csum_start,
		      got.csum_offset);
		drain(rx);
	}
	sys(__NR_munmap, ring, 4096);
	sys(__NR_close, tx);
	sys(__NR_close, rx);
}

// Transmit stamps: each send that asks (by option or by control message)
// leaves reports on the sender's error queue: the frame (or nothing, with
// OPT_TSONLY), the time it reached the device's queue and the driver, and
// a record naming the point and the send's key.
struct tx_report {
	long got;     // bytes of data, or the error
	long ns;      // software stamp
	unsigned info, key, errno_, origin;
	bool record;
};

static struct tx_report read_tx_report(int fd)
{
	struct tx_report r = {};
	struct pollfd_n p = {fd, 0, 0};
	// Reports are queued as the frame is sent; a report's arrival is
	// waited for rather than assumed.
	if (sys(__NR_poll, &p, 1, 2000) != 1 || !(p.revents & 8)) {
		r.got = -EAGAIN;
		return r;
	}
	unsigned char ctl[256], buf[64];
	size_t clen = sizeof(ctl);
	unsigned oflags = 0;
	r.got = recv_msg(fd, buf, sizeof(buf), ctl, &clen, MSGF_ERRQUEUE | MSGF_DONTWAIT, &oflags);
	if (r.got < 0)
		return r;
	CHECK(oflags & MSGF_ERRQUEUE, "an error-queue read without its flag (%#x)", oflags);
	const struct cmsghdr *t = find_cmsg(ctl, clen, SCM_TIMESTAMPING);
	if (t && t->cmsg_len == CMSG_LEN(48))
		r.ns = cmsg_words(t)[0] * 1000000000L + cmsg_words(t)[1];
	const struct cmsghdr *e = find_cmsg(ctl, clen, PKTOPT_TX_TIMESTAMP, SOL_PACKET);
	if (e && e->cmsg_len == CMSG_LEN(sizeof(struct sock_extended_err))) {
		struct sock_extended_err ee;
		memcpy(&ee, e + 1, sizeof(ee));
		r.record = true;
		r.info = ee.ee_info;
		r.key = ee.ee_data;
		r.errno_ = ee.ee_errno;
		r.origin = ee.ee_origin;
	}
	return r;
}

static void transmit_stamps(void)
{
	static const unsigned char frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xBD, 't', 'x', 't', 's'};
	const unsigned short proto = 0xBD88;
	int tx = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	// Nothing asked, nothing reported.
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, nullptr, 0), (long)sizeof(frame));
	char buf[64];
	CHECK_RET(sys(__NR_recvfrom, tx, buf, sizeof(buf), MSGF_ERRQUEUE | MSGF_DONTWAIT, 0, 0), -EAGAIN);

	struct row {
		const char *what;
		unsigned opt;      // the socket's flags
		unsigned per_send; // a control message's request, 0 for none
		long data;         // bytes each report carries
		unsigned points;   // reports per send: scheduling, then the driver
	} rows[] = {
		{"software stamps with keys", SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
						     SOF_TIMESTAMPING_OPT_ID,
		 0, (long)sizeof(frame), 1},
		{"both points, stamps only", SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED |
						     SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
						     SOF_TIMESTAMPING_OPT_TSONLY,
		 0, 0, 2},
		{"asked by the send", SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID,
		 SOF_TIMESTAMPING_TX_SOFTWARE, (long)sizeof(frame), 1},
	};
	for (const row &r : rows) {
		// Keys count sends from the moment keys were switched on.
		unsigned off = 0;
		CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_TIMESTAMPING, &off, sizeof(off)), 0);
		CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_TIMESTAMPING, &r.opt, sizeof(r.opt)), 0);
		unsigned char ctl[32];
		size_t clen = r.per_send ? make_cmsg(ctl, SOL_SOCKET, SO_TIMESTAMPING, &r.per_send, 4) : 0;
		for (unsigned key = 0; key < 2; key++) {
			long before = realtime_ns();
			CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, clen ? ctl : nullptr, clen),
				  (long)sizeof(frame));
			long after = realtime_ns();
			for (unsigned point = 0; point < r.points; point++) {
				struct tx_report t = read_tx_report(tx);
				unsigned info = r.points == 2 && point == 0 ? SCM_TSTAMP_SCHED : SCM_TSTAMP_SND;
				CHECK(t.got == r.data && t.record && t.errno_ == ENOMSG &&
					      t.origin == EE_ORIGIN_TIMESTAMPING && t.info == info && t.key == key,
				      "%s, send %u, report %u: %ld bytes, record %d errno %u origin %u point %u key %u",
				      r.what, key, point, t.got, t.record, t.errno_, t.origin, t.info, t.key);
				CHECK(t.ns >= before && t.ns <= after, "%s: stamp %ld outside [%ld, %ld]", r.what, t.ns,
				      before, after);
			}
			CHECK_RET(sys(__NR_recvfrom, tx, buf, sizeof(buf), MSGF_ERRQUEUE | MSGF_DONTWAIT, 0, 0),
				  -EAGAIN);
		}
		// A request by control message is for that send alone.
		if (r.per_send) {
			CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, nullptr, 0), (long)sizeof(frame));
			CHECK_RET(sys(__NR_recvfrom, tx, buf, sizeof(buf), MSGF_ERRQUEUE | MSGF_DONTWAIT, 0, 0),
				  -EAGAIN);
		}
	}
	// A report cut short says so.
	unsigned opt = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	CHECK_RET(sys(__NR_setsockopt, tx, SOL_SOCKET, SO_TIMESTAMPING, &opt, sizeof(opt)), 0);
	CHECK_RET(send_ctl_to(tx, frame, sizeof(frame), proto, nullptr, 0), (long)sizeof(frame));
	unsigned oflags = 0;
	CHECK_RET(recv_msg(tx, buf, 4, nullptr, nullptr, MSGF_ERRQUEUE | MSGF_DONTWAIT, &oflags), 4);
	CHECK((oflags & (MSGF_TRUNC | MSGF_ERRQUEUE)) == (MSGF_TRUNC | MSGF_ERRQUEUE), "cut report flags %#x",
	      oflags);
	sys(__NR_close, tx);
}

// Network namespaces from user space: a task that unshares one, or is
// cloned into one, sees only its own lo, down; its namespace file names
// it apart from the first; another task enters it by that file; ids name
// it by file and by process; lo never moves.
#define NS_DIR "/t-net-ns"
constexpr unsigned long NEWNET = 0x40000000UL;

// The links in the new namespace: lo alone, at index 1, down. Returns a
// letter naming the first thing that is not so, or 0.
static int own_lo_alone(void)
{
	int fd = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq r = {};
	if (ifreq_call(fd, SIOCGIFFLAGS, "lo", &r))
		return 'f';
	if (r.ifr_flags & IFF_UP)
		return 'u';
	if (ifreq_call(fd, SIOCGIFINDEX, "lo", &r) || r.ifr_ifindex != 1)
		return 'i';
	memset(&r, 0, sizeof(r));
	r.ifr_ifindex = 2;
	if (sys(__NR_ioctl, fd, SIOCGIFNAME, &r) != -ENODEV)
		return 'n';
	sys(__NR_close, fd);
	// The device list of /proc/net follows the reader's namespace.
	long dev = sys(__NR_open, NS_DIR "/proc/net/dev", O_RDONLY);
	static char text[2048];
	long len = dev >= 0 ? sys(__NR_read, dev, text, sizeof(text) - 1) : -1;
	sys(__NR_close, dev);
	if (len <= 0)
		return 'p';
	text[len] = 0;
	int lines = 0;
	for (long i = 0; i < len; i++)
		lines += text[i] == '\n';
	// Two heading lines and lo.
	return lines == 3 && has(text, "lo:") ? 0 : 'd';
}

static long ns_link(long pid, char *text, size_t len)
{
	char path[64];
	snprintf(path, sizeof(path), NS_DIR "/proc/%ld/ns/net", pid);
	long n = sys(__NR_readlink, path, text, len - 1);
	text[n > 0 ? n : 0] = 0;
	return n;
}

// One RTM_NEWNSID or RTM_GETNSID request with one attribute; the id an
// answer names (or the acknowledgement's error as a negative value).
static long nsid_request(int fd, int type, int attr, int value, int nsid)
{
	struct {
		struct nlmsghdr nlh;
		struct rtgenmsg g;
		unsigned char pad[3];
		struct nla_hdr a1;
		int v1;
		struct nla_hdr a2;
		int v2;
	} q = {};
	q.nlh.nlmsg_type = (unsigned short)type;
	q.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	q.g.rtgen_family = AF_UNSPEC;
	q.a1 = {8, (unsigned short)attr};
	q.v1 = value;
	q.a2 = {8, NETNSA_NSID};
	q.v2 = nsid;
	q.nlh.nlmsg_len = type == RTM_NEWNSID ? sizeof(q) : sizeof(q) - 8;
	if (sys(__NR_sendto, fd, &q, q.nlh.nlmsg_len, 0, 0, 0) != (long)q.nlh.nlmsg_len)
		return -1000;
	long n = sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), 0, 0, 0);
	const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(nlbuf);
	if (n < (long)sizeof(*h))
		return -1001;
	if (h->nlmsg_type == NLMSG_ERROR) {
		int e;
		memcpy(&e, h + 1, sizeof(e));
		return e;
	}
	// The answer: a header, the family and attributes; find the id.
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h + 1) + 4;
	const unsigned char *end = nlbuf + (h->nlmsg_len < n ? h->nlmsg_len : n);
	while (p + sizeof(struct nla_hdr) <= end) {
		const struct nla_hdr *a = reinterpret_cast<const struct nla_hdr *>(p);
		if (a->nla_len < sizeof(*a))
			break;
		if (a->nla_type == NETNSA_NSID) {
			int id;
			memcpy(&id, a + 1, sizeof(id));
			// Drain the acknowledgement that follows a get with ACK.
			sys(__NR_recvfrom, fd, nlbuf, sizeof(nlbuf), MSGF_DONTWAIT, 0, 0);
			return id;
		}
		p += (a->nla_len + 3) & ~3u;
	}
	return -1002;
}

static void namespaces(void)
{
	sys(__NR_mkdir, NS_DIR, 0755);
	CHECK_RET(sys(__NR_mount, "t-net-ns", NS_DIR, "tmpfs", 0, 0), 0);
	sys(__NR_mkdir, NS_DIR "/proc", 0755);
	CHECK_RET(sys(__NR_mount, "proc", NS_DIR "/proc", "proc", 0, 0), 0);
	char mine[64];
	CHECK(ns_link(sys(__NR_getpid), mine, sizeof(mine)) > 0 && !strncmp(mine, "net:[", 5),
	      "own namespace link: %s", mine);

	// A holder unshares a namespace, checks what it sees and waits.
	int ready[2], go[2];
	CHECK_RET(sys(__NR_pipe, ready), 0);
	CHECK_RET(sys(__NR_pipe, go), 0);
	long holder = sys(__NR_fork);
	if (holder == 0) {
		char c = sys(__NR_unshare, NEWNET) ? 'e' : 'x';
		if (c == 'x') {
			int bad = own_lo_alone();
			if (bad)
				c = (char)bad;
		}
		sys(__NR_write, ready[1], &c, 1);
		sys(__NR_read, go[0], &c, 1);
		sys(__NR_exit_group, 0);
	}
	char c = 0;
	CHECK_RET(sys(__NR_read, ready[0], &c, 1), 1);
	CHECK(c == 'x', "the task that unshared saw %c", c);
	char theirs[64];
	CHECK(ns_link(holder, theirs, sizeof(theirs)) > 0 && !strncmp(theirs, "net:[", 5) && strcmp(theirs, mine),
	      "namespace links: %s and %s", mine, theirs);
	// The first namespace keeps its lo up.
	{
		int fd = (int)sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
		struct ifreq r = {};
		CHECK_RET(ifreq_call(fd, SIOCGIFFLAGS, "lo", &r), 0);
		CHECK(r.ifr_flags & IFF_UP, "the first namespace's lo went down: %#x", r.ifr_flags);
		sys(__NR_close, fd);
	}

	// Cloned straight into a namespace of its own.
	long pid = sys(__NR_clone, NEWNET | 17, 0, 0, 0, 0);
	if (pid == 0)
		sys(__NR_exit_group, own_lo_alone());
	int st = 0;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "cloned into a namespace: status %#x (%c)", st,
	      wexitstatus(st));

	// Entering the holder's namespace by its file; the wrong kind refused.
	char path[64];
	snprintf(path, sizeof(path), NS_DIR "/proc/%ld/ns/net", holder);
	long nsfd = sys(__NR_open, path, O_RDONLY);
	CHECK(nsfd >= 0, "open %s: %ld", path, nsfd);
	CHECK_RET(sys(__NR_setns, nsfd, 0x00020000), -EINVAL);
	pid = sys(__NR_fork);
	if (pid == 0) {
		if (sys(__NR_setns, nsfd, NEWNET))
			sys(__NR_exit_group, 'e');
		char now[64];
		ns_link(sys(__NR_getpid), now, sizeof(now));
		sys(__NR_exit_group, strcmp(now, theirs) ? 'l' : own_lo_alone());
	}
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "entered by file: status %#x (%c)", st, wexitstatus(st));

	// Ids: none yet; one given by file is found by file and by process.
	int nl = nl_socket(NETLINK_ROUTE);
	CHECK_RET(nsid_request(nl, RTM_GETNSID, NETNSA_PID, (int)holder, 0), -1);
	CHECK_RET(nsid_request(nl, RTM_NEWNSID, NETNSA_FD, (int)nsfd, 7), 0);
	CHECK_RET(nsid_request(nl, RTM_GETNSID, NETNSA_FD, (int)nsfd, 0), 7);
	CHECK_RET(nsid_request(nl, RTM_GETNSID, NETNSA_PID, (int)holder, 0), 7);
	long plain = sys(__NR_open, NS_DIR "/proc/self/stat", O_RDONLY);
	CHECK_RET(nsid_request(nl, RTM_GETNSID, NETNSA_FD, (int)plain, 0), -EINVAL);

	// lo stays where it is, named by process or by file; a file that is
	// no namespace names none.
	struct {
		struct nlmsghdr nlh;
		struct ifinfomsg ifm;
		struct nla_hdr a;
		int v;
	} m = {};
	const struct {
		unsigned short attr;
		int value;
		int err;
	} moves[] = {
		{IFLA_NET_NS_PID, (int)holder, -EINVAL},
		{IFLA_NET_NS_FD, (int)nsfd, -EINVAL},
		{IFLA_NET_NS_FD, (int)plain, -EINVAL},
		{IFLA_NET_NS_FD, 9999, -EBADF},
		{IFLA_NET_NS_PID, 99999, -ESRCH},
	};
	for (const auto &mv : moves) {
		m.nlh.nlmsg_len = sizeof(m);
		m.nlh.nlmsg_type = RTM_NEWLINK;
		m.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		m.ifm.ifi_index = 1;
		m.a = {8, mv.attr};
		m.v = mv.value;
		CHECK_RET(sys(__NR_sendto, nl, &m, sizeof(m), 0, 0, 0), (long)sizeof(m));
		int e = ack_of(sys(__NR_recvfrom, nl, nlbuf, sizeof(nlbuf), 0, 0, 0));
		CHECK(e == mv.err, "moving lo by %u %d: %d, expected %d", mv.attr, mv.value, e, mv.err);
	}
	sys(__NR_close, plain);
	sys(__NR_close, nl);
	sys(__NR_close, nsfd);

	c = 0;
	sys(__NR_write, go[1], &c, 1);
	sys(__NR_wait4, holder, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "holder status %#x", st);
	const int pipes[] = {ready[0], ready[1], go[0], go[1]};
	for (int fd : pipes)
		sys(__NR_close, fd);
	CHECK_RET(sys(__NR_umount, NS_DIR "/proc", 0), 0);
	CHECK_RET(sys(__NR_umount, NS_DIR, 0), 0);
}

int main(int argc, char **argv, char **envp)
{
	pairs();
	names();
	descriptors();
	multi_messages();
	netlink();
	ioctls();
	proc_files();
	packet_rings();
	timestamps();
	transmit_ring();
	vnet_headers();
	vlan_in_band();
	send_controls();
	transmit_ring_vnet();
	transmit_stamps();
	namespaces();
	return rt_report();
}

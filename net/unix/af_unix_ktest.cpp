// In-kernel tests of local sockets through the kernel's socket calls:
// stream pairs with partial reads, peeking and shutdown; datagrams to
// abstract names with their errors and the queue limit; seqpacket
// connections through a listener with record truncation; pathname binding;
// descriptors and credentials in control messages; nothing left behind.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/net.h>
#include <kavro/scm.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include "../net_ktest.h"
#include "af_unix.h"

namespace {

struct socket *make(struct ktest_result *__ktest, int type)
{
	struct socket *sock = nullptr;
	int err = sock_create_kern(&init_net, AF_UNIX, type, 0, &sock);
	KEXPECT_EQ(err, 0, "creating a local socket of type %d", type);
	return err ? nullptr : sock;
}

int send_bytes(struct socket *sock, const void *data, size_t len, unsigned int flags = 0,
	       struct sockaddr_un *to = nullptr, int tolen = 0, void *ctl = nullptr,
	       size_t ctllen = 0)
{
	struct msghdr msg = {};
	msg.msg_flags = flags | MSGF_DONTWAIT;
	msg.msg_name = to;
	msg.msg_namelen = tolen;
	msg.msg_control = ctl;
	msg.msg_controllen = ctllen;
	struct kvec iov = {const_cast<void *>(data), len};
	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

int recv_bytes(struct socket *sock, void *buf, size_t len, unsigned int flags = 0,
	       unsigned int *out_flags = nullptr, struct sockaddr_un *from = nullptr,
	       int *fromlen = nullptr, void *ctl = nullptr, size_t ctllen = 0)
{
	struct msghdr msg = {};
	msg.msg_name = from;
	msg.msg_control = ctl;
	msg.msg_controllen = ctllen;
	struct kvec iov = {buf, len};
	int ret = kernel_recvmsg(sock, &msg, &iov, 1, len, (int)(flags | MSGF_DONTWAIT));
	if (out_flags)
		*out_flags = msg.msg_flags;
	if (fromlen)
		*fromlen = msg.msg_namelen;
	return ret;
}

int abstract_addr(struct sockaddr_un *a, const char *name)
{
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	size_t n = strlen(name);
	memcpy(a->sun_path + 1, name, n);
	return (int)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

bool pair(struct ktest_result *__ktest, int type, struct socket **a, struct socket **b)
{
	*a = make(__ktest, type);
	*b = make(__ktest, type);
	if (!*a || !*b)
		return false;
	KEXPECT_EQ((*a)->ops->socketpair(*a, *b), 0);
	return true;
}

} // namespace

KTEST(af_unix, stream_pairs_read_partially_peek_and_shut_down)
{
	net_ktest_bring_up();
	long socks = unix_socket_count();
	struct socket *a, *b;
	KASSERT_TRUE(pair(__ktest, SOCK_STREAM, &a, &b));
	char buf[16] = {};
	KEXPECT_EQ(recv_bytes(b, buf, sizeof(buf)), -EAGAIN, "an empty pair reads");
	KEXPECT_EQ(send_bytes(a, "hello", 5), 5);
	KEXPECT_EQ(send_bytes(a, " world", 6), 6);
	KEXPECT_EQ(recv_bytes(b, buf, 3, MSGF_PEEK), 3);
	KEXPECT_EQ(memcmp(buf, "hel", 3), 0);
	KEXPECT_EQ(recv_bytes(b, buf, 2), 2, "a partial read");
	KEXPECT_EQ(memcmp(buf, "he", 2), 0);
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(recv_bytes(b, buf, sizeof(buf)), 9, "the rest across both sends");
	KEXPECT_EQ(memcmp(buf, "llo world", 9), 0);

	KEXPECT_EQ(kernel_sock_shutdown(a, SHUT_WR), 0);
	KEXPECT_EQ(recv_bytes(b, buf, sizeof(buf)), 0, "end of file after the peer's shutdown");
	KEXPECT_EQ(send_bytes(a, "x", 1, MSGF_NOSIGNAL), -EPIPE);
	KEXPECT_EQ(kernel_sock_shutdown(a, 7), -EINVAL);

	struct ucred cred = {};
	int len = sizeof(cred);
	KEXPECT_EQ(sk_getsockopt(b->sk, SOL_SOCKET, SO_PEERCRED, reinterpret_cast<char *>(&cred),
				 &len, false), 0);
	KEXPECT_EQ(len, (int)sizeof(cred));
	int type = 0;
	len = sizeof(type);
	KEXPECT_EQ(sk_getsockopt(b->sk, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len,
				 false), 0);
	KEXPECT_EQ(type, SOCK_STREAM);

	sock_release(a);
	KEXPECT_EQ(send_bytes(b, "x", 1, MSGF_NOSIGNAL), -EPIPE, "the peer is gone");
	sock_release(b);
	KEXPECT_EQ(unix_socket_count(), socks, "a socket was left behind");
}

KTEST(af_unix, datagrams_find_abstract_names)
{
	net_ktest_bring_up();
	long socks = unix_socket_count();
	struct socket *srv = make(__ktest, SOCK_DGRAM), *cli = make(__ktest, SOCK_DGRAM),
		      *other = make(__ktest, SOCK_DGRAM);
	KASSERT_TRUE(srv && cli && other);
	struct sockaddr_un addr, from;
	int alen = abstract_addr(&addr, "ktest-dgram");
	KEXPECT_EQ(kernel_bind(srv, reinterpret_cast<struct sockaddr *>(&addr), alen), 0);
	KEXPECT_EQ(kernel_bind(other, reinterpret_cast<struct sockaddr *>(&addr), alen), -EADDRINUSE);
	KEXPECT_EQ(kernel_bind(srv, reinterpret_cast<struct sockaddr *>(&addr), 1), -EINVAL,
		   "an address shorter than its family");

	KEXPECT_EQ(send_bytes(cli, "ping", 4, 0, &addr, alen), 4);
	char buf[8] = {};
	int fromlen = 0;
	unsigned int flags = 0;
	KEXPECT_EQ(recv_bytes(srv, buf, 2, 0, &flags, &from, &fromlen), 2, "a truncated datagram");
	KEXPECT_TRUE(flags & MSGF_TRUNC);
	KEXPECT_EQ(fromlen, (int)offsetof(struct sockaddr_un, sun_path) + 6,
		   "the sender was not given an automatic name");
	KEXPECT_EQ(from.sun_path[0], 0);
	KEXPECT_EQ(recv_bytes(srv, buf, sizeof(buf)), -EAGAIN, "the rest of a datagram is gone");

	struct sockaddr_un nowhere;
	int nlen = abstract_addr(&nowhere, "ktest-nobody");
	KEXPECT_EQ(send_bytes(cli, "x", 1, 0, &nowhere, nlen), -ECONNREFUSED);
	KEXPECT_EQ(send_bytes(cli, "x", 1), -ENOTCONN);

	// The receiver's queue holds a limited number of datagrams.
	int sent = 0, err = 0;
	for (int i = 0; i < 64; i++) {
		err = send_bytes(cli, "q", 1, 0, &addr, alen);
		if (err < 0)
			break;
		sent++;
	}
	KEXPECT_EQ(err, -EAGAIN);
	KEXPECT_EQ(sent, init_net.unx.sysctl_max_dgram_qlen + 1);

	sock_release(srv);
	sock_release(cli);
	sock_release(other);
	KEXPECT_EQ(unix_socket_count(), socks, "a socket was left behind");
}

KTEST(af_unix, seqpacket_connections_keep_records)
{
	net_ktest_bring_up();
	long socks = unix_socket_count();
	struct socket *lst = make(__ktest, SOCK_SEQPACKET), *cli = make(__ktest, SOCK_SEQPACKET);
	KASSERT_TRUE(lst && cli);
	struct sockaddr_un addr;
	int alen = abstract_addr(&addr, "ktest-seqpacket");
	KEXPECT_EQ(kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&addr), alen, O_NONBLOCK),
		   -ECONNREFUSED, "nobody listens yet");
	KEXPECT_EQ(kernel_listen(lst, 4), -EINVAL, "listening without a name");
	KEXPECT_EQ(kernel_bind(lst, reinterpret_cast<struct sockaddr *>(&addr), alen), 0);
	KEXPECT_EQ(kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&addr), alen, O_NONBLOCK),
		   -ECONNREFUSED, "bound but not listening");
	KEXPECT_EQ(kernel_listen(lst, 4), 0);
	KEXPECT_EQ(kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&addr), alen, O_NONBLOCK), 0);
	struct socket *acc = nullptr;
	KEXPECT_EQ(kernel_accept(lst, &acc, O_NONBLOCK), 0);
	KASSERT_TRUE(acc);
	struct socket *none = nullptr;
	KEXPECT_EQ(kernel_accept(lst, &none, O_NONBLOCK), -EAGAIN);

	KEXPECT_EQ(send_bytes(cli, "record-one", 10), 10);
	KEXPECT_EQ(send_bytes(cli, "two", 3), 3);
	char buf[16] = {};
	unsigned int flags = 0;
	KEXPECT_EQ(recv_bytes(acc, buf, 6, 0, &flags), 6);
	KEXPECT_TRUE(flags & MSGF_TRUNC, "the cut record is not marked");
	KEXPECT_EQ(recv_bytes(acc, buf, sizeof(buf)), 3, "the next read starts a new record");
	KEXPECT_EQ(memcmp(buf, "two", 3), 0);

	struct sockaddr_un name;
	KEXPECT_EQ(kernel_getsockname(acc, reinterpret_cast<struct sockaddr *>(&name)), alen,
		   "the accepted side is named after its listener");
	KEXPECT_EQ(kernel_getpeername(lst, reinterpret_cast<struct sockaddr *>(&name)), -ENOTCONN);

	sock_release(cli);
	KEXPECT_EQ(recv_bytes(acc, buf, sizeof(buf)), 0, "end of file after the peer closed");
	sock_release(acc);
	sock_release(lst);
	KEXPECT_EQ(unix_socket_count(), socks, "a socket was left behind");
}

KTEST(af_unix, pathname_sockets_live_in_the_file_system)
{
	net_ktest_bring_up();
	long socks = unix_socket_count();
	struct socket *srv = make(__ktest, SOCK_STREAM), *dup = make(__ktest, SOCK_STREAM),
		      *cli = make(__ktest, SOCK_STREAM);
	KASSERT_TRUE(srv && dup && cli);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strscpy(addr.sun_path, "/ktest-unix-socket", sizeof(addr.sun_path));
	int alen = (int)(offsetof(struct sockaddr_un, sun_path) + strlen(addr.sun_path));
	KEXPECT_EQ(kernel_bind(srv, reinterpret_cast<struct sockaddr *>(&addr), alen), 0);
	KEXPECT_EQ(kernel_bind(dup, reinterpret_cast<struct sockaddr *>(&addr), alen), -EADDRINUSE);
	KEXPECT_EQ(kernel_listen(srv, 1), 0);
	KEXPECT_EQ(kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&addr), alen, O_NONBLOCK), 0);
	struct sockaddr_un name;
	KEXPECT_EQ(kernel_getpeername(cli, reinterpret_cast<struct sockaddr *>(&name)), alen + 1,
		   "the pathname length counts its terminator");
	struct sockaddr_un missing = addr;
	strscpy(missing.sun_path, "/ktest-no-such-socket", sizeof(missing.sun_path));
	KEXPECT_EQ(kernel_connect(dup, reinterpret_cast<struct sockaddr *>(&missing), alen + 3,
				  O_NONBLOCK), -ENOENT);
	sock_release(cli);
	sock_release(dup);
	sock_release(srv);
	KEXPECT_EQ(unix_socket_count(), socks, "a socket was left behind");
}

KTEST(af_unix, descriptors_and_malformed_control_data)
{
	net_ktest_bring_up();
	long socks = unix_socket_count(), inflight = unix_inflight_count();
	struct socket *a, *b;
	KASSERT_TRUE(pair(__ktest, SOCK_DGRAM, &a, &b));
	struct file *fa = sock_alloc_file(a, 0, nullptr);
	KASSERT_FALSE(IS_ERR(fa));
	int fd = get_unused_fd_flags(0);
	KASSERT_TRUE(fd >= 0);
	fd_install((unsigned int)fd, fa);

	alignas(8) unsigned char ctl[CMSG_SPACE(sizeof(int))] = {};
	struct cmsghdr *cmsg = reinterpret_cast<struct cmsghdr *>(ctl);
	cmsg->cmsg_len = CMSG_LEN(sizeof(int));
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	memcpy(cmsg + 1, &fd, sizeof(int));
	KEXPECT_EQ(send_bytes(a, "f", 1, 0, nullptr, 0, ctl, sizeof(ctl)), 1);
	KEXPECT_EQ(unix_inflight_count(), inflight + 1);

	struct {
		unsigned long long len;
		int type;
		int err;
	} bad[] = {
		{8, SCM_RIGHTS, -EINVAL},			// shorter than the header
		{sizeof(ctl) + 8, SCM_RIGHTS, -EINVAL},		// past the buffer
		{CMSG_LEN(sizeof(int)), 99, -EINVAL},		// no such type
		{CMSG_LEN(4), SCM_CREDENTIALS, -EINVAL},	// credentials of the wrong size
	};
	for (auto &c : bad) {
		alignas(8) unsigned char bctl[CMSG_SPACE(sizeof(int))] = {};
		struct cmsghdr *h = reinterpret_cast<struct cmsghdr *>(bctl);
		h->cmsg_len = c.len;
		h->cmsg_level = SOL_SOCKET;
		h->cmsg_type = c.type;
		memcpy(h + 1, &fd, sizeof(int));
		KEXPECT_EQ(send_bytes(a, "x", 1, 0, nullptr, 0, bctl, sizeof(bctl)), c.err,
			   "control length %llu type %d", c.len, c.type);
	}
	int badfd = 1000;
	memcpy(cmsg + 1, &badfd, sizeof(int));
	KEXPECT_EQ(send_bytes(a, "x", 1, 0, nullptr, 0, ctl, sizeof(ctl)), -EBADF);

	alignas(8) unsigned char rctl[CMSG_SPACE(sizeof(int))] = {};
	char c = 0;
	KEXPECT_EQ(recv_bytes(b, &c, 1, 0, nullptr, nullptr, nullptr, rctl, sizeof(rctl)), 1);
	struct cmsghdr *r = reinterpret_cast<struct cmsghdr *>(rctl);
	KEXPECT_EQ(r->cmsg_level, SOL_SOCKET);
	KEXPECT_EQ(r->cmsg_type, SCM_RIGHTS);
	int got = -1;
	memcpy(&got, r + 1, sizeof(int));
	KEXPECT_TRUE(got >= 0 && got != fd, "received descriptor %d", got);
	struct file *fg = got >= 0 ? fget((unsigned int)got) : nullptr;
	KEXPECT_EQ(fg, fa, "the received descriptor is another file");
	if (fg)
		fput(fg);
	KEXPECT_EQ(unix_inflight_count(), inflight);
	if (got >= 0)
		close_fd((unsigned int)got);
	close_fd((unsigned int)fd);
	sock_release(b);
	KEXPECT_EQ(unix_socket_count(), socks, "a socket was left behind");
}

namespace {

int install(struct socket *sock)
{
	struct file *f = sock_alloc_file(sock, 0, nullptr);
	if (IS_ERR(f))
		return -1;
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return -1;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

// Sends the descriptor fd over a socket, as one SCM_RIGHTS message.
int send_fd(struct socket *over, int fd)
{
	alignas(8) unsigned char ctl[CMSG_SPACE(sizeof(int))] = {};
	struct cmsghdr *cmsg = reinterpret_cast<struct cmsghdr *>(ctl);
	cmsg->cmsg_len = CMSG_LEN(sizeof(int));
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	memcpy(cmsg + 1, &fd, sizeof(int));
	return send_bytes(over, "f", 1, 0, nullptr, 0, ctl, sizeof(ctl));
}

// Runs a collection and waits for it and for the files it closed.
bool collect_until(long socks)
{
	unix_gc();
	unix_gc_flush();
	return net_ktest_wait_for([&] { return unix_socket_count() == socks; });
}

} // namespace

KTEST(af_unix, the_collector_reclaims_sockets_held_only_in_flight)
{
	net_ktest_bring_up();
	long socks = unix_socket_count(), inflight = unix_inflight_count();

	// One socket whose descriptor waits on its own queue, closed by its
	// user: a component of one vertex with an edge to itself.
	struct socket *a, *b;
	KASSERT_TRUE(pair(__ktest, SOCK_STREAM, &a, &b));
	int fa = install(a);
	KASSERT_TRUE(fa >= 0);
	KEXPECT_EQ(send_fd(b, fa), 1);
	KEXPECT_EQ(unix_inflight_count(), inflight + 1);
	long runs = unix_gc_runs();
	close_fd((unsigned int)fa);
	// The last release with descriptors in flight starts a collection.
	sock_release(b);
	KEXPECT_TRUE(collect_until(socks), "%ld sockets, %ld at the start", unix_socket_count(), socks);
	KEXPECT_TRUE(unix_gc_runs() > runs);
	KEXPECT_EQ(unix_inflight_count(), inflight);

	// A pair each holding the other's descriptor: nothing is freed while
	// one of them is still open, both once neither is.
	KASSERT_TRUE(pair(__ktest, SOCK_STREAM, &a, &b));
	fa = install(a);
	int fb = install(b);
	KASSERT_TRUE(fa >= 0 && fb >= 0);
	KEXPECT_EQ(send_fd(a, fa), 1);
	KEXPECT_EQ(send_fd(b, fb), 1);
	KEXPECT_EQ(unix_inflight_count(), inflight + 2);
	close_fd((unsigned int)fa);
	unix_gc();
	unix_gc_flush();
	KEXPECT_EQ(unix_socket_count(), socks + 2, "an open socket keeps its cycle");
	KEXPECT_EQ(unix_inflight_count(), inflight + 2);
	// Nothing changed in the graph: this pass reuses the grouping.
	runs = unix_gc_runs();
	close_fd((unsigned int)fb);
	KEXPECT_TRUE(collect_until(socks), "%ld sockets, %ld at the start", unix_socket_count(), socks);
	KEXPECT_TRUE(unix_gc_runs() > runs);
	KEXPECT_EQ(unix_inflight_count(), inflight);

	// A descriptor on the queue of a socket that is not in flight keeps the
	// sent socket: its holder can still read it.
	struct socket *c, *d;
	KASSERT_TRUE(pair(__ktest, SOCK_DGRAM, &c, &d));
	struct socket *e = make(__ktest, SOCK_DGRAM);
	KASSERT_TRUE(e);
	int fe = install(e);
	KASSERT_TRUE(fe >= 0);
	KEXPECT_EQ(send_fd(c, fe), 1);
	close_fd((unsigned int)fe);
	unix_gc();
	unix_gc_flush();
	KEXPECT_EQ(unix_socket_count(), socks + 3);
	sock_release(d);
	sock_release(c);
	KEXPECT_TRUE(net_ktest_wait_for([&] { return unix_socket_count() == socks; }));
	KEXPECT_EQ(unix_inflight_count(), inflight);
}

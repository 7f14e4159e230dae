// In-kernel tests of packet sockets on lo: a frame sent through a raw
// packet socket comes back to a socket bound to its protocol, with its
// link header and link-level address; a datagram socket gets the payload
// alone.
#include <kavro/byteorder.h>
#include <kavro/ktest.h>
#include <kavro/net.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include "../net_ktest.h"

namespace {

constexpr u16 test_proto = 0x88B6;

struct socket *packet_socket(struct ktest_result *__ktest, int type, u16 proto)
{
	struct socket *sock = nullptr;
	KEXPECT_EQ(sock_create_kern(&init_net, AF_PACKET, type, cpu_to_be16(proto), &sock), 0);
	if (!sock)
		return nullptr;
	struct sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = cpu_to_be16(proto);
	sll.sll_ifindex = 1;
	KEXPECT_EQ(kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)), 0);
	return sock;
}

int send_frame(struct socket *sock, const void *frame, size_t len)
{
	struct sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_protocol = cpu_to_be16(test_proto);
	to.sll_ifindex = 1;
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSGF_DONTWAIT;
	struct kvec iov = {const_cast<void *>(frame), len};
	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

int recv_frame(struct socket *sock, void *buf, size_t len, struct sockaddr_ll *from, bool wait = true)
{
	if (wait)
		net_ktest_wait_for([sock] { return !skb_queue_empty_lockless(&sock->sk->sk_receive_queue); });
	struct msghdr msg = {};
	msg.msg_name = from;
	struct kvec iov = {buf, len};
	return kernel_recvmsg(sock, &msg, &iov, 1, len, MSGF_DONTWAIT);
}

} // namespace

KTEST(packet, a_frame_on_lo_comes_back_to_its_protocol)
{
	net_ktest_bring_up();
	struct net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
	rtnl_unlock();

	struct socket *raw = packet_socket(__ktest, SOCK_RAW, test_proto);
	struct socket *dgram = packet_socket(__ktest, SOCK_DGRAM, test_proto);
	KASSERT_TRUE(raw && dgram);
	unsigned char frame[ETH_HLEN + 32] = {};
	// To lo's own (zero) address, from it, of the test type.
	frame[12] = test_proto >> 8;
	frame[13] = test_proto & 0xff;
	memcpy(frame + ETH_HLEN, "packet socket payload", 22);
	KEXPECT_EQ(send_frame(raw, frame, sizeof(frame)), (int)sizeof(frame));

	unsigned char buf[128] = {};
	struct sockaddr_ll from = {};
	KEXPECT_EQ(recv_frame(raw, buf, sizeof(buf), &from), (int)sizeof(frame),
		   "the raw socket did not get the whole frame");
	KEXPECT_EQ(memcmp(buf, frame, sizeof(frame)), 0);
	KEXPECT_EQ(from.sll_ifindex, 1);
	KEXPECT_EQ(from.sll_protocol, cpu_to_be16(test_proto));
	KEXPECT_EQ(from.sll_halen, ETH_ALEN);
	KEXPECT_EQ(recv_frame(dgram, buf, sizeof(buf), &from), 32, "the datagram socket kept the header");
	KEXPECT_EQ(memcmp(buf, "packet socket payload", 22), 0);
	KEXPECT_EQ(recv_frame(raw, buf, sizeof(buf), &from, false), -EAGAIN, "a frame came twice");

	KEXPECT_EQ(send_frame(raw, frame, 4), -EINVAL, "a raw frame shorter than its header");
	sock_release(dgram);
	sock_release(raw);
}

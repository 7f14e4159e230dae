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
#include <kavro/timekeeping.h>
#include <uapi/kavro/if_packet.h>
#include "../net_ktest.h"
#include "internal.h"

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

namespace {

int set_fanout(struct socket *sock, u16 id, u16 type_flags, u32 max = 0)
{
	struct fanout_args args = {id, type_flags, max};
	return sock->ops->setsockopt(sock, SOL_PACKET, PKTOPT_FANOUT, &args, sizeof(args), false);
}

int get_opt(struct socket *sock, int optname, void *val, int len)
{
	return sock->ops->getsockopt(sock, SOL_PACKET, optname, static_cast<char *>(val), &len, false);
}

int fanout_of(struct socket *sock)
{
	int val = -1;
	get_opt(sock, PKTOPT_FANOUT, &val, sizeof(val));
	return val;
}

int queued(struct socket *sock)
{
	return (int)skb_queue_len(&sock->sk->sk_receive_queue);
}

struct socket *unbound_packet_socket(struct ktest_result *__ktest)
{
	struct socket *sock = nullptr;
	KEXPECT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, 0, &sock), 0);
	return sock;
}

void lo_up(void)
{
	struct net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
	rtnl_unlock();
}

} // namespace

KTEST(packet, fanout_groups_spread_frames_and_keep_their_rules)
{
	net_ktest_bring_up();
	lo_up();
	constexpr u16 id = 0x4242;
	struct socket *m0 = packet_socket(__ktest, SOCK_RAW, test_proto);
	struct socket *m1 = packet_socket(__ktest, SOCK_RAW, test_proto);
	struct socket *other = packet_socket(__ktest, SOCK_RAW, test_proto);
	struct socket *sender = unbound_packet_socket(__ktest);
	KASSERT_TRUE(m0 && m1 && other && sender);

	KEXPECT_EQ(set_fanout(m0, id, FANOUT_LOAD_BALANCE), 0);
	KEXPECT_EQ(set_fanout(m1, id, FANOUT_LOAD_BALANCE), 0);
	KEXPECT_EQ(fanout_of(m0), (int)(id | FANOUT_LOAD_BALANCE << 16));
	struct {
		const char *what;
		struct socket *sock;
		u16 id, type_flags;
		u32 max;
		int error;
	} refused[] = {
		{"a second join", m0, id, FANOUT_LOAD_BALANCE, 0, -EALREADY},
		{"another mode under the same id", other, id, FANOUT_CPU, 0, -EINVAL},
		{"another capacity under the same id", other, id, FANOUT_LOAD_BALANCE, 7, -EINVAL},
		{"rollover mode with the rollover flag", other, 1, FANOUT_ROLLOVER | FANOUT_FLAG_ROLLOVER, 0, -EINVAL},
		{"an unknown mode", other, 1, 8, 0, -EINVAL},
		{"a capacity past the limit", other, 1, FANOUT_HASH, 65537, -EINVAL},
		{"a unique id request naming an id", other, 5, FANOUT_HASH | FANOUT_FLAG_UNIQUEID, 0, -EINVAL},
		{"a socket that receives nothing", sender, 2, FANOUT_HASH, 0, -EINVAL},
	};
	for (auto &r : refused)
		KEXPECT_EQ(set_fanout(r.sock, r.id, r.type_flags, r.max), r.error, "%s", r.what);
	KEXPECT_EQ(fanout_of(other), 0, "a refused join left a group behind");
	struct sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = cpu_to_be16(test_proto);
	KEXPECT_EQ(kernel_bind(m0, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)), -EINVAL,
		   "a member was bound elsewhere");

	// Rotation: each member gets every other frame, the socket outside
	// the group every frame.
	unsigned char frame[ETH_HLEN + 16] = {};
	frame[12] = test_proto >> 8;
	frame[13] = test_proto & 0xff;
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(send_frame(sender, frame, sizeof(frame)), (int)sizeof(frame));
	net_ktest_wait_for([&] { return queued(other) == 4 && queued(m0) + queued(m1) == 4; });
	KEXPECT_EQ(queued(other), 4);
	KEXPECT_EQ(queued(m0), 2, "load balancing gave member 0 %d of 4", queued(m0));
	KEXPECT_EQ(queued(m1), 2);

	// A group of one member is full.
	KEXPECT_EQ(set_fanout(other, 0x4343, FANOUT_HASH, 1), 0);
	struct socket *late = packet_socket(__ktest, SOCK_RAW, test_proto);
	KASSERT_TRUE(late);
	KEXPECT_EQ(set_fanout(late, 0x4343, FANOUT_HASH), -ENOSPC);

	// Unique ids are consecutive and the flag is not kept.
	struct socket *u0 = packet_socket(__ktest, SOCK_RAW, test_proto);
	struct socket *u1 = packet_socket(__ktest, SOCK_RAW, test_proto);
	KASSERT_TRUE(u0 && u1);
	KEXPECT_EQ(set_fanout(u0, 0, FANOUT_HASH | FANOUT_FLAG_UNIQUEID | FANOUT_FLAG_ROLLOVER), 0);
	KEXPECT_EQ(set_fanout(u1, 0, FANOUT_HASH | FANOUT_FLAG_UNIQUEID | FANOUT_FLAG_ROLLOVER), 0);
	int f0 = fanout_of(u0), f1 = fanout_of(u1);
	KEXPECT_EQ((f1 & 0xffff), ((f0 + 1) & 0xffff), "unique ids %x and %x", f0, f1);
	KEXPECT_EQ((unsigned int)f0 >> 24, (unsigned int)(FANOUT_FLAG_ROLLOVER >> 8));
	struct tpacket_rollover_stats rs;
	KEXPECT_EQ(get_opt(u0, PKTOPT_ROLLOVER_STATS, &rs, sizeof(rs)), 0);
	KEXPECT_EQ(get_opt(m0, PKTOPT_ROLLOVER_STATS, &rs, sizeof(rs)), -EINVAL);

	// The last member takes the group along; its id is free again.
	sock_release(m0);
	sock_release(m1);
	KEXPECT_EQ(set_fanout(late, id, FANOUT_CPU), 0, "the group outlived its members");
	struct socket *rest[] = {late, u0, u1, other, sender};
	for (struct socket *s : rest)
		sock_release(s);
}

KTEST(packet, a_bound_socket_follows_its_device_down_up_and_away)
{
	net_ktest_bring_up();
	struct net_device *dev = net_ktest_plain_device("ktpk%d");
	KASSERT_TRUE(dev);
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	KASSERT_EQ(err, 0);
	struct socket *sock = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, 0, &sock), 0);
	struct packet_sock *po = pkt_sk(sock->sk);
	auto bind_to = [&](int ifindex) {
		struct sockaddr_ll sll = {};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = cpu_to_be16(test_proto);
		sll.sll_ifindex = ifindex;
		return kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
	};
	auto set_up = [&](bool up) {
		rtnl_lock();
		dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP, nullptr);
		rtnl_unlock();
	};

	KEXPECT_EQ(bind_to(dev->ifindex), 0, "binding to a device that is down");
	KEXPECT_FALSE(po->running, "a socket on a device that is down hears frames");
	KEXPECT_EQ(sock_error(sock->sk), -ENETDOWN);
	KEXPECT_EQ(bind_to(dev->ifindex), 0, "binding again to the same place");
	KEXPECT_EQ(sock_error(sock->sk), 0, "an unchanged binding reported the error again");
	set_up(true);
	KEXPECT_TRUE(po->running, "the device came up without its socket");
	set_up(false);
	KEXPECT_FALSE(po->running, "the device went down with its socket still hooked");
	KEXPECT_EQ(sock_error(sock->sk), -ENETDOWN);
	set_up(true);
	KEXPECT_TRUE(po->running);

	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
	KEXPECT_FALSE(po->running);
	struct sockaddr_ll name = {};
	KEXPECT_EQ(sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&name), 0), 12);
	KEXPECT_EQ(name.sll_ifindex, -1, "a socket on a gone device names an index");
	rtnl_lock();
	dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags | IFF_UP, nullptr);
	rtnl_unlock();
	KEXPECT_EQ(bind_to(1), 0, "binding elsewhere after the device went");
	KEXPECT_TRUE(po->running);
	sock_release(sock);
}

KTEST(packet, memberships_are_counted_and_leave_with_the_socket)
{
	net_ktest_bring_up();
	struct net_device *lo = init_net.loopback_dev;
	struct socket *sock = packet_socket(__ktest, SOCK_RAW, test_proto);
	KASSERT_TRUE(sock);
	int promisc = lo->promiscuity, allmulti = lo->allmulti;
	auto member = [&](int optname, unsigned short type, int ifindex = 1, unsigned short alen = 0,
			  unsigned int len = sizeof(struct packet_mreq)) {
		struct packet_mreq_max mreq = {};
		mreq.mr_ifindex = ifindex;
		mreq.mr_type = type;
		mreq.mr_alen = alen;
		return sock->ops->setsockopt(sock, SOL_PACKET, optname, &mreq, len, false);
	};
	KEXPECT_EQ(member(PKTOPT_ADD_MEMBERSHIP, MEMBERSHIP_PROMISC), 0);
	KEXPECT_EQ(member(PKTOPT_ADD_MEMBERSHIP, MEMBERSHIP_PROMISC), 0);
	KEXPECT_EQ(lo->promiscuity, promisc + 1, "two requests made two counts on the device");
	KEXPECT_EQ(member(PKTOPT_DROP_MEMBERSHIP, MEMBERSHIP_PROMISC), 0);
	KEXPECT_EQ(lo->promiscuity, promisc + 1, "one drop of two took the mode away");
	KEXPECT_EQ(member(PKTOPT_DROP_MEMBERSHIP, MEMBERSHIP_PROMISC), 0);
	KEXPECT_EQ(lo->promiscuity, promisc);
	KEXPECT_EQ(member(PKTOPT_DROP_MEMBERSHIP, MEMBERSHIP_PROMISC), 0, "dropping what is not held");

	struct {
		const char *what;
		int ifindex;
		unsigned short type, alen;
		unsigned int len;
		int error;
	} refused[] = {
		{"a request shorter than the short form", 1, MEMBERSHIP_PROMISC, 0, 15, -EINVAL},
		{"an address longer than the request", 1, MEMBERSHIP_MULTICAST, 20, 16, -EINVAL},
		{"no such device", 999, MEMBERSHIP_PROMISC, 0, 16, -ENODEV},
		{"an address longer than the device's", 1, MEMBERSHIP_MULTICAST, 8, 16, -EINVAL},
		{"an address shorter than the device's", 1, MEMBERSHIP_MULTICAST, 3, 16, -EINVAL},
	};
	for (auto &r : refused)
		KEXPECT_EQ(member(PKTOPT_ADD_MEMBERSHIP, r.type, r.ifindex, r.alen, r.len), r.error, "%s", r.what);

	// What a socket holds goes when it is closed.
	KEXPECT_EQ(member(PKTOPT_ADD_MEMBERSHIP, MEMBERSHIP_ALLMULTI), 0);
	KEXPECT_EQ(member(PKTOPT_ADD_MEMBERSHIP, MEMBERSHIP_PROMISC), 0);
	KEXPECT_EQ(lo->allmulti, allmulti + 1);
	sock_release(sock);
	KEXPECT_EQ(lo->allmulti, allmulti, "a closed socket kept the device all-multicast");
	KEXPECT_EQ(lo->promiscuity, promisc, "a closed socket kept the device promiscuous");
}

namespace {

int send_spkt(struct socket *sock, const void *frame, size_t len, const char *dev, int namelen,
	      bool named = true)
{
	struct sockaddr_pkt to = {};
	to.spkt_family = AF_PACKET;
	strscpy(reinterpret_cast<char *>(to.spkt_device), dev, sizeof(to.spkt_device));
	to.spkt_protocol = cpu_to_be16(test_proto);
	struct msghdr msg = {};
	msg.msg_name = named ? &to : nullptr;
	msg.msg_namelen = namelen;
	msg.msg_flags = MSGF_DONTWAIT;
	struct kvec iov = {const_cast<void *>(frame), len};
	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

} // namespace

KTEST(packet, the_legacy_type_names_devices_and_reports_their_type)
{
	net_ktest_bring_up();
	lo_up();
	struct socket *sock = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_PACKET, cpu_to_be16(test_proto), &sock), 0);
	struct sockaddr sa = {};
	sa.sa_family = AF_PACKET;
	strscpy(sa.sa_data, "lo", sizeof(sa.sa_data));
	KEXPECT_EQ(kernel_bind(sock, &sa, (int)sizeof(struct sockaddr_ll)), -EINVAL, "a bind of the wrong length");
	KEXPECT_EQ(kernel_bind(sock, &sa, sizeof(sa)), 0);
	struct sockaddr name = {};
	KEXPECT_EQ(sock->ops->getname(sock, &name, 0), (int)sizeof(name));
	KEXPECT_TRUE(!strcmp(name.sa_data, "lo"), "bound to \"%s\"", name.sa_data);

	unsigned char frame[ETH_HLEN + 8] = {};
	frame[12] = test_proto >> 8;
	frame[13] = test_proto & 0xff;
	memcpy(frame + ETH_HLEN, "legacy", 7);
	struct {
		const char *what;
		size_t len;
		const char *dev;
		int namelen;
		bool named;
		int result;
	} sends[] = {
		{"without a name", sizeof(frame), "lo", 0, false, -ENOTCONN},
		{"with a short name", sizeof(frame), "lo", 15, true, -EINVAL},
		{"to no such device", sizeof(frame), "nosuch0", 18, true, -ENODEV},
		{"an empty frame", 0, "lo", 18, true, -EINVAL},
		{"a frame past the MTU", 70000, "lo", 18, true, -EMSGSIZE},
		{"a frame", sizeof(frame), "lo", 18, true, (int)sizeof(frame)},
	};
	static unsigned char big[70000];
	for (auto &s : sends)
		KEXPECT_EQ(send_spkt(sock, s.len > sizeof(frame) ? big : frame, s.len, s.dev, s.namelen, s.named),
			   s.result, "sending %s", s.what);

	net_ktest_wait_for([sock] { return !skb_queue_empty_lockless(&sock->sk->sk_receive_queue); });
	unsigned char buf[64] = {};
	struct sockaddr_pkt from = {};
	struct msghdr msg = {};
	msg.msg_name = &from;
	struct kvec iov = {buf, sizeof(buf)};
	KEXPECT_EQ(kernel_recvmsg(sock, &msg, &iov, 1, sizeof(buf), MSGF_DONTWAIT), (int)sizeof(frame));
	KEXPECT_EQ(msg.msg_namelen, (int)sizeof(struct sockaddr_pkt));
	KEXPECT_EQ(from.spkt_family, (unsigned short)ARPHRD_LOOPBACK, "the family field holds the device type");
	KEXPECT_TRUE(!strcmp(reinterpret_cast<const char *>(from.spkt_device), "lo"));
	KEXPECT_EQ(from.spkt_protocol, cpu_to_be16(test_proto));
	KEXPECT_EQ(memcmp(buf, frame, sizeof(frame)), 0, "the frame lost its link header");
	sock_release(sock);
}

namespace {

// What the recording device saw of the last frame sent to it.
struct sent_record {
	int frames;
	u32 priority, mark;
	ktime_t tstamp;
	u8 tstamp_type, no_fcs, tx_flags;
	unsigned int len;
	u16 queue;
} sent;

netdev_tx_t record_xmit(struct sk_buff *skb, struct net_device *)
{
	sent.frames++;
	sent.priority = skb->priority;
	sent.mark = skb->mark;
	sent.tstamp = skb->tstamp;
	sent.tstamp_type = skb->tstamp_type;
	sent.no_fcs = skb->no_fcs;
	sent.tx_flags = skb_shinfo(skb)->tx_flags;
	sent.len = skb->len;
	sent.queue = skb->queue_mapping;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops record_ops = {.ndo_start_xmit = record_xmit};
u16 pick_queue_two(struct net_device *, struct sk_buff *, struct net_device *)
{
	return 2;
}
const struct net_device_ops record_choosing_ops = {.ndo_start_xmit = record_xmit,
						    .ndo_select_queue = pick_queue_two};

size_t put_word_cmsg(unsigned char *ctl, int type, const void *data, size_t len)
{
	auto *c = reinterpret_cast<struct cmsghdr *>(ctl);
	memset(ctl, 0, CMSG_SPACE(len));
	c->cmsg_len = CMSG_LEN(len);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = type;
	memcpy(c + 1, data, len);
	return CMSG_SPACE(len);
}

} // namespace

KTEST(packet, a_send_carries_its_control_messages_and_no_fcs_to_the_device)
{
	net_ktest_bring_up();
	struct net_device *dev = net_ktest_plain_device("ktfcs%d");
	KASSERT_TRUE(dev);
	dev->netdev_ops = &record_ops;
	dev->priv_flags |= IFF_SUPP_NOFCS;
	rtnl_lock();
	int err = register_netdevice(dev);
	if (!err)
		dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
	rtnl_unlock();
	KASSERT_EQ(err, 0);
	struct socket *sock = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, 0, &sock), 0);
	struct sock *sk = sock->sk;
	sk->sk_mark = 3;
	sk->sk_priority = 2;
	struct sock_txtime tt = {CLOCK_TAI, 0};
	KEXPECT_EQ(sock_setsockopt(sock, SOL_SOCKET, SO_TXTIME, &tt, sizeof(tt), false), 0);

	unsigned char frame[ETH_HLEN + 8] = {};
	frame[12] = test_proto >> 8;
	frame[13] = test_proto & 0xff;
	auto send = [&](void *ctl, size_t ctllen) {
		struct sockaddr_ll to = {};
		to.sll_family = AF_PACKET;
		to.sll_protocol = cpu_to_be16(test_proto);
		to.sll_ifindex = dev->ifindex;
		struct msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		msg.msg_control = ctl;
		msg.msg_controllen = ctllen;
		struct kvec iov = {frame, sizeof(frame)};
		return kernel_sendmsg(sock, &msg, &iov, 1, sizeof(frame));
	};

	// Without control data the socket's settings go out.
	sent = {};
	KEXPECT_EQ(send(nullptr, 0), (int)sizeof(frame));
	KEXPECT_EQ(sent.frames, 1);
	KEXPECT_EQ(sent.mark, 3u);
	KEXPECT_EQ(sent.priority, 2u);
	KEXPECT_EQ(sent.tstamp, 0, "a frame without a delivery time has a stamp");
	KEXPECT_EQ(sent.no_fcs, 0);

	// Each control message sets its field for this frame alone.
	unsigned char ctl[4 * CMSG_SPACE(8)];
	size_t len = 0;
	u32 mark = 0x99, prio = 5, ts = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED;
	u64 when = 1000000007;
	len += put_word_cmsg(ctl + len, SO_MARK, &mark, sizeof(mark));
	len += put_word_cmsg(ctl + len, SO_PRIORITY, &prio, sizeof(prio));
	len += put_word_cmsg(ctl + len, SO_TIMESTAMPING, &ts, sizeof(ts));
	len += put_word_cmsg(ctl + len, SCM_TXTIME, &when, sizeof(when));
	sent = {};
	KEXPECT_EQ(send(ctl, len), (int)sizeof(frame));
	KEXPECT_EQ(sent.mark, 0x99u);
	KEXPECT_EQ(sent.priority, 5u);
	KEXPECT_EQ(sent.tstamp, (ktime_t)when);
	KEXPECT_EQ(sent.tstamp_type, (u8)SKB_CLOCK_TAI, "the delivery time is not on the socket's clock");
	KEXPECT_EQ(sent.tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP), SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP);
	sent = {};
	KEXPECT_EQ(send(nullptr, 0), (int)sizeof(frame));
	KEXPECT_EQ(sent.mark, 3u, "a send's mark stayed with the socket");
	KEXPECT_EQ(sent.tx_flags & SKBTX_SW_TSTAMP, 0);

	// Without a frame check sequence: the device takes it and 4 more bytes.
	sock_valbool_flag(sk, SOCK_NOFCS, 1);
	sent = {};
	KEXPECT_EQ(send(nullptr, 0), (int)sizeof(frame));
	KEXPECT_EQ(sent.no_fcs, 1);
	dev->priv_flags &= ~IFF_SUPP_NOFCS;
	sent = {};
	KEXPECT_EQ(send(nullptr, 0), -EPROTONOSUPPORT);
	KEXPECT_EQ(sent.frames, 0);

	sock_release(sock);
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

KTEST(packet, a_bypassing_send_reaches_the_driver_queue_the_device_or_the_cpu_picks)
{
	net_ktest_bring_up();
	struct net_device *dev = alloc_netdev_mqs(0, "ktbyp%d", NET_NAME_USER, net_ktest_plain_setup, 4, 1);
	KASSERT_TRUE(dev);
	dev->netdev_ops = &record_ops;
	rtnl_lock();
	int err = register_netdevice(dev);
	if (!err)
		dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
	rtnl_unlock();
	KASSERT_EQ(err, 0);
	struct socket *sock = nullptr;
	KASSERT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, 0, &sock), 0);
	int one = 1;
	KEXPECT_EQ(sock->ops->setsockopt(sock, SOL_PACKET, PKTOPT_QDISC_BYPASS, &one, sizeof(one), false), 0);
	unsigned char frame[ETH_HLEN + 8] = {};
	frame[12] = test_proto >> 8;
	frame[13] = test_proto & 0xff;
	auto send = [&] {
		struct sockaddr_ll to = {};
		to.sll_family = AF_PACKET;
		to.sll_protocol = cpu_to_be16(test_proto);
		to.sll_ifindex = dev->ifindex;
		struct msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		struct kvec iov = {frame, sizeof(frame)};
		return kernel_sendmsg(sock, &msg, &iov, 1, sizeof(frame));
	};
	sent = {};
	KEXPECT_EQ(send(), (int)sizeof(frame));
	KEXPECT_EQ(sent.frames, 1);
	KEXPECT_TRUE(sent.queue < 4, "queue %u of 4", sent.queue);
	// A device that chooses its queue has the last word.
	dev->netdev_ops = &record_choosing_ops;
	sent = {};
	KEXPECT_EQ(send(), (int)sizeof(frame));
	KEXPECT_EQ(sent.frames, 1);
	KEXPECT_EQ(sent.queue, 2);
	dev->netdev_ops = &record_ops;
	sock_release(sock);
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

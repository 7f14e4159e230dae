// The protocol side of sockets: allocation and release, the generic
// defaults and wake-up callbacks, the socket lock, receive and send memory
// accounting, the socket-level options and the protocol registry.
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/errqueue.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/net.h>
#include <kavro/net_sysctl.h>
#include <kavro/netdevice.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/timekeeping.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
// Buffer sizes: the default every socket starts with, and the most an
// unprivileged SO_SNDBUF/SO_RCVBUF may ask for.
int sysctl_wmem_max = SK_WMEM_MAX;
int sysctl_rmem_max = SK_RMEM_MAX;
int sysctl_wmem_default = SK_WMEM_MAX;
int sysctl_rmem_default = SK_RMEM_MAX;
}

namespace {

LIST_HEAD(proto_list);
DEFINE_MUTEX(proto_list_mutex);
int sockets_in_use;
u64 cookie_gen;

constexpr long MAX_SCHEDULE_TIMEOUT_VALUE = 0x7fffffffffffffffL;

void sock_def_wakeup(struct sock *sk)
{
	if (sk->sk_wq)
		wake_up_interruptible_all(&sk->sk_wq->wait);
}

void sock_def_write_space(struct sock *sk)
{
	// Writers are woken once half the send buffer is free again.
	if ((refcount_read(&sk->sk_wmem_alloc) << 1) <= (unsigned int)sk->sk_sndbuf && sk->sk_wq)
		wake_up_interruptible_sync_poll(&sk->sk_wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
}

void sock_def_error_report(struct sock *sk)
{
	if (sk->sk_wq)
		wake_up_interruptible_poll(&sk->sk_wq->wait, POLLERR);
}

void sk_prot_free(struct proto *prot, struct sock *sk)
{
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
}

// Copies an option value from the caller (user or kernel memory).
int copy_optval(void *dst, const void *optval, unsigned int len, bool user)
{
	if (!user) {
		memcpy(dst, optval, len);
		return 0;
	}
	return copy_from_user(dst, UserPtr<const void>::from_addr((unsigned long)optval), len) ? -EFAULT : 0;
}

int copy_optout(void *optval, const void *src, int len, bool user)
{
	if (!user) {
		memcpy(optval, src, len);
		return 0;
	}
	return copy_to_user(UserPtr<void>::from_addr((unsigned long)optval), src, len) ? -EFAULT : 0;
}

// Either flag makes the device layer stamp packets for this socket.
constexpr unsigned long SK_FLAGS_TIMESTAMP = 1UL << SOCK_TIMESTAMP | 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE;

void sock_disable_timestamp(struct sock *sk, enum sock_flags flag)
{
	if (!sock_flag(sk, flag))
		return;
	sock_reset_flag(sk, flag);
	if (!(sk->sk_flags & SK_FLAGS_TIMESTAMP))
		net_disable_timestamp();
}

void sock_set_timestamp(struct sock *sk, int optname, bool on)
{
	if (!on) {
		sock_reset_flag(sk, SOCK_RCVTSTAMP);
		sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		sock_disable_timestamp(sk, SOCK_TIMESTAMP);
		return;
	}
	sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMP_NEW || optname == SO_TIMESTAMPNS_NEW);
	sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, optname == SO_TIMESTAMPNS_OLD || optname == SO_TIMESTAMPNS_NEW);
	sock_set_flag(sk, SOCK_RCVTSTAMP);
	sock_enable_timestamp(sk, SOCK_TIMESTAMP);
}

int sock_set_timestamping(struct sock *sk, int optname, struct so_timestamping ts)
{
	u32 val = (u32)ts.flags;
	if (val & ~(u32)SOF_TIMESTAMPING_MASK)
		return -EINVAL;
	if ((val & SOF_TIMESTAMPING_OPT_ID_TCP) && !(val & SOF_TIMESTAMPING_OPT_ID))
		return -EINVAL;
	// No device here has a precision clock a socket could bind to.
	if (val & SOF_TIMESTAMPING_BIND_PHC)
		return -EINVAL;
	// Keys count from zero again each time the id option is switched on.
	if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
		WRITE_ONCE(sk->sk_tskey, 0u);
	WRITE_ONCE(sk->sk_tsflags, val);
	sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);
	if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
		sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	else
		sock_disable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	return 0;
}

} // namespace

extern "C" {

void sock_enable_timestamp(struct sock *sk, enum sock_flags flag)
{
	if (sock_flag(sk, flag))
		return;
	bool before = sk->sk_flags & SK_FLAGS_TIMESTAMP;
	sock_set_flag(sk, flag);
	if (!before)
		net_enable_timestamp();
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern)
{
	struct sock *sk = static_cast<struct sock *>(
		prot->slab ? kmem_cache_zalloc(prot->slab, priority)
			   : kzalloc(prot->obj_size, priority));
	if (!sk)
		return nullptr;
	sk->sk_family = (unsigned short)family;
	sk->sk_prot = sk->sk_prot_creator = prot;
	spin_lock_init(&sk->sk_lock.slock);
	init_waitqueue_head(&sk->sk_lock.wq);
	spin_lock_init(&sk->sk_peer_lock);
	// Kernel sockets do not keep their namespace alive.
	sk->sk_net_refcnt = !kern;
	sk->sk_net = kern ? net : get_net(net);
	refcount_set(&sk->sk_wmem_alloc, 1);
	sk->sk_cookie = __atomic_add_fetch(&cookie_gen, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&sockets_in_use, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&prot->inuse, 1, __ATOMIC_RELAXED);
	return sk;
}

void sk_free(struct sock *sk)
{
	// Send buffers still in flight keep the memory until they are freed.
	if (refcount_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}

void __sk_free(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	if (sk->sk_flags & SK_FLAGS_TIMESTAMP)
		net_disable_timestamp();
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	skb_queue_purge(&sk->sk_write_queue);
	WARN_ON(atomic_read(&sk->sk_omem_alloc));
	if (sk->sk_net_refcnt)
		put_net(sk->sk_net);
	__atomic_sub_fetch(&sockets_in_use, 1, __ATOMIC_RELAXED);
	__atomic_sub_fetch(&sk->sk_prot_creator->inuse, 1, __ATOMIC_RELAXED);
	sk_prot_free(sk->sk_prot_creator, sk);
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	sk->sk_state = 7; // closed, for the families that keep states
	sk_set_socket(sk, sock);
	sock_set_flag(sk, SOCK_ZAPPED);
	if (sock) {
		sk->sk_type = (unsigned short)sock->type;
		sk->sk_wq = &sock->wq;
		sock->sk = sk;
		sk->sk_uid = SOCK_INODE(sock)->i_uid;
	} else {
		sk->sk_wq = nullptr;
		sk->sk_uid = GLOBAL_ROOT_UID;
	}
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_VALUE;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_VALUE;
	sk->sk_peek_off = -1;
	sk->sk_bind_phc = -1;
	sk->sk_max_ack_backlog = 0;
	refcount_set(&sk->sk_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}

void lock_sock_nested(struct sock *sk, int subclass)
{
	spin_lock_bh(&sk->sk_lock.slock);
	while (sk->sk_lock.owned) {
		spin_unlock_bh(&sk->sk_lock.slock);
		wait_event(sk->sk_lock.wq, !__atomic_load_n(&sk->sk_lock.owned, __ATOMIC_ACQUIRE));
		spin_lock_bh(&sk->sk_lock.slock);
	}
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	__atomic_store_n(&sk->sk_lock.owned, 0, __ATOMIC_RELEASE);
	spin_unlock_bh(&sk->sk_lock.slock);
	wake_up(&sk->sk_lock.wq);
}

void sk_error_report(struct sock *sk)
{
	sk->sk_error_report(sk);
}

void sock_def_readable(struct sock *sk)
{
	if (sk->sk_wq)
		wake_up_interruptible_sync_poll(&sk->sk_wq->wait,
						POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
}

int proto_register(struct proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN,
					       nullptr);
		if (!prot->slab) {
			pr_crit("%s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
	}
	MutexGuard g(&proto_list_mutex);
	list_add(&prot->node, &proto_list);
	return 0;
}

void proto_unregister(struct proto *prot)
{
	{
		MutexGuard g(&proto_list_mutex);
		list_del(&prot->node);
	}
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
}

void sock_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->truesize, &sk->sk_rmem_alloc);
}

void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
}

void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;
	// The write-space callback runs while one unit of this buffer's
	// charge is still held, so the socket cannot go away under it.
	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
		WARN_ON(refcount_sub_and_test((int)len - 1, &sk->sk_wmem_alloc));
		sk->sk_write_space(sk);
		len = 1;
	}
	if (refcount_sub_and_test((int)len, &sk->sk_wmem_alloc))
		__sk_free(sk);
}

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	refcount_add((int)skb->truesize, &sk->sk_wmem_alloc);
}

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || refcount_read(&sk->sk_wmem_alloc) < (unsigned int)sk->sk_sndbuf) {
		struct sk_buff *skb = alloc_skb((unsigned int)size, priority);
		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
				     unsigned long data_len, int noblock, int *errcode,
				     int max_page_order)
{
	long timeo = sock_sndtimeo(sk, noblock);
	for (;;) {
		int err = sock_error(sk);
		if (err) {
			*errcode = err;
			return nullptr;
		}
		if (sk->sk_shutdown & SEND_SHUTDOWN) {
			*errcode = -EPIPE;
			return nullptr;
		}
		if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf)
			break;
		if (!timeo) {
			*errcode = -EAGAIN;
			return nullptr;
		}
		if (signal_pending(current)) {
			*errcode = -ERESTARTSYS;
			return nullptr;
		}
		if (sk->sk_socket)
			set_bit(SOCK_NOSPACE_BIT, &sk->sk_socket->flags);
		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (sk_wmem_alloc_get(sk) >= sk->sk_sndbuf && !sk->sk_err &&
		    !(sk->sk_shutdown & SEND_SHUTDOWN))
			timeo = schedule_timeout(timeo);
		finish_wait(sk_sleep(sk), &wait);
	}
	// Everything goes into the linear part: no page fragments here.
	struct sk_buff *skb = alloc_skb((unsigned int)(header_len + data_len), GFP_KERNEL);
	if (!skb) {
		*errcode = -ENOBUFS;
		return nullptr;
	}
	skb_set_owner_w(skb, sk);
	return skb;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	int optmem_max = sock_net(sk)->core.sysctl_optmem_max;
	if (size > optmem_max || atomic_read(&sk->sk_omem_alloc) + size >= optmem_max)
		return nullptr;
	atomic_add(size, &sk->sk_omem_alloc);
	void *mem = kmalloc(size, priority);
	if (!mem)
		atomic_sub(size, &sk->sk_omem_alloc);
	return mem;
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	if (WARN_ON_ONCE(!mem))
		return;
	kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb,
			      enum skb_drop_reason *reason)
{
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		atomic_inc(&sk->sk_drops);
		*reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
		return -ENOMEM;
	}
	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	sock_skb_set_dropcount(sk, skb);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf)
		return -ENOMEM;
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	// What the error queue holds is told from received packets by this.
	skb->pkt_type = PACKET_OUTGOING;
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk_error_report(sk);
	return 0;
}

struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	return skb_dequeue(&sk->sk_error_queue);
}

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSGF_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		// The family names the level and type of its report record. The
		// record goes out from a copy: buffer heads are no place user
		// copies may read from.
		struct sock_extended_err ee = SKB_EXT_ERR(skb)->ee;
		put_cmsg(msg, level, type, sizeof(ee), &ee);
		msg->msg_flags |= MSGF_ERRQUEUE;
		err = copied;
	}
	kfree_skb(skb);
	return err;
}

// Whether a report may carry the packet's data: a report of the stamp
// alone always may; the data only while the system allows it, or to a
// sender that could read raw packets anyway.
static bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
	if (tsonly || READ_ONCE(sysctl_tstamp_allow_data))
		return true;
	return capable(CAP_NET_RAW);
}

void __skb_tstamp_tx(struct sk_buff *orig_skb, const u64 *hwtstamp, struct sock *sk, int tstype)
{
	if (!sk)
		return;
	const u32 tsflags = READ_ONCE(sk->sk_tsflags);
	const bool tsonly = tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
	// A device stamping the packet itself reports it; the software stamp
	// then comes too only when the socket asked for both.
	if (!hwtstamp && !(tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) &&
	    (skb_shinfo(orig_skb)->tx_flags & SKBTX_IN_PROGRESS))
		return;
	if (!skb_may_tx_timestamp(sk, tsonly))
		return;
	// A report is a copy of the packet, or an empty buffer standing for it.
	struct sk_buff *skb = tsonly ? alloc_skb(0, GFP_ATOMIC) : skb_clone(orig_skb, GFP_ATOMIC);
	if (!skb)
		return;
	if (tsonly) {
		skb_shinfo(skb)->tx_flags = skb_shinfo(orig_skb)->tx_flags;
		skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
	}
	if (hwtstamp) {
		skb_shinfo(skb)->hwtstamps = *hwtstamp;
	} else {
		skb->tstamp = ktime_get_real();
		skb->tstamp_type = SKB_CLOCK_REALTIME;
		skb->false_tstamp = 0;
	}
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = (u32)tstype;
	if (tsflags & SOF_TIMESTAMPING_OPT_ID)
		serr->ee.ee_data = skb_shinfo(skb)->tskey;
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

void skb_tstamp_tx(struct sk_buff *orig_skb, const u64 *hwtstamp)
{
	__skb_tstamp_tx(orig_skb, hwtstamp, orig_skb->sk, SCM_TSTAMP_SND);
}

int __sock_cmsg_send(struct sock *sk, struct cmsghdr *cmsg, struct sockcm_cookie *sockc)
{
	const void *data = cmsg + 1;
	const bool word = cmsg->cmsg_len == CMSG_LEN(sizeof(u32));
	switch (cmsg->cmsg_type) {
	case SO_MARK: {
		if (!capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN))
			return -EPERM;
		if (!word)
			return -EINVAL;
		memcpy(&sockc->mark, data, sizeof(u32));
		break;
	}
	case SO_PRIORITY: {
		if (!word)
			return -EINVAL;
		u32 prio;
		memcpy(&prio, data, sizeof(prio));
		// The interactive bands and below are anyone's; higher ones
		// take the right to manage the network.
		if (prio > 6 && !capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN))
			return -EPERM;
		sockc->priority = prio;
		break;
	}
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW: {
		if (!word)
			return -EINVAL;
		u32 tsflags;
		memcpy(&tsflags, data, sizeof(tsflags));
		// A send may ask for reports, not change how they are given.
		if (tsflags & ~(u32)SOF_TIMESTAMPING_TX_RECORD_MASK)
			return -EINVAL;
		sockc->tsflags = (sockc->tsflags & ~(u32)SOF_TIMESTAMPING_TX_RECORD_MASK) | tsflags;
		break;
	}
	case SCM_TXTIME:
		if (!sock_flag(sk, SOCK_TXTIME))
			return -EINVAL;
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u64)))
			return -EINVAL;
		memcpy(&sockc->transmit_time, data, sizeof(u64));
		break;
	// Descriptors and credentials belong to the families that pass them.
	case SCM_RIGHTS:
	case SCM_CREDENTIALS:
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc)
{
	if (!msg->msg_controllen)
		return 0;
	if (msg->msg_control_is_user)
		return -EINVAL;
	auto *ctl = static_cast<unsigned char *>(msg->msg_control);
	size_t left = msg->msg_controllen;
	while (left >= sizeof(struct cmsghdr)) {
		auto *cmsg = reinterpret_cast<struct cmsghdr *>(ctl);
		if (cmsg->cmsg_len < sizeof(struct cmsghdr) || cmsg->cmsg_len > left)
			return -EINVAL;
		if (cmsg->cmsg_level == SOL_SOCKET) {
			int err = __sock_cmsg_send(sk, cmsg, sockc);
			if (err)
				return err;
		}
		size_t step = CMSG_ALIGN(cmsg->cmsg_len);
		if (step >= left)
			break;
		ctl += step;
		left -= step;
	}
	return 0;
}

int sk_set_peek_off(struct sock *sk, int val)
{
	__atomic_store_n(&sk->sk_peek_off, val, __ATOMIC_RELAXED);
	return 0;
}

int sock_inuse_get(struct net *net)
{
	return __atomic_load_n(&sockets_in_use, __ATOMIC_RELAXED);
}

int sock_setsockopt(struct socket *sock, int level, int optname, void *optval,
		    unsigned int optlen, bool user)
{
	struct sock *sk = sock->sk;
	int val = 0;

	struct so_timestamping timestamping = {};
	struct sock_txtime txtime = {};

	if (optlen < sizeof(int))
		return -EINVAL;
	if (copy_optval(&val, optval, sizeof(int), user))
		return -EFAULT;
	if (optname == SO_TXTIME) {
		if (optlen != sizeof(txtime))
			return -EINVAL;
		if (copy_optval(&txtime, optval, sizeof(txtime), user))
			return -EFAULT;
	}
	int valbool = val ? 1 : 0;
	int ret = 0;
	if (optname == SO_TIMESTAMPING_OLD || optname == SO_TIMESTAMPING_NEW) {
		// The flags alone, or the flags and a clock to bind to.
		if (optlen == sizeof(timestamping)) {
			if (copy_optval(&timestamping, optval, sizeof(timestamping), user))
				return -EFAULT;
		} else {
			timestamping.flags = val;
		}
	}

	lock_sock(sk);
	switch (optname) {
	case SO_DEBUG:
		sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = valbool;
		break;
	case SO_REUSEPORT:
		sk->sk_reuseport = valbool;
		break;
	case SO_TYPE:
	case SO_PROTOCOL:
	case SO_DOMAIN:
	case SO_ERROR:
	case SO_ACCEPTCONN:
	case SO_PEERCRED:
		ret = -ENOPROTOOPT;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	case SO_SNDBUF:
	case SO_SNDBUFFORCE: {
		// The value is doubled to leave room for the buffers' own overhead.
		unsigned int v = (unsigned int)val;
		if (optname == SO_SNDBUF && v > (unsigned int)READ_ONCE(sysctl_wmem_max))
			v = (unsigned int)READ_ONCE(sysctl_wmem_max);
		sk->sk_sndbuf = (int)(v * 2 < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : v * 2);
		sk->sk_write_space(sk);
		break;
	}
	case SO_RCVBUF:
	case SO_RCVBUFFORCE: {
		unsigned int v = (unsigned int)val;
		if (optname == SO_RCVBUF && v > (unsigned int)READ_ONCE(sysctl_rmem_max))
			v = (unsigned int)READ_ONCE(sysctl_rmem_max);
		sk->sk_rcvbuf = (int)(v * 2 < SOCK_MIN_RCVBUF ? SOCK_MIN_RCVBUF : v * 2);
		break;
	}
	case SO_KEEPALIVE:
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_PRIORITY:
		sk->sk_priority = (u32)val;
		break;
	case SO_RCVLOWAT:
		sk->sk_rcvlowat = val ? val : 1;
		break;
	case SO_MARK:
		sk->sk_mark = (u32)val;
		break;
	case SO_RXQ_OVFL:
		sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
		break;
	case SO_WIFI_STATUS:
		sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
		break;
	case SO_RCVMARK:
		sock_valbool_flag(sk, SOCK_RCVMARK, valbool);
		break;
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMP_NEW:
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMPNS_NEW:
		sock_set_timestamp(sk, optname, valbool);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		ret = sock_set_timestamping(sk, optname, timestamping);
		break;
	case SO_NOFCS:
		sock_valbool_flag(sk, SOCK_NOFCS, valbool);
		break;
	case SO_TXTIME:
		// Only the monotonic clock is open to everyone: the others are
		// what time-aware queueing on a device's own clock would use.
		if (txtime.flags & ~SOF_TXTIME_FLAGS_MASK) {
			ret = -EINVAL;
			break;
		}
		if (txtime.clockid != CLOCK_MONOTONIC && !capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		sock_set_flag(sk, SOCK_TXTIME);
		sk->sk_clockid = txtime.clockid;
		sk->sk_txtime_deadline_mode = !!(txtime.flags & SOF_TXTIME_DEADLINE_MODE);
		sk->sk_txtime_report_errors = !!(txtime.flags & SOF_TXTIME_REPORT_ERRORS);
		break;
	case SO_PEEK_OFF:
		if (sock->ops->set_peek_off)
			ret = sock->ops->set_peek_off(sk, val);
		else
			ret = -EOPNOTSUPP;
		break;
	case SO_PASSCRED:
		if (valbool)
			set_bit(SOCK_PASSCRED_BIT, &sock->flags);
		else
			clear_bit(SOCK_PASSCRED_BIT, &sock->flags);
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return ret;
}

int sk_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen,
		  bool user)
{
	struct socket *sock = sk->sk_socket;
	int len = *optlen;
	union {
		int val;
		struct ucred peercred;
		u64 cookie;
		struct so_timestamping timestamping;
		struct sock_txtime txtime;
	} v;
	int lv = sizeof(int);

	if (len < 0)
		return -EINVAL;
	memset(&v, 0, sizeof(v));
	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		v.val = sk->sk_sndbuf;
		break;
	case SO_RCVBUF:
		v.val = sk->sk_rcvbuf;
		break;
	case SO_REUSEADDR:
		v.val = sk->sk_reuse;
		break;
	case SO_REUSEPORT:
		v.val = sk->sk_reuseport;
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = sk->sk_type;
		break;
	case SO_PROTOCOL:
		v.val = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v.val = sk->sk_family;
		break;
	case SO_ERROR:
		v.val = -sock_error(sk);
		if (v.val == 0)
			v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_RELAXED);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_PRIORITY:
		v.val = (int)sk->sk_priority;
		break;
	case SO_RCVLOWAT:
		v.val = sk->sk_rcvlowat;
		break;
	case SO_PASSCRED:
		v.val = sock && test_bit(SOCK_PASSCRED_BIT, &sock->flags);
		break;
	case SO_PEERCRED: {
		spin_lock(&sk->sk_peer_lock);
		v.peercred = sk->sk_peer_ucred;
		spin_unlock(&sk->sk_peer_lock);
		lv = sizeof(struct ucred);
		if (len > lv)
			len = lv;
		if (copy_optout(optval, &v.peercred, len, user))
			return -EFAULT;
		*optlen = len;
		return 0;
	}
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == 10; // listening
		break;
	case SO_MARK:
		v.val = (int)sk->sk_mark;
		break;
	case SO_RXQ_OVFL:
		v.val = sock_flag(sk, SOCK_RXQ_OVFL);
		break;
	case SO_WIFI_STATUS:
		v.val = sock_flag(sk, SOCK_WIFI_STATUS);
		break;
	case SO_RCVMARK:
		v.val = sock_flag(sk, SOCK_RCVMARK);
		break;
	// Each name answers 1 only for the form of stamp it asks for.
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMP_NEW:
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS) &&
			sock_flag(sk, SOCK_TSTAMP_NEW) == (optname == SO_TIMESTAMP_NEW);
		break;
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMPNS_NEW:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) &&
			sock_flag(sk, SOCK_TSTAMP_NEW) == (optname == SO_TIMESTAMPNS_NEW);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		lv = sizeof(v.timestamping);
		v.timestamping.flags = (int)READ_ONCE(sk->sk_tsflags);
		v.timestamping.bind_phc = READ_ONCE(sk->sk_bind_phc);
		break;
	case SO_NOFCS:
		v.val = sock_flag(sk, SOCK_NOFCS);
		break;
	case SO_TXTIME:
		lv = sizeof(v.txtime);
		v.txtime.clockid = sk->sk_clockid;
		v.txtime.flags = (sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0) |
				 (sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0);
		break;
	case SO_PEEK_OFF:
		if (!sock || !sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		v.val = __atomic_load_n(&sk->sk_peek_off, __ATOMIC_RELAXED);
		break;
	case SO_COOKIE:
		lv = sizeof(u64);
		if (len < lv)
			return -EINVAL;
		v.cookie = sk->sk_cookie;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len > lv)
		len = lv;
	if (copy_optout(optval, &v, len, user))
		return -EFAULT;
	*optlen = len;
	return 0;
}

unsigned long sock_i_ino(struct sock *sk)
{
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
}

kuid_t sock_i_uid(struct sock *sk)
{
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
}

} // extern "C"

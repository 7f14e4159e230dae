/*
 * The protocol side of a socket: its queues, memory accounting, the socket
 * lock, the wake-up callbacks and the socket-level options every family shares.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/refcount.h>
#include <kavro/skbuff.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/uidgid.h>
#include <kavro/wait.h>
#include <kavro/sched.h>
#include <uapi/kavro/net_tstamp.h>

struct cred;
struct pid;
struct proto;

/* Socket flags (sk_flags bits). */
enum sock_flags {
	SOCK_DEAD,
	SOCK_DONE,
	SOCK_URGINLINE,
	SOCK_KEEPOPEN,
	SOCK_LINGER,
	SOCK_DESTROY,
	SOCK_BROADCAST,
	SOCK_TIMESTAMP,
	SOCK_ZAPPED,
	SOCK_USE_WRITE_QUEUE,
	SOCK_DBG,
	SOCK_RCVTSTAMP,
	SOCK_RCVTSTAMPNS,
	SOCK_LOCALROUTE,
	SOCK_MEMALLOC,
	SOCK_TIMESTAMPING_RX_SOFTWARE,
	SOCK_FASYNC,
	SOCK_RXQ_OVFL,
	SOCK_ZEROCOPY,
	SOCK_WIFI_STATUS,
	SOCK_NOFCS,
	SOCK_FILTER_LOCKED,
	SOCK_SELECT_ERR_QUEUE,
	SOCK_RCU_FREE,
	SOCK_TXTIME,
	SOCK_XDP,
	SOCK_TSTAMP_NEW,
	SOCK_RCVMARK,
};

#define SHUTDOWN_MASK 3
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2

/* Socket buffer defaults (net.core.[rw]mem_default and _max). */
#define SK_WMEM_MAX 212992
#define SK_RMEM_MAX 212992
#define SOCK_MIN_SNDBUF 4608
#define SOCK_MIN_RCVBUF 2304

/* Per-socket lock: a spinlock for the short holds plus an owner flag for the long ones. */
struct socket_lock_t {
	spinlock_t slock;
	int owned;
	wait_queue_head_t wq;
};

struct sock {
	/* The fields every family shares. */
	unsigned short sk_family;
	volatile unsigned char sk_state;
	unsigned char sk_reuse : 4;
	unsigned char sk_reuseport : 1;
	int sk_bound_dev_if;
	unsigned int sk_hash;
	struct hlist_node sk_node;
	refcount_t sk_refcnt;
	struct net *sk_net;
	bool sk_net_refcnt;

	socket_lock_t sk_lock;
	atomic_t sk_drops;
	int sk_rcvlowat;
	struct sk_buff_head sk_error_queue;
	struct sk_buff_head sk_receive_queue;
	struct sk_buff_head sk_write_queue;
	int sk_rcvbuf;
	int sk_sndbuf;
	atomic_t sk_rmem_alloc;
	refcount_t sk_wmem_alloc;
	atomic_t sk_omem_alloc;
	int sk_wmem_queued;
	int sk_forward_alloc;
	unsigned long sk_flags;
	long sk_rcvtimeo;
	long sk_sndtimeo;
	u32 sk_priority;
	u32 sk_mark;
	kuid_t sk_uid;
	unsigned short sk_type;
	unsigned short sk_protocol;
	unsigned short sk_gso_max_segs;
	unsigned char sk_shutdown;
	int sk_err;
	int sk_err_soft;
	u32 sk_ack_backlog;
	u32 sk_max_ack_backlog;
	int sk_peek_off;
	/* SO_TIMESTAMPING flags, the next transmit stamp key and the bound
	 * precision clock (-1: none). */
	u32 sk_tsflags;
	u32 sk_tskey;
	int sk_bind_phc;
	/* SO_TXTIME: the clock of a send's delivery time and its flags. */
	int sk_clockid;
	u8 sk_txtime_deadline_mode : 1;
	u8 sk_txtime_report_errors : 1;
	ktime_t sk_stamp;
	unsigned int sk_ll_usec;
	unsigned int sk_napi_id;
	u16 sk_busy_poll_budget;
	u8 sk_prefer_busy_poll;
	u32 sk_txhash;

	spinlock_t sk_peer_lock;
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
	/* The peer's pid, uid and gid as SO_PEERCRED reports them. */
	struct ucred sk_peer_ucred;

	struct socket *sk_socket;
	struct socket_wq *sk_wq;
	void *sk_user_data;
	struct proto *sk_prot;
	struct proto *sk_prot_creator;
	u64 sk_cookie;

	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*sk_destruct)(struct sock *sk);
};

/* A protocol's object type: its size and cache, and its name. */
struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	unsigned int obj_size;
	struct kmem_cache *slab;
	struct module *owner;
	char name[32];
	struct list_head node;
	int inuse;
};

/* The socket-level settings of one send: the socket's own, changed by
 * the send's level-1 control messages. */
struct sockcm_cookie {
	u64 transmit_time;
	u32 mark;
	u32 tsflags;
	u32 priority;
};

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return sk->sk_flags & (1UL << flag);
}
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag)
{
	__atomic_or_fetch(&sk->sk_flags, 1UL << flag, __ATOMIC_RELAXED);
}
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag)
{
	__atomic_and_fetch(&sk->sk_flags, ~(1UL << flag), __ATOMIC_RELAXED);
}
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}
static inline struct net *sock_net(const struct sock *sk)
{
	return sk->sk_net;
}
static inline void sock_hold(struct sock *sk)
{
	refcount_inc(&sk->sk_refcnt);
}
/* Drops a reference the caller knows is not the last. */
static inline void __sock_put(struct sock *sk)
{
	refcount_dec(&sk->sk_refcnt);
}
extern "C" void sk_free(struct sock *sk);
extern "C" void __sk_free(struct sock *sk);
static inline void sock_put(struct sock *sk)
{
	if (refcount_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}
static inline wait_queue_head_t *sk_sleep(struct sock *sk)
{
	return &sk->sk_wq->wait;
}
static inline int sk_rmem_alloc_get(const struct sock *sk)
{
	return atomic_read(&sk->sk_rmem_alloc);
}
static inline int sk_wmem_alloc_get(const struct sock *sk)
{
	return (int)refcount_read(&sk->sk_wmem_alloc) - 1;
}
static inline bool sock_writeable(const struct sock *sk)
{
	return refcount_read(&sk->sk_wmem_alloc) < (unsigned int)(sk->sk_sndbuf >> 1);
}
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_rcvtimeo;
}
static inline long sock_sndtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_sndtimeo;
}
static inline int sock_error(struct sock *sk)
{
	if (!__atomic_load_n(&sk->sk_err, __ATOMIC_RELAXED))
		return 0;
	return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_RELAXED);
}
static inline void sk_set_socket(struct sock *sk, struct socket *sock)
{
	sk->sk_socket = sock;
}
static inline void sock_orphan(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	sock_set_flag(sk, SOCK_DEAD);
	sk_set_socket(sk, nullptr);
	sk->sk_wq = nullptr;
	spin_unlock_bh(&sk->sk_lock.slock);
}
static inline void sock_graft(struct sock *sk, struct socket *parent)
{
	spin_lock_bh(&sk->sk_lock.slock);
	sk->sk_wq = &parent->wq;
	parent->sk = sk;
	sk_set_socket(sk, parent);
	spin_unlock_bh(&sk->sk_lock.slock);
}
static inline bool sk_has_allocations(const struct sock *sk)
{
	return sk_wmem_alloc_get(sk) || sk_rmem_alloc_get(sk);
}

extern "C" {
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern);
void sock_init_data(struct socket *sock, struct sock *sk);
void lock_sock_nested(struct sock *sk, int subclass);
void release_sock(struct sock *sk);
void sk_error_report(struct sock *sk);
void sock_def_readable(struct sock *sk);
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);

void skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_rfree(struct sk_buff *skb);
void sock_wfree(struct sk_buff *skb);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
				     unsigned long data_len, int noblock, int *errcode,
				     int max_page_order);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb,
			      enum skb_drop_reason *reason);
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);
/* Transmit reports: a copy of a packet (or, with OPT_TSONLY, an empty
 * buffer) with the time it reached a point of its send, queued on the
 * sender's error queue; software time when no hardware stamp is given. */
void __skb_tstamp_tx(struct sk_buff *orig_skb, const u64 *hwtstamp, struct sock *sk, int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, const u64 *hwtstamp);
int sk_set_peek_off(struct sock *sk, int val);

int sock_setsockopt(struct socket *sock, int level, int op, void *optval, unsigned int optlen,
		    bool user);
int sk_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen,
		  bool user);
int sock_inuse_get(struct net *net);
unsigned long sock_i_ino(struct sock *sk);
kuid_t sock_i_uid(struct sock *sk);

/* Datagram helpers. */
struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue,
					unsigned int flags, int *off, int *err,
					struct sk_buff **last);
int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err,
				long *timeo_p, const struct sk_buff *skb);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
unsigned int datagram_poll(struct file *file, struct socket *sock,
			   struct poll_table_struct *wait);
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data);

/* Receive timestamps: a socket that asks for them makes the device layer
 * stamp arriving packets; the receive paths turn stamps, drop counts and
 * marks into control messages. */
void sock_enable_timestamp(struct sock *sk, enum sock_flags flag);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags);

/* Send-side control messages of level 1: mark, priority, delivery time and
 * transmit stamp requests for this send only. */
int __sock_cmsg_send(struct sock *sk, struct cmsghdr *cmsg, struct sockcm_cookie *sockc);
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc);
}

/* Called by a driver as it hands a packet to its hardware: the software
 * transmit stamp, when the sender asked for one. */
static inline void skb_tx_timestamp(struct sk_buff *skb)
{
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
}

static inline void sockcm_init(struct sockcm_cookie *sockc, const struct sock *sk)
{
	*sockc = {};
	sockc->tsflags = READ_ONCE(sk->sk_tsflags);
	sockc->mark = READ_ONCE(sk->sk_mark);
	sockc->priority = READ_ONCE(sk->sk_priority);
}

/* What the socket layer keeps in the last bytes of a queued buffer's
 * control area: the socket's drop count when the buffer was queued. The
 * families keep their own records in front of it. */
struct sock_skb_cb {
	u32 dropcount;
};
#define SOCK_SKB_CB_OFFSET (sizeof(((struct sk_buff *)nullptr)->cb) - sizeof(struct sock_skb_cb))
static inline struct sock_skb_cb *SOCK_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct sock_skb_cb *>(skb->cb + SOCK_SKB_CB_OFFSET);
}
static inline void sock_skb_set_dropcount(const struct sock *sk, struct sk_buff *skb)
{
	SOCK_SKB_CB(skb)->dropcount =
		sock_flag(sk, SOCK_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
}

/* A reader that wants a stamp gets the packet's; one that does not still
 * leaves the packet's stamp as the socket's last one. */
static inline bool sock_wants_rx_timestamp(const struct sock *sk, const struct sk_buff *skb)
{
	u32 tsflags = READ_ONCE(sk->sk_tsflags);
	return sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	       (skb->tstamp && (tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
	       (skb_shinfo(skb)->hwtstamps && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE));
}
static inline void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (sock_wants_rx_timestamp(sk, skb))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
}

/*
 * Waits, with the socket lock dropped, until condition holds, the timeout
 * in *timeo runs out or a signal arrives; *timeo is left with the rest.
 * The condition is tested with the lock held.
 */
#define sk_wait_event(sk, timeo, condition)                                    \
	({                                                                     \
		int __rc = 0;                                                  \
		struct wait_queue_entry __wait;                                \
		init_wait_entry(&__wait, 0);                                   \
		for (;;) {                                                     \
			prepare_to_wait(sk_sleep(sk), &__wait, TASK_INTERRUPTIBLE); \
			if (condition) {                                       \
				__rc = 1;                                      \
				break;                                         \
			}                                                      \
			if (!*(timeo) || signal_pending(current))              \
				break;                                         \
			release_sock(sk);                                      \
			*(timeo) = schedule_timeout(*(timeo));                 \
			lock_sock(sk);                                         \
		}                                                              \
		finish_wait(sk_sleep(sk), &__wait);                            \
		__rc;                                                          \
	})

static inline void lock_sock(struct sock *sk)
{
	lock_sock_nested(sk, 0);
}
static inline struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size,
						  int noblock, int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
static inline int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;
	return sock_queue_rcv_skb_reason(sk, skb, &reason);
}

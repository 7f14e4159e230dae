// Local sockets: the per-socket record and what the family's files share.
#pragma once

#include <kavro/fs.h>
#include <kavro/mutex.h>
#include <kavro/net.h>
#include <kavro/scm.h>
#include <kavro/sock.h>

// Connection states of the stream-like families.
enum {
	TCP_ESTABLISHED = 1,
	TCP_CLOSE = 7,
	TCP_LISTEN = 10,
};

struct unix_address {
	refcount_t refcnt;
	int len;
	struct sockaddr_un name[];
};

struct unix_sock {
	struct sock sk;
	struct unix_address *addr;
	struct path path;
	struct mutex iolock;
	struct mutex bindlock;
	struct sock *peer;
	struct sock *listener;
	spinlock_t lock;
	wait_queue_head_t peer_wait;
	struct hlist_node bind_node;
	// In the collector's graph while its descriptor is in flight.
	struct unix_vertex *vertex;
	// Local-socket descriptors in messages on this socket's queue.
	unsigned long nr_unix_fds;
};

static inline struct unix_sock *unix_sk(const struct sock *sk)
{
	return reinterpret_cast<struct unix_sock *>(const_cast<struct sock *>(sk));
}

// What a queued buffer carries besides its bytes.
struct unix_skb_parms {
	u32 pid;
	u32 uid;
	u32 gid;
	struct scm_fp_list *fp;
	u32 consumed;
};
static_assert(sizeof(struct unix_skb_parms) <= SOCK_SKB_CB_OFFSET);
static inline struct unix_skb_parms &UNIXCB(struct sk_buff *skb)
{
	return *reinterpret_cast<struct unix_skb_parms *>(skb->cb);
}
static inline const struct unix_skb_parms &UNIXCB(const struct sk_buff *skb)
{
	return *reinterpret_cast<const struct unix_skb_parms *>(skb->cb);
}

static inline unsigned int unix_skb_len(const struct sk_buff *skb)
{
	return skb->len - UNIXCB(skb).consumed;
}
static inline bool unix_writable(const struct sock *sk)
{
	return sk->sk_state != TCP_LISTEN &&
	       (refcount_read(&sk->sk_wmem_alloc) << 2) <= (unsigned int)sk->sk_sndbuf;
}

extern "C" {
struct sock *unix_peer_get(struct sock *sk);
long unix_socket_count(void);
/* Descriptors in flight in local-socket messages. */
long unix_inflight_count(void);
}

/* The in-flight collector. */
struct sock *unix_get_socket(struct file *filp);
int unix_prepare_fpl(struct scm_fp_list *fpl);
void unix_destroy_fpl(struct scm_fp_list *fpl);
void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver);
void unix_del_edges(struct scm_fp_list *fpl);
void unix_update_edges(struct unix_sock *receiver);
bool unix_too_many_fds(void);
void unix_gc(void);
void wait_for_unix_gc(struct scm_fp_list *fpl);
void unix_scm_stat_add(struct sock *receiver, struct sk_buff *skb);
extern "C" {
/* Completed collector passes, and a wait for the one queued or running. */
long unix_gc_runs(void);
void unix_gc_flush(void);
}
void unix_destruct_scm(struct sk_buff *skb);
void unix_recv_scm(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int flags);
void unix_detach_fds_to_msg(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int flags);
void unix_peek_fds_to_msg(struct msghdr *msg, struct sk_buff *skb, int flags);
void unix_put_creds(struct sock *sk, struct msghdr *msg, const struct unix_skb_parms *cb);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);

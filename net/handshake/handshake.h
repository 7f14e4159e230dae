// The handshake service inside: request kinds, requests, and the
// per-namespace queue the handler daemons take requests from.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <uapi/kavro/handshake.h>

struct genl_info;
struct net;
struct sk_buff;
struct sock;
struct socket;

enum hn_flags_bits {
	HANDSHAKE_F_NET_DRAINING,
};

enum hp_flags_bits {
	HANDSHAKE_F_PROTO_NOTIFY,
};

enum hr_flags_bits {
	HANDSHAKE_F_REQ_COMPLETED,
	HANDSHAKE_F_REQ_SESSION,
};

struct handshake_net {
	spinlock_t hn_lock;
	int hn_pending;
	int hn_pending_max;
	struct list_head hn_requests;
	unsigned long hn_flags;
};

struct handshake_req;

// One kind of handshake.
struct handshake_proto {
	int hp_handler_class;
	size_t hp_privsize;
	unsigned long hp_flags;
	int (*hp_accept)(struct handshake_req *req, struct genl_info *info, int fd);
	void (*hp_done)(struct handshake_req *req, unsigned int status, struct genl_info *info);
	void (*hp_destroy)(struct handshake_req *req);
};

struct handshake_req {
	struct list_head hr_list;
	struct hlist_node hr_rhash;
	unsigned long hr_flags;
	const struct handshake_proto *hr_proto;
	struct sock *hr_sk;
	void (*hr_odestruct)(struct sock *sk);
	unsigned char hr_priv[];
};

extern "C" {
extern unsigned int handshake_net_id;
struct handshake_req *handshake_req_alloc(const struct handshake_proto *proto, gfp_t flags);
void *handshake_req_private(struct handshake_req *req);
int handshake_req_submit(struct socket *sock, struct handshake_req *req, gfp_t flags);
bool handshake_req_cancel(struct sock *sk);
struct handshake_req *handshake_req_next(struct handshake_net *hn, int handler_class);
void handshake_complete(struct handshake_req *req, unsigned int status, struct genl_info *info);
struct handshake_req *handshake_req_hash_lookup(struct sock *sk);
struct handshake_net *handshake_pernet(struct net *net);
int handshake_genl_notify(struct net *net, const struct handshake_proto *proto, gfp_t flags);
void *handshake_genl_put(struct sk_buff *msg, struct genl_info *info);
int handshake_pending_limit(unsigned long ram_pages, unsigned long unit);
}

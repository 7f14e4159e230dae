// Handshake requests: a kernel consumer asks for a security handshake on a
// connected socket; the request waits in its namespace's queue until a
// handler daemon accepts it, and is completed, or cancelled, exactly once.
// Every live request is found by its socket, and goes when the socket goes.
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>

#include "handshake.h"

namespace {

// All live requests of all namespaces, by socket.
constexpr unsigned int HANDSHAKE_HASH_BITS = 6;
struct hlist_head handshake_rhashtbl[1u << HANDSHAKE_HASH_BITS];
DEFINE_SPINLOCK(handshake_rhash_lock);

struct hlist_head *handshake_bucket(const struct sock *sk)
{
	// Socket records are at least cache-line aligned: the low bits say nothing.
	unsigned long key = (unsigned long)sk >> 6;
	return &handshake_rhashtbl[(key ^ (key >> HANDSHAKE_HASH_BITS)) & ((1u << HANDSHAKE_HASH_BITS) - 1)];
}

struct handshake_req *__handshake_req_hash_lookup(struct sock *sk)
{
	struct handshake_req *req;
	hlist_for_each_entry(req, handshake_bucket(sk), hr_rhash)
		if (req->hr_sk == sk)
			return req;
	return nullptr;
}

// Inserts req unless its socket already has one.
bool handshake_req_hash_add(struct handshake_req *req)
{
	SpinLockGuard<spinlock_t> g(&handshake_rhash_lock);
	if (__handshake_req_hash_lookup(req->hr_sk))
		return false;
	hlist_add_head(&req->hr_rhash, handshake_bucket(req->hr_sk));
	return true;
}

void handshake_req_destroy(struct handshake_req *req)
{
	if (req->hr_proto->hp_destroy)
		req->hr_proto->hp_destroy(req);
	{
		SpinLockGuard<spinlock_t> g(&handshake_rhash_lock);
		if (!hlist_unhashed(&req->hr_rhash))
			hlist_del_init(&req->hr_rhash);
	}
	kfree(req);
}

void handshake_sk_destruct(struct sock *sk)
{
	struct handshake_req *req = handshake_req_hash_lookup(sk);
	if (!req)
		return;
	void (*destruct)(struct sock *) = req->hr_odestruct;
	handshake_req_destroy(req);
	if (destruct)
		destruct(sk);
}

// Takes req off its namespace's queue; false when it was not on it.
bool remove_pending(struct handshake_net *hn, struct handshake_req *req)
{
	SpinLockGuard<spinlock_t> g(&hn->hn_lock);
	if (list_empty(&req->hr_list))
		return false;
	list_del_init(&req->hr_list);
	hn->hn_pending--;
	return true;
}

} // namespace

extern "C" {

struct handshake_req *handshake_req_hash_lookup(struct sock *sk)
{
	SpinLockGuard<spinlock_t> g(&handshake_rhash_lock);
	return __handshake_req_hash_lookup(sk);
}

int handshake_pending_limit(unsigned long ram_pages, unsigned long unit)
{
	unsigned long limit = ram_pages / (25 * unit);
	return limit < 3 ? 3 : limit > 50 ? 50 : (int)limit;
}

struct handshake_req *handshake_req_alloc(const struct handshake_proto *proto, gfp_t flags)
{
	if (!proto || proto->hp_handler_class != HANDSHAKE_HANDLER_CLASS_TLSHD ||
	    !proto->hp_accept || !proto->hp_done)
		return nullptr;
	size_t size = sizeof(struct handshake_req);
	// A size that would wrap asks for everything and gets nothing.
	size = proto->hp_privsize > SIZE_MAX - size ? SIZE_MAX : size + proto->hp_privsize;
	struct handshake_req *req = static_cast<struct handshake_req *>(kzalloc(size, flags));
	if (!req)
		return nullptr;
	INIT_LIST_HEAD(&req->hr_list);
	INIT_HLIST_NODE(&req->hr_rhash);
	req->hr_proto = proto;
	return req;
}

void *handshake_req_private(struct handshake_req *req)
{
	return req->hr_priv;
}

int handshake_req_submit(struct socket *sock, struct handshake_req *req, gfp_t flags)
{
	if (!sock || !req || !sock->file || !sock->sk) {
		kfree(req);
		return -EINVAL;
	}
	struct sock *sk = sock->sk;
	req->hr_sk = sk;
	req->hr_odestruct = sk->sk_destruct;
	sk->sk_destruct = handshake_sk_destruct;

	int ret;
	struct handshake_net *hn = handshake_pernet(sock_net(sk));
	if (!hn) {
		ret = -EOPNOTSUPP;
		goto out_err;
	}
	if (READ_ONCE(hn->hn_pending) >= hn->hn_pending_max) {
		ret = -EAGAIN;
		goto out_err;
	}
	{
		SpinLockGuard<spinlock_t> g(&hn->hn_lock);
		ret = -EOPNOTSUPP;
		if (test_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags))
			goto out_err;
		ret = -EBUSY;
		if (!handshake_req_hash_add(req))
			goto out_err;
		if (!list_empty(&req->hr_list))
			goto out_err;
		list_add_tail(&req->hr_list, &hn->hn_requests);
		hn->hn_pending++;
	}
	ret = handshake_genl_notify(sock_net(sk), req->hr_proto, flags);
	// A handler that already took the request answers the notification.
	if (ret && remove_pending(hn, req))
		goto out_err;
	sock_hold(sk);
	return 0;

out_err:
	sk->sk_destruct = req->hr_odestruct;
	handshake_req_destroy(req);
	return ret;
}

struct handshake_req *handshake_req_next(struct handshake_net *hn, int handler_class)
{
	SpinLockGuard<spinlock_t> g(&hn->hn_lock);
	struct handshake_req *req;
	list_for_each_entry(req, &hn->hn_requests, hr_list) {
		if (req->hr_proto->hp_handler_class != handler_class)
			continue;
		list_del_init(&req->hr_list);
		hn->hn_pending--;
		return req;
	}
	return nullptr;
}

void handshake_complete(struct handshake_req *req, unsigned int status, struct genl_info *info)
{
	struct sock *sk = req->hr_sk;
	if (test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags))
		return;
	req->hr_proto->hp_done(req, status, info);
	// The request itself stays until the socket goes.
	sock_put(sk);
}

bool handshake_req_cancel(struct sock *sk)
{
	struct handshake_req *req = handshake_req_hash_lookup(sk);
	if (!req)
		return false;
	struct handshake_net *hn = handshake_pernet(sock_net(sk));
	if (hn && remove_pending(hn, req)) {
		// Marked decided too: a second cancel must not drop the
		// socket's reference again.
		set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags);
	} else if (test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags)) {
		return false;
	}
	sock_put(sk);
	return true;
}

} // extern "C"

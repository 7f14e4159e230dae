// Local sockets: creation, the three address forms (unnamed, pathname and
// abstract) with binding, automatic binding and lookup; stream and
// seqpacket connections through listening sockets; datagrams; shutdown,
// poll and the queue ioctls; credentials and descriptors passed in
// control messages.
#include <kavro/bitops.h>
#include <kavro/checksum.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/sprintf.h>
#include <kavro/namei.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/net_sysctl.h>
#include <kavro/netdevice.h>
#include <uapi/kavro/sockios.h>
#include <kavro/poll.h>
#include <kavro/proc_fs.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/seq_file_net.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <uapi/asm/signal.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/stat_mode.h>
#include "af_unix.h"

extern "C" {
int send_sig(int sig, struct task_struct *p, int priv);
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
unsigned short current_umask(void);
}

namespace {

constexpr int UNIX_HASH_SIZE = 256;
constexpr long MAX_TIMEOUT = 0x7fffffffffffffffL;

// Bound and unbound sockets by bucket: 0-255 unbound, 256-511 abstract;
// pathname-bound sockets are found by inode in the bsd buckets.
struct hlist_head unix_buckets[2 * UNIX_HASH_SIZE];
struct hlist_head bsd_socket_buckets[UNIX_HASH_SIZE];
DEFINE_SPINLOCK(unix_table_lock);
atomic_long_t unix_nr_socks;

struct proto unix_proto = {
	.obj_size = sizeof(struct unix_sock),
	.name = "UNIX",
};

unsigned int unix_unbound_hash(struct sock *sk)
{
	unsigned long hash = reinterpret_cast<unsigned long>(sk);
	hash ^= hash >> 16;
	hash ^= hash >> 8;
	hash ^= sk->sk_type;
	return hash & (UNIX_HASH_SIZE - 1);
}

unsigned int unix_abstract_hash(const struct sockaddr_un *sunaddr, int addr_len, int type)
{
	__sum16 sum = ip_compute_csum(sunaddr, addr_len);
	unsigned int hash = (unsigned int)sum;
	hash ^= hash >> 8;
	hash ^= (unsigned int)type;
	return UNIX_HASH_SIZE + (hash & (UNIX_HASH_SIZE - 1));
}

void unix_remove_socket(struct sock *sk)
{
	SpinLockGuard<spinlock_t> g(&unix_table_lock);
	if (!hlist_unhashed(&sk->sk_node))
		hlist_del_init(&sk->sk_node);
	struct unix_sock *u = unix_sk(sk);
	if (!hlist_unhashed(&u->bind_node))
		hlist_del_init(&u->bind_node);
}

struct sock *unix_find_socket_byname(struct net *net, const struct sockaddr_un *sunname, int len,
				     unsigned int hash)
{
	struct sock *s;
	hlist_for_each_entry(s, &unix_buckets[hash], sk_node) {
		struct unix_sock *u = unix_sk(s);
		if (!net_eq(sock_net(s), net))
			continue;
		if (u->addr->len == len && !memcmp(u->addr->name, sunname, len))
			return s;
	}
	return nullptr;
}

struct sock *unix_find_socket_byinode(struct inode *i)
{
	SpinLockGuard<spinlock_t> g(&unix_table_lock);
	struct unix_sock *u;
	hlist_for_each_entry(u, &bsd_socket_buckets[i->i_ino & (UNIX_HASH_SIZE - 1)], bind_node) {
		if (u->path.dentry && d_backing_inode(u->path.dentry) == i) {
			sock_hold(&u->sk);
			return &u->sk;
		}
	}
	return nullptr;
}

struct unix_address *unix_create_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_address *addr =
		static_cast<struct unix_address *>(kmalloc(sizeof(*addr) + addr_len, GFP_KERNEL));
	if (!addr)
		return nullptr;
	refcount_set(&addr->refcnt, 1);
	addr->len = addr_len;
	memcpy(addr->name, sunaddr, addr_len);
	return addr;
}

void unix_release_addr(struct unix_address *addr)
{
	if (addr && refcount_dec_and_test(&addr->refcnt))
		kfree(addr);
}

int unix_validate_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
	if (addr_len <= (int)offsetof(struct sockaddr_un, sun_path) ||
	    addr_len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	return 0;
}

// The length a pathname address takes, with its terminating zero.
int unix_mkname_bsd(struct sockaddr_un *sunaddr, int addr_len)
{
	// Room for a terminator that the caller may have left out.
	reinterpret_cast<char *>(sunaddr)[addr_len < (int)sizeof(*sunaddr) ? addr_len : (int)sizeof(*sunaddr) - 1] = 0;
	return (int)(strnlen(sunaddr->sun_path, UNIX_PATH_MAX) + 1 + offsetof(struct sockaddr_un, sun_path));
}

void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	unix_release_addr(u->addr);
	u->addr = nullptr;
	atomic_long_dec(&unix_nr_socks);
}

unsigned int unix_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
unsigned int unix_dgram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

void unix_write_space(struct sock *sk)
{
	if (unix_writable(sk) && sk->sk_wq)
		wake_up_interruptible_sync_poll(&sk->sk_wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
}

struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type)
{
	struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto, kern);
	if (!sk)
		return static_cast<struct sock *>(ERR_PTR(-ENOMEM));
	atomic_long_inc(&unix_nr_socks);
	sock_init_data(sock, sk);
	sk->sk_type = (unsigned short)type;
	sk->sk_hash = unix_unbound_hash(sk);
	sk->sk_max_ack_backlog = (u32)READ_ONCE(net->unx.sysctl_max_dgram_qlen);
	sk->sk_destruct = unix_sock_destructor;
	sk->sk_write_space = unix_write_space;
	struct unix_sock *u = unix_sk(sk);
	u->path.dentry = nullptr;
	u->path.mnt = nullptr;
	spin_lock_init(&u->lock);
	mutex_init(&u->iolock);
	mutex_init(&u->bindlock);
	init_waitqueue_head(&u->peer_wait);
	INIT_HLIST_NODE(&u->bind_node);
	INIT_HLIST_NODE(&sk->sk_node);
	SpinLockGuard<spinlock_t> g(&unix_table_lock);
	hlist_add_head(&sk->sk_node, &unix_buckets[sk->sk_hash]);
	return sk;
}

void unix_state_lock(struct sock *sk)
{
	spin_lock(&unix_sk(sk)->lock);
}
void unix_state_unlock(struct sock *sk)
{
	spin_unlock(&unix_sk(sk)->lock);
}

void unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	unix_remove_socket(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	struct path path = u->path;
	u->path.dentry = nullptr;
	u->path.mnt = nullptr;
	int state = sk->sk_state;
	sk->sk_state = TCP_CLOSE;
	struct sock *skpair = u->peer;
	u->peer = nullptr;
	unix_state_unlock(sk);

	wake_up_interruptible_all(&u->peer_wait);

	if (skpair) {
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			unix_state_lock(skpair);
			skpair->sk_shutdown = SHUTDOWN_MASK;
			// Unread data lost with the peer resets the connection.
			if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
				skpair->sk_err = ECONNRESET;
			unix_state_unlock(skpair);
			skpair->sk_state_change(skpair);
		}
		unix_dgram_peer_wake_disconnect(sk, skpair);
		sock_put(skpair);
	}

	// A listener's queue holds embryos of unaccepted connections.
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&sk->sk_receive_queue))) {
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		kfree_skb(skb);
	}
	if (path.dentry)
		path_put(&path);
	sock_put(sk);
	// This socket may have held the last outside reference to a cycle.
	if (unix_inflight_count())
		unix_gc();
}

int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	unix_release_sock(sk, 0);
	sock->sk = nullptr;
	return 0;
}

int unix_autobind(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	MutexGuard g(&u->bindlock);
	if (u->addr)
		return 0;
	int addr_len = (int)offsetof(struct sockaddr_un, sun_path) + 6;
	struct sockaddr_un name = {};
	name.sun_family = AF_UNIX;
	u32 ordernum = get_random_u32() & 0xFFFFF;
	for (u32 tries = 0; tries <= 0xFFFFF; tries++) {
		snprintf(name.sun_path + 1, 6, "%05x", ordernum);
		unsigned int hash = unix_abstract_hash(&name, addr_len, sk->sk_type);
		SpinLockGuard<spinlock_t> t(&unix_table_lock);
		if (!unix_find_socket_byname(sock_net(sk), &name, addr_len, hash)) {
			struct unix_address *addr = unix_create_addr(&name, addr_len);
			if (!addr)
				return -ENOMEM;
			hlist_del_init(&sk->sk_node);
			sk->sk_hash = hash;
			hlist_add_head(&sk->sk_node, &unix_buckets[hash]);
			__atomic_store_n(&u->addr, addr, __ATOMIC_RELEASE);
			return 0;
		}
		ordernum = (ordernum + 1) & 0xFFFFF;
	}
	return -ENOSPC;
}

int unix_bind_bsd(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_sock *u = unix_sk(sk);
	addr_len = unix_mkname_bsd(sunaddr, addr_len);
	struct unix_address *addr = unix_create_addr(sunaddr, addr_len);
	if (!addr)
		return -ENOMEM;
	struct path parent;
	struct dentry *dentry = kern_path_create(AT_FDCWD, sunaddr->sun_path, &parent, 0);
	if (IS_ERR(dentry)) {
		unix_release_addr(addr);
		int err = (int)PTR_ERR(dentry);
		return err == -EEXIST ? -EADDRINUSE : err;
	}
	umode_t mode = S_IFSOCK | (SOCK_INODE(sk->sk_socket)->i_mode & ~current_umask());
	int err = vfs_mknod(&nop_mnt_idmap, d_inode(parent.dentry), dentry, mode, 0);
	if (err) {
		done_path_create(&parent, dentry);
		unix_release_addr(addr);
		return err == -EEXIST ? -EADDRINUSE : err;
	}
	MutexGuard g(&u->bindlock);
	if (u->addr) {
		g.unlock();
		done_path_create(&parent, dentry);
		unix_release_addr(addr);
		return -EINVAL;
	}
	unsigned int hash = d_backing_inode(dentry)->i_ino & (UNIX_HASH_SIZE - 1);
	{
		SpinLockGuard<spinlock_t> t(&unix_table_lock);
		u->path.mnt = mntget(parent.mnt);
		u->path.dentry = dget(dentry);
		__atomic_store_n(&u->addr, addr, __ATOMIC_RELEASE);
		hlist_add_head(&u->bind_node, &bsd_socket_buckets[hash]);
	}
	g.unlock();
	done_path_create(&parent, dentry);
	return 0;
}

int unix_bind_abstract(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_sock *u = unix_sk(sk);
	struct unix_address *addr = unix_create_addr(sunaddr, addr_len);
	if (!addr)
		return -ENOMEM;
	MutexGuard g(&u->bindlock);
	if (u->addr) {
		unix_release_addr(addr);
		return -EINVAL;
	}
	unsigned int hash = unix_abstract_hash(sunaddr, addr_len, sk->sk_type);
	SpinLockGuard<spinlock_t> t(&unix_table_lock);
	if (unix_find_socket_byname(sock_net(sk), sunaddr, addr_len, hash)) {
		unix_release_addr(addr);
		return -EADDRINUSE;
	}
	hlist_del_init(&sk->sk_node);
	sk->sk_hash = hash;
	hlist_add_head(&sk->sk_node, &unix_buckets[hash]);
	__atomic_store_n(&u->addr, addr, __ATOMIC_RELEASE);
	return 0;
}

int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_un *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	struct sock *sk = sock->sk;
	if (addr_len == (int)offsetof(struct sockaddr_un, sun_path) && sunaddr->sun_family == AF_UNIX)
		return unix_autobind(sk);
	int err = unix_validate_addr(sunaddr, addr_len);
	if (err)
		return err;
	if (sunaddr->sun_path[0])
		return unix_bind_bsd(sk, sunaddr, addr_len);
	return unix_bind_abstract(sk, sunaddr, addr_len);
}

// The socket an address names, with a reference; the error says why not.
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type,
			     int *error)
{
	if (sunaddr->sun_path[0]) {
		unix_mkname_bsd(sunaddr, addr_len);
		struct path path;
		int err = kern_path(sunaddr->sun_path, LOOKUP_FOLLOW, &path);
		if (err) {
			*error = err;
			return nullptr;
		}
		struct inode *inode = d_backing_inode(path.dentry);
		struct sock *sk = nullptr;
		if (!S_ISSOCK(inode->i_mode))
			*error = -ECONNREFUSED;
		else if (!(sk = unix_find_socket_byinode(inode)))
			*error = -ECONNREFUSED;
		else if (sk->sk_type != type) {
			sock_put(sk);
			sk = nullptr;
			*error = -EPROTOTYPE;
		}
		path_put(&path);
		return sk;
	}
	unsigned int hash = unix_abstract_hash(sunaddr, addr_len, type);
	SpinLockGuard<spinlock_t> g(&unix_table_lock);
	struct sock *sk = unix_find_socket_byname(net, sunaddr, addr_len, hash);
	if (!sk) {
		*error = -ECONNREFUSED;
		return nullptr;
	}
	sock_hold(sk);
	return sk;
}

void init_peercred(struct sock *sk)
{
	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_ucred.pid = current ? (u32)current->pid : 0;
	sk->sk_peer_ucred.uid = __kuid_val(current_fsuid());
	sk->sk_peer_ucred.gid = __kgid_val(current_fsgid());
	spin_unlock(&sk->sk_peer_lock);
}

void copy_peercred(struct sock *sk, struct sock *peersk)
{
	spin_lock(&peersk->sk_peer_lock);
	struct ucred c = peersk->sk_peer_ucred;
	spin_unlock(&peersk->sk_peer_lock);
	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_ucred = c;
	spin_unlock(&sk->sk_peer_lock);
}

int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	// No listening without a name to connect to.
	if (!u->addr)
		return -EINVAL;
	unix_state_lock(sk);
	int err = -EINVAL;
	if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) {
		if ((u32)backlog > sk->sk_max_ack_backlog)
			wake_up_interruptible_all(&u->peer_wait);
		sk->sk_max_ack_backlog = (u32)backlog;
		sk->sk_state = TCP_LISTEN;
		init_peercred(sk);
		err = 0;
	}
	unix_state_unlock(sk);
	return err;
}

bool unix_recvq_full(const struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

// Sleeps until other's queue has room, it dies or the time runs out;
// returns the time left. Called without other's state lock.
long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	prepare_to_wait(&unix_sk(other)->peer_wait, &wait, TASK_INTERRUPTIBLE);
	if (unix_recvq_full(other) && !sock_flag(other, SOCK_DEAD))
		timeo = schedule_timeout(timeo);
	finish_wait(&unix_sk(other)->peer_wait, &wait);
	return timeo;
}

int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sockaddr_un *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct net *net = sock_net(sk);
	int err = unix_validate_addr(sunaddr, addr_len);
	if (err)
		return err;
	if (!u->addr && (err = unix_autobind(sk)))
		return err;
	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	// The embryo that the other side will accept, created before the locks.
	struct sock *newsk = unix_create1(net, nullptr, 0, sock->type);
	if (IS_ERR(newsk))
		return (int)PTR_ERR(newsk);
	struct sk_buff *skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (!skb) {
		unix_release_sock(newsk, 0);
		return -ENOMEM;
	}

	struct sock *other;
restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, &err);
	if (!other)
		goto out;
	unix_state_lock(other);
	if (sock_flag(other, SOCK_DEAD)) {
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
		goto out_unlock;
	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;
		unix_state_unlock(other);
		timeo = unix_wait_for_peer(other, timeo);
		sock_put(other);
		if (signal_pending(current)) {
			err = -ERESTARTSYS;
			goto out;
		}
		goto restart;
	}

	unix_state_lock(sk);
	if (sk->sk_state != TCP_CLOSE) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
		unix_state_unlock(sk);
		goto out_unlock;
	}
	{
		struct unix_sock *newu = unix_sk(newsk), *otheru = unix_sk(other);
		newsk->sk_state = TCP_ESTABLISHED;
		newsk->sk_type = sk->sk_type;
		init_peercred(newsk);
		newu->peer = sk;
		newu->listener = other;
		sock_hold(sk);
		// The accepted side answers getsockname with the listener's name.
		struct unix_address *otheraddr = otheru->addr;
		if (otheraddr) {
			refcount_inc(&otheraddr->refcnt);
			newu->addr = otheraddr;
		}
		if (otheru->path.dentry) {
			path_get(&otheru->path);
			newu->path = otheru->path;
		}
		copy_peercred(sk, other);
		sock->state = SS_CONNECTED;
		sk->sk_state = TCP_ESTABLISHED;
		sock_hold(newsk);
		u->peer = newsk;
	}
	unix_state_unlock(sk);

	skb_queue_tail(&other->sk_receive_queue, skb);
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	return 0;

out_unlock:
	unix_state_unlock(other);
	sock_put(other);
out:
	kfree_skb(skb);
	unix_release_sock(newsk, 0);
	return err;
}

int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_sk(ska)->peer = skb;
	unix_sk(skb)->peer = ska;
	init_peercred(ska);
	init_peercred(skb);
	ska->sk_state = TCP_ESTABLISHED;
	skb->sk_state = TCP_ESTABLISHED;
	socka->state = SS_CONNECTED;
	sockb->state = SS_CONNECTED;
	return 0;
}

int unix_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	int err = 0;
	struct sk_buff *skb = skb_recv_datagram(sk, (flags & O_NONBLOCK) ? MSGF_DONTWAIT : 0, &err);
	if (!skb)
		return err == -EAGAIN ? -EAGAIN : err;
	// The buffer is charged to the embryo: freeing it uncharges, and the
	// embryo stays alive through the reference its connection holds.
	struct sock *tsk = skb->sk;
	skb_free_datagram(sk, skb);
	wake_up_interruptible(&unix_sk(sk)->peer_wait);

	unix_state_lock(tsk);
	unix_update_edges(unix_sk(tsk));
	newsock->state = SS_CONNECTED;
	sock_graft(tsk, newsock);
	unix_state_unlock(tsk);
	return 0;
}

int unix_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct sockaddr_un *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	struct unix_address *addr = __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
	int len;
	if (!addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		len = (int)offsetof(struct sockaddr_un, sun_path);
	} else {
		len = addr->len;
		memcpy(sunaddr, addr->name, len);
	}
	sock_put(sk);
	return len;
}

int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	if (mode < SHUT_RD || mode > SHUT_RDWR)
		return -EINVAL;
	// SHUT_RD, SHUT_WR, SHUT_RDWR become RCV_SHUTDOWN, SEND_SHUTDOWN and both.
	++mode;
	unix_state_lock(sk);
	sk->sk_shutdown |= (unsigned char)mode;
	struct sock *other = unix_sk(sk)->peer;
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sk->sk_state_change(sk);

	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(other);
		other->sk_shutdown |= (unsigned char)peer_mode;
		unix_state_unlock(other);
		other->sk_state_change(other);
	}
	if (other)
		sock_put(other);
	return 0;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount = 0;
	switch (cmd) {
	case SIOCOUTQ:
		amount = sk_wmem_alloc_get(sk);
		break;
	case SIOCINQ: {
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		SpinLockIrqSaveGuard g(&sk->sk_receive_queue.lock);
		struct sk_buff *skb;
		if (sk->sk_type == SOCK_STREAM) {
			skb_queue_walk(&sk->sk_receive_queue, skb)
				amount += unix_skb_len(skb);
		} else if ((skb = skb_peek(&sk->sk_receive_queue))) {
			amount = skb->len;
		}
		break;
	}
	default:
		return -ENOIOCTLCMD;
	}
	int v = (int)amount;
	return put_user(v, UserPtr<int>::from_addr(arg)) ? -EFAULT : 0;
}

unsigned int unix_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk_sleep(sk), wait);
	unsigned int mask = 0;
	unsigned char shutdown = __atomic_load_n(&sk->sk_shutdown, __ATOMIC_RELAXED);
	if (sk->sk_err)
		mask |= POLLERR;
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) &&
	    sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

unsigned int unix_dgram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask = unix_poll(file, sock, wait);
	if (sk->sk_type == SOCK_SEQPACKET && sk->sk_state == TCP_CLOSE)
		return mask & ~(POLLOUT | POLLWRNORM | POLLWRBAND);
	// A connected sender also waits for room in its peer's queue.
	struct sock *other = unix_peer_get(sk);
	if (other) {
		if (unix_sk(other)->peer != sk && unix_recvq_full(other))
			mask &= ~(POLLOUT | POLLWRNORM | POLLWRBAND);
		sock_put(other);
	}
	return mask;
}

int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct sockaddr_un *sunaddr = reinterpret_cast<struct sockaddr_un *>(addr);
	struct sock *other = nullptr;
	int err;

	if (alen < (int)offsetof(struct sockaddr, sa_data))
		return -EINVAL;
	if (addr->sa_family != AF_UNSPEC) {
		err = unix_validate_addr(sunaddr, alen);
		if (err)
			return err;
		if (!unix_sk(sk)->addr && (err = unix_autobind(sk)))
			return err;
		other = unix_find_other(net, sunaddr, alen, sock->type, &err);
		if (!other)
			return err;
	}
	unix_state_lock(sk);
	struct sock *old_peer = unix_sk(sk)->peer;
	unix_sk(sk)->peer = other;
	sk->sk_state = other ? TCP_ESTABLISHED : TCP_CLOSE;
	sock->state = other ? SS_CONNECTED : SS_UNCONNECTED;
	if (other)
		copy_peercred(sk, other);
	unix_state_unlock(sk);
	if (old_peer) {
		unix_dgram_peer_wake_disconnect(sk, old_peer);
		sock_put(old_peer);
	}
	return 0;
}

// Credentials and descriptors for the buffers of one send.
int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	struct unix_skb_parms *cb = &UNIXCB(skb);
	cb->pid = scm->creds.pid;
	cb->uid = scm->creds.uid;
	cb->gid = scm->creds.gid;
	cb->fp = nullptr;
	skb->destructor = unix_destruct_scm;
	if (scm->fp && send_fds) {
		// Counted before this message's own descriptors.
		if (unix_too_many_fds())
			return -ETOOMANYREFS;
		cb->fp = scm_fp_dup(scm->fp);
		if (!cb->fp)
			return -ENOMEM;
		int err = unix_prepare_fpl(cb->fp);
		if (err)
			return err;
	}
	return 0;
}

void unix_maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other)
{
	// Credentials go with every message when either side asked for them.
	struct unix_skb_parms *cb = &UNIXCB(skb);
	if (cb->pid != (u32)-1)
		return;
	if ((sk->sk_socket && test_bit(SOCK_PASSCRED_BIT, &sk->sk_socket->flags)) ||
	    (other->sk_socket && test_bit(SOCK_PASSCRED_BIT, &other->sk_socket->flags))) {
		cb->pid = current ? (u32)current->pid : 0;
		cb->uid = __kuid_val(current_fsuid());
		cb->gid = __kgid_val(current_fsgid());
	}
}

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct sockaddr_un *sunaddr = static_cast<struct sockaddr_un *>(msg->msg_name);
	struct sock *other = nullptr;
	struct scm_cookie scm;
	int err;

	err = scm_send(sock, msg, &scm);
	if (err < 0)
		return err;
	wait_for_unix_gc(scm.fp);
	if (msg->msg_flags & MSGF_OOB) {
		err = -EOPNOTSUPP;
		goto out_scm;
	}
	if (msg->msg_namelen) {
		err = unix_validate_addr(sunaddr, msg->msg_namelen);
		if (err)
			goto out_scm;
	} else {
		other = unix_peer_get(sk);
		if (!other) {
			err = -ENOTCONN;
			goto out_scm;
		}
	}
	if ((sock->type == SOCK_DGRAM || sock->type == SOCK_RAW) && !unix_sk(sk)->addr &&
	    (err = unix_autobind(sk)))
		goto out_scm;
	if (len > (size_t)sk->sk_sndbuf - 32) {
		err = -EMSGSIZE;
		goto out_scm;
	}
	{
		struct sk_buff *skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSGF_DONTWAIT, &err);
		if (!skb)
			goto out_scm;
		UNIXCB(skb).pid = (u32)-1;
		err = unix_scm_to_skb(&scm, skb, true);
		if (err < 0) {
			kfree_skb(skb);
			goto out_scm;
		}
		skb_put(skb, (unsigned int)len);
		err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len);
		if (err) {
			kfree_skb(skb);
			goto out_scm;
		}
		long timeo = sock_sndtimeo(sk, msg->msg_flags & MSGF_DONTWAIT);
	restart:
		if (!other) {
			if (!sunaddr) {
				err = -ECONNRESET;
				kfree_skb(skb);
				goto out_scm;
			}
			other = unix_find_other(net, sunaddr, msg->msg_namelen, sk->sk_type, &err);
			if (!other) {
				kfree_skb(skb);
				goto out_scm;
			}
		}
		unix_state_lock(other);
		if (sock_flag(other, SOCK_DEAD)) {
			// The peer we were connected to is gone.
			unix_state_unlock(other);
			err = -ECONNREFUSED;
			unix_state_lock(sk);
			if (unix_sk(sk)->peer == other) {
				unix_sk(sk)->peer = nullptr;
				unix_state_unlock(sk);
				sock_put(other);
			} else {
				unix_state_unlock(sk);
			}
			sock_put(other);
			other = nullptr;
			if (!sunaddr) {
				kfree_skb(skb);
				goto out_scm;
			}
			goto restart;
		}
		if (unix_sk(other)->peer && unix_sk(other)->peer != sk) {
			err = -EPERM;
			goto out_unlock;
		}
		if (other->sk_shutdown & RCV_SHUTDOWN) {
			err = -EPIPE;
			goto out_unlock;
		}
		if (unix_sk(other)->peer != sk && unix_recvq_full(other)) {
			if (!timeo) {
				err = -EAGAIN;
				goto out_unlock;
			}
			unix_state_unlock(other);
			timeo = unix_wait_for_peer(other, timeo);
			if (signal_pending(current)) {
				err = -ERESTARTSYS;
				kfree_skb(skb);
				goto out_put;
			}
			goto restart;
		}
		// A message carries the time it was sent, if its reader wants it.
		if (sock_flag(other, SOCK_RCVTSTAMP) || sock_flag(other, SOCK_TIMESTAMPING_RX_SOFTWARE))
			__net_timestamp(skb);
		unix_maybe_add_creds(skb, sk, other);
		unix_scm_stat_add(other, skb);
		skb_queue_tail(&other->sk_receive_queue, skb);
		unix_state_unlock(other);
		other->sk_data_ready(other);
		sock_put(other);
		scm_destroy(&scm);
		return (int)len;

	out_unlock:
		unix_state_unlock(other);
		kfree_skb(skb);
	out_put:
		sock_put(other);
	}
out_scm:
	scm_destroy(&scm);
	return err;
}

int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int err = -EOPNOTSUPP;
	if (flags & MSGF_OOB)
		return err;

	mutex_lock(&u->iolock);
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb) {
		mutex_unlock(&u->iolock);
		// A closed seqpacket connection reads as end of file.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN &&
		    (sk->sk_shutdown & RCV_SHUTDOWN))
			err = 0;
		return err;
	}
	wake_up_interruptible_sync_poll(&u->peer_wait, POLLOUT | POLLWRNORM | POLLWRBAND);

	if (msg->msg_name) {
		struct sock *from = skb->sk;
		struct unix_address *addr = from ? __atomic_load_n(&unix_sk(from)->addr, __ATOMIC_ACQUIRE) : nullptr;
		if (addr) {
			msg->msg_namelen = addr->len;
			memcpy(msg->msg_name, addr->name, addr->len);
		} else {
			msg->msg_namelen = 0;
		}
	}
	size_t skblen = skb->len;
	if (size > skblen)
		size = skblen;
	else if (size < skblen)
		msg->msg_flags |= MSGF_TRUNC;
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)size);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		unix_recv_scm(sk, msg, skb, flags);
		err = (int)((flags & MSGF_TRUNC) ? skblen : size);
	}
	skb_free_datagram(sk, skb);
	mutex_unlock(&u->iolock);
	return err;
}

int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (msg->msg_namelen)
		msg->msg_namelen = 0;
	if (sk->sk_shutdown & SEND_SHUTDOWN) {
		if (!(msg->msg_flags & MSGF_NOSIGNAL) && current)
			send_sig(SIGPIPE, current, 0);
		return -EPIPE;
	}
	int err = unix_dgram_sendmsg(sock, msg, len);
	if (err == -EPIPE && !(msg->msg_flags & MSGF_NOSIGNAL) && current)
		send_sig(SIGPIPE, current, 0);
	return err;
}

int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	if (sock->sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(sock, msg, size, flags);
}

int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct scm_cookie scm;
	int err;
	size_t sent = 0;

	err = scm_send(sock, msg, &scm);
	if (err < 0)
		return err;
	wait_for_unix_gc(scm.fp);
	bool fds_sent = false;
	struct sock *other = nullptr;
	if (msg->msg_flags & MSGF_OOB) {
		err = -EOPNOTSUPP;
		goto out_err;
	}
	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	other = unix_peer_get(sk);
	if (!other) {
		err = -ENOTCONN;
		goto out_err;
	}
	if (sk->sk_shutdown & SEND_SHUTDOWN)
		goto pipe_err;

	while (sent < len) {
		size_t size = len - sent;
		// Half the send buffer per buffer, so two can be in flight.
		size_t max = (size_t)(sk->sk_sndbuf >> 1) - 64;
		if (size > max)
			size = max;
		if (size > 16 * 4096)
			size = 16 * 4096;
		struct sk_buff *skb =
			sock_alloc_send_skb(sk, size, msg->msg_flags & MSGF_DONTWAIT, &err);
		if (!skb)
			goto out_err;
		UNIXCB(skb).pid = (u32)-1;
		err = unix_scm_to_skb(&scm, skb, !fds_sent);
		if (err < 0) {
			kfree_skb(skb);
			goto out_err;
		}
		fds_sent = true;
		skb_put(skb, (unsigned int)size);
		err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}
		unix_state_lock(other);
		if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
			unix_state_unlock(other);
			kfree_skb(skb);
			goto pipe_err;
		}
		unix_maybe_add_creds(skb, sk, other);
		unix_scm_stat_add(other, skb);
		skb_queue_tail(&other->sk_receive_queue, skb);
		unix_state_unlock(other);
		other->sk_data_ready(other);
		sent += size;
	}
	sock_put(other);
	scm_destroy(&scm);
	return (int)sent;

pipe_err:
	if (!sent && !(msg->msg_flags & MSGF_NOSIGNAL) && current)
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	if (other)
		sock_put(other);
	scm_destroy(&scm);
	return sent ? (int)sent : err;
}

int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int copied = 0;
	int err = 0;
	bool check_creds = false;
	struct unix_skb_parms first = {};

	if (sk->sk_state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSGF_OOB)
		return -EOPNOTSUPP;
	int target = (flags & MSGF_WAITALL) ? (int)size : (size ? 1 : 0);
	long timeo = sock_rcvtimeo(sk, flags & MSGF_DONTWAIT);
	int skip = (flags & MSGF_PEEK) ? (sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0) : 0;

	mutex_lock(&u->iolock);
	do {
		unix_state_lock(sk);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		while (skb && skip >= (int)unix_skb_len(skb)) {
			skip -= (int)unix_skb_len(skb);
			skb = skb_peek_next(skb, &sk->sk_receive_queue);
		}
		if (!skb) {
			unix_state_unlock(sk);
			if (copied >= target)
				break;
			err = sock_error(sk);
			if (err)
				break;
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (!timeo) {
				err = -EAGAIN;
				break;
			}
			mutex_unlock(&u->iolock);
			struct wait_queue_entry wait;
			init_wait_entry(&wait, 0);
			prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
			if (skb_queue_empty_lockless(&sk->sk_receive_queue) && !sk->sk_err &&
			    !(sk->sk_shutdown & RCV_SHUTDOWN))
				timeo = schedule_timeout(timeo);
			finish_wait(sk_sleep(sk), &wait);
			mutex_lock(&u->iolock);
			if (signal_pending(current)) {
				err = -ERESTARTSYS;
				break;
			}
			continue;
		}
		unix_state_unlock(sk);

		// Messages with different credentials are not merged in one read.
		if (check_creds) {
			if (UNIXCB(skb).pid != first.pid || UNIXCB(skb).uid != first.uid ||
			    UNIXCB(skb).gid != first.gid)
				break;
		} else {
			first = UNIXCB(skb);
			check_creds = true;
			if (msg->msg_name) {
				struct sock *from = unix_sk(sk)->peer;
				struct unix_address *addr = from ? __atomic_load_n(&unix_sk(from)->addr, __ATOMIC_ACQUIRE) : nullptr;
				msg->msg_namelen = addr ? addr->len : 0;
				if (addr)
					memcpy(msg->msg_name, addr->name, addr->len);
			}
		}
		int avail = (int)unix_skb_len(skb) - skip;
		int chunk = avail < (int)size - copied ? avail : (int)size - copied;
		if (skb_copy_datagram_iter(skb, (int)UNIXCB(skb).consumed + skip, &msg->msg_iter, chunk)) {
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		if (!(flags & MSGF_PEEK)) {
			UNIXCB(skb).consumed += (u32)chunk;
			if (UNIXCB(skb).fp) {
				unix_detach_fds_to_msg(sk, msg, skb, flags);
			}
			if (unix_skb_len(skb))
				break;
			skb_unlink(skb, &sk->sk_receive_queue);
			consume_skb(skb);
			if (first.fp)
				break;
		} else {
			if (UNIXCB(skb).fp)
				unix_peek_fds_to_msg(msg, skb, flags);
			skip += chunk;
			break;
		}
	} while (copied < (int)size);
	if (copied > 0 && (check_creds))
		unix_put_creds(sk, msg, &first);
	mutex_unlock(&u->iolock);
	return copied ? copied : err;
}

int unix_set_peek_off(struct sock *sk, int val)
{
	struct unix_sock *u = unix_sk(sk);
	if (mutex_lock_interruptible(&u->iolock))
		return -EINTR;
	__atomic_store_n(&sk->sk_peek_off, val, __ATOMIC_RELAXED);
	mutex_unlock(&u->iolock);
	return 0;
}

const struct proto_ops unix_stream_ops = {
	.family = PF_UNIX,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.set_peek_off = unix_set_peek_off,
};

int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw local sockets are datagram sockets by another name.
		sock->type = SOCK_DGRAM;
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	struct sock *sk = unix_create1(net, sock, kern, sock->type);
	return IS_ERR(sk) ? (int)PTR_ERR(sk) : 0;
}

const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
};

// The listing file: a position holds the bucket in its top 10 bits and
// the 1-based index of the socket within the bucket below them; position 0
// is the header. The table lock is held from start to stop.
constexpr int UNIX_SEQ_BUCKET_SHIFT = 54;
constexpr loff_t UNIX_SEQ_OFFSET_MASK = (1LL << UNIX_SEQ_BUCKET_SHIFT) - 1;

loff_t unix_seq_pos(unsigned long bucket, loff_t offset)
{
	return (loff_t)(bucket << UNIX_SEQ_BUCKET_SHIFT) | offset;
}

// The socket at *pos of net, or the first one after it; *pos is moved to
// the socket found.
struct sock *unix_get_first(struct net *net, loff_t *pos)
{
	unsigned long bucket = (unsigned long)*pos >> UNIX_SEQ_BUCKET_SHIFT;
	loff_t offset = *pos & UNIX_SEQ_OFFSET_MASK;
	for (; bucket < 2 * UNIX_HASH_SIZE; bucket++, offset = 1) {
		loff_t count = 0;
		struct sock *sk;
		hlist_for_each_entry(sk, &unix_buckets[bucket], sk_node) {
			if (!net_eq(sock_net(sk), net))
				continue;
			if (++count == offset) {
				*pos = unix_seq_pos(bucket, offset);
				return sk;
			}
		}
	}
	return nullptr;
}

void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	spin_lock(&unix_table_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	return unix_get_first(seq_file_net(seq), pos);
}

void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	if (v == SEQ_START_TOKEN)
		*pos = unix_seq_pos(0, 1);
	else
		++*pos;
	return unix_get_first(seq_file_net(seq), pos);
}

void unix_seq_stop(struct seq_file *, void *)
{
	spin_unlock(&unix_table_lock);
}

int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	struct sock *s = static_cast<struct sock *>(v);
	struct unix_sock *u = unix_sk(s);
	unix_state_lock(s);
	// A socket without a file is an embryo or an orphan.
	unsigned int st = s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? 3 : 1)
					: (s->sk_state == TCP_ESTABLISHED ? 2 : 4);
	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, refcount_read(&s->sk_refcnt), 0,
		   s->sk_state == TCP_LISTEN ? 0x10000u : 0u, (unsigned int)s->sk_type, st,
		   sock_i_ino(s));
	if (u->addr) {
		const struct sockaddr_un *name = u->addr->name;
		int len = u->addr->len - (int)offsetof(struct sockaddr_un, sun_path);
		seq_putc(seq, ' ');
		if (name->sun_path[0]) {
			len--; // the terminating zero
		}
		for (int i = 0; i < len; i++)
			seq_putc(seq, name->sun_path[i] ? name->sun_path[i] : '@');
	}
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

struct ctl_table unix_table[] = {
	{ .procname = "max_dgram_qlen", .data = &init_net.unx.sysctl_max_dgram_qlen,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
};

int unix_sysctl_register(struct net *net)
{
	struct ctl_table *table = unix_table;
	if (net != &init_net) {
		table = static_cast<struct ctl_table *>(kmemdup(unix_table, sizeof(unix_table),
								GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		table[0].data = &net->unx.sysctl_max_dgram_qlen;
	}
	net->unx.ctl = register_net_sysctl_sz(net, "net/unix", table, ARRAY_SIZE(unix_table));
	if (!net->unx.ctl) {
		if (net != &init_net)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void unix_sysctl_unregister(struct net *net)
{
	const struct ctl_table *table = net->unx.ctl->ctl_table_arg;
	unregister_net_sysctl_table(net->unx.ctl);
	if (net != &init_net)
		kfree(table);
}

int unix_net_init(struct net *net)
{
	net->unx.sysctl_max_dgram_qlen = 10;
	int err = unix_sysctl_register(net);
	if (err)
		return err;
	if (!proc_create_net_data("unix", 0, net->proc_net, &unix_seq_ops,
				  sizeof(struct seq_net_private), nullptr)) {
		unix_sysctl_unregister(net);
		return -ENOMEM;
	}
	return 0;
}

void unix_net_exit(struct net *net)
{
	unix_sysctl_unregister(net);
	remove_proc_entry("unix", net->proc_net);
}

struct pernet_operations unix_net_ops = {
	.init = unix_net_init,
	.exit = unix_net_exit,
};

} // namespace

extern "C" int __init af_unix_init(void)
{
	int rc = proto_register(&unix_proto, 1);
	if (rc) {
		pr_crit("%s: Cannot create unix_sock SLAB cache!\n", __func__);
		return rc;
	}
	rc = register_pernet_subsys(&unix_net_ops);
	if (rc)
		return rc;
	return sock_register(&unix_family_ops);
}
fs_initcall(af_unix_init);

extern "C" {
struct sock *unix_peer_get(struct sock *s)
{
	unix_state_lock(s);
	struct sock *peer = unix_sk(s)->peer;
	if (peer)
		sock_hold(peer);
	unix_state_unlock(s);
	return peer;
}

long unix_socket_count(void)
{
	return atomic_long_read(&unix_nr_socks);
}
}

// The socket layer: sockets as inodes of the private "sockfs" file system
// with their file operations, the family registry and socket creation, the
// in-kernel socket calls, and the socket system calls.
#include <kavro/bitops.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/module.h>
#include <kavro/mount.h>
#include <kavro/net.h>
#include <kavro/net_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/net_sysctl.h>
#include <kavro/netdevice.h>
#include <kavro/poll.h>
#include <kavro/poll_wait.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/socket_compat.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/sockios.h>

extern "C" {
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
int get_timespec64(struct timespec64 *ts, UserPtr<const struct __kernel_timespec> uts);
int put_timespec64(const struct timespec64 *ts, UserPtr<struct __kernel_timespec> uts);
}

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;
constexpr umode_t SOCK_INODE_MODE = 0xC1FF;
constexpr unsigned int FMODE_NOWAIT_BIT = 0x8000000;

struct kmem_cache *sock_inode_cachep;
struct vfsmount *sock_mnt;
const struct net_proto_family *net_families[NPROTO];
DEFINE_SPINLOCK(net_family_lock);

struct inode *sock_alloc_inode(struct super_block *sb)
{
	struct socket_alloc *ei =
		static_cast<struct socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	memset(&ei->socket, 0, sizeof(ei->socket));
	init_waitqueue_head(&ei->socket.wq.wait);
	ei->socket.state = SS_UNCONNECTED;
	return &ei->vfs_inode;
}

void sock_free_inode(struct inode *inode)
{
	kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_alloc, vfs_inode));
}

const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.free_inode = sock_free_inode,
	.statfs = simple_statfs,
};

char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char name[32];
	int len = snprintf(name, sizeof(name), "socket:[%lu]", d_inode(dentry)->i_ino);
	if (len >= buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	char *end = buffer + buflen - len - 1;
	memcpy(end, name, len + 1);
	return end;
}

const struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};

int sockfs_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_magic = SOCKFS_MAGIC;
	sb->s_op = &sockfs_ops;
	sb->s_d_op = &sockfs_dentry_operations;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_time_gran = 1;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int sockfs_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, sockfs_fill_super);
}

const struct fs_context_operations sockfs_context_ops = {
	.get_tree = sockfs_get_tree,
};

int sockfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &sockfs_context_ops;
	return 0;
}

struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.init_fs_context = sockfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

void __sock_release(struct socket *sock, struct inode *inode)
{
	const struct proto_ops *ops = sock->ops;
	if (ops) {
		if (inode)
			inode_lock(inode);
		ops->release(sock);
		sock->sk = nullptr;
		if (inode)
			inode_unlock(inode);
		sock->ops = nullptr;
	}
	if (sock->wq.fasync_list)
		pr_err("%s: fasync list not empty!\n", __func__);
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}

ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = static_cast<struct socket *>(file->private_data);
	struct msghdr msg = {};
	msg.msg_iter = *to;
	msg.msg_iocb = iocb;
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIOCB_NOWAIT))
		msg.msg_flags = MSGF_DONTWAIT;
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if (!iov_iter_count(to))
		return 0;
	ssize_t res = sock_recvmsg(sock, &msg, (int)msg.msg_flags);
	*to = msg.msg_iter;
	return res;
}

ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = static_cast<struct socket *>(file->private_data);
	struct msghdr msg = {};
	msg.msg_iter = *from;
	msg.msg_iocb = iocb;
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIOCB_NOWAIT))
		msg.msg_flags = MSGF_DONTWAIT;
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSGF_EOR;
	ssize_t res = sock->ops->sendmsg(sock, &msg, iov_iter_count(&msg.msg_iter));
	*from = msg.msg_iter;
	return res;
}

unsigned int sock_poll(struct file *file, struct poll_table_struct *wait)
{
	struct socket *sock = static_cast<struct socket *>(file->private_data);
	if (!sock->ops->poll)
		return 0;
	return sock->ops->poll(file, sock, wait);
}

} // namespace

extern "C" {

// The interface request record of a 64-bit caller, with the user data
// pointer it may carry.
int get_user_ifreq(struct ifreq *ifr, UserPtr<void> *ifrdata, UserPtr<void> arg)
{
	if (copy_from_user(ifr, arg, sizeof(*ifr)))
		return -EFAULT;
	if (ifrdata)
		*ifrdata = UserPtr<void>::from_addr(reinterpret_cast<unsigned long>(ifr->ifr_data));
	return 0;
}

int put_user_ifreq(struct ifreq *ifr, UserPtr<void> arg)
{
	return copy_to_user(arg, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

} // extern "C"

namespace {

// A device-layer request through a user record: read it, answer it and
// write it back when the answer is in the record.
long sock_dev_ioctl(struct net *net, unsigned int cmd, UserPtr<void> argp)
{
	struct ifreq ifr;
	UserPtr<void> data;
	if (get_user_ifreq(&ifr, &data, argp))
		return -EFAULT;
	bool need_copyout = false;
	int err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
	if (!err && need_copyout && put_user_ifreq(&ifr, argp))
		return -EFAULT;
	return err;
}

long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	int err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
	if (err != -ENOIOCTLCMD)
		return err;
	if (((cmd >> 8) & 0xFF) != 0x89)
		return -ENOTTY;
	return sock_dev_ioctl(net, cmd, UserPtr<void>::from_addr(arg));
}

long sock_ifconf(struct net *net, UserPtr<void> argp)
{
	struct ifconf ifc;
	if (copy_from_user(&ifc, argp, sizeof(ifc)))
		return -EFAULT;
	int err = dev_ifconf(net, &ifc);
	if (err)
		return err;
	return copy_to_user(argp, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

DEFINE_MUTEX(br_ioctl_mutex);
int (*br_ioctl_hook)(struct net *, struct net_bridge *, unsigned int, struct ifreq *,
		     UserPtr<void>);
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(struct net *, UserPtr<void>);

long vlan_ioctl_call(struct net *net, UserPtr<void> argp)
{
	if (!__atomic_load_n(&vlan_ioctl_hook, __ATOMIC_RELAXED))
		request_module("8021q");
	MutexGuard g(&vlan_ioctl_mutex);
	return vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
}

} // namespace

extern "C" {

void brioctl_set(int (*hook)(struct net *, struct net_bridge *, unsigned int, struct ifreq *,
			     UserPtr<void>))
{
	MutexGuard g(&br_ioctl_mutex);
	br_ioctl_hook = hook;
}

void vlan_ioctl_set(int (*hook)(struct net *, UserPtr<void>))
{
	MutexGuard g(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
}

int br_ioctl_call(struct net *net, struct net_bridge *br, unsigned int cmd, struct ifreq *ifr,
		  UserPtr<void> uarg)
{
	if (!__atomic_load_n(&br_ioctl_hook, __ATOMIC_RELAXED))
		request_module("bridge");
	MutexGuard g(&br_ioctl_mutex);
	return br_ioctl_hook ? br_ioctl_hook(net, br, cmd, ifr, uarg) : -ENOPKG;
}

} // extern "C"

namespace {

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = static_cast<struct socket *>(file->private_data);
	struct net *net = sock_net(sock->sk);
	UserPtr<void> argp = UserPtr<void>::from_addr(arg);

	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
		return sock_dev_ioctl(net, cmd, argp);
	if (cmd >= 0x8B00 && cmd <= 0x8BFF)
		return wext_handle_ioctl(net, cmd, arg);

	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP: {
		int pid;
		if (get_user(pid, UserPtr<int>::from_addr(arg)))
			return -EFAULT;
		return f_setown(file, pid, 1);
	}
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user(f_getown(file), UserPtr<int>::from_addr(arg));
	case SIOCGSTAMP_OLD:
	case SIOCGSTAMPNS_OLD:
		if (!sock->ops->gettstamp)
			return -ENOIOCTLCMD;
		return sock->ops->gettstamp(sock, reinterpret_cast<void *>(arg), cmd == SIOCGSTAMP_OLD, false);
	case SIOCGSTAMP_NEW:
	case SIOCGSTAMPNS_NEW:
		if (!sock->ops->gettstamp)
			return -ENOIOCTLCMD;
		return sock->ops->gettstamp(sock, reinterpret_cast<void *>(arg), cmd == SIOCGSTAMP_NEW, false);
	case SIOCGIFCONF:
		return sock_ifconf(net, argp);
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return br_ioctl_call(net, nullptr, cmd, nullptr, argp);
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		return vlan_ioctl_call(net, argp);
	case SIOCGSKNS:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		return open_related_ns(&net->ns, get_net_ns);
	default:
		return sock_do_ioctl(net, sock, cmd, arg);
	}
}

int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = static_cast<struct socket *>(file->private_data);
	return sock->ops->mmap(file, sock, vma);
}

int sock_close(struct inode *inode, struct file *filp)
{
	__sock_release(SOCKET_I(inode), inode);
	return 0;
}

const struct file_operations socket_file_ops = {
	.read_iter = sock_read_iter,
	.write_iter = sock_write_iter,
	.release = sock_close,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.compat_ioctl = sock_ioctl,
	.mmap = sock_mmap,
};

// A socket file of sock installed at a new descriptor; the socket is
// released on failure.
int sock_map_fd(struct socket *sock, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0) {
		sock_release(sock);
		return fd;
	}
	struct file *newfile = sock_alloc_file(sock, flags, nullptr);
	if (IS_ERR(newfile)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(newfile);
	}
	fd_install((unsigned int)fd, newfile);
	return fd;
}

// The socket of a descriptor with the file's reference, or nothing and *err set.
struct socket *sockfd_get(int fd, int *err)
{
	return sockfd_lookup(fd, err);
}

void sockfd_put(struct socket *sock)
{
	fput(sock->file);
}

int move_addr_to_kernel(UserPtr<void> uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	if (ulen < 0 || (size_t)ulen > sizeof(struct sockaddr_storage))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, UserPtr<void> uaddr,
		      UserPtr<int> ulen)
{
	int len;
	if (!uaddr)
		return 0;
	if (get_user(len, ulen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > klen)
		len = klen;
	if (len > 0 && copy_to_user(uaddr, kaddr, (unsigned long)len))
		return -EFAULT;
	return put_user(klen, ulen) ? -EFAULT : 0;
}

} // namespace

extern "C" {

struct socket *sock_alloc(void)
{
	struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	struct socket *sock = SOCKET_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mode = SOCK_INODE_MODE;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	return sock;
}

void sock_release(struct socket *sock)
{
	__sock_release(sock, nullptr);
}

struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	if (!dname)
		dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
	struct dentry *dentry = d_alloc_anon(sock_mnt->mnt_sb);
	if (!dentry) {
		sock_release(sock);
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	}
	d_instantiate(dentry, SOCK_INODE(sock));
	struct file *file = alloc_empty_file(O_RDWR | (flags & O_NONBLOCK));
	if (IS_ERR(file)) {
		// The dentry holds the inode: dropping it releases the socket.
		sock->file = nullptr;
		if (sock->ops) {
			sock->ops->release(sock);
			sock->ops = nullptr;
			sock->sk = nullptr;
		}
		dput(dentry);
		return file;
	}
	file->f_path.mnt = mntget(sock_mnt);
	file->f_path.dentry = dentry;
	file->f_inode = SOCK_INODE(sock);
	file->f_mapping = SOCK_INODE(sock)->i_mapping;
	file->f_op = &socket_file_ops;
	file->f_mode |= FMODE_OPENED | FMODE_CAN_READ | FMODE_CAN_WRITE | FMODE_NOWAIT_BIT;
	file->private_data = sock;
	sock->file = file;
	return file;
}

struct socket *sock_from_file(struct file *file)
{
	if (file->f_op == &socket_file_ops)
		return static_cast<struct socket *>(file->private_data);
	return nullptr;
}

struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget((unsigned int)fd);
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file);
	if (!sock) {
		*err = -ENOTSOCK;
		fput(file);
	}
	return sock;
}

int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	// Nobody can ask for SIGIO yet: there is no fasync list to signal.
	if (!wq || !wq->fasync_list)
		return -1;
	return 0;
}

int sock_register(const struct net_proto_family *ops)
{
	if (ops->family < 0 || ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	int err;
	{
		SpinLockGuard<spinlock_t> g(&net_family_lock);
		if (net_families[ops->family]) {
			err = -EEXIST;
		} else {
			rcu_assign_pointer(net_families[ops->family], ops);
			err = 0;
		}
	}
	if (!err)
		pr_info("NET: Registered %s protocol family\n",
			ops->family == AF_UNIX ? "PF_UNIX/PF_LOCAL" :
			ops->family == AF_NETLINK ? "PF_NETLINK" :
			ops->family == AF_PACKET ? "PF_PACKET" : "PF_?");
	return err;
}

void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	{
		SpinLockGuard<spinlock_t> g(&net_family_lock);
		rcu_assign_pointer(net_families[family], nullptr);
	}
	synchronize_rcu();
}

bool sock_is_registered(int family)
{
	return family >= 0 && family < NPROTO && READ_ONCE(net_families[family]);
}

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res,
		  int kern)
{
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	// The old packet interface through the inet family lives on as packet sockets.
	if (family == AF_INET && type == SOCK_PACKET) {
		pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current ? "process" : "kernel");
		family = AF_PACKET;
	}
	struct socket *sock = sock_alloc();
	if (!sock) {
		net_warn_ratelimited("socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;

	rcu_read_lock();
	const struct net_proto_family *pf = rcu_dereference(net_families[family]);
	rcu_read_unlock();
	if (!pf) {
		sock_release(sock);
		return -EAFNOSUPPORT;
	}
	int err = pf->create(net, sock, protocol, kern);
	if (err < 0) {
		// A family that failed may still have bound its operations.
		sock->ops = nullptr;
		sock_release(sock);
		return err;
	}
	*res = sock;
	return 0;
}

int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current_net_ns(), family, type, protocol, res, 0);
}

int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
	return __sock_create(net, family, type, protocol, res, 1);
}

int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	struct socket *sock = sock_alloc();
	if (!sock) {
		*res = nullptr;
		return -ENOMEM;
	}
	sock->type = (short)type;
	*res = sock;
	return 0;
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	return sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags)
{
	return sock->ops->recvmsg(sock, msg, iov_iter_count(&msg->msg_iter), flags);
}

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t size)
{
	iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
	return sock_sendmsg(sock, msg);
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t size, int flags)
{
	msg->msg_control_is_user = false;
	iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, size);
	return sock_recvmsg(sock, msg, flags);
}

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	return sock->ops->bind(sock, addr, addrlen);
}

int kernel_listen(struct socket *sock, int backlog)
{
	return sock->ops->listen(sock, backlog);
}

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct socket *n = sock_alloc();
	if (!n)
		return -ENOMEM;
	n->type = sock->type;
	n->ops = sock->ops;
	int err = sock->ops->accept(sock, n, flags, true);
	if (err < 0) {
		sock_release(n);
		return err;
	}
	*newsock = n;
	return 0;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}

int kernel_getsockname(struct socket *sock, struct sockaddr *addr)
{
	return sock->ops->getname(sock, addr, 0);
}

int kernel_getpeername(struct socket *sock, struct sockaddr *addr)
{
	return sock->ops->getname(sock, addr, 1);
}

int kernel_sock_shutdown(struct socket *sock, int how)
{
	return sock->ops->shutdown(sock, how);
}

int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	bool want_stamp = sock_flag(sk, SOCK_RCVTSTAMP);
	bool new_tstamp = sock_flag(sk, SOCK_TSTAMP_NEW);
	u32 tsflags = READ_ONCE(sk->sk_tsflags);

	// Asked for a stamp the device layer did not make: the time of reading.
	if (want_stamp && !skb->tstamp) {
		__net_timestamp(skb);
		skb->false_tstamp = 1;
	}
	if (want_stamp) {
		struct timespec64 ts = ns_to_timespec64(skb->tstamp);
		// Both layouts are two 64-bit words on this system.
		s64 pair[2] = {ts.tv_sec, ts.tv_nsec};
		int type;
		if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			pair[1] = ts.tv_nsec / NSEC_PER_USEC;
			type = new_tstamp ? SO_TIMESTAMP_NEW : SO_TIMESTAMP_OLD;
		} else {
			type = new_tstamp ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMPNS_OLD;
		}
		put_cmsg(msg, SOL_SOCKET, type, sizeof(pair), pair);
	}

	// A copy of a packet on its way out stands for a transmit report.
	bool errqueue = skb->pkt_type == PACKET_OUTGOING;
	bool unfiltered = !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER) || errqueue;
	struct scm_timestamping64 tss = {};
	bool empty = true;
	if ((tsflags & SOF_TIMESTAMPING_SOFTWARE) &&
	    ((tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) || unfiltered) && skb->tstamp) {
		struct timespec64 ts = ns_to_timespec64(skb->tstamp);
		tss.ts[0].tv_sec = ts.tv_sec;
		tss.ts[0].tv_nsec = ts.tv_nsec;
		empty = false;
	}
	u64 hwtstamp = skb_shinfo(skb)->hwtstamps;
	if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) &&
	    ((tsflags & SOF_TIMESTAMPING_RX_HARDWARE) || unfiltered) &&
	    !(errqueue && skb->tstamp && !skb->false_tstamp) && hwtstamp) {
		// No device here converts its own stamps, and no socket can
		// bind to a precision clock: the raw stamp is reported.
		struct timespec64 ts = ns_to_timespec64((s64)hwtstamp);
		tss.ts[2].tv_sec = ts.tv_sec;
		tss.ts[2].tv_nsec = ts.tv_nsec;
		empty = false;
		if ((tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !errqueue && skb_mac_header_was_set(skb)) {
			struct scm_ts_pktinfo info = {};
			info.if_index = (u32)skb->skb_iif;
			info.pkt_length = skb->len - (unsigned int)(skb->data - skb_mac_header(skb));
			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(info), &info);
		}
	}
	if (!empty)
		put_cmsg(msg, SOL_SOCKET, new_tstamp ? SO_TIMESTAMPING_NEW : SO_TIMESTAMPING_OLD,
			 sizeof(tss), &tss);
}

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
		return;
	int ack = skb->wifi_acked;
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}

void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	sock_recv_timestamp(msg, sk, skb);
	if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
		__sock_recv_wifi_status(msg, sk, skb);
	u32 drops = SOCK_SKB_CB(skb)->dropcount;
	if (sock_flag(sk, SOCK_RXQ_OVFL) && drops)
		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
	if (sock_flag(sk, SOCK_RCVMARK)) {
		u32 mark = skb->mark;
		put_cmsg(msg, SOL_SOCKET, SO_MARK, sizeof(mark), &mark);
	}
}

void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags)
{
	u8 flags = *tx_flags;
	if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE) {
		flags |= SKBTX_HW_TSTAMP;
		if (tsflags & SOF_TIMESTAMPING_BIND_PHC)
			flags |= SKBTX_HW_TSTAMP_USE_CYCLES;
	}
	if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKBTX_SW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKBTX_SCHED_TSTAMP;
	*tx_flags = flags;
}

int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
	if (msg->msg_flags & MSGF_CMSG_COMPAT)
		return put_cmsg_compat(msg, level, type, len, data);
	struct cmsghdr cmhdr;
	size_t cmlen = CMSG_LEN((size_t)len);
	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr)) {
		msg->msg_flags |= MSGF_CTRUNC;
		return 0;
	}
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSGF_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = cmlen;
	size_t copy = cmlen - sizeof(cmhdr);
	if (msg->msg_control_is_user) {
		auto dst = UserPtr<char>::from_addr((unsigned long)msg->msg_control_user_ptr);
		if (copy_to_user(dst, &cmhdr, sizeof(cmhdr)) ||
		    copy_to_user(dst + sizeof(cmhdr), data, copy))
			return -EFAULT;
	} else {
		memcpy(msg->msg_control, &cmhdr, sizeof(cmhdr));
		memcpy(static_cast<char *>(msg->msg_control) + sizeof(cmhdr), data, copy);
	}
	size_t used = CMSG_SPACE((size_t)len);
	if (used > msg->msg_controllen)
		used = msg->msg_controllen;
	msg->msg_control = static_cast<char *>(msg->msg_control) + used;
	msg->msg_controllen -= used;
	return 0;
}

} // extern "C"

extern "C" int __init sock_init(void)
{
	int err = net_sysctl_init();
	if (err)
		return err;
	skb_init();
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		err = (int)PTR_ERR(sock_mnt);
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	return 0;
}
core_initcall(sock_init);

namespace {

// The system-call bodies.

int __sys_socket(int family, int type, int protocol)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCKF_CLOEXEC | SOCKF_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	struct socket *sock;
	int err = sock_create(family, type, protocol, &sock);
	if (err < 0)
		return err;
	return sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
}

int __sys_socketpair(int family, int type, int protocol, UserPtr<int> usockvec)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCKF_CLOEXEC | SOCKF_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	flags &= O_CLOEXEC | O_NONBLOCK;

	int fd1 = get_unused_fd_flags((unsigned int)flags);
	if (fd1 < 0)
		return fd1;
	int fd2 = get_unused_fd_flags((unsigned int)flags);
	if (fd2 < 0) {
		put_unused_fd((unsigned int)fd1);
		return fd2;
	}
	int err = put_user(fd1, usockvec) || put_user(fd2, usockvec + 1) ? -EFAULT : 0;
	struct socket *sock1 = nullptr, *sock2 = nullptr;
	if (!err)
		err = sock_create(family, type, protocol, &sock1);
	if (!err) {
		err = sock_create(family, type, protocol, &sock2);
		if (err)
			sock_release(sock1);
	}
	if (!err) {
		err = sock1->ops->socketpair(sock1, sock2);
		if (err) {
			sock_release(sock2);
			sock_release(sock1);
		}
	}
	if (err) {
		put_unused_fd((unsigned int)fd2);
		put_unused_fd((unsigned int)fd1);
		return err;
	}
	struct file *newfile1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(newfile1)) {
		sock_release(sock2);
		put_unused_fd((unsigned int)fd2);
		put_unused_fd((unsigned int)fd1);
		return (int)PTR_ERR(newfile1);
	}
	struct file *newfile2 = sock_alloc_file(sock2, flags, nullptr);
	if (IS_ERR(newfile2)) {
		fput(newfile1);
		put_unused_fd((unsigned int)fd2);
		put_unused_fd((unsigned int)fd1);
		return (int)PTR_ERR(newfile2);
	}
	fd_install((unsigned int)fd1, newfile1);
	fd_install((unsigned int)fd2, newfile2);
	return 0;
}

int __sys_bind(int fd, UserPtr<void> umyaddr, int addrlen)
{
	struct sockaddr_storage address;
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	err = move_addr_to_kernel(umyaddr, addrlen, &address);
	if (!err)
		err = sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&address), addrlen);
	sockfd_put(sock);
	return err;
}

int __sys_listen(int fd, int backlog)
{
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	int somaxconn = sock_net(sock->sk)->core.sysctl_somaxconn;
	if ((unsigned int)backlog > (unsigned int)somaxconn)
		backlog = somaxconn;
	err = sock->ops->listen(sock, backlog);
	sockfd_put(sock);
	return err;
}

int __sys_accept4(int fd, UserPtr<void> upeer_sockaddr, UserPtr<int> upeer_addrlen, int flags)
{
	if (flags & ~(SOCKF_CLOEXEC | SOCKF_NONBLOCK))
		return -EINVAL;
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	struct socket *newsock = sock_alloc();
	if (!newsock) {
		sockfd_put(sock);
		return -ENFILE;
	}
	newsock->type = sock->type;
	newsock->ops = sock->ops;
	int newfd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
	if (newfd < 0) {
		newsock->ops = nullptr;
		sock_release(newsock);
		sockfd_put(sock);
		return newfd;
	}
	struct file *newfile = sock_alloc_file(newsock, flags & O_NONBLOCK, sock->sk->sk_prot_creator->name);
	if (IS_ERR(newfile)) {
		put_unused_fd((unsigned int)newfd);
		sockfd_put(sock);
		return (int)PTR_ERR(newfile);
	}
	bool nonblock = (sock->file->f_flags & O_NONBLOCK) != 0;
	err = sock->ops->accept(sock, newsock, nonblock ? O_NONBLOCK : 0, false);
	if (!err && !!upeer_sockaddr) {
		struct sockaddr_storage address;
		int len = newsock->ops->getname(newsock, reinterpret_cast<struct sockaddr *>(&address), 2);
		err = len < 0 ? -ECONNABORTED : move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
	}
	sockfd_put(sock);
	if (err < 0) {
		fput(newfile);
		put_unused_fd((unsigned int)newfd);
		return err;
	}
	fd_install((unsigned int)newfd, newfile);
	return newfd;
}

int __sys_connect(int fd, UserPtr<void> uservaddr, int addrlen)
{
	struct sockaddr_storage address;
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	err = move_addr_to_kernel(uservaddr, addrlen, &address);
	if (!err)
		err = sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&address), addrlen,
					 (int)(sock->file->f_flags & O_NONBLOCK));
	sockfd_put(sock);
	return err;
}

int __sys_getname(int fd, UserPtr<void> usockaddr, UserPtr<int> usockaddr_len, int peer)
{
	struct sockaddr_storage address;
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	err = sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&address), peer);
	if (err >= 0)
		err = move_addr_to_user(&address, err, usockaddr, usockaddr_len);
	sockfd_put(sock);
	return err;
}

// Copies a user message header in: the address into *address, the data
// iterator (*iov comes in pointing at the caller's UIO_FASTIOV vectors and
// goes out holding an allocated vector to free, or null), the control
// data into a kernel buffer (for a send) or as a user pointer (for a receive).
int copy_msghdr_from_user(struct msghdr *kmsg, UserPtr<struct user_msghdr> umsg,
			  struct sockaddr_storage *address, struct iovec **iov, int dir,
			  UserPtr<void> *uaddr, bool compat)
{
	struct user_msghdr msg;
	if (compat) {
		// The 32-bit layout, its pointers widened.
		struct compat_msghdr cm;
		if (copy_from_user(&cm, UserPtr<const void>::from_addr(umsg.addr()), sizeof(cm)))
			return -EFAULT;
		msg.msg_name = reinterpret_cast<void *>((unsigned long)cm.msg_name);
		msg.msg_namelen = cm.msg_namelen;
		msg.msg_iov = reinterpret_cast<struct iovec *>((unsigned long)cm.msg_iov);
		msg.msg_iovlen = cm.msg_iovlen;
		msg.msg_control = reinterpret_cast<void *>((unsigned long)cm.msg_control);
		msg.msg_controllen = cm.msg_controllen;
		msg.msg_flags = cm.msg_flags;
	} else if (copy_from_user(&msg, umsg, sizeof(msg))) {
		return -EFAULT;
	}
	memset(kmsg, 0, sizeof(*kmsg));
	kmsg->msg_control_is_user = true;
	kmsg->msg_control_user_ptr = msg.msg_control;
	kmsg->msg_controllen = msg.msg_controllen;
	kmsg->msg_flags = msg.msg_flags;
	kmsg->msg_namelen = msg.msg_namelen;
	if (!msg.msg_name)
		kmsg->msg_namelen = 0;
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	if ((size_t)kmsg->msg_namelen > sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);
	if (uaddr)
		*uaddr = UserPtr<void>::from_addr((unsigned long)msg.msg_name);
	if (msg.msg_name && dir == ITER_SOURCE && kmsg->msg_namelen) {
		int err = move_addr_to_kernel(UserPtr<void>::from_addr((unsigned long)msg.msg_name),
					      kmsg->msg_namelen, address);
		if (err < 0)
			return err;
		kmsg->msg_name = address;
	} else if (dir == ITER_DEST) {
		kmsg->msg_name = address;
	}
	if (msg.msg_iovlen > 1024)
		return -EMSGSIZE;
	ssize_t r = __import_iovec(dir, UserPtr<const struct iovec>::from_addr((unsigned long)msg.msg_iov),
				   (unsigned int)msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter, compat);
	return r < 0 ? (int)r : 0;
}

long ____sys_sendmsg(struct socket *sock, struct msghdr *msg_sys, unsigned int flags,
		     unsigned int allowed)
{
	unsigned char ctl[sizeof(struct cmsghdr) + 20] __aligned(sizeof(long));
	unsigned char *ctl_buf = ctl;
	int ctl_len = 0;
	long err;

	if (msg_sys->msg_controllen > INT_MAX)
		return -ENOBUFS;
	flags = (msg_sys->msg_flags & allowed) | flags;
	ctl_len = (int)msg_sys->msg_controllen;
	if (ctl_len && (flags & MSGF_CMSG_COMPAT)) {
		err = cmsghdr_from_user_compat_to_kern(msg_sys, sock->sk, ctl, sizeof(ctl));
		if (err)
			return err;
		ctl_buf = static_cast<unsigned char *>(msg_sys->msg_control);
		ctl_len = (int)msg_sys->msg_controllen;
	} else if (ctl_len) {
		if (ctl_len > (int)sizeof(ctl)) {
			ctl_buf = static_cast<unsigned char *>(sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL));
			if (!ctl_buf)
				return -ENOBUFS;
		}
		if (copy_from_user(ctl_buf,
				   UserPtr<const void>::from_addr((unsigned long)msg_sys->msg_control_user_ptr),
				   (unsigned long)ctl_len)) {
			err = -EFAULT;
			goto out_freectl;
		}
		msg_sys->msg_control = ctl_buf;
		msg_sys->msg_control_is_user = false;
	}
	msg_sys->msg_flags = flags & ~MSGF_INTERNAL_SENDMSG_FLAGS;
	if (sock->file->f_flags & O_NONBLOCK)
		msg_sys->msg_flags |= MSGF_DONTWAIT;
	err = sock_sendmsg(sock, msg_sys);
out_freectl:
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, ctl_len);
	return err;
}

// One message from a user header: the header and its vectors copied in,
// sent, the vectors freed; msg_sys keeps what is left of the data.
long ___sys_sendmsg(struct socket *sock, UserPtr<struct user_msghdr> msg, struct msghdr *msg_sys,
		    unsigned int flags, unsigned int allowed)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	long ret = copy_msghdr_from_user(msg_sys, msg, &address, &iov, ITER_SOURCE, nullptr,
					 flags & MSGF_CMSG_COMPAT);
	if (!ret)
		ret = ____sys_sendmsg(sock, msg_sys, flags, allowed);
	if (iov != iovstack) // an early failure leaves the caller's vectors
		kfree(iov);
	return ret;
}

// The message calls: the 32-bit control-data flag refused, then fn run on
// the descriptor's socket, which is released afterwards.
template <typename Fn>
long with_msg_socket(int fd, unsigned int flags, Fn fn, bool forbid_cmsg_compat = true)
{
	if (forbid_cmsg_compat && (flags & MSGF_CMSG_COMPAT))
		return -EINVAL;
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	long ret = fn(sock);
	sockfd_put(sock);
	return ret;
}

long __sys_sendmsg(int fd, UserPtr<struct user_msghdr> msg, unsigned int flags,
		   bool forbid_cmsg_compat = true)
{
	return with_msg_socket(fd, flags, [&](struct socket *sock) {
		struct msghdr msg_sys;
		return ___sys_sendmsg(sock, msg, &msg_sys, flags, 0);
	}, forbid_cmsg_compat);
}

constexpr unsigned int UIO_MAXIOV = 1024;

// Entry i of a user array of message headers, as a single header, and the
// place its transferred length is written back to.
// 32-bit callers' entries are the 32-bit layout.
UserPtr<struct user_msghdr> mmsg_entry(UserPtr<struct mmsghdr> mmsg, unsigned int i, unsigned int flags)
{
	size_t size = (flags & MSGF_CMSG_COMPAT) ? sizeof(struct compat_mmsghdr) : sizeof(struct mmsghdr);
	return UserPtr<struct user_msghdr>::from_addr(mmsg.addr() + i * size);
}

bool mmsg_put_len(UserPtr<struct mmsghdr> mmsg, unsigned int i, long len, unsigned int flags)
{
	unsigned int v = (unsigned int)len;
	size_t off = (flags & MSGF_CMSG_COMPAT) ? offsetof(struct compat_mmsghdr, msg_len)
						: offsetof(struct mmsghdr, msg_len);
	return copy_to_user(UserPtr<void>::from_addr(mmsg_entry(mmsg, i, flags).addr() + off), &v,
			    sizeof(v)) != 0;
}

// Where a header's flags word is, in either layout.
unsigned long msghdr_flags_at(UserPtr<struct user_msghdr> umsg, unsigned int flags)
{
	return umsg.addr() + ((flags & MSGF_CMSG_COMPAT) ? offsetof(struct compat_msghdr, msg_flags)
							 : offsetof(struct user_msghdr, msg_flags));
}

long __sys_sendmmsg(int fd, UserPtr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags,
		    bool forbid_cmsg_compat = true)
{
	if (vlen > UIO_MAXIOV)
		vlen = UIO_MAXIOV;
	return with_msg_socket(fd, flags, [&](struct socket *sock) -> long {
		unsigned int sent = 0;
		long ret = 0;
		flags |= MSGF_BATCH;
		while (sent < vlen) {
			// The batch ends with the last entry.
			if (sent == vlen - 1)
				flags &= ~MSGF_BATCH;
			struct msghdr msg_sys;
			ret = ___sys_sendmsg(sock, mmsg_entry(mmsg, sent, flags), &msg_sys, flags, MSGF_EOR);
			if (ret < 0)
				break;
			if (mmsg_put_len(mmsg, sent, ret, flags)) {
				ret = -EFAULT;
				break;
			}
			sent++;
			// A message sent only in part ends the batch.
			if (iov_iter_count(&msg_sys.msg_iter))
				break;
			cond_resched();
		}
		return sent ? (long)sent : ret;
	}, forbid_cmsg_compat);
}

// One received message into a user header: the address, flags and
// control length written back into it.
long ___sys_recvmsg(struct socket *sock, UserPtr<struct user_msghdr> umsg, unsigned int flags)
{
	struct msghdr msg_sys;
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	UserPtr<void> uaddr;
	bool compat = flags & MSGF_CMSG_COMPAT;
	long ret = copy_msghdr_from_user(&msg_sys, umsg, &address, &iov, ITER_DEST, &uaddr, compat);
	if (!ret) {
		unsigned long cmsg_start = (unsigned long)msg_sys.msg_control_user_ptr;
		msg_sys.msg_namelen = 0;
		msg_sys.msg_flags = flags & (MSGF_CMSG_CLOEXEC | MSGF_CMSG_COMPAT);
		if (sock->file->f_flags & O_NONBLOCK)
			flags |= MSGF_DONTWAIT;
		ret = sock_recvmsg(sock, &msg_sys, (int)flags);
		if (ret >= 0) {
			auto u = UserPtr<struct user_msghdr>::from_addr(umsg.addr());
			int e = 0;
			size_t namelen_off = compat ? offsetof(struct compat_msghdr, msg_namelen)
						    : offsetof(struct user_msghdr, msg_namelen);
			if (!!uaddr)
				e = move_addr_to_user(&address, msg_sys.msg_namelen, uaddr,
						      UserPtr<int>::from_addr(umsg.addr() + namelen_off));
			unsigned int oflags = msg_sys.msg_flags & ~MSGF_CMSG_COMPAT;
			u64 clen = (unsigned long)msg_sys.msg_control_user_ptr - cmsg_start;
			u32 clen32 = (u32)clen;
			auto clen_at = UserPtr<void>::from_addr(u.addr() + (compat ? offsetof(struct compat_msghdr, msg_controllen)
										   : offsetof(struct user_msghdr, msg_controllen)));
			if (!e && (copy_to_user(UserPtr<void>::from_addr(msghdr_flags_at(u, flags)), &oflags, sizeof(oflags)) ||
				   (compat ? copy_to_user(clen_at, &clen32, sizeof(clen32))
					   : copy_to_user(clen_at, &clen, sizeof(clen)))))
				e = -EFAULT;
			if (e)
				ret = e;
		}
	}
	if (iov != iovstack)
		kfree(iov);
	return ret;
}

long __sys_recvmsg(int fd, UserPtr<struct user_msghdr> umsg, unsigned int flags,
		   bool forbid_cmsg_compat = true)
{
	return with_msg_socket(fd, flags,
			       [&](struct socket *sock) { return ___sys_recvmsg(sock, umsg, flags); },
			       forbid_cmsg_compat);
}

long do_recvmmsg(int fd, UserPtr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags,
		 struct timespec64 *timeout)
{
	struct timespec64 end_time;
	if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec))
		return -EINVAL;
	return with_msg_socket(fd, flags, [&](struct socket *sock) -> long {
		if (!(flags & MSGF_ERRQUEUE)) {
			int err = sock_error(sock->sk);
			if (err)
				return err;
		}
		unsigned int received = 0;
		int err = 0;
		while (received < vlen) {
			auto entry = mmsg_entry(mmsg, received, flags);
			long n = ___sys_recvmsg(sock, entry, flags & ~MSGF_WAITFORONE);
			if (n < 0) {
				err = (int)n;
				break;
			}
			// The message's flags as written back, to see out-of-band data.
			unsigned int oflags = 0;
			if (mmsg_put_len(mmsg, received, n, flags) ||
			    copy_from_user(&oflags, UserPtr<const void>::from_addr(msghdr_flags_at(entry, flags)),
					   sizeof(oflags)))
				err = -EFAULT;
			if (err)
				break;
			received++;
			if (flags & MSGF_WAITFORONE)
				flags |= MSGF_DONTWAIT;
			if (timeout) {
				struct timespec64 now;
				ktime_get_ts64(&now);
				*timeout = timespec64_sub(end_time, now);
				if (timeout->tv_sec < 0) {
					timeout->tv_sec = timeout->tv_nsec = 0;
					break;
				}
				if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
					break;
			}
			if (oflags & MSGF_OOB)
				break;
			cond_resched();
		}
		if (err == 0 || received == 0)
			return received ? (long)received : err;
		// Some arrived: the error waits for the next call, unless it is
		// only that nothing more was there.
		if (err != -EAGAIN)
			__atomic_store_n(&sock->sk->sk_err, -err, __ATOMIC_RELAXED);
		return received;
	}, false);
}

long __sys_recvmmsg(int fd, UserPtr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags,
		    UserPtr<struct __kernel_timespec> timeout)
{
	if (flags & MSGF_CMSG_COMPAT)
		return -EINVAL;
	if (!timeout)
		return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);
	struct timespec64 t;
	if (get_timespec64(&t, timeout))
		return -EFAULT;
	long ret = do_recvmmsg(fd, mmsg, vlen, flags, &t);
	if (ret > 0 && put_timespec64(&t, timeout))
		ret = -EFAULT;
	return ret;
}

int __sys_sendto(int fd, UserPtr<void> buff, size_t len, unsigned int flags,
		 UserPtr<void> addr, int addr_len)
{
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	struct msghdr msg = {};
	struct sockaddr_storage address;
	err = import_ubuf(ITER_SOURCE, buff, len, &msg.msg_iter);
	if (!err && !!addr) {
		err = move_addr_to_kernel(addr, addr_len, &address);
		msg.msg_name = &address;
		msg.msg_namelen = addr_len;
	}
	if (!err) {
		msg.msg_flags = flags;
		if (sock->file->f_flags & O_NONBLOCK)
			msg.msg_flags |= MSGF_DONTWAIT;
		err = sock_sendmsg(sock, &msg);
	}
	sockfd_put(sock);
	return err;
}

int __sys_recvfrom(int fd, UserPtr<void> ubuf, size_t size, unsigned int flags,
		   UserPtr<void> addr, UserPtr<int> addr_len)
{
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	struct msghdr msg = {};
	struct sockaddr_storage address;
	err = import_ubuf(ITER_DEST, ubuf, size, &msg.msg_iter);
	if (!err) {
		msg.msg_name = !addr ? nullptr : &address;
		if (sock->file->f_flags & O_NONBLOCK)
			flags |= MSGF_DONTWAIT;
		err = sock_recvmsg(sock, &msg, (int)flags);
		if (err >= 0 && !!addr) {
			int e = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
			if (e < 0)
				err = e;
		}
	}
	sockfd_put(sock);
	return err;
}

int __sys_setsockopt(int fd, int level, int optname, UserPtr<void> optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	void *uval = reinterpret_cast<void *>(optval.addr());
	if (level == SOL_SOCKET)
		err = sock_setsockopt(sock, level, optname, uval, (unsigned int)optlen, true);
	else if (sock->ops->setsockopt)
		err = sock->ops->setsockopt(sock, level, optname, uval, (unsigned int)optlen, true);
	else
		err = -EOPNOTSUPP;
	sockfd_put(sock);
	return err;
}

int __sys_getsockopt(int fd, int level, int optname, UserPtr<char> optval, UserPtr<int> optlen)
{
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	int len;
	if (get_user(len, optlen)) {
		sockfd_put(sock);
		return -EFAULT;
	}
	char *uval = reinterpret_cast<char *>(optval.addr());
	if (level == SOL_SOCKET)
		err = sk_getsockopt(sock->sk, level, optname, uval, &len, true);
	else if (sock->ops->getsockopt)
		err = sock->ops->getsockopt(sock, level, optname, uval, &len, true);
	else
		err = -EOPNOTSUPP;
	if (!err && put_user(len, optlen))
		err = -EFAULT;
	sockfd_put(sock);
	return err;
}

int __sys_shutdown(int fd, int how)
{
	int err;
	struct socket *sock = sockfd_get(fd, &err);
	if (!sock)
		return err;
	err = sock->ops->shutdown(sock, how);
	sockfd_put(sock);
	return err;
}

} // namespace

SYSCALL_DEFINE3(socket, int, family, int, type, int, protocol)
{
	return __sys_socket(family, type, protocol);
}

SYSCALL_DEFINE4(socketpair, int, family, int, type, int, protocol, UserPtr<int>, usockvec)
{
	return __sys_socketpair(family, type, protocol, usockvec);
}

SYSCALL_DEFINE3(bind, int, fd, UserPtr<void>, umyaddr, int, addrlen)
{
	return __sys_bind(fd, umyaddr, addrlen);
}

SYSCALL_DEFINE2(listen, int, fd, int, backlog)
{
	return __sys_listen(fd, backlog);
}

SYSCALL_DEFINE4(accept4, int, fd, UserPtr<void>, upeer_sockaddr, UserPtr<int>, upeer_addrlen,
		int, flags)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, flags);
}

SYSCALL_DEFINE3(accept, int, fd, UserPtr<void>, upeer_sockaddr, UserPtr<int>, upeer_addrlen)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

SYSCALL_DEFINE3(connect, int, fd, UserPtr<void>, uservaddr, int, addrlen)
{
	return __sys_connect(fd, uservaddr, addrlen);
}

SYSCALL_DEFINE3(getsockname, int, fd, UserPtr<void>, usockaddr, UserPtr<int>, usockaddr_len)
{
	return __sys_getname(fd, usockaddr, usockaddr_len, 0);
}

SYSCALL_DEFINE3(getpeername, int, fd, UserPtr<void>, usockaddr, UserPtr<int>, usockaddr_len)
{
	return __sys_getname(fd, usockaddr, usockaddr_len, 1);
}

SYSCALL_DEFINE6(sendto, int, fd, UserPtr<void>, buff, size_t, len, unsigned int, flags,
		UserPtr<void>, addr, int, addr_len)
{
	return __sys_sendto(fd, buff, len, flags, addr, addr_len);
}

SYSCALL_DEFINE6(recvfrom, int, fd, UserPtr<void>, ubuf, size_t, size, unsigned int, flags,
		UserPtr<void>, addr, UserPtr<int>, addr_len)
{
	return __sys_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}

SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, UserPtr<void>, optval, int,
		optlen)
{
	return __sys_setsockopt(fd, level, optname, optval, optlen);
}

SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, UserPtr<char>, optval,
		UserPtr<int>, optlen)
{
	return __sys_getsockopt(fd, level, optname, optval, optlen);
}

SYSCALL_DEFINE2(shutdown, int, fd, int, how)
{
	return __sys_shutdown(fd, how);
}

SYSCALL_DEFINE3(sendmsg, int, fd, UserPtr<struct user_msghdr>, msg, unsigned int, flags)
{
	return __sys_sendmsg(fd, msg, flags);
}

SYSCALL_DEFINE4(sendmmsg, int, fd, UserPtr<struct mmsghdr>, mmsg, unsigned int, vlen,
		unsigned int, flags)
{
	return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

SYSCALL_DEFINE5(recvmmsg, int, fd, UserPtr<struct mmsghdr>, mmsg, unsigned int, vlen,
		unsigned int, flags, UserPtr<struct __kernel_timespec>, timeout)
{
	return __sys_recvmmsg(fd, mmsg, vlen, flags, timeout);
}

SYSCALL_DEFINE3(recvmsg, int, fd, UserPtr<struct user_msghdr>, msg, unsigned int, flags)
{
	return __sys_recvmsg(fd, msg, flags);
}

// The x32 entries: 32-bit message headers and control data, 64-bit registers.
extern "C" long __x64_compat_sys_sendmsg(const struct pt_regs *regs)
{
	return __sys_sendmsg((int)regs->di, UserPtr<struct user_msghdr>::from_addr(regs->si),
			     (unsigned int)regs->dx | MSGF_CMSG_COMPAT, false);
}

extern "C" long __x64_compat_sys_recvmsg(const struct pt_regs *regs)
{
	return __sys_recvmsg((int)regs->di, UserPtr<struct user_msghdr>::from_addr(regs->si),
			     (unsigned int)regs->dx | MSGF_CMSG_COMPAT, false);
}

extern "C" long __x64_compat_sys_sendmmsg(const struct pt_regs *regs)
{
	return __sys_sendmmsg((int)regs->di, UserPtr<struct mmsghdr>::from_addr(regs->si),
			      (unsigned int)regs->dx, (unsigned int)regs->r10 | MSGF_CMSG_COMPAT, false);
}

extern "C" long __x64_compat_sys_recvmmsg_time64(const struct pt_regs *regs)
{
	unsigned int flags = (unsigned int)regs->r10 | MSGF_CMSG_COMPAT;
	auto mmsg = UserPtr<struct mmsghdr>::from_addr(regs->si);
	auto timeout = UserPtr<struct __kernel_timespec>::from_addr(regs->r8);
	if (!timeout)
		return do_recvmmsg((int)regs->di, mmsg, (unsigned int)regs->dx, flags, nullptr);
	struct timespec64 t;
	if (get_timespec64(&t, timeout))
		return -EFAULT;
	long ret = do_recvmmsg((int)regs->di, mmsg, (unsigned int)regs->dx, flags, &t);
	if (ret > 0 && put_timespec64(&t, timeout))
		ret = -EFAULT;
	return ret;
}

extern "C" long __x64_compat_sys_recvfrom(const struct pt_regs *regs)
{
	return __sys_recvfrom((int)regs->di, UserPtr<void>::from_addr(regs->si), regs->dx,
			      (unsigned int)regs->r10 | MSGF_CMSG_COMPAT, UserPtr<void>::from_addr(regs->r8),
			      UserPtr<int>::from_addr(regs->r9));
}

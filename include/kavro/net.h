/* Helpers shared by the network stack. */
#pragma once

#include <kavro/printk.h>
#include <kavro/ratelimit_types.h>

extern "C" {
/* The limit on network log messages (net.core.message_cost and message_burst). */
extern struct ratelimit_state net_ratelimit_state;
/* True when a network message may be printed now. */
int net_ratelimit(void);
}

#define net_warn_ratelimited(fmt, ...)                                         \
	do {                                                                   \
		if (net_ratelimit())                                           \
			pr_warn(fmt, ##__VA_ARGS__);                           \
	} while (0)
#define net_info_ratelimited(fmt, ...)                                         \
	do {                                                                   \
		if (net_ratelimit())                                           \
			pr_info(fmt, ##__VA_ARGS__);                           \
	} while (0)

#include <kavro/types.h>
#include <kavro/uio.h>
#include <kavro/user_ptr.h>
#include <kavro/wait.h>
#include <uapi/kavro/socket.h>

struct file;
struct sock;
struct net;
struct poll_table_struct;
struct vm_area_struct;
struct sk_buff;
struct kiocb;
struct ifreq;
struct net_bridge;

typedef enum {
	SS_FREE = 0,
	SS_UNCONNECTED,
	SS_CONNECTING,
	SS_CONNECTED,
	SS_DISCONNECTING
} socket_state;

#define SOCK_WAKE_IO 0
#define SOCK_WAKE_WAITD 1
#define SOCK_WAKE_SPACE 2
#define SOCK_WAKE_URG 3

#define SOCKWQ_ASYNC_NOSPACE 0
#define SOCKWQ_ASYNC_WAITDATA 1

struct socket_wq {
	wait_queue_head_t wait;
	void *fasync_list;
	unsigned long flags;
	struct rcu_head rcu;
} __aligned(64);

struct proto_ops;

/* Bits of socket.flags. */
#define SOCK_NOSPACE_BIT 2
#define SOCK_PASSCRED_BIT 3
#define SOCK_PASSSEC_BIT 4
#define SOCK_SUPPORT_ZC_BIT 5
#define SOCK_CUSTOM_SOCKOPT_BIT 6
#define SOCK_PASSPIDFD_BIT 7

struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct file *file;
	struct sock *sk;
	const struct proto_ops *ops;
	struct socket_wq wq;
};

/* A message on its way between the socket calls and a family. */
struct msghdr {
	void *msg_name;
	int msg_namelen;
	int msg_inq;
	struct iov_iter msg_iter;
	/* Control data: a kernel buffer, or user memory when msg_control_user. */
	union {
		void *msg_control;
		void *msg_control_user_ptr;
	};
	bool msg_control_is_user : 1;
	bool msg_get_inq : 1;
	unsigned int msg_flags;
	size_t msg_controllen;
	struct kiocb *msg_iocb;
};

struct kvec;

/* A reader's progress: how much more it may give (0 stops it) and why it stopped. */
typedef struct read_descriptor {
	size_t written;
	size_t count;
	union {
		void *data;
	} arg;
	int error;
} read_descriptor_t;
typedef int (*sk_read_actor_t)(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset,
			       size_t len);

struct proto_ops {
	int family;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags, bool kern);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*gettstamp)(struct socket *sock, void *userstamp, bool timeval, bool time32);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	int (*setsockopt)(struct socket *sock, int level, int optname, void *optval,
			  unsigned int optlen, bool user);
	int (*getsockopt)(struct socket *sock, int level, int optname, char *optval, int *optlen,
			  bool user);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	int (*set_peek_off)(struct sock *sk, int val);
	int (*peek_len)(struct socket *sock);
	/* Hands queued data to an actor, for in-kernel readers such as the stream parser. */
	int (*read_sock)(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
};

struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
};

#include <kavro/fs.h>
/* A socket and its sockfs inode are allocated together. */
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};
static inline struct socket *SOCKET_I(struct inode *inode)
{
	// Through an integer: the compiler cannot see that the inode sits inside
	// a socket_alloc and would warn about reaching before it.
	return &reinterpret_cast<struct socket_alloc *>(
		reinterpret_cast<uintptr_t>(inode) - offsetof(struct socket_alloc, vfs_inode))->socket;
}
static inline struct inode *SOCK_INODE(struct socket *socket)
{
	return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

extern "C" {
int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
bool sock_is_registered(int family);
int __sock_create(struct net *net, int family, int type, int proto, struct socket **res,
		  int kern);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(struct net *net, int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
struct socket *sock_from_file(struct file *file);
struct socket *sockfd_lookup(int fd, int *err);
int sock_sendmsg(struct socket *sock, struct msghdr *msg);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags);
int sock_wake_async(struct socket_wq *wq, int how, int band);
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t len, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr);
int kernel_sock_shutdown(struct socket *sock, int how);

int get_user_ifreq(struct ifreq *ifr, UserPtr<void> *ifrdata, UserPtr<void> arg);
int put_user_ifreq(struct ifreq *ifr, UserPtr<void> arg);
void brioctl_set(int (*hook)(struct net *net, struct net_bridge *br, unsigned int cmd,
			     struct ifreq *ifr, UserPtr<void> uarg));
void vlan_ioctl_set(int (*hook)(struct net *net, UserPtr<void> arg));
int br_ioctl_call(struct net *net, struct net_bridge *br, unsigned int cmd, struct ifreq *ifr,
		  UserPtr<void> uarg);

int sock_no_bind(struct socket *sock, struct sockaddr *saddr, int len);
int sock_no_connect(struct socket *sock, struct sockaddr *saddr, int len, int flags);
int sock_no_socketpair(struct socket *sock1, struct socket *sock2);
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
int sock_no_getname(struct socket *sock, struct sockaddr *saddr, int peer);
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(struct socket *sock, int backlog);
int sock_no_shutdown(struct socket *sock, int how);
int sock_no_sendmsg(struct socket *sock, struct msghdr *m, size_t len);
int sock_no_recvmsg(struct socket *sock, struct msghdr *m, size_t len, int flags);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
}

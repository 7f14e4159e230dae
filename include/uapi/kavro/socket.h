/* Sockets as user space sees them: families, types, flags, addresses,
 * message headers, control messages and the socket-level options. */
#pragma once

#include <uapi/kavro/types.h>

typedef unsigned short sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_XDP 44
#define AF_MAX 46
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define NPROTO AF_MAX

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf
/* Creation flags, carried in the type argument. */
#define SOCKF_CLOEXEC 02000000
#define SOCKF_NONBLOCK 04000

/* Message flags. */
#define MSGF_OOB 0x1
#define MSGF_PEEK 0x2
#define MSGF_DONTROUTE 0x4
#define MSGF_CTRUNC 0x8
#define MSGF_PROBE 0x10
#define MSGF_TRUNC 0x20
#define MSGF_DONTWAIT 0x40
#define MSGF_EOR 0x80
#define MSGF_WAITALL 0x100
#define MSGF_FIN 0x200
#define MSGF_SYN 0x400
#define MSGF_CONFIRM 0x800
#define MSGF_RST 0x1000
#define MSGF_ERRQUEUE 0x2000
#define MSGF_NOSIGNAL 0x4000
#define MSGF_MORE 0x8000
#define MSGF_WAITFORONE 0x10000
#define MSGF_BATCH 0x40000
#define MSGF_ZEROCOPY 0x4000000
#define MSGF_FASTOPEN 0x20000000
#define MSGF_CMSG_CLOEXEC 0x40000000
#define MSGF_CMSG_COMPAT 0x80000000
#define MSGF_INTERNAL_SENDMSG_FLAGS (MSGF_CMSG_COMPAT)

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

/* Room for any family's address. */
#define _K_SS_MAXSIZE 128
struct __kernel_sockaddr_storage {
	union {
		struct {
			sa_family_t ss_family;
			char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
		};
		void *__align;
	};
};
#define sockaddr_storage __kernel_sockaddr_storage

#define UNIX_PATH_MAX 108
struct sockaddr_un {
	sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110);

struct ucred {
	__u32 pid;
	__u32 uid;
	__u32 gid;
};

struct iovec;
struct user_msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	__u64 msg_iovlen;
	void *msg_control;
	__u64 msg_controllen;
	unsigned int msg_flags;
};
static_assert(sizeof(struct user_msghdr) == 56);

struct mmsghdr {
	struct user_msghdr msg_hdr;
	unsigned int msg_len;
};

struct cmsghdr {
	__u64 cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 16);

#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))

#define SCM_RIGHTS 0x01
#define SCM_CREDENTIALS 0x02
#define SCM_SECURITY 0x03
#define SCM_PIDFD 0x04

#define SOL_SOCKET 1
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_REUSEPORT 15
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO_OLD 20
#define SO_SNDTIMEO_OLD 21
#define SO_BINDTODEVICE 25
#define SO_TIMESTAMP_OLD 29
#define SO_ACCEPTCONN 30
#define SO_PEERSEC 31
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS_OLD 35
#define SO_MARK 36
#define SO_TIMESTAMPING_OLD 37
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_BUSY_POLL 46
#define SO_COOKIE 57
#define SO_TXTIME 61
#define SCM_TXTIME SO_TXTIME
#define SO_TIMESTAMP_NEW 63
#define SO_TIMESTAMPNS_NEW 64
#define SO_TIMESTAMPING_NEW 65
#define SO_PEERGROUPS 59
#define SO_PASSPIDFD 76
#define SO_RCVMARK 75
#define SO_PEERPIDFD 77

/* A 64-bit program's time records are already 64-bit: the plain names are
 * the traditional options. */
#define SO_TIMESTAMP SO_TIMESTAMP_OLD
#define SO_TIMESTAMPNS SO_TIMESTAMPNS_OLD
#define SO_TIMESTAMPING SO_TIMESTAMPING_OLD

/* Receive-side control messages at level SOL_SOCKET carry the number of
 * the option that asked for them. */
#define SCM_TIMESTAMP_OLD SO_TIMESTAMP_OLD
#define SCM_TIMESTAMPNS_OLD SO_TIMESTAMPNS_OLD
#define SCM_TIMESTAMPING_OLD SO_TIMESTAMPING_OLD
#define SCM_TIMESTAMP_NEW SO_TIMESTAMP_NEW
#define SCM_TIMESTAMPNS_NEW SO_TIMESTAMPNS_NEW
#define SCM_TIMESTAMPING_NEW SO_TIMESTAMPING_NEW
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define SCM_TIMESTAMPING_OPT_STATS 54
#define SCM_TIMESTAMPING_PKTINFO 58
#define SCM_WIFI_STATUS SO_WIFI_STATUS

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

#define SOMAXCONN 4096

/* The 32-bit layouts of message headers and control messages (x32 tasks). */
#pragma once

#include <kavro/types.h>

struct msghdr;
struct sock;
struct scm_fp_list;

struct compat_msghdr {
	u32 msg_name;
	s32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct compat_msghdr) == 28);

struct compat_mmsghdr {
	struct compat_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(struct compat_mmsghdr) == 32);

struct compat_cmsghdr {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(struct compat_cmsghdr) == 12);

#define COMPAT_CMSG_ALIGN(len) (((len) + 3u) & ~3u)

extern "C" {
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size);
int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, void *data);
void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_fp_list *fpl, int flags);
}

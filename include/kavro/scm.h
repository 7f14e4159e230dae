/* Socket-level control messages: credentials and descriptors in flight. */
#pragma once

#include <kavro/list.h>
#include <kavro/net.h>
#include <kavro/types.h>

struct file;

/* The most descriptors one message may carry. */
#define SCM_MAX_FD 253

struct unix_edge;
struct unix_user;

struct scm_fp_list {
	short count;
	short count_unix;
	short max;
	bool inflight;
	bool dead;
	struct list_head vertices;
	struct unix_edge *edges;
	struct unix_user *user;
	struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
	/* pid (u32)-1: no credentials given. */
	struct ucred creds;
	struct scm_fp_list *fp;
};

extern "C" {
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
void scm_fp_destroy(struct scm_fp_list *fpl);
/* Installs the descriptors that fit in the control buffer and reports them. */
void scm_detach_fds(struct msghdr *msg, struct scm_fp_list *fpl, int flags);
}

static inline int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
	return __scm_send(sock, msg, scm);
}
static inline void scm_destroy(struct scm_cookie *scm)
{
	if (scm->fp)
		__scm_destroy(scm);
}

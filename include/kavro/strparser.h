/*
 * Stream parser: cuts a byte stream into messages whose length a user
 * routine reads from their first bytes, and hands each complete message,
 * as one chained buffer, to the user.
 */
#pragma once

#include <kavro/net.h>
#include <kavro/skbuff.h>
#include <kavro/workqueue.h>

struct sock;
struct strparser;

struct strp_stats {
	unsigned long long msgs;
	unsigned long long bytes;
	unsigned int mem_fail;
	unsigned int need_more_hdr;
	unsigned int msg_too_big;
	unsigned int msg_timeouts;
	unsigned int bad_hdr_len;
};

struct strp_callbacks {
	int (*parse_msg)(struct strparser *strp, struct sk_buff *skb);
	void (*rcv_msg)(struct strparser *strp, struct sk_buff *skb);
	int (*read_sock)(struct strparser *strp, read_descriptor_t *desc, sk_read_actor_t recv_actor);
	int (*read_sock_done)(struct strparser *strp, int err);
	void (*abort_parser)(struct strparser *strp, int err);
	void (*lock)(struct strparser *strp);
	void (*unlock)(struct strparser *strp);
};

/* Where a message stands, in its first buffer's control block. */
struct strp_msg {
	int full_len;
	int offset;
};

static inline struct strp_msg *strp_msg(struct sk_buff *skb)
{
	return reinterpret_cast<struct strp_msg *>(skb->cb);
}

struct strparser {
	struct sock *sk;
	u32 stopped : 1;
	u32 paused : 1;
	u32 aborted : 1;
	u32 interrupted : 1;
	u32 unrecov_intr : 1;
	struct sk_buff **skb_nextp;
	struct sk_buff *skb_head;
	unsigned int need_bytes;
	struct delayed_work msg_timer_work;
	struct work_struct work;
	struct strp_stats stats;
	struct strp_callbacks cb;
};

extern "C" {
int strp_init(struct strparser *strp, struct sock *sk, const struct strp_callbacks *cb);
void strp_data_ready(struct strparser *strp);
int strp_process(struct strparser *strp, struct sk_buff *orig_skb, unsigned int orig_offset,
		 size_t orig_len, size_t max_msg_size, long timeo);
void strp_stop(struct strparser *strp);
void strp_done(struct strparser *strp);
void strp_unpause(struct strparser *strp);
void __strp_unpause(struct strparser *strp);
void strp_check_rcv(struct strparser *strp);
int strp_dev_init(void);
}

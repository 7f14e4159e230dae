/* The record an error-queue buffer carries in its control area. */
#pragma once

#include <kavro/skbuff.h>
#include <uapi/kavro/errqueue.h>

struct sock_exterr_skb {
	/* The network layer's own control block of the offending packet. */
	union {
		char header[24];
	};
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
	u8 opt_stats : 1;
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb)
{
	return reinterpret_cast<struct sock_exterr_skb *>(skb->cb);
}

/* Kernel netlink sockets, as far as the library code that sends on them uses them. */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/types.h>

struct sock;
struct sk_buff;

extern "C" {
/*
 * Multicast to a group: 0, -ESRCH when nobody received it, -ENOBUFS when
 * a listener's queue overflowed, or another error. Always consumes skb.
 */
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
		      gfp_t allocation);
int netlink_has_listeners(struct sock *sk, unsigned int group);
}

struct nlattr;
struct nla_policy;

/* Extended acknowledgement: why a request failed, pointing at the culprit. */
struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
	const struct nlattr *miss_nest;
	u16 miss_type;
	u8 cookie[20];
	u8 cookie_len;
};

extern "C" {
/* The extended-acknowledgement trace event. */
void do_trace_netlink_extack(const char *msg);
}

#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg)                        \
	do {                                                                   \
		static const char __msg[] = msg;                               \
		struct netlink_ext_ack *__extack = (extack);                   \
		do_trace_netlink_extack(__msg);                                \
		if (__extack) {                                                \
			__extack->_msg = __msg;                                \
			__extack->bad_attr = (attr);                           \
			__extack->policy = (pol);                              \
		}                                                              \
	} while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) NL_SET_ERR_MSG_ATTR_POL(extack, attr, nullptr, msg)
#define NL_SET_BAD_ATTR(extack, attr)                                          \
	do {                                                                   \
		if (extack)                                                    \
			(extack)->bad_attr = (attr);                           \
	} while (0)
#define NL_SET_ERR_MSG(extack, msg) NL_SET_ERR_MSG_ATTR_POL(extack, nullptr, nullptr, msg)

/* Netlink sockets as the kernel uses them: message and attribute building,
 * kernel sockets, unicast, acknowledgements and dumps. */
#pragma once

#include <kavro/errno.h>
#include <kavro/netlink.h>
#include <kavro/string.h>

#include <kavro/nlattr.h>
#include <kavro/skbuff.h>
#include <uapi/kavro/netlink.h>

struct net;
struct module;

/* The netlink control block of a message buffer. */
struct netlink_skb_parms {
	u32 portid;
	u32 dst_group;
	u32 flags;
	struct sock *sk;
	bool nsid_is_set;
	int nsid;
};
#define NETLINK_CB(skb) (*reinterpret_cast<struct netlink_skb_parms *>(&((skb)->cb)))
#define NETLINK_SKB_DST 0x8

/* A dump in progress on a socket. */
struct netlink_callback {
	struct sk_buff *skb;
	const struct nlmsghdr *nlh;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	struct netlink_ext_ack *extack;
	u16 family;
	u16 answer_flags;
	u32 min_dump_alloc;
	unsigned int prev_seq, seq;
	int flags;
	bool strict_check;
	long args[6];
	u8 ctx[48];
};

struct netlink_dump_control {
	int (*start)(struct netlink_callback *);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *);
	int (*done)(struct netlink_callback *);
	struct netlink_ext_ack *extack;
	void *data;
	struct module *module;
	u32 min_dump_alloc;
	int flags;
};

struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
};

/* A buffer size that fits a page with the buffer's overhead. */
#define NLMSG_GOODSIZE 3776
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

extern "C" {
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err,
		 const struct netlink_ext_ack *extack);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);
void netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
bool netlink_strict_get_check(struct sk_buff *skb);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
		 gfp_t flags);
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len,
			     int flags);
}

static inline struct sock *netlink_kernel_create(struct net *net, int unit,
						 struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}
static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb,
				     const struct nlmsghdr *nlh,
				     struct netlink_dump_control *control)
{
	return __netlink_dump_start(ssk, skb, nlh, control);
}

/* Messages. */
static inline int nlmsg_msg_size(int payload)
{
	return NLMSG_HDRLEN + payload;
}
static inline int nlmsg_total_size(int payload)
{
	return (int)NLMSG_ALIGN(nlmsg_msg_size(payload));
}
static inline void *nlmsg_data(const struct nlmsghdr *nlh)
{
	return (unsigned char *)nlh + NLMSG_HDRLEN;
}
static inline int nlmsg_len(const struct nlmsghdr *nlh)
{
	return (int)nlh->nlmsg_len - NLMSG_HDRLEN;
}
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return reinterpret_cast<struct nlattr *>((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen);
}
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
	return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
	       (int)nlh->nlmsg_len <= remaining;
}
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
	int totlen = (int)NLMSG_ALIGN(nlh->nlmsg_len);
	*remaining -= totlen;
	return reinterpret_cast<struct nlmsghdr *>((unsigned char *)nlh + totlen);
}
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags);
}
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type,
					 int payload, int flags)
{
	if (skb_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
}
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, (unsigned int)((const unsigned char *)mark - skb->data));
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlmsg_trim(skb, nlh);
}
static inline void nlmsg_free(struct sk_buff *skb)
{
	kfree_skb(skb);
}
static inline int nlmsg_parse_deprecated(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[],
					 int maxtype, const struct nla_policy *policy,
					 struct netlink_ext_ack *extack)
{
	if ((int)nlh->nlmsg_len < nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return nla_parse_deprecated(tb, maxtype, nlmsg_attrdata(nlh, hdrlen),
				    nlmsg_attrlen(nlh, hdrlen), policy, extack);
}
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[],
			      int maxtype, const struct nla_policy *policy,
			      struct netlink_ext_ack *extack)
{
	if ((int)nlh->nlmsg_len < nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
			 policy, extack);
}

/* Attribute building. */
static inline int nla_put_u8(struct sk_buff *skb, int type, u8 v)
{
	return nla_put(skb, type, sizeof(v), &v);
}
static inline int nla_put_u16(struct sk_buff *skb, int type, u16 v)
{
	return nla_put(skb, type, sizeof(v), &v);
}
static inline int nla_put_u32(struct sk_buff *skb, int type, u32 v)
{
	return nla_put(skb, type, sizeof(v), &v);
}
static inline int nla_put_s32(struct sk_buff *skb, int type, s32 v)
{
	return nla_put(skb, type, sizeof(v), &v);
}
static inline int nla_put_string(struct sk_buff *skb, int type, const char *str)
{
	return nla_put(skb, type, (int)strlen(str) + 1, str);
}
static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int type)
{
	struct nlattr *start = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
	if (nla_put(skb, type, 0, nullptr))
		return nullptr;
	return start;
}
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int type)
{
	return nla_nest_start_noflag(skb, type | NLA_F_NESTED);
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return skb->len;
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
	nlmsg_trim(skb, start);
}
static inline u32 nla_get_u32(const struct nlattr *nla)
{
	u32 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline u8 nla_get_u8(const struct nlattr *nla)
{
	return *static_cast<const u8 *>(nla_data(nla));
}
static inline s32 nla_get_s32(const struct nlattr *nla)
{
	return (s32)nla_get_u32(nla);
}

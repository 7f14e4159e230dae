/* Generic netlink families as the kernel registers them. */
#pragma once

#include <kavro/list.h>
#include <kavro/nlmsg.h>
#include <uapi/kavro/genetlink.h>

struct genl_info;

struct genl_ops {
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	/* Around a dump: set-up before the first slice, clean-up after the last. */
	int (*start)(struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	const struct nla_policy *policy;
	unsigned int maxattr;
	u8 cmd;
	u8 flags;
};

struct genl_multicast_group {
	char name[GENL_NAMSIZ];
	u8 flags;
};

struct genl_family {
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	bool netnsok;
	const struct genl_ops *ops;
	unsigned int n_ops;
	const struct genl_multicast_group *mcgrps;
	unsigned int n_mcgrps;
	/* Filled in by registration. */
	int id;
	unsigned int mcgrp_offset;
	struct list_head family_list;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	const struct genl_family *family;
	const struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	struct nlattr **attrs;
	struct net *net;
	struct netlink_ext_ack *extack;
};

extern "C" {
int genl_register_family(struct genl_family *family);
int genl_unregister_family(const struct genl_family *family);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family,
		  int flags, u8 cmd);
int genlmsg_reply(struct sk_buff *skb, struct genl_info *info);
}

static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
	nlmsg_end(skb, reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(hdr) - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(hdr) - NLMSG_HDRLEN));
}

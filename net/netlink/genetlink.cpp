// Generic netlink: families registered by name and given ids, requests
// dispatched to their commands with attributes parsed by the command's
// policy, and the controller family "nlctrl" that answers lookups of
// families by name or id and lists them.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/genetlink.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>

extern "C" {
bool capable(int cap);
}

extern struct genl_family genl_ctrl;

namespace {

constexpr int CAP_NET_ADMIN = 12;
// Ids below this are fixed: the controller's 16 and three reserved ones.
constexpr int GENL_START_ALLOC = 19;

DEFINE_MUTEX(genl_mutex);
LIST_HEAD(family_list);
int next_id = GENL_START_ALLOC;
unsigned int next_mcgrp = GENL_ID_CTRL + 1;

const struct genl_family *genl_family_find_byid(int id)
{
	struct genl_family *f;
	list_for_each_entry(f, &family_list, family_list)
		if (f->id == id)
			return f;
	return nullptr;
}

const struct genl_family *genl_family_find_byname(const char *name)
{
	struct genl_family *f;
	list_for_each_entry(f, &family_list, family_list)
		if (!strcmp(f->name, name))
			return f;
	return nullptr;
}

const struct genl_ops *genl_get_cmd(u8 cmd, const struct genl_family *family)
{
	for (unsigned int i = 0; i < family->n_ops; i++)
		if (family->ops[i].cmd == cmd)
			return &family->ops[i];
	return nullptr;
}

int genl_family_rcv_msg(const struct genl_family *family, struct sk_buff *skb,
			struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	int hdrlen = (int)(GENL_HDRLEN + family->hdrsize);
	if ((int)nlh->nlmsg_len < nlmsg_msg_size(hdrlen))
		return -EINVAL;
	struct genlmsghdr *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	const struct genl_ops *ops = genl_get_cmd(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	if (nlh->nlmsg_flags & NLM_F_DUMP) {
		if (!ops->dumpit)
			return -EOPNOTSUPP;
		struct netlink_dump_control c = {};
		c.start = ops->start;
		c.dump = ops->dumpit;
		c.done = ops->done;
		c.extack = extack;
		return netlink_dump_start(net->genl_sock, skb, nlh, &c);
	}
	if (!ops->doit)
		return -EOPNOTSUPP;
	unsigned int maxattr = ops->policy ? ops->maxattr : family->maxattr;
	struct nlattr **attrbuf = nullptr;
	if (maxattr) {
		attrbuf = static_cast<struct nlattr **>(
			kcalloc(maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL));
		if (!attrbuf)
			return -ENOMEM;
		int err = __nla_parse(attrbuf, (int)maxattr, nlmsg_attrdata(nlh, hdrlen),
				      nlmsg_attrlen(nlh, hdrlen), ops->policy, NL_VALIDATE_LIBERAL,
				      extack);
		if (err < 0) {
			kfree(attrbuf);
			return err;
		}
	}
	struct genl_info info = {};
	info.snd_seq = nlh->nlmsg_seq;
	info.snd_portid = NETLINK_CB(skb).portid;
	info.family = family;
	info.nlhdr = nlh;
	info.genlhdr = hdr;
	info.attrs = attrbuf;
	info.net = net;
	info.extack = extack;
	int err = ops->doit(skb, &info);
	kfree(attrbuf);
	return err;
}

int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	MutexGuard g(&genl_mutex);
	const struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	// Dumps continue outside the lock: it is dropped before they run on.
	if (nlh->nlmsg_flags & NLM_F_DUMP)
		g.unlock();
	return genl_family_rcv_msg(family, skb, nlh, extack);
}

void genl_rcv(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, genl_rcv_msg);
}

// The controller.

int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, u32 flags,
		   struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;
	if (family->n_ops) {
		struct nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_ops; i++) {
			const struct genl_ops *op = &family->ops[i];
			u32 op_flags = op->flags;
			if (op->doit)
				op_flags |= GENL_CMD_CAP_DO;
			if (op->dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (op->policy)
				op_flags |= GENL_CMD_CAP_HASPOL;
			struct nlattr *nest = nla_nest_start_noflag(skb, (int)i + 1);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, op->cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (family->n_mcgrps) {
		struct nlattr *groups = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!groups)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_mcgrps; i++) {
			struct nlattr *nest = nla_nest_start_noflag(skb, (int)i + 1);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, groups);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
	const struct genl_family *res = nullptr;
	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		u16 id;
		memcpy(&id, nla_data(info->attrs[CTRL_ATTR_FAMILY_ID]), sizeof(id));
		res = genl_family_find_byid(id);
	}
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		char name[GENL_NAMSIZ];
		nla_strscpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], sizeof(name));
		res = genl_family_find_byname(name);
	}
	if (!info->attrs[CTRL_ATTR_FAMILY_ID] && !info->attrs[CTRL_ATTR_FAMILY_NAME])
		return -EINVAL;
	if (!res || (!res->netnsok && !net_eq(info->net, &init_net)))
		return -ENOENT;
	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	int err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
	if (err) {
		kfree_skb(msg);
		return err;
	}
	return genlmsg_reply(msg, info);
}

int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(NETLINK_CB(cb->skb).sk);
	long fams_to_skip = cb->args[0];
	long n = 0;
	int err = 0;
	MutexGuard g(&genl_mutex);
	struct genl_family *rt;
	list_for_each_entry(rt, &family_list, family_list) {
		if (!rt->netnsok && !net_eq(net, &init_net))
			continue;
		if (n++ < fams_to_skip)
			continue;
		err = ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				     skb, CTRL_CMD_NEWFAMILY);
		if (err) {
			n--;
			break;
		}
	}
	cb->args[0] = n;
	return err;
}

const struct nla_policy *ctrl_policy_family()
{
	static struct nla_policy p[CTRL_ATTR_FAMILY_NAME + 1];
	p[CTRL_ATTR_FAMILY_ID].type = NLA_U16;
	p[CTRL_ATTR_FAMILY_NAME].type = NLA_NUL_STRING;
	p[CTRL_ATTR_FAMILY_NAME].len = GENL_NAMSIZ - 1;
	return p;
}

const struct nla_policy *ctrl_policy_policy()
{
	static struct nla_policy p[CTRL_ATTR_OP + 1];
	p[CTRL_ATTR_FAMILY_ID].type = NLA_U16;
	p[CTRL_ATTR_FAMILY_NAME].type = NLA_NUL_STRING;
	p[CTRL_ATTR_FAMILY_NAME].len = GENL_NAMSIZ - 1;
	p[CTRL_ATTR_OP].type = NLA_U32;
	return p;
}

// What a policy dump remembers between slices, in the callback's context.
struct ctrl_dump_policy_ctx {
	struct netlink_policy_dump_state *state;
	const struct genl_family *rt;
	unsigned int op_idx;
	u16 fam_id;
	bool dump_map;
	bool single_op;
};
static_assert(sizeof(struct ctrl_dump_policy_ctx) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

struct ctrl_dump_policy_ctx *policy_ctx(struct netlink_callback *cb)
{
	return reinterpret_cast<struct ctrl_dump_policy_ctx *>(cb->ctx);
}

// The policy an operation's requests are checked against, and its size.
const struct nla_policy *op_policy(const struct genl_ops *op, unsigned int *maxattr)
{
	*maxattr = op->policy ? op->maxattr : 0;
	return op->policy;
}

int ctrl_dumppolicy_start(struct netlink_callback *cb)
{
	struct ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
	memset(ctx, 0, sizeof(*ctx));
	struct nlattr *tb[CTRL_ATTR_OP + 1];
	int err = __nla_parse(tb, CTRL_ATTR_OP, nlmsg_attrdata(cb->nlh, GENL_HDRLEN),
			      nlmsg_attrlen(cb->nlh, GENL_HDRLEN), ctrl_policy_policy(),
			      NL_VALIDATE_STRICT, cb->extack);
	if (err)
		return err;
	MutexGuard g(&genl_mutex);
	if (tb[CTRL_ATTR_FAMILY_ID]) {
		u16 id;
		memcpy(&id, nla_data(tb[CTRL_ATTR_FAMILY_ID]), sizeof(id));
		ctx->rt = genl_family_find_byid(id);
	} else if (tb[CTRL_ATTR_FAMILY_NAME]) {
		char name[GENL_NAMSIZ];
		nla_strscpy(name, tb[CTRL_ATTR_FAMILY_NAME], sizeof(name));
		ctx->rt = genl_family_find_byname(name);
	} else {
		return -EINVAL;
	}
	if (!ctx->rt)
		return -ENOENT;
	ctx->fam_id = (u16)ctx->rt->id;
	unsigned int maxattr;
	if (tb[CTRL_ATTR_OP]) {
		ctx->single_op = true;
		u32 cmd = nla_get_u32(tb[CTRL_ATTR_OP]);
		const struct genl_ops *op = cmd <= 255 ? genl_get_cmd((u8)cmd, ctx->rt) : nullptr;
		if (!op) {
			NL_SET_BAD_ATTR(cb->extack, tb[CTRL_ATTR_OP]);
			return -ENOENT;
		}
		ctx->op_idx = (unsigned int)(op - ctx->rt->ops);
		const struct nla_policy *policy = op_policy(op, &maxattr);
		err = netlink_policy_dump_add_policy(&ctx->state, policy, maxattr);
	} else {
		for (unsigned int i = 0; !err && i < ctx->rt->n_ops; i++) {
			const struct nla_policy *policy = op_policy(&ctx->rt->ops[i], &maxattr);
			err = netlink_policy_dump_add_policy(&ctx->state, policy, maxattr);
		}
	}
	if (err) {
		netlink_policy_dump_free(ctx->state);
		ctx->state = nullptr;
		return err;
	}
	if (!ctx->state)
		return -ENODATA;
	ctx->dump_map = ctx->single_op || ctx->rt->n_ops;
	return 0;
}

void *ctrl_dumppolicy_prep(struct sk_buff *skb, struct netlink_callback *cb)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &genl_ctrl,
				NLM_F_MULTI, CTRL_CMD_GETPOLICY);
	if (!hdr)
		return nullptr;
	if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, policy_ctx(cb)->fam_id)) {
		genlmsg_cancel(skb, hdr);
		return nullptr;
	}
	return hdr;
}

// One command's policy indexes, for its request and its dump directions.
int ctrl_dumppolicy_put_op(struct sk_buff *skb, struct netlink_callback *cb,
			   const struct genl_ops *op)
{
	struct ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
	unsigned int maxattr;
	const struct nla_policy *policy = op_policy(op, &maxattr);
	if (!policy || (!op->doit && !op->dumpit))
		return 0;
	void *hdr = ctrl_dumppolicy_prep(skb, cb);
	if (!hdr)
		return -ENOBUFS;
	struct nlattr *nest_pol = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
	struct nlattr *nest_op = nest_pol ? nla_nest_start(skb, op->cmd) : nullptr;
	int idx = netlink_policy_dump_get_policy_idx(ctx->state, policy, maxattr);
	if (!nest_op || (op->doit && nla_put_u32(skb, CTRL_ATTR_POLICY_DO, (u32)idx)) ||
	    (op->dumpit && nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, (u32)idx))) {
		genlmsg_cancel(skb, hdr);
		return -ENOBUFS;
	}
	nla_nest_end(skb, nest_op);
	nla_nest_end(skb, nest_pol);
	genlmsg_end(skb, hdr);
	return 0;
}

int ctrl_dumppolicy(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct ctrl_dump_policy_ctx *ctx = policy_ctx(cb);
	// The map from commands to policies comes first, one command a message.
	while (ctx->dump_map) {
		if (ctrl_dumppolicy_put_op(skb, cb, &ctx->rt->ops[ctx->op_idx]))
			return (int)skb->len;
		ctx->op_idx++;
		ctx->dump_map = !ctx->single_op && ctx->op_idx < ctx->rt->n_ops;
	}
	while (netlink_policy_dump_loop(ctx->state)) {
		void *hdr = ctrl_dumppolicy_prep(skb, cb);
		if (!hdr)
			break;
		struct nlattr *nest = nla_nest_start(skb, CTRL_ATTR_POLICY);
		if (!nest || netlink_policy_dump_write(skb, ctx->state)) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		nla_nest_end(skb, nest);
		genlmsg_end(skb, hdr);
	}
	return (int)skb->len;
}

int ctrl_dumppolicy_done(struct netlink_callback *cb)
{
	netlink_policy_dump_free(policy_ctx(cb)->state);
	return 0;
}

struct genl_ops genl_ctrl_ops[2];
const struct genl_multicast_group genl_ctrl_groups[] = {{"notify", 0}};

int genl_pernet_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = genl_rcv;
	cfg.groups = 64;
	net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
	return net->genl_sock ? 0 : -ENOMEM;
}

void genl_pernet_exit(struct net *net)
{
	netlink_kernel_release(net->genl_sock);
	net->genl_sock = nullptr;
}

struct pernet_operations genl_pernet_ops = {
	.init = genl_pernet_init,
	.exit = genl_pernet_exit,
};

} // namespace

struct genl_family genl_ctrl = {
	.hdrsize = 0,
	.name = "nlctrl",
	.version = 2,
	.maxattr = CTRL_ATTR_MAX,
	.netnsok = true,
	.ops = genl_ctrl_ops,
	.n_ops = 2,
	.mcgrps = genl_ctrl_groups,
	.n_mcgrps = 1,
};

extern "C" {

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family,
		  int flags, u8 cmd)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id,
					 (int)(GENL_HDRLEN + family->hdrsize), flags);
	if (!nlh)
		return nullptr;
	struct genlmsghdr *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	return hdr;
}

int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	int err = netlink_unicast(info->net->genl_sock, skb, info->snd_portid, 1);
	return err < 0 ? err : 0;
}

int genl_register_family(struct genl_family *family)
{
	MutexGuard g(&genl_mutex);
	if (genl_family_find_byname(family->name))
		return -EEXIST;
	for (unsigned int i = 0; i < family->n_ops; i++)
		for (unsigned int j = i + 1; j < family->n_ops; j++)
			if (family->ops[i].cmd == family->ops[j].cmd)
				return -EINVAL;
	if (family == &genl_ctrl) {
		family->id = GENL_ID_CTRL;
		family->mcgrp_offset = GENL_ID_CTRL;
	} else {
		if (next_id > GENL_MAX_ID)
			return -ENOMEM;
		family->id = next_id++;
		family->mcgrp_offset = next_mcgrp;
		next_mcgrp += family->n_mcgrps;
	}
	list_add_tail(&family->family_list, &family_list);
	return 0;
}

int genl_unregister_family(const struct genl_family *family)
{
	MutexGuard g(&genl_mutex);
	struct genl_family *f;
	list_for_each_entry(f, &family_list, family_list) {
		if (f == family) {
			list_del(&f->family_list);
			return 0;
		}
	}
	return -ENOENT;
}

int __init genl_init(void)
{
	genl_ctrl_ops[0].cmd = CTRL_CMD_GETFAMILY;
	genl_ctrl_ops[0].doit = ctrl_getfamily;
	genl_ctrl_ops[0].dumpit = ctrl_dumpfamily;
	genl_ctrl_ops[0].policy = ctrl_policy_family();
	genl_ctrl_ops[0].maxattr = CTRL_ATTR_FAMILY_NAME;
	genl_ctrl_ops[1].cmd = CTRL_CMD_GETPOLICY;
	genl_ctrl_ops[1].start = ctrl_dumppolicy_start;
	genl_ctrl_ops[1].dumpit = ctrl_dumppolicy;
	genl_ctrl_ops[1].done = ctrl_dumppolicy_done;
	genl_ctrl_ops[1].policy = ctrl_policy_policy();
	genl_ctrl_ops[1].maxattr = CTRL_ATTR_OP;
	int err = genl_register_family(&genl_ctrl);
	if (err)
		panic("GENL: Cannot register controller: %d\n", err);
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		panic("GENL: Cannot initialize generic netlink\n");
	return 0;
}
// After the netlink family exists (same level, linked earlier).
postcore_initcall(genl_init);

} // extern "C"

// Attribute policies described as netlink attributes, so that user space
// can learn how requests are checked: a set of policies with everything
// they nest, numbered and written one attribute type at a time, and single
// entries for extended acknowledgements.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/nlmsg.h>
#include <kavro/slab.h>
#include <kavro/string.h>

struct netlink_policy_dump_state {
	unsigned int policy_idx;
	unsigned int attr_idx;
	unsigned int n_alloc;
	struct {
		const struct nla_policy *policy;
		unsigned int maxtype;
	} policies[];
};

namespace {

constexpr unsigned int INITIAL_POLICIES_ALLOC = 10;

size_t state_size(unsigned int n)
{
	return sizeof(struct netlink_policy_dump_state) +
	       n * sizeof(((struct netlink_policy_dump_state *)nullptr)->policies[0]);
}

int add_policy(struct netlink_policy_dump_state **statep, const struct nla_policy *policy,
	       unsigned int maxtype)
{
	struct netlink_policy_dump_state *state = *statep;
	if (!policy || !maxtype)
		return 0;
	unsigned int i;
	for (i = 0; i < state->n_alloc; i++) {
		if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
			return 0;
		if (!state->policies[i].policy)
			break;
	}
	if (i == state->n_alloc) {
		unsigned int old = state->n_alloc;
		auto *grown = static_cast<struct netlink_policy_dump_state *>(
			krealloc(state, state_size(old + INITIAL_POLICIES_ALLOC), GFP_KERNEL));
		if (!grown)
			return -ENOMEM;
		memset(&grown->policies[old], 0,
		       state_size(INITIAL_POLICIES_ALLOC) - sizeof(struct netlink_policy_dump_state));
		grown->n_alloc = old + INITIAL_POLICIES_ALLOC;
		*statep = state = grown;
	}
	state->policies[i].policy = policy;
	state->policies[i].maxtype = maxtype;
	return 0;
}

bool nested_type(u8 type)
{
	return type == NLA_NESTED || type == NLA_NESTED_ARRAY;
}

int put_u64(struct sk_buff *skb, int type, u64 v)
{
	return nla_put_64bit(skb, type, sizeof(v), &v, NL_POLICY_TYPE_ATTR_PAD);
}

// The attributes describing one entry, inside a nest of type nestattr;
// with a state, nested policies are named by their index.
int __netlink_policy_dump_write_attr(struct netlink_policy_dump_state *state,
				     struct sk_buff *skb, const struct nla_policy *pt,
				     int nestattr)
{
	int estimate = netlink_policy_dump_attr_size_estimate(pt);
	struct nlattr *attr = nla_nest_start(skb, nestattr);
	if (!attr)
		return -ENOBUFS;
	unsigned char *start = skb_tail_pointer(skb);
	enum netlink_attribute_type type;
	switch (pt->type) {
	case NLA_FLAG:
		type = NL_ATTR_TYPE_FLAG;
		break;
	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		type = pt->type == NLA_NESTED ? NL_ATTR_TYPE_NESTED : NL_ATTR_TYPE_NESTED_ARRAY;
		if (state && pt->nested_policy && pt->len &&
		    (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
				 (u32)netlink_policy_dump_get_policy_idx(state, pt->nested_policy,
									 pt->len)) ||
		     nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len)))
			goto nla_put_failure;
		break;
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS: {
		static constexpr enum netlink_attribute_type by_type[] = {
			NL_ATTR_TYPE_INVALID, NL_ATTR_TYPE_U8, NL_ATTR_TYPE_U16, NL_ATTR_TYPE_U32,
			NL_ATTR_TYPE_U64};
		type = pt->type <= NLA_U64 ? by_type[pt->type] : NL_ATTR_TYPE_UINT;
		if (pt->validation_type == NLA_VALIDATE_MASK) {
			if (put_u64(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask))
				goto nla_put_failure;
			break;
		}
		struct netlink_range_validation range;
		nla_get_range_unsigned(pt, &range);
		if (put_u64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, range.min) ||
		    put_u64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, range.max))
			goto nla_put_failure;
		break;
	}
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT: {
		static constexpr enum netlink_attribute_type by_type[] = {
			NL_ATTR_TYPE_S8, NL_ATTR_TYPE_S16, NL_ATTR_TYPE_S32, NL_ATTR_TYPE_S64};
		type = pt->type == NLA_SINT ? NL_ATTR_TYPE_SINT : by_type[pt->type - NLA_S8];
		struct netlink_range_validation_signed range;
		nla_get_range_signed(pt, &range);
		if (put_u64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, (u64)range.min) ||
		    put_u64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, (u64)range.max))
			goto nla_put_failure;
		break;
	}
	case NLA_BITFIELD32:
		type = NL_ATTR_TYPE_BITFIELD32;
		if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid))
			goto nla_put_failure;
		break;
	case NLA_STRING:
	case NLA_NUL_STRING:
	case NLA_BINARY:
		type = pt->type == NLA_STRING	   ? NL_ATTR_TYPE_STRING
		       : pt->type == NLA_NUL_STRING ? NL_ATTR_TYPE_NUL_STRING
						    : NL_ATTR_TYPE_BINARY;
		if (pt->validation_type == NLA_VALIDATE_RANGE ||
		    pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
			struct netlink_range_validation range;
			nla_get_range_unsigned(pt, &range);
			if (range.min && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, (u32)range.min))
				goto nla_put_failure;
			if (range.max < 65535 &&
			    nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, (u32)range.max))
				goto nla_put_failure;
		} else if (pt->len && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len)) {
			goto nla_put_failure;
		}
		break;
	default:
		// Nothing user space could use: no description at all.
		nla_nest_cancel(skb, attr);
		return -ENODATA;
	}
	if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, type))
		goto nla_put_failure;
	nla_nest_end(skb, attr);
	WARN_ON(skb_tail_pointer(skb) - start > estimate);
	return 0;
nla_put_failure:
	nla_nest_cancel(skb, attr);
	return -ENOBUFS;
}

} // namespace

extern "C" {

int netlink_policy_dump_add_policy(struct netlink_policy_dump_state **pstate,
				   const struct nla_policy *policy, unsigned int maxtype)
{
	struct netlink_policy_dump_state *state = *pstate;
	bool fresh = !state;
	if (fresh) {
		state = static_cast<struct netlink_policy_dump_state *>(
			kzalloc(state_size(INITIAL_POLICIES_ALLOC), GFP_KERNEL));
		if (!state)
			return -ENOMEM;
		state->n_alloc = INITIAL_POLICIES_ALLOC;
	}
	int err = add_policy(&state, policy, maxtype);
	// Breadth first: slots added while walking are walked too.
	for (unsigned int idx = 0; !err && idx < state->n_alloc && state->policies[idx].policy; idx++) {
		const struct nla_policy *p = state->policies[idx].policy;
		for (unsigned int t = 0; !err && t <= state->policies[idx].maxtype; t++)
			if (nested_type(p[t].type))
				err = add_policy(&state, p[t].nested_policy, p[t].len);
	}
	if (err && fresh) {
		kfree(state);
		return err;
	}
	*pstate = state;
	return err;
}

int netlink_policy_dump_get_policy_idx(struct netlink_policy_dump_state *state,
				       const struct nla_policy *policy, unsigned int maxtype)
{
	if (WARN_ON(!policy || !maxtype))
		return 0;
	for (unsigned int i = 0; i < state->n_alloc; i++)
		if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
			return (int)i;
	WARN_ON(1);
	return -1;
}

bool netlink_policy_dump_loop(struct netlink_policy_dump_state *state)
{
	return state->policy_idx < state->n_alloc && state->policies[state->policy_idx].policy;
}

int netlink_policy_dump_write(struct sk_buff *skb, struct netlink_policy_dump_state *state)
{
	const struct nla_policy *pt = &state->policies[state->policy_idx].policy[state->attr_idx];
	struct nlattr *policy = nla_nest_start(skb, (int)state->policy_idx);
	if (!policy)
		return -ENOBUFS;
	int err = __netlink_policy_dump_write_attr(state, skb, pt, (int)state->attr_idx);
	if (err == -ENODATA) {
		nla_nest_cancel(skb, policy);
	} else if (err) {
		nla_nest_cancel(skb, policy);
		return -ENOBUFS;
	} else {
		nla_nest_end(skb, policy);
	}
	state->attr_idx++;
	if (state->attr_idx > state->policies[state->policy_idx].maxtype) {
		state->attr_idx = 0;
		state->policy_idx++;
	}
	return 0;
}

int netlink_policy_dump_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr)
{
	return __netlink_policy_dump_write_attr(nullptr, skb, pt, nestattr);
}

int netlink_policy_dump_attr_size_estimate(const struct nla_policy *pt)
{
	// The nest, the type word, and at most what the type adds (two
	// 64-bit values, with room for their padding, two lengths or nested
	// policy words, or one mask).
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_MSECS:
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
	case NLA_UINT:
		return 48;
	case NLA_NESTED_ARRAY:
	case NLA_NESTED:
	case NLA_STRING:
	case NLA_NUL_STRING:
	case NLA_BINARY:
		return 32;
	case NLA_BITFIELD32:
		return 24;
	case NLA_FLAG:
		return 16;
	default:
		return 0;
	}
}

void netlink_policy_dump_free(struct netlink_policy_dump_state *state)
{
	kfree(state);
}

} // extern "C"

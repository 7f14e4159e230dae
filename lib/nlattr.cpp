// Netlink attributes: parsing a type-length-value stream into a table,
// validating each attribute against its policy entry, reading payloads
// and appending attributes to a socket buffer.

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/nlattr.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {
// The trace event belongs to the netlink core; until it is part of the
// image an extended-acknowledgement message is only stored.
__weak void do_trace_netlink_extack(const char *msg) {}
}

#define S8_MIN ((s8)-128)
#define S8_MAX ((s8)127)
#define S16_MIN ((s16)-32768)
#define S16_MAX ((s16)32767)
#define S32_MIN ((s32)(-S32_MAX - 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

namespace {

// Exact payload length and default minimum, by type code.
constexpr u8 nla_attr_len[__NLA_TYPE_MAX] = {
	0, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 2, 4, 0, 0,
};

constexpr u8 nla_attr_minlen[__NLA_TYPE_MAX] = {
	0, 1, 2, 4, 8, 0, 0, 8, NLA_HDRLEN, 0, 0, 0, 1, 2, 4, 8, 0, 0, 2, 4, 0, 0,
};

static_assert(nla_attr_len[NLA_S64] == sizeof(s64) && nla_attr_len[NLA_BE32] == sizeof(u32));
static_assert(nla_attr_minlen[NLA_MSECS] == sizeof(u64) && nla_attr_minlen[NLA_NESTED] == 4);

// An index forced into [0, size) without a branch the processor could
// mispredict past.
unsigned long array_index_nospec(unsigned long index, unsigned long size)
{
	unsigned long mask = ~(long)(index | (size - 1UL - index)) >> (sizeof(long) * 8 - 1);
	return index & mask;
}

template <typename T> T read_payload(const struct nlattr *nla)
{
	T v = 0;
	memcpy(&v, nla_data(nla), sizeof(v) < nla_len(nla) ? sizeof(v) : nla_len(nla));
	return v;
}

int __nla_validate_parse(const struct nlattr *head, int len, int maxtype,
			 const struct nla_policy *policy, unsigned int validate,
			 struct netlink_ext_ack *extack, struct nlattr **tb, unsigned int depth);

int validate_nla_bitfield32(const struct nlattr *nla, const u32 valid_flags_mask)
{
	const struct nla_bitfield32 *bf = static_cast<const struct nla_bitfield32 *>(nla_data(nla));

	if (!valid_flags_mask)
		return -EINVAL;

	// Only selectable bits may be selected, and only selected bits set.
	if (bf->selector & ~valid_flags_mask)
		return -EINVAL;
	if (bf->value & ~(valid_flags_mask & bf->selector))
		return -EINVAL;
	return 0;
}

int nla_validate_array(const struct nlattr *head, int len, int maxtype,
		       const struct nla_policy *policy, struct netlink_ext_ack *extack,
		       unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		int ret;

		if (nla_len(entry) == 0)
			continue;

		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
			return -ERANGE;
		}

		ret = __nla_validate_parse(static_cast<const struct nlattr *>(nla_data(entry)),
					   nla_len(entry), maxtype, policy, validate, extack,
					   nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int nla_validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla,
				struct netlink_ext_ack *extack, unsigned int validate)
{
	struct netlink_range_validation range;
	u64 value;

	switch (pt->type) {
	case NLA_U8:
		value = read_payload<u8>(nla);
		break;
	case NLA_U16:
		value = read_payload<u16>(nla);
		break;
	case NLA_U32:
		value = read_payload<u32>(nla);
		break;
	case NLA_U64:
	case NLA_MSECS:
		value = read_payload<u64>(nla);
		break;
	case NLA_UINT:
		value = nla_len(nla) == sizeof(u32) ? read_payload<u32>(nla) : read_payload<u64>(nla);
		break;
	case NLA_BINARY:
		value = nla_len(nla);
		break;
	case NLA_BE16:
		value = __builtin_bswap16(read_payload<u16>(nla));
		break;
	case NLA_BE32:
		value = __builtin_bswap32(read_payload<u32>(nla));
		break;
	default:
		return -EINVAL;
	}

	nla_get_range_unsigned(pt, &range);

	if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
	    value > range.max) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    current->comm, pt->type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		// Accepted for compatibility; the minimum is not looked at.
		return 0;
	}

	if (value < range.min || value > range.max) {
		bool binary = pt->type == NLA_BINARY;

		if (binary)
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "binary attribute size out of range");
		else
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int nla_validate_int_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
				  struct netlink_ext_ack *extack)
{
	struct netlink_range_validation_signed range;
	s64 value;

	switch (pt->type) {
	case NLA_S8:
		value = read_payload<s8>(nla);
		break;
	case NLA_S16:
		value = read_payload<s16>(nla);
		break;
	case NLA_S32:
		value = read_payload<s32>(nla);
		break;
	case NLA_S64:
		value = read_payload<s64>(nla);
		break;
	case NLA_SINT:
		value = nla_len(nla) == sizeof(s32) ? read_payload<s32>(nla) : read_payload<s64>(nla);
		break;
	default:
		return -EINVAL;
	}

	nla_get_range_signed(pt, &range);

	if (value < range.min || value > range.max) {
		NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int nla_validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
			   struct netlink_ext_ack *extack, unsigned int validate)
{
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
	case NLA_BINARY:
	case NLA_BE16:
	case NLA_BE32:
		return nla_validate_range_unsigned(pt, nla, extack, validate);
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
		return nla_validate_int_range_signed(pt, nla, extack);
	default:
		WARN_ON(1);
		return -EINVAL;
	}
}

int nla_validate_mask(const struct nla_policy *pt, const struct nlattr *nla,
		      struct netlink_ext_ack *extack)
{
	u64 value;

	switch (pt->type) {
	case NLA_U8:
		value = read_payload<u8>(nla);
		break;
	case NLA_U16:
		value = read_payload<u16>(nla);
		break;
	case NLA_U32:
		value = read_payload<u32>(nla);
		break;
	case NLA_U64:
		value = read_payload<u64>(nla);
		break;
	case NLA_UINT:
		value = nla_len(nla) == sizeof(u32) ? read_payload<u32>(nla) : read_payload<u64>(nla);
		break;
	case NLA_BE16:
		value = __builtin_bswap16(read_payload<u16>(nla));
		break;
	case NLA_BE32:
		value = __builtin_bswap32(read_payload<u32>(nla));
		break;
	default:
		return -EINVAL;
	}

	// The mask is 32 bits wide: anything above is reserved.
	if (value & ~(u64)pt->mask) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
		return -EINVAL;
	}
	return 0;
}

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
		 unsigned int validate, struct netlink_ext_ack *extack, unsigned int depth)
{
	u16 strict_start_type = policy[0].strict_start_type;
	const struct nla_policy *pt;
	int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);
	int err = -ERANGE;

	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	if (type <= 0 || type > maxtype)
		return 0;

	type = array_index_nospec(type, maxtype + 1);
	pt = &policy[type];

	BUG_ON(pt->type > NLA_TYPE_MAX);

	if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    current->comm, type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & NL_VALIDATE_NESTED) {
		if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) &&
		    !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY &&
		    pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_REJECT:
		if (extack && pt->reject_message) {
			do_trace_netlink_extack(pt->reject_message);
			extack->bad_attr = nla;
			extack->_msg = pt->reject_message;
			extack->policy = nullptr;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_SINT:
	case NLA_UINT:
		if (attrlen != sizeof(u32) && attrlen != sizeof(u64)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		break;

	case NLA_BITFIELD32:
		if (attrlen != sizeof(struct nla_bitfield32))
			goto out_err;

		err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		if (pt->len)
			minlen = attrlen < pt->len + 1 ? attrlen : pt->len + 1;
		else
			minlen = attrlen;

		if (!minlen || memchr(nla_data(nla), '\0', minlen) == nullptr)
			err = -EINVAL;
		if (err == -EINVAL)
			goto out_err;
		fallthrough;

	case NLA_STRING:
		if (attrlen < 1)
			goto out_err;

		if (pt->len) {
			char *buf = static_cast<char *>(nla_data(nla));

			if (buf[attrlen - 1] == '\0')
				attrlen--;

			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
		// An empty nest is allowed; a started header is not.
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = __nla_validate_parse(static_cast<const struct nlattr *>(nla_data(nla)),
						   nla_len(nla), pt->len, pt->nested_policy,
						   validate, extack, nullptr, depth + 1);
			// The nested level has set its own message.
			if (err < 0)
				return err;
		}
		break;

	case NLA_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = nla_validate_array(static_cast<const struct nlattr *>(nla_data(nla)),
						 nla_len(nla), pt->len, pt->nested_policy, extack,
						 validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		if (pt->len)
			minlen = pt->len;
		else
			minlen = nla_attr_minlen[pt->type];

		if (attrlen < minlen)
			goto out_err;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE_PTR:
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		err = nla_validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_MASK:
		err = nla_validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err)
				return err;
		}
		break;
	}

	return 0;
out_err:
	NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
	return err;
}

int __nla_validate_parse(const struct nlattr *head, int len, int maxtype,
			 const struct nla_policy *policy, unsigned int validate,
			 struct netlink_ext_ack *extack, struct nlattr **tb, unsigned int depth)
{
	const struct nlattr *nla;
	int rem;

	if (depth >= MAX_POLICY_RECURSION_DEPTH) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}

	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		u16 type = nla_type(nla);

		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		type = array_index_nospec(type, maxtype + 1);
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);

			if (err < 0)
				return err;
		}

		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	if (unlikely(rem > 0)) {
		pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
				    rem, current->comm);
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}

	return 0;
}

} // namespace

extern "C" {

void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range)
{
	WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0));

	range->min = 0;

	switch (pt->type) {
	case NLA_U8:
		range->max = U8_MAX;
		break;
	case NLA_U16:
	case NLA_BE16:
	case NLA_BINARY:
		range->max = U16_MAX;
		break;
	case NLA_U32:
	case NLA_BE32:
		range->max = U32_MAX;
		break;
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
		range->max = U64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		range->min = (s64)pt->min;
		range->max = (s64)pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range;
		break;
	case NLA_VALIDATE_MIN:
		range->min = (s64)pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = (s64)pt->max;
		break;
	default:
		break;
	}
}

void nla_get_range_signed(const struct nla_policy *pt,
			  struct netlink_range_validation_signed *range)
{
	switch (pt->type) {
	case NLA_S8:
		range->min = S8_MIN;
		range->max = S8_MAX;
		break;
	case NLA_S16:
		range->min = S16_MIN;
		range->max = S16_MAX;
		break;
	case NLA_S32:
		range->min = S32_MIN;
		range->max = S32_MAX;
		break;
	case NLA_S64:
	case NLA_SINT:
		range->min = S64_MIN;
		range->max = S64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range_signed;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
}

int __nla_validate(const struct nlattr *head, int len, int maxtype,
		   const struct nla_policy *policy, unsigned int validate,
		   struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate,
		struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const struct nla_policy *p, int n)
{
	int i, len = 0;

	for (i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;
	return nullptr;
}

ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = nla_len(nla);
	const char *src = static_cast<const char *>(nla_data(nla));
	ssize_t ret;
	size_t len;

	if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
		return -E2BIG;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = len;
	}

	memcpy(dst, src, len);
	// Zero pad: whatever follows the string must not leak to the reader.
	memset(dst + len, 0, dstsize - len);
	return ret;
}

char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = nla_len(nla);
	const char *src = static_cast<const char *>(nla_data(nla));
	char *dst;

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	dst = static_cast<char *>(kmalloc(srclen + 1, flags));
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = count < nla_len(src) ? count : nla_len(src);

	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset(static_cast<char *>(dest) + minlen, 0, count - minlen);
	return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - size;

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = strlen(str);
	const char *buf = static_cast<const char *>(nla_data(nla));
	int attrlen = nla_len(nla);
	int d;

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;

	d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla;

	nla = static_cast<struct nlattr *>(skb_put(skb, nla_total_size(attrlen)));
	nla->nla_type = attrtype;
	nla->nla_len = nla_attr_size(attrlen);
	memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));
	return nla;
}

// No alignment padding attribute is needed: this processor reads 64-bit
// values at any 4-byte boundary.
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, NLA_ALIGN(attrlen));

	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < (int)NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);

	memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		     int padattr)
{
	struct nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);

	memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);

	memcpy(start, data, attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put_64bit(skb, attrtype, attrlen, data, padattr);
	return 0;
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < (int)NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < (int)NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}

} // extern "C"

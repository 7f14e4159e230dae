#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hosted_api.h"
#include "hosted_skbuff.h"
#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/nlattr.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// An attribute stream under construction, aligned like the real thing.
struct Stream {
	std::vector<unsigned char> bytes;

	Stream &attr(uint16_t type, const void *payload, size_t len, int claimed_len = -1)
	{
		size_t start = bytes.size();
		bytes.resize(start + NLA_ALIGN(4 + len), 0);
		uint16_t nla_len = claimed_len >= 0 ? claimed_len : 4 + len;
		memcpy(&bytes[start], &nla_len, 2);
		memcpy(&bytes[start + 2], &type, 2);
		if (len)
			memcpy(&bytes[start + 4], payload, len);
		return *this;
	}
	Stream &u32(uint16_t type, uint32_t v) { return attr(type, &v, 4); }
	Stream &u64(uint16_t type, uint64_t v) { return attr(type, &v, 8); }
	Stream &str(uint16_t type, const std::string &s) { return attr(type, s.data(), s.size()); }
	Stream &nest(uint16_t type, const Stream &inner)
	{
		return attr(type, inner.bytes.data(), inner.bytes.size());
	}
	Stream &raw(const void *p, size_t len)
	{
		bytes.insert(bytes.end(), (const unsigned char *)p, (const unsigned char *)p + len);
		return *this;
	}
	const struct nlattr *head() const { return (const struct nlattr *)bytes.data(); }
	int len() const { return (int)bytes.size(); }
};

const char *msg_of(const struct netlink_ext_ack &ack)
{
	return ack._msg ? ack._msg : "";
}

class NlattrTest : public ::testing::Test {
protected:
	void SetUp() override { hosted_take_log(); }
};

TEST_F(NlattrTest, table_holds_the_last_attribute_of_a_type)
{
	Stream s;
	s.u32(1, 10).u32(2, 20).u32(1, 11);
	struct nlattr *tb[3];
	struct netlink_ext_ack ack = {};

	ASSERT_EQ(__nla_parse(tb, 2, s.head(), s.len(), nullptr, NL_VALIDATE_STRICT, &ack), 0);
	ASSERT_NE(tb[1], nullptr);
	uint32_t v;
	memcpy(&v, nla_data(tb[1]), 4);
	EXPECT_EQ(v, 11u);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_NE(tb[2], nullptr);
}

TEST_F(NlattrTest, truncated_last_attribute_is_leftover)
{
	Stream s;
	s.u32(1, 5).u32(2, 6);
	// The second attribute claims 12 bytes where 8 remain.
	uint16_t bad_len = 12;
	memcpy(&s.bytes[8], &bad_len, 2);
	struct nlattr *tb[3];
	struct netlink_ext_ack ack = {};

	EXPECT_EQ(__nla_parse(tb, 2, s.head(), s.len(), nullptr, NL_VALIDATE_LIBERAL, &ack), 0);
	EXPECT_STREQ(msg_of(ack), "bytes leftover after parsing attributes");
	EXPECT_NE(tb[1], nullptr);
	EXPECT_EQ(tb[2], nullptr) << "a truncated attribute must not be stored";
	EXPECT_NE(hosted_take_log().find("netlink: 8 bytes leftover after parsing attributes in process"),
		  std::string::npos);

	ack = {};
	EXPECT_EQ(__nla_parse(tb, 2, s.head(), s.len(), nullptr, NL_VALIDATE_TRAILING, &ack),
		  -EINVAL);
	EXPECT_STREQ(msg_of(ack), "bytes leftover after parsing attributes");
}

TEST_F(NlattrTest, header_shorter_than_four_bytes_ends_the_walk)
{
	Stream s;
	s.u32(1, 5);
	uint16_t two = 2;
	s.raw(&two, 2).raw("\x01\x00", 2);
	struct netlink_ext_ack ack = {};
	EXPECT_EQ(__nla_validate(s.head(), s.len(), 2, nullptr, NL_VALIDATE_TRAILING, &ack), -EINVAL);
	EXPECT_STREQ(msg_of(ack), "bytes leftover after parsing attributes");
}

TEST_F(NlattrTest, unknown_types_are_skipped_or_rejected)
{
	Stream s;
	s.u32(0, 1).u32(7, 2);
	struct netlink_ext_ack ack = {};
	EXPECT_EQ(__nla_validate(s.head(), s.len(), 2, nullptr, NL_VALIDATE_LIBERAL, &ack), 0);
	EXPECT_EQ(__nla_validate(s.head(), s.len(), 2, nullptr, NL_VALIDATE_MAXTYPE, &ack), -EINVAL);
	EXPECT_STREQ(msg_of(ack), "Unknown attribute type");
	EXPECT_EQ(ack.bad_attr, s.head());
	EXPECT_EQ(ack.policy, nullptr);
}

struct PolicyCase {
	const char *name;
	struct nla_policy entry;
	std::vector<unsigned char> payload;
	unsigned int validate;
	int expected;
	const char *message;
	uint16_t flags = 0;
};

std::vector<unsigned char> bytes_of(const std::string &s)
{
	return std::vector<unsigned char>(s.begin(), s.end());
}

template <typename T> std::vector<unsigned char> bytes_of_value(T v)
{
	std::vector<unsigned char> b(sizeof(T));
	memcpy(b.data(), &v, sizeof(T));
	return b;
}

TEST_F(NlattrTest, attributes_are_checked_against_their_policy_entry)
{
	static const struct netlink_range_validation range_10_20 = {10, 20};
	static const struct netlink_range_validation_signed range_neg = {-5, -1};
	const std::string abc0("abc\0", 4);
	const std::string abc000("abc\0\0\0", 6);

	const PolicyCase cases[] = {
		{"u32 of 8 bytes, liberal", {.type = NLA_U32}, bytes_of_value<uint64_t>(1), 0, 0, ""},
		{"u32 of 8 bytes, strict", {.type = NLA_U32}, bytes_of_value<uint64_t>(1),
		 NL_VALIDATE_STRICT_ATTRS, -EINVAL, "invalid attribute length"},
		{"u32 of 2 bytes", {.type = NLA_U32}, bytes_of_value<uint16_t>(1), 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"string within len", {.type = NLA_STRING, .len = 3}, bytes_of("abc"), 0, 0, ""},
		{"string with one NUL", {.type = NLA_STRING, .len = 3}, bytes_of(abc0), 0, 0, ""},
		{"string too long", {.type = NLA_STRING, .len = 3}, bytes_of("abcd"), 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"empty string", {.type = NLA_STRING}, {}, 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"nul string without NUL", {.type = NLA_NUL_STRING}, bytes_of("abc"), 0, -EINVAL,
		 "Attribute failed policy validation"},
		{"nul string too long after one NUL", {.type = NLA_NUL_STRING, .len = 3},
		 bytes_of(abc000), 0, -ERANGE, "Attribute failed policy validation"},
		{"flag with payload", {.type = NLA_FLAG}, {1}, 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"flag empty", {.type = NLA_FLAG}, {}, 0, 0, ""},
		{"binary within len", {.type = NLA_BINARY, .len = 4}, {1, 2, 3, 4}, 0, 0, ""},
		{"binary over len", {.type = NLA_BINARY, .len = 4}, {1, 2, 3, 4, 5}, 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"nested empty", {.type = NLA_NESTED}, {}, 0, 0, ""},
		{"nested of 2 bytes", {.type = NLA_NESTED}, {1, 2}, 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"nested flag missing", {.type = NLA_NESTED}, {}, NL_VALIDATE_NESTED, -EINVAL,
		 "NLA_F_NESTED is missing"},
		{"nested flag not expected", {.type = NLA_U8}, {1}, NL_VALIDATE_NESTED, -EINVAL,
		 "NLA_F_NESTED not expected", NLA_F_NESTED},
		{"unspec rejected when strict", {.type = NLA_UNSPEC}, {1}, NL_VALIDATE_UNSPEC, -EINVAL,
		 "Unsupported attribute"},
		{"unspec shorter than len", {.type = NLA_UNSPEC, .len = 4}, {1}, 0, -ERANGE,
		 "Attribute failed policy validation"},
		{"uint of 3 bytes", {.type = NLA_UINT}, {1, 2, 3}, 0, -EINVAL,
		 "invalid attribute length"},
		{"bitfield value outside selector", {.type = NLA_BITFIELD32, .bitfield32_valid = 0xf},
		 bytes_of_value<uint64_t>(0x00000001'00000003ull), 0, -EINVAL,
		 "Attribute failed policy validation"},
		{"bitfield selector outside valid", {.type = NLA_BITFIELD32, .bitfield32_valid = 0xf},
		 bytes_of_value<uint64_t>(0x00000010'00000000ull), 0, -EINVAL,
		 "Attribute failed policy validation"},
		{"bitfield good", {.type = NLA_BITFIELD32, .bitfield32_valid = 0xf},
		 bytes_of_value<uint64_t>(0x00000003'00000001ull), 0, 0, ""},
		{"reject with message", {.type = NLA_REJECT, .reject_message = "go away"}, {}, 0,
		 -EINVAL, "go away"},
		{"u8 in range",
		 {.type = NLA_U8, .validation_type = NLA_VALIDATE_RANGE, .min = 2, .max = 5}, {5}, 0,
		 0, ""},
		{"u8 out of range",
		 {.type = NLA_U8, .validation_type = NLA_VALIDATE_RANGE, .min = 2, .max = 5}, {6}, 0,
		 -ERANGE, "integer out of range"},
		{"u32 below min", {.type = NLA_U32, .validation_type = NLA_VALIDATE_MIN, .min = 7},
		 bytes_of_value<uint32_t>(6), 0, -ERANGE, "integer out of range"},
		{"be16 by pointer range",
		 {.type = NLA_BE16, .validation_type = NLA_VALIDATE_RANGE_PTR, .range = &range_10_20},
		 {0, 21}, 0, -ERANGE, "integer out of range"},
		{"s32 by signed pointer range",
		 {.type = NLA_S32, .validation_type = NLA_VALIDATE_RANGE_PTR,
		  .range_signed = &range_neg},
		 bytes_of_value<int32_t>(-3), 0, 0, ""},
		{"s8 below max", {.type = NLA_S8, .validation_type = NLA_VALIDATE_MAX, .max = -2},
		 {(unsigned char)-1}, 0, -ERANGE, "integer out of range"},
		{"binary too long warns only",
		 {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = 2,
		  .max = 3},
		 {1, 2, 3, 4}, 0, 0, ""},
		{"binary too long strict",
		 {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = 2,
		  .max = 3},
		 {1, 2, 3, 4}, NL_VALIDATE_STRICT_ATTRS, -EINVAL, "invalid attribute length"},
		{"binary size below min",
		 {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .min = 2, .max = 3}, {1},
		 0, -ERANGE, "binary attribute size out of range"},
		{"mask bit 40 of u64", {.type = NLA_U64, .validation_type = NLA_VALIDATE_MASK, .mask = ~0u},
		 bytes_of_value<uint64_t>(1ull << 40), 0, -EINVAL, "reserved bit set"},
		{"mask bits within", {.type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .mask = 0x6},
		 bytes_of_value<uint32_t>(4), 0, 0, ""},
		{"mask bit outside", {.type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .mask = 0x6},
		 bytes_of_value<uint32_t>(1), 0, -EINVAL, "reserved bit set"},
	};

	for (const auto &c : cases) {
		struct nla_policy policy[2] = {};
		policy[1] = c.entry;
		Stream s;
		s.attr(1 | c.flags, c.payload.data(), c.payload.size());
		struct netlink_ext_ack ack = {};

		int err = __nla_validate(s.head(), s.len(), 1, policy, c.validate, &ack);
		EXPECT_EQ(err, c.expected) << c.name;
		EXPECT_STREQ(msg_of(ack), c.message) << c.name;
		if (err)
			EXPECT_EQ(ack.bad_attr, s.head()) << c.name;
	}
}

TEST_F(NlattrTest, strict_start_type_makes_later_attributes_strict)
{
	struct nla_policy policy[3] = {};
	policy[0].strict_start_type = 2;
	policy[1].type = NLA_U32;
	policy[2].type = NLA_U32;
	struct netlink_ext_ack ack = {};

	Stream early;
	early.u64(1, 1);
	EXPECT_EQ(__nla_validate(early.head(), early.len(), 2, policy, 0, &ack), 0);

	Stream late;
	late.u64(2, 1);
	EXPECT_EQ(__nla_validate(late.head(), late.len(), 2, policy, 0, &ack), -EINVAL);
	EXPECT_STREQ(msg_of(ack), "invalid attribute length");
	EXPECT_EQ(ack.policy, &policy[2]);
}

TEST_F(NlattrTest, nesting_deeper_than_the_limit_is_rejected)
{
	// Every level is attribute 1, a nest of the same policy.
	static struct nla_policy policy[2];
	policy[1].type = NLA_NESTED;
	policy[1].len = 1;
	policy[1].nested_policy = policy;

	auto build = [](int levels) {
		Stream s;
		s.attr(1, nullptr, 0);
		for (int i = 0; i < levels; i++) {
			Stream outer;
			outer.nest(1, s);
			s = outer;
		}
		return s;
	};

	struct netlink_ext_ack ack = {};
	Stream nine = build(9);
	EXPECT_EQ(__nla_validate(nine.head(), nine.len(), 1, policy, 0, &ack), 0);

	Stream ten = build(10);
	EXPECT_EQ(__nla_validate(ten.head(), ten.len(), 1, policy, 0, &ack), -EINVAL);
	EXPECT_STREQ(msg_of(ack), "allowed policy recursion depth exceeded");
}

TEST_F(NlattrTest, nested_array_elements_are_validated)
{
	static struct nla_policy inner[2];
	inner[1].type = NLA_U8;
	inner[1].validation_type = NLA_VALIDATE_MAX;
	inner[1].max = 3;
	struct nla_policy policy[2] = {};
	policy[1].type = NLA_NESTED_ARRAY;
	policy[1].len = 1;
	policy[1].nested_policy = inner;
	struct netlink_ext_ack ack = {};

	unsigned char four = 4;
	Stream good_elem, bad_elem;
	good_elem.attr(1, "\x02", 1);
	bad_elem.attr(1, &four, 1);

	Stream array;
	array.nest(1, good_elem).attr(2, nullptr, 0).nest(3, bad_elem);
	Stream s;
	s.nest(1, array);
	EXPECT_EQ(__nla_validate(s.head(), s.len(), 1, policy, 0, &ack), -ERANGE);
	EXPECT_STREQ(msg_of(ack), "integer out of range");

	Stream short_array;
	short_array.attr(1, "\x01\x02", 2);
	Stream s2;
	s2.nest(1, short_array);
	ack = {};
	EXPECT_EQ(__nla_validate(s2.head(), s2.len(), 1, policy, 0, &ack), -ERANGE);
	EXPECT_STREQ(msg_of(ack), "Array element too short");
	EXPECT_EQ(ack.policy, inner);
}

TEST_F(NlattrTest, string_copies_terminate_and_pad)
{
	Stream s;
	s.str(1, "abcdef");
	char dst[4];
	EXPECT_EQ(nla_strscpy(dst, s.head(), sizeof(dst)), -E2BIG);
	EXPECT_STREQ(dst, "abc");
	EXPECT_EQ(nla_strscpy(dst, s.head(), 0), -E2BIG);

	Stream t;
	t.attr(1, "ab\0", 3);
	memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(nla_strscpy(dst, t.head(), sizeof(dst)), 2);
	EXPECT_EQ(memcmp(dst, "ab\0\0", 4), 0);

	Stream u;
	u.attr(1, "ab\0\0", 4);
	EXPECT_EQ(nla_strcmp(u.head(), "ab"), 0);
	EXPECT_NE(nla_strcmp(u.head(), "abc"), 0);

	char *dup = nla_strdup(t.head(), GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "ab");
	kfree(dup);

	unsigned char buf[6];
	EXPECT_EQ(nla_memcpy(buf, s.head(), sizeof(buf)), 6);
	EXPECT_EQ(nla_memcpy(buf, t.head(), sizeof(buf)), 3);
	EXPECT_EQ(buf[4], 0);
	EXPECT_EQ(nla_memcmp(t.head(), "ab", 3), 0);
	EXPECT_EQ(nla_memcmp(t.head(), "ab", 2), 1);
	EXPECT_EQ(nla_find(s.head(), s.len(), 1), s.head());
	EXPECT_EQ(nla_find(s.head(), s.len(), 2), nullptr);
}

TEST_F(NlattrTest, building_pads_and_checks_room_first)
{
	struct sk_buff *skb = hosted_skb_new(16);
	EXPECT_EQ(nla_put(skb, 7, 5, "hello"), 0);
	std::string b = hosted_skb_bytes(skb);
	ASSERT_EQ(b.size(), 12u);
	EXPECT_EQ(b.substr(0, 4), std::string("\x09\x00\x07\x00", 4));
	EXPECT_EQ(b.substr(4, 5), "hello");
	EXPECT_EQ(b.substr(9), std::string(3, '\0'));

	// 4 bytes left: a 1-byte payload needs 8.
	EXPECT_EQ(nla_put(skb, 1, 1, "x"), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(skb, 1, 1), nullptr);
	EXPECT_EQ(hosted_skb_bytes(skb).size(), 12u) << "a failed put must not grow the buffer";
	hosted_skb_free(skb);

	skb = hosted_skb_new(8);
	EXPECT_EQ(nla_append(skb, 5, "abcde"), 0);
	EXPECT_EQ(hosted_skb_bytes(skb), "abcde");
	hosted_skb_free(skb);

	skb = hosted_skb_new(7);
	EXPECT_EQ(nla_append(skb, 5, "abcde"), -EMSGSIZE);
	EXPECT_EQ(nla_put_nohdr(skb, 5, "abcde"), -EMSGSIZE);
	hosted_skb_free(skb);
}

TEST_F(NlattrTest, policy_length_estimate)
{
	struct nla_policy policy[4] = {};
	policy[0].type = NLA_U8;
	policy[1].type = NLA_STRING;
	policy[1].len = 10;
	policy[2].type = NLA_MSECS;
	policy[3].type = NLA_FLAG;
	EXPECT_EQ(nla_policy_len(policy, 4), 8 + 16 + 12);
}

} // namespace

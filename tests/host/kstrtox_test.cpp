#include <gtest/gtest.h>

#include <string>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/kstrtox.h>
#include "user_addr.h"

namespace {

TEST(Kstrtoull, AcceptsAndRejects)
{
	struct Case {
		const char *text;
		unsigned int base;
		int ret;
		unsigned long long value;
	} cases[] = {
		{"42", 10, 0, 42},
		{"42\n", 10, 0, 42},
		{"42\n\n", 10, -EINVAL, 0},
		{" 42", 10, -EINVAL, 0},
		{"+42", 10, 0, 42},
		{"", 10, -EINVAL, 0},
		{"-1", 10, -EINVAL, 0},
		{"0x1f", 0, 0, 31},
		{"0X1F", 0, 0, 31},
		{"0x", 0, -EINVAL, 0},
		{"010", 0, 0, 8},
		{"0", 0, 0, 0},
		{"09", 0, -EINVAL, 0},
		{"0x", 16, -EINVAL, 0},
		{"ff", 16, 0, 255},
		{"0xff", 16, 0, 255},
		{"101", 2, 0, 5},
		{"12a", 10, -EINVAL, 0},
		{"18446744073709551615", 10, 0, 18446744073709551615ULL},
		{"18446744073709551616", 10, -ERANGE, 0},
		{"99999999999999999999", 10, -ERANGE, 0},
		{"ffffffffffffffff", 16, 0, ~0ULL},
		{"10000000000000000", 16, -ERANGE, 0},
		{"000000000000000000000000001", 10, 0, 1},
	};
	for (const auto &c : cases) {
		unsigned long long v = 0xdeadbeef;
		EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.ret) << "'" << c.text << "' base " << c.base;
		EXPECT_EQ(v, c.ret ? 0xdeadbeefULL : c.value) << "'" << c.text << "' base " << c.base;
	}
}

TEST(Kstrtoll, SignedRange)
{
	struct Case {
		const char *text;
		int ret;
		long long value;
	} cases[] = {
		{"-9223372036854775808", 0, (long long)(-9223372036854775807LL - 1)},
		{"-9223372036854775809", -ERANGE, 0},
		{"9223372036854775807", 0, 9223372036854775807LL},
		{"9223372036854775808", -ERANGE, 0},
		{"-+1", -EINVAL, 0},
		{"+-1", -EINVAL, 0},
		{"-0", 0, 0},
		{"-12\n", 0, -12},
	};
	for (const auto &c : cases) {
		long long v = 77;
		EXPECT_EQ(kstrtoll(c.text, 10, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.ret ? 77 : c.value) << c.text;
	}
}

TEST(Kstrto, NarrowTypesCheckTheirRange)
{
	u8 u8v = 1;
	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(u8v, 255) << "failure must not store";
	s8 s8v = 1;
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
	u16 u16v;
	EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
	s16 s16v;
	EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
	EXPECT_EQ(s16v, -32768);
	unsigned int uv = 0;
	EXPECT_EQ(kstrtouint("4294967295", 10, &uv), 0);
	EXPECT_EQ(uv, 4294967295u);
	EXPECT_EQ(kstrtouint("4294967296", 10, &uv), -ERANGE);
	int iv = 0;
	EXPECT_EQ(kstrtoint("-2147483648", 10, &iv), 0);
	EXPECT_EQ(iv, INT32_MIN);
	EXPECT_EQ(kstrtoint("2147483648", 10, &iv), -ERANGE);
	unsigned long ul;
	EXPECT_EQ(kstrtoul("0x10", 0, &ul), 0);
	EXPECT_EQ(ul, 16u);
	long l;
	EXPECT_EQ(kstrtol("-0x10", 0, &l), 0);
	EXPECT_EQ(l, -16);
}

TEST(Kstrtobool, FirstLettersDecide)
{
	struct Case {
		const char *text;
		int ret;
		bool value;
	} cases[] = {
		{"y", 0, true},      {"Yellow", 0, true}, {"t", 0, true},  {"1", 0, true},
		{"on", 0, true},     {"oN", 0, true},     {"n", 0, false}, {"false", 0, false},
		{"0", 0, false},     {"off", 0, false},   {"OF", 0, false}, {"ox", -EINVAL, false},
		{"o", -EINVAL, false}, {"", -EINVAL, false}, {"2", -EINVAL, false},
	};
	for (const auto &c : cases) {
		bool v = !c.value;
		EXPECT_EQ(kstrtobool(c.text, &v), c.ret) << c.text;
		if (!c.ret)
			EXPECT_EQ(v, c.value) << c.text;
	}
	bool v = true;
	EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

TEST(SimpleStrto, StopsAtFirstNonDigit)
{
	struct Case {
		const char *text;
		unsigned int base;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{"12abc", 10, 12, 2},
		{"12abc", 16, 0x12abc, 5},
		{"0x", 0, 0, 1},
		{"0x1g", 0, 1, 3},
		{"", 10, 0, 0},
		{"zz", 10, 0, 0},
		{"0x", 16, 0, 2},
		{"18446744073709551616", 10, 0, 20},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.value) << c.text;
		EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
	}
}

TEST(SimpleStrto, LimitsAndSigns)
{
	char *end;
	const char *t = "0x12";
	EXPECT_EQ(simple_strntoull(t, &end, 0, 2), 0u);
	EXPECT_EQ(end, t + 2);
	EXPECT_EQ(simple_strntoull(t, &end, 0, 3), 1u);
	EXPECT_EQ(end, t + 3);
	EXPECT_EQ(simple_strtol("-12", nullptr, 10), -12);
	const char *s = "- 12";
	EXPECT_EQ(simple_strtol(s, &end, 10), 0);
	EXPECT_EQ(end, s + 1);
	EXPECT_EQ(simple_strntoll("-123", &end, 10, 3), -12);
	EXPECT_EQ(simple_strtoul("077", nullptr, 0), 077u);
	EXPECT_EQ(simple_strtoll("-0x7fffffffffffffff", nullptr, 0), -0x7fffffffffffffffLL);
}

TEST(ParseInteger, OverflowFlagAndCount)
{
	unsigned long long v;
	EXPECT_EQ(_parse_integer("123x", 10, &v), 3u);
	EXPECT_EQ(v, 123u);
	unsigned int rv = _parse_integer("184467440737095516150", 10, &v);
	EXPECT_TRUE(rv & KSTRTOX_OVERFLOW);
	EXPECT_EQ(rv & ~KSTRTOX_OVERFLOW, 21u);
	EXPECT_EQ(_parse_integer_limit("12345", 10, &v, 2), 2u);
	EXPECT_EQ(v, 12u);
}

} // namespace

extern "C" void hosted_user_fault_range(const void *start, size_t len);

namespace {

TEST(KstrtoFromUser, CopiesAtMostTheTypeLimit)
{
	// Byte 3 faults: the bool form copies only three bytes and never sees it.
	char text[100] = "on\nxxxxxxxx";
	hosted_user_fault_range(text + 3, 1);
	bool b = false;
	EXPECT_EQ(kstrtobool_from_user(as_user(text), 100, &b), 0);
	EXPECT_TRUE(b);
	unsigned int u;
	EXPECT_EQ(kstrtouint_from_user(as_user(text), 100, 10, &u), -EFAULT);
	hosted_user_fault_range(nullptr, 0);

	char num[] = "123\n";
	EXPECT_EQ(kstrtouint_from_user(as_user(num), 4, 10, &u), 0);
	EXPECT_EQ(u, 123u);
	EXPECT_EQ(kstrtouint_from_user(as_user(num), 2, 10, &u), 0);
	EXPECT_EQ(u, 12u) << "count limits the text";
	s8 s;
	char neg[] = "-128";
	EXPECT_EQ(kstrtos8_from_user(as_user(neg), sizeof(neg) - 1, 10, &s), 0);
	EXPECT_EQ(s, -128);

	// 11 leading zeros: the u8 form copies 10 bytes and parses them as 0.
	char zeros[] = "000000000001";
	u8 v = 9;
	EXPECT_EQ(kstrtou8_from_user(as_user(zeros), sizeof(zeros) - 1, 10, &v), 0);
	EXPECT_EQ(v, 0);
	unsigned long long big;
	char u64text[] = "18446744073709551615";
	EXPECT_EQ(kstrtoull_from_user(as_user(u64text), sizeof(u64text) - 1, 10, &big), 0);
	EXPECT_EQ(big, ~0ULL);
}

} // namespace

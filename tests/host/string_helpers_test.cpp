#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include "user_addr.h"

extern "C" void hosted_user_fault_range(const void *start, size_t len);

namespace {

std::string size_text(u64 size, u64 blk, int units)
{
	char buf[32];
	string_get_size(size, blk, (enum string_size_units)units, buf, sizeof(buf));
	return buf;
}

TEST(StringGetSize, ThreeSignificantDigits)
{
	EXPECT_EQ(size_text(0, 1, STRING_UNITS_10), "0 B");
	EXPECT_EQ(size_text(5, 0, STRING_UNITS_10), "0 B") << "block size 0";
	EXPECT_EQ(size_text(1, 512, STRING_UNITS_2), "512 B");
	EXPECT_EQ(size_text(1000000, 1, STRING_UNITS_10), "1.00 MB");
	EXPECT_EQ(size_text(1536, 1, STRING_UNITS_2), "1.50 KiB");
	EXPECT_EQ(size_text(999, 1, STRING_UNITS_10), "999 B");
	EXPECT_EQ(size_text(1536, 1, STRING_UNITS_2 | STRING_UNITS_NO_SPACE | STRING_UNITS_NO_BYTES),
		  "1.50Ki");
	EXPECT_EQ(size_text(999500, 1, STRING_UNITS_10), "1000 kB") << "carry keeps the unit";
	EXPECT_EQ(size_text(12345, 1, STRING_UNITS_10), "12.3 kB");
	EXPECT_EQ(size_text(~0ULL, ~0ULL, STRING_UNITS_10), "340 UNKB") << "beyond yotta";
	EXPECT_EQ(size_text(1ULL << 40, 4096, STRING_UNITS_2), "4.00 PiB");
}

std::string unescape(const char *in, unsigned int flags, size_t size = 0)
{
	std::vector<char> src(in, in + strlen(in) + 1);
	std::vector<char> dst(strlen(in) + 1, '#');
	int n = string_unescape(src.data(), dst.data(), size, flags);
	return std::string(dst.data(), n);
}

TEST(StringUnescape, Classes)
{
	EXPECT_EQ(unescape("\\101", UNESC_OCTAL), "A");
	EXPECT_EQ(unescape("\\x4", UNESC_HEX), std::string("\x04", 1));
	EXPECT_EQ(unescape("\\x41z", UNESC_HEX), "Az");
	EXPECT_EQ(unescape("\\q", UNESC_ANY), "\\q");
	EXPECT_EQ(unescape("\\400", UNESC_OCTAL), " 0") << "the value stops at 32";
	EXPECT_EQ(unescape("a\\tb\\n", UNESC_SPACE), "a\tb\n");
	EXPECT_EQ(unescape("\\\"\\\\\\a\\e", UNESC_SPECIAL), "\"\\\a\e");
	EXPECT_EQ(unescape("\\t", UNESC_OCTAL), "\\t") << "class not enabled";
	EXPECT_EQ(unescape("\\x", UNESC_HEX), "\\x") << "hex needs a digit";
	EXPECT_EQ(unescape("abcdef", 0, 4), "abc") << "size counts the terminator";
	char inplace[] = "x\\ty";
	EXPECT_EQ(string_unescape_inplace(inplace, UNESC_ANY), 3);
	EXPECT_STREQ(inplace, "x\ty");
}

TEST(StringHelpersAlloc, QuotableAndReplace)
{
	char *q = kstrdup_quotable("a\tb\"c\\d e", GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "a\\x09b\\x22c\\x5cd e");
	kfree(q);
	EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
	char *r = kstrdup_and_replace("a.b.c", '.', '/', GFP_KERNEL);
	EXPECT_STREQ(r, "a/b/c");
	kfree(r);
}

TEST(StringHelpersAlloc, StringArrays)
{
	char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 2);
	ASSERT_NE(names, nullptr);
	EXPECT_STREQ(names[0], "gpio-0");
	EXPECT_STREQ(names[1], "gpio-1");
	EXPECT_EQ(names[2], nullptr);
	kfree_strarray(names, 2);
	kfree_strarray(nullptr, 3);

	hosted_fail_allocations_after(2);
	EXPECT_EQ(kasprintf_strarray(GFP_KERNEL, "x", 3), nullptr);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(hosted_live_allocations(), 0) << "a failure frees what was made";
}

TEST(StringHelpersAlloc, IntArrayFromUser)
{
	char text[] = "3,1-3";
	int *arr = nullptr;
	ASSERT_EQ(parse_int_array_user(as_user(text), strlen(text), &arr), 0);
	EXPECT_EQ(std::vector<int>(arr, arr + 5), (std::vector<int>{4, 3, 1, 2, 3}));
	kfree(arr);
	char none[] = "x";
	EXPECT_EQ(parse_int_array_user(as_user(none), 1, &arr), -ENOENT);
	hosted_user_fault_range(text + 2, 1);
	EXPECT_EQ(parse_int_array_user(as_user(text), strlen(text), &arr), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(hosted_live_allocations(), 0);
}

TEST(Fortify, ReportNamesTheFunction)
{
	hosted_take_log();
	__fortify_report(FORTIFY_REASON(FORTIFY_FUNC_memcpy, 1), 8, 16);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("memcpy: detected buffer overflow: 16 byte write of buffer size 8"),
		  std::string::npos)
		<< log;
	__fortify_report(FORTIFY_REASON(40, 0), 1, 2);
	EXPECT_NE(hosted_take_log().find("UNKNOWN: detected buffer overflow: 2 byte read"),
		  std::string::npos);
}

} // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kavro_host.h"

#include <kavro/sprintf.h>

namespace {

TEST(Sscanf, IntegersAndCounts)
{
	int a = -1, b = -1;
	EXPECT_EQ(sscanf("12 34", "%d %d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);
	EXPECT_EQ(sscanf("12", "%d %d", &a, &b), 1);
	EXPECT_EQ(sscanf("", "%d", &a), 0);
	unsigned int u = 7;
	EXPECT_EQ(sscanf("-5", "%u", &u), 0) << "no sign for unsigned";
	EXPECT_EQ(sscanf("+5", "%d", &a), 0) << "'+' is no sign";
	EXPECT_EQ(sscanf("  -7", "%d", &a), 1);
	EXPECT_EQ(a, -7);
}

TEST(Sscanf, Bases)
{
	int i = 0;
	unsigned int x = 0;
	EXPECT_EQ(sscanf("0x1A", "%i", &i), 1);
	EXPECT_EQ(i, 26);
	EXPECT_EQ(sscanf("011", "%i", &i), 1);
	EXPECT_EQ(i, 9);
	EXPECT_EQ(sscanf("0x1A", "%x", &x), 1);
	EXPECT_EQ(x, 26u);
	EXPECT_EQ(sscanf("x1", "%x", &x), 0);
	EXPECT_EQ(sscanf("17", "%o", &x), 1);
	EXPECT_EQ(x, 15u);
	EXPECT_EQ(sscanf("8", "%o", &x), 0);

	char c = 0;
	EXPECT_EQ(sscanf("0xg", "%i%c", &i, &c), 2);
	EXPECT_EQ(i, 0) << "0x without a hex digit is octal 0";
	EXPECT_EQ(c, 'x');
}

TEST(Sscanf, WidthsAndQualifiers)
{
	int a, b;
	EXPECT_EQ(sscanf("12345", "%2d%3d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);
	EXPECT_EQ(sscanf("-1", "%1d", &a), 0);
	EXPECT_EQ(sscanf("5", "%0d", &a), 0) << "a width of 0 ends the scan";
	unsigned char hh;
	EXPECT_EQ(sscanf("300", "%hhu", &hh), 1);
	EXPECT_EQ(hh, 44);
	short h;
	EXPECT_EQ(sscanf("-2", "%hd", &h), 1);
	EXPECT_EQ(h, -2);
	long long ll;
	EXPECT_EQ(sscanf("-9223372036854775808", "%lld", &ll), 1);
	EXPECT_EQ(ll, INT64_MIN);
	unsigned long lu;
	EXPECT_EQ(sscanf("18446744073709551615", "%lu", &lu), 1);
	EXPECT_EQ(lu, ~0UL);
	size_t z;
	EXPECT_EQ(sscanf("42", "%zu", &z), 1);
	EXPECT_EQ(z, 42u);

	unsigned int x = 9, y = 9;
	EXPECT_EQ(sscanf("0x1F", "%2x%x", &x, &y), 2);
	EXPECT_EQ(x, 0u) << "the prefix used the width";
	EXPECT_EQ(y, 0x1Fu) << "the next conversion starts at the 1";
}

TEST(Sscanf, StringsAndCharacters)
{
	char s[8], t[8];
	EXPECT_EQ(sscanf("abcdef", "%3s%s", s, t), 2);
	EXPECT_STREQ(s, "abc");
	EXPECT_STREQ(t, "def");
	char c[4] = {'#', '#', '#', '#'};
	EXPECT_EQ(sscanf("a", "%c", c), 1);
	EXPECT_EQ(c[0], 'a');
	EXPECT_EQ(c[1], '#') << "no terminator";
	EXPECT_EQ(sscanf("ab", "%3c", c), 1);
	EXPECT_EQ(std::string(c, 3), "ab#");
	EXPECT_EQ(sscanf("   ", "%s", s), 1);
	EXPECT_STREQ(s, "") << "white-space-only input still counts";
}

TEST(Sscanf, CharacterSets)
{
	char a[3], b[3];
	EXPECT_EQ(sscanf("00:0a", "%2[^:]:%2[^:]", a, b), 2);
	EXPECT_STREQ(a, "00");
	EXPECT_STREQ(b, "0a");
	EXPECT_EQ(sscanf("abc", "%[abc]", a), 0) << "a width is required";
	EXPECT_EQ(sscanf("abc", "%2[]", a), 0) << "an empty set";
	EXPECT_EQ(sscanf("x-y", "%2[-x]", a), 1);
	EXPECT_STREQ(a, "x-");
	EXPECT_EQ(sscanf("zz", "%2[ab]", a), 0) << "the first character must match";
}

TEST(Sscanf, CountSkipsAndLiterals)
{
	int v = 0, n = -1;
	EXPECT_EQ(sscanf("42abc", "%d%n", &v, &n), 1);
	EXPECT_EQ(v, 42);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(sscanf("1 2", "%*d %d", &v), 1);
	EXPECT_EQ(v, 2);
	char s[4];
	EXPECT_EQ(sscanf("ab cd", "%*[a] %s", s), 0) << "a skipped set ends the scan";
	int w = 0;
	EXPECT_EQ(sscanf("1:2", "%*d:%d", &w), 0);
	EXPECT_EQ(sscanf("abc", "a%"), 0);
	EXPECT_EQ(sscanf("5%", "%d%%", &v), 1);
	EXPECT_EQ(sscanf("x=5", "y=%d", &v), 0);
}

} // namespace

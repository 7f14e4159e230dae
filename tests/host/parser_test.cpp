#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/parser.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

enum { Opt_uid, Opt_mode, Opt_name, Opt_size, Opt_pct, Opt_pair, Opt_err };

const match_table_t tokens = {
	{Opt_uid, "uid=%u"},   {Opt_mode, "mode=%o"},  {Opt_name, "name=%s"},
	{Opt_size, "size=%u"}, {Opt_pct, "p=%%%d"},     {Opt_pair, "pair=%2s,%x"},
	{Opt_err, nullptr},
};

std::string arg(const substring_t &s)
{
	return std::string(s.from, s.to);
}

int match(const char *text, substring_t *args)
{
	std::string copy(text);
	static std::vector<char> keep;
	keep.assign(copy.begin(), copy.end());
	keep.push_back(0);
	return match_token(keep.data(), tokens, args);
}

TEST(MatchToken, PatternsAndArguments)
{
	substring_t args[MAX_OPT_ARGS];
	EXPECT_EQ(match("uid=1000", args), Opt_uid);
	EXPECT_EQ(arg(args[0]), "1000");
	EXPECT_EQ(match("mode=0755", args), Opt_mode);
	EXPECT_EQ(arg(args[0]), "0755");
	EXPECT_EQ(match("name=", args), Opt_err) << "%s needs something";
	EXPECT_EQ(match("name=x y", args), Opt_name);
	EXPECT_EQ(arg(args[0]), "x y");
	EXPECT_EQ(match("size=abc", args), Opt_err);
	EXPECT_EQ(match("p=%-3", args), Opt_pct);
	EXPECT_EQ(arg(args[0]), "-3");
	EXPECT_EQ(match("p=-3", args), Opt_err);
	EXPECT_EQ(match("pair=abcd", args), Opt_err) << "literal comma missing";
	EXPECT_EQ(match("pair=ab,ff", args), Opt_pair);
	EXPECT_EQ(arg(args[0]), "ab");
	EXPECT_EQ(arg(args[1]), "ff");
	EXPECT_EQ(match("uid=12x", args), Opt_err) << "text must be used up";
	EXPECT_EQ(match("other", args), Opt_err);
}

TEST(MatchToken, LengthLimitAndArgumentCount)
{
	const match_table_t t = {{1, "%2s"}, {2, "%d%d%d%d"}, {3, "%q"}, {9, nullptr}};
	substring_t args[MAX_OPT_ARGS];
	char a[] = "abcd";
	EXPECT_EQ(match_token(a, t, args), 9) << "%2s leaves cd unmatched";
	char b[] = "ab";
	EXPECT_EQ(match_token(b, t, args), 1);
	char c[] = "1 2 3 4";
	EXPECT_EQ(match_token(c, t, args), 9) << "a fourth capture fails the pattern";
}

substring_t sub(const char *s)
{
	return {const_cast<char *>(s), const_cast<char *>(s) + strlen(s)};
}

TEST(MatchNumbers, RangesAndBases)
{
	int v = 0;
	substring_t s = sub("-5");
	EXPECT_EQ(match_int(&s, &v), 0);
	EXPECT_EQ(v, -5);
	s = sub("2147483648");
	EXPECT_EQ(match_int(&s, &v), -ERANGE);
	s = sub("12abc");
	EXPECT_EQ(match_int(&s, &v), 0);
	EXPECT_EQ(v, 12);
	s = sub("x");
	EXPECT_EQ(match_int(&s, &v), -EINVAL);
	s = sub("0x10");
	EXPECT_EQ(match_int(&s, &v), 0);
	EXPECT_EQ(v, 16);
	s = sub("17");
	EXPECT_EQ(match_octal(&s, &v), 0);
	EXPECT_EQ(v, 15);
	s = sub("ff");
	EXPECT_EQ(match_hex(&s, &v), 0);
	EXPECT_EQ(v, 255);
	s = sub("000000000000000000000001");
	EXPECT_EQ(match_int(&s, &v), -ERANGE) << "24 characters are too long";

	unsigned int u;
	s = sub("4294967295");
	EXPECT_EQ(match_uint(&s, &u), 0);
	EXPECT_EQ(u, 4294967295u);
	s = sub("0x10");
	EXPECT_EQ(match_uint(&s, &u), -EINVAL) << "base 10 only";
	u64 w;
	s = sub("0x10");
	EXPECT_EQ(match_u64(&s, &w), 0);
	EXPECT_EQ(w, 16u);
	s = sub("18446744073709551616");
	EXPECT_EQ(match_u64(&s, &w), -ERANGE);
}

TEST(MatchStrings, CopyAndDuplicate)
{
	substring_t s = sub("hello");
	char buf[4];
	EXPECT_EQ(match_strlcpy(buf, &s, sizeof(buf)), 5u);
	EXPECT_STREQ(buf, "hel");
	buf[0] = 'X';
	EXPECT_EQ(match_strlcpy(buf, &s, 0), 5u);
	EXPECT_EQ(buf[0], 'X');
	char *d = match_strdup(&s);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "hello");
	kfree(d);
}

TEST(Wildcards, MatchWildcard)
{
	struct Case {
		const char *pattern, *text;
		bool match;
	} cases[] = {
		{"a*b?d", "aXXbcd", true}, {"*", "", true},       {"a*", "a", true},
		{"a?c", "abc", true},      {"a?c", "ac", false},  {"*b", "aab", true},
		{"a*b", "axbyb", true},    {"a*b", "axbyc", false}, {"**", "x", true},
		{"abc", "ab", false},      {"", "", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(Wildcards, GlobMatch)
{
	struct Case {
		const char *pattern, *text;
		bool match;
	} cases[] = {
		{"*.c", "lib/x.c", true}, {"[!a-c]x", "dx", true}, {"[!a-c]x", "bx", false},
		{"[]]", "]", true},       {"a[", "a[", true},      {"[a-]", "-", true},
		{"\\*", "*", true},       {"\\*", "x", false},     {"?", "", false},
		{"a*b*c", "abxbc", true}, {"[0-9][0-9]", "42", true}, {"[0-9]", "a", false},
		{"*x", "abc", false},     {"", "", true},          {"[a-c", "[a-c", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(ArgvSplit, WordsAndFreeing)
{
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, "   ", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 0);
	EXPECT_EQ(argv[0], nullptr);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, " ls\t-l  /tmp\n", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 3);
	EXPECT_STREQ(argv[0], "ls");
	EXPECT_STREQ(argv[1], "-l");
	EXPECT_STREQ(argv[2], "/tmp");
	EXPECT_EQ(argv[3], nullptr);
	argv_free(argv);
	EXPECT_EQ(hosted_live_allocations(), 0);

	for (long fail_after : {0L, 1L}) {
		hosted_fail_allocations_after(fail_after);
		EXPECT_EQ(argv_split(GFP_KERNEL, "a b", nullptr), nullptr);
		hosted_fail_allocations_after(-1);
		EXPECT_EQ(hosted_live_allocations(), 0) << "nothing left allocated";
	}
}

} // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/cmdline.h>
#include <kavro/kstrtox.h>

namespace {

TEST(GetOption, ReturnCodesAndPosition)
{
	char a[] = "10,20";
	char *p = a;
	int v = 0;
	EXPECT_EQ(get_option(&p, &v), 2);
	EXPECT_EQ(v, 10);
	EXPECT_EQ(p, a + 3);
	EXPECT_EQ(get_option(&p, &v), 1);
	EXPECT_EQ(v, 20);
	EXPECT_EQ(get_option(&p, &v), 0) << "end of text";

	char b[] = "-0x10";
	p = b;
	EXPECT_EQ(get_option(&p, &v), 1);
	EXPECT_EQ(v, -16);

	char c[] = "3-5";
	p = c;
	EXPECT_EQ(get_option(&p, &v), 3);
	EXPECT_EQ(*p, '-');

	char d[] = "x";
	p = d;
	v = 99;
	EXPECT_EQ(get_option(&p, &v), 0);
	EXPECT_EQ(v, 0) << "the value is stored even without digits";
	EXPECT_EQ(get_option(&p, nullptr), 0);
	char *null = nullptr;
	EXPECT_EQ(get_option(&null, &v), 0);
}

std::vector<int> options(const char *text, int n)
{
	std::vector<int> ints(n > 0 ? n : 1, -1);
	get_options(text, n, ints.data());
	std::vector<int> out;
	for (int i = 1; i <= ints[0] && i < n; i++)
		out.push_back(ints[i]);
	return out;
}

TEST(GetOptions, ListsAndRanges)
{
	EXPECT_EQ(options("1,3-5,8", 10), (std::vector<int>{1, 3, 4, 5, 8}));
	EXPECT_EQ(options("1,2,3,4", 3), (std::vector<int>{1, 2}));
	EXPECT_EQ(options("5-3", 10), (std::vector<int>{}));
	EXPECT_EQ(options("7", 10), (std::vector<int>{7}));
	EXPECT_EQ(options("1,x,2", 10), (std::vector<int>{1}));

	int count = -1;
	get_options("1,3-5,8", 0, &count);
	EXPECT_EQ(count, 5) << "counting mode";
}

TEST(GetOptions, RangeLargerThanArrayReportsOnlyStoredValues)
{
	int ints[4] = {-1, -1, -1, -1};
	get_options("1-100", 4, ints);
	EXPECT_EQ(ints[0], 3);
	EXPECT_EQ(ints[1], 1);
	EXPECT_EQ(ints[3], 3);
}

TEST(Memparse, Suffixes)
{
	struct Case {
		const char *text;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{"4G", 4ULL << 30, 2}, {"1x", 1, 1},          {"16k", 16 << 10, 3},
		{"2M", 2 << 20, 2},    {"1T", 1ULL << 40, 2}, {"1p", 1ULL << 50, 2},
		{"1E", 1ULL << 60, 2}, {"0x10K", 16 << 10, 5}, {"", 0, 0},
	};
	for (const auto &c : cases) {
		char *end;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
	}
	EXPECT_EQ(memparse("3m", nullptr), 3ULL << 20);
}

struct Arg {
	std::string param;
	bool has_val;
	std::string val;
	std::string rest;
};

Arg split(const char *text)
{
	std::string copy(text);
	std::vector<char> buf(copy.begin(), copy.end());
	buf.push_back(0);
	char *param, *val;
	char *rest = next_arg(buf.data(), &param, &val);
	return {param, val != nullptr, val ? val : "", rest};
}

TEST(NextArg, SplitsNamesValuesAndQuotes)
{
	Arg a = split("foo");
	EXPECT_EQ(a.param, "foo");
	EXPECT_FALSE(a.has_val);

	a = split("=x");
	EXPECT_EQ(a.param, "=x");
	EXPECT_FALSE(a.has_val);

	a = split("param=\"a b\" x");
	EXPECT_EQ(a.param, "param");
	EXPECT_EQ(a.val, "a b");
	EXPECT_EQ(a.rest, "x");

	a = split("\"p=a b\"   next");
	EXPECT_EQ(a.param, "p");
	EXPECT_EQ(a.val, "a b");
	EXPECT_EQ(a.rest, "next");

	a = split("name=  y");
	EXPECT_TRUE(a.has_val);
	EXPECT_EQ(a.val, "");
	EXPECT_EQ(a.rest, "y");

	a = split("a=b=c\td");
	EXPECT_EQ(a.param, "a");
	EXPECT_EQ(a.val, "b=c");
	EXPECT_EQ(a.rest, "d");

	a = split("\"");
	EXPECT_EQ(a.param, "");
	EXPECT_EQ(a.rest, "");
}

TEST(ParseOptionStr, WholeElementsOnly)
{
	EXPECT_FALSE(parse_option_str("a,bc", "b"));
	EXPECT_TRUE(parse_option_str("a,bc", "bc"));
	EXPECT_TRUE(parse_option_str("a,bc", "a"));
	EXPECT_FALSE(parse_option_str("", "a"));
	EXPECT_TRUE(parse_option_str("x,,y", "y"));
}

} // namespace

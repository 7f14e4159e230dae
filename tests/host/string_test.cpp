#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/string.h>

namespace {

TEST(Strscpy, ResultsAndTruncation)
{
	struct Case {
		const char *src;
		size_t count;
		ssize_t ret;
		const char *stored;
	} cases[] = {
		{"hello", 5, -E2BIG, "hell"},
		{"hello", 6, 5, "hello"},
		{"", 1, 0, ""},
		{"ab", 1, -E2BIG, ""},
		{"0123456789abcdef", 17, 16, "0123456789abcdef"},
		{"0123456789abcdef", 16, -E2BIG, "0123456789abcde"},
		{"0123456789abcdefg", 9, -E2BIG, "01234567"},
		{"01234567", 9, 8, "01234567"},
	};
	for (const auto &c : cases) {
		char buf[64];
		memset(buf, 'X', sizeof(buf));
		EXPECT_EQ(sized_strscpy(buf, c.src, c.count), c.ret) << c.src << " / " << c.count;
		EXPECT_STREQ(buf, c.stored) << c.src << " / " << c.count;
		EXPECT_EQ(buf[c.count], 'X') << "wrote past count for " << c.src;
	}
}

TEST(Strscpy, ZeroCountWritesNothing)
{
	char buf[4] = {'X', 'X', 'X', 'X'};
	EXPECT_EQ(sized_strscpy(buf, "abc", 0), -E2BIG);
	EXPECT_EQ(buf[0], 'X');
}

TEST(Strscpy, HundredByteStringIntoHundredBytes)
{
	std::string src(100, 'a');
	char buf[100];
	EXPECT_EQ(sized_strscpy(buf, src.c_str(), sizeof(buf)), -E2BIG);
	EXPECT_EQ(strlen(buf), 99u);
}

TEST(Strscpy, ArrayFormUsesArraySize)
{
	char buf[4];
	EXPECT_EQ(strscpy(buf, "abcdef"), -E2BIG);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(strscpy(buf, "abcdef", 2), -E2BIG);
	EXPECT_STREQ(buf, "a");
}

TEST(Strscpy, EveryAlignmentAndLength)
{
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len < 40; len++) {
			std::vector<char> src(64, 0);
			for (size_t i = 0; i < len; i++)
				src[off + i] = 'a' + (i % 26);
			char dst[64];
			memset(dst, 'X', sizeof(dst));
			EXPECT_EQ(sized_strscpy(dst, &src[off], 48), (ssize_t)len) << off << "/" << len;
			EXPECT_EQ(std::string(dst), std::string(&src[off])) << off << "/" << len;
		}
	}
}

// A string that ends right before an unmapped page must be copied without
// touching that page.
TEST(Strscpy, StringAtEndOfMappedPage)
{
	long page = sysconf(_SC_PAGESIZE);
	char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	for (size_t len = 0; len < 20; len++) {
		char *s = map + page - len - 1;
		memset(s, 'q', len);
		s[len] = 0;
		char dst[64];
		EXPECT_EQ(sized_strscpy(dst, s, sizeof(dst)), (ssize_t)len);
		EXPECT_EQ(strlen(dst), len);
	}
	munmap(map, 2 * page);
}

TEST(Strscpy, HugeCountWarnsOnceAndCopiesNothing)
{
	hosted_take_log();
	char buf[8] = "XXXXXXX";
	EXPECT_EQ(sized_strscpy(buf, "abc", (size_t)INT_MAX + 1), -E2BIG);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_EQ(sized_strscpy(buf, "abc", (size_t)INT_MAX + 1), -E2BIG);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos) << "warned twice";
}

TEST(Compare, StrcmpReturnsSignOnly)
{
	EXPECT_EQ(strcmp("a", "c"), -1);
	EXPECT_EQ(strcmp("c", "a"), 1);
	EXPECT_EQ(strcmp("abc", "abc"), 0);
	EXPECT_EQ(strcmp("ab", "abc"), -1);
	EXPECT_EQ(strcmp("\xff", "a"), 1) << "bytes compare as unsigned";
	EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
	EXPECT_EQ(strncmp("abcx", "abcy", 4), -1);
	EXPECT_EQ(strncmp("a", "b", 0), 0);
}

TEST(Compare, CaseInsensitive)
{
	EXPECT_EQ(strcasecmp("ABC", "abc"), 0);
	EXPECT_EQ(strcasecmp("a", "B"), -1);
	EXPECT_EQ(strcasecmp("\xc0", "\xe0"), 0) << "Latin-1 letters fold";
	EXPECT_EQ(strncasecmp("abc", "ab", 3), 'c' - 0) << "stop at NUL: unfolded";
	EXPECT_EQ(strncasecmp("ABc", "abD", 3), 'c' - 'd');
	EXPECT_EQ(strncasecmp("Xbc", "abc", 0), 0);
	EXPECT_EQ(strncasecmp("abcQ", "ABCz", 3), 0);
}

TEST(Compare, MemcmpWordsThenBytes)
{
	unsigned char a[40], b[40];
	for (int i = 0; i < 40; i++)
		a[i] = b[i] = i;
	EXPECT_EQ(memcmp(a, b, 40), 0);
	for (int at : {0, 7, 8, 15, 20, 39}) {
		b[at] = 0xf0;
		EXPECT_EQ(memcmp(a, b, 40), a[at] - 0xf0) << at;
		EXPECT_EQ(bcmp(b, a, 40), 0xf0 - a[at]) << at;
		EXPECT_EQ(memcmp(a, b, at), 0) << at;
		b[at] = a[at];
	}
}

TEST(Search, Characters)
{
	const char *s = "hello";
	EXPECT_EQ(strchr(s, 'l'), s + 2);
	EXPECT_EQ(strchr(s, 0), s + 5);
	EXPECT_EQ(strchr(s, 'z'), nullptr);
	EXPECT_EQ(strchrnul(s, 'z'), s + 5);
	EXPECT_EQ(strrchr(s, 'l'), s + 3);
	EXPECT_EQ(strrchr(s, 0), s + 5);
	EXPECT_EQ(strnchr(s, 2, 'l'), nullptr);
	EXPECT_EQ(strnchr(s, 3, 'l'), s + 2);
	EXPECT_EQ(strnchr(s, 6, 0), s + 5);
	EXPECT_EQ(strnchr(s, 5, 0), nullptr);
	EXPECT_EQ(strnchrnul(s, 2, 'z'), s + 2);
	EXPECT_EQ(strnchrnul(s, 9, 'z'), s + 5);
	EXPECT_EQ(strnlen(s, 3), 3u);
	EXPECT_EQ(strnlen(s, 9), 5u);
	EXPECT_EQ(strspn("aabxa", "ab"), 3u);
	EXPECT_EQ(strcspn("xyzab", "ba"), 3u);
	const char *t = "xyzab";
	EXPECT_EQ(strpbrk(t, "ba"), t + 3);
	EXPECT_EQ(strpbrk(t, "q"), nullptr);
}

TEST(Search, Substrings)
{
	const char *h = "abcdef";
	EXPECT_EQ(strstr(h, "cd"), h + 2);
	EXPECT_EQ(strstr(h, ""), h);
	EXPECT_EQ(strstr(h, "cx"), nullptr);
	EXPECT_EQ(strnstr(h, "cd", 3), nullptr);
	EXPECT_EQ(strnstr(h, "cd", 4), h + 2);
	EXPECT_EQ(strnstr(h, "", 0), h);
	char mem[] = {'a', 0, 'b', 'c'};
	EXPECT_EQ(strnstr(mem, "bc", 4), mem + 2) << "the haystack is memory: a NUL in it does not end it";
}

TEST(Search, Memory)
{
	unsigned char buf[17];
	memset(buf, 0x5a, sizeof(buf));
	EXPECT_EQ(memchr_inv(buf, 0x5a, 17), nullptr);
	buf[16] = 1;
	EXPECT_EQ(memchr_inv(buf, 0x5a, 17), buf + 16);
	EXPECT_EQ(memscan(buf, 7, 17), buf + 17);
	EXPECT_EQ(memscan(buf, 1, 17), buf + 16);
	EXPECT_EQ(memchr(buf, 0x101, 17), buf + 16) << "c is taken as a byte";
	EXPECT_EQ(memchr(buf, 1, 16), nullptr);

	// Every offset and length on the word path.
	unsigned char big[100];
	for (size_t start = 0; start < 8; start++) {
		for (size_t diff = start; diff < 90; diff++) {
			memset(big, 0, sizeof(big));
			big[diff] = 3;
			EXPECT_EQ(memchr_inv(big + start, 0, 90 - start), big + diff) << start << "/" << diff;
		}
	}
}

TEST(Copy, StrncpyPadsAndStrlcatTruncates)
{
	char buf[8];
	memset(buf, 'X', sizeof(buf));
	strncpy(buf, "ab", 5);
	EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0X", 6));
	strncpy(buf, "abcdefgh", 3);
	EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4)) << "no NUL is added at count";

	char cat[8] = "abcde";
	EXPECT_EQ(strlcat(cat, "xyz", sizeof(cat)), 8u);
	EXPECT_STREQ(cat, "abcdexy");

	char nc[16] = "ab";
	strncat(nc, "cdef", 2);
	EXPECT_STREQ(nc, "abcd");
	strcat(nc, "!");
	EXPECT_STREQ(nc, "abcd!");
	EXPECT_EQ(stpcpy(nc, "xy"), nc + 2);
	EXPECT_STREQ(strcpy(nc, "q"), "q");
}

TEST(Copy, BlockOperationsOverlap)
{
	char buf[32];
	for (int i = 0; i < 32; i++)
		buf[i] = i;
	memmove(buf + 3, buf, 20);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(buf[3 + i], i);
	for (int i = 0; i < 32; i++)
		buf[i] = i;
	memmove(buf, buf + 5, 20);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(buf[i], i + 5);
	memset(buf, 0x7f, 9);
	EXPECT_EQ(buf[8], 0x7f);
	char out[9];
	memcpy(out, buf, 9);
	EXPECT_EQ(memcmp(out, buf, 9), 0);
}

TEST(Tokens, StrsepKeepsEmptyTokens)
{
	char text[] = "a,,b";
	char *p = text;
	std::vector<std::string> got;
	while (char *tok = strsep(&p, ","))
		got.push_back(tok);
	EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b"}));
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(strsep(&p, ","), nullptr);
}

TEST(Tokens, TrimAndSkip)
{
	char a[] = "  x  ";
	char *r = strim(a);
	EXPECT_STREQ(r, "x");
	char b[] = "   ";
	EXPECT_STREQ(strim(b), "");
	char c[] = "";
	EXPECT_EQ(strim(c), c);
	char d[] = "\xa0\t y\xa0";
	EXPECT_STREQ(strim(d), "y") << "no-break space is white space";
	EXPECT_STREQ(skip_spaces("\n\v z "), "z ");
}

TEST(Ctype, Latin1Classes)
{
	EXPECT_TRUE(isupper(0xc0));
	EXPECT_FALSE(isupper(0xd7));
	EXPECT_TRUE(islower(0xdf));
	EXPECT_FALSE(islower(0xf7));
	EXPECT_TRUE(isspace(0xa0));
	EXPECT_EQ(tolower(0xc9), 0xe9);
	EXPECT_EQ(tolower('Q'), 'q');
	EXPECT_EQ(toupper('q'), 'Q');
	EXPECT_TRUE(isxdigit('F'));
	EXPECT_FALSE(isxdigit('g'));
	EXPECT_TRUE(isprint(' '));
	EXPECT_FALSE(isprint('\t'));
}

} // namespace

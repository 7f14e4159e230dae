// The small x86 library routines: the early command-line scanner, the
// software population count, the decimal width and the CPU signature.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kavro_host.h"

extern "C" {
int cmdline_find_option_bool(const char *cmdline, const char *option);
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
int num_digits(int val);
unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);
}

namespace {

TEST(X86Cmdline, boolean_options_match_whole_words_only)
{
	struct bool_case {
		const char *cmdline;
		const char *option;
		int want;
	} cases[] = {
		{"nopti", "nopti", 1},
		{"quiet nopti", "nopti", 7},
		{"  nopti", "nopti", 3},
		{"nopti=1", "nopti", 0},
		{"noptix", "nopti", 0},
		{"xnopti", "nopti", 0},
		{"noptix nopti", "nopti", 8},
		{"a\tnopti\n", "nopti", 3},
		{"\x01nopti", "nopti", 2}, // control characters separate words
		{"", "nopti", 0},
		{"nopt", "nopti", 0},
		{nullptr, "nopti", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cmdline_find_option_bool(c.cmdline, c.option), c.want)
			<< "'" << (c.cmdline ? c.cmdline : "(null)") << "'";
}

TEST(X86Cmdline, valued_options_take_the_last_occurrence)
{
	struct value_case {
		const char *cmdline;
		int bufsize;
		int want_len;
		const char *want_buf;
	} cases[] = {
		{"mem=512M", 16, 4, "512M"},
		{"mem=1G quiet mem=2G", 16, 2, "2G"},
		{"mem=123456789", 4, 9, "123"}, // full length, cut copy
		{"mem= quiet", 16, 0, ""},
		{"mem=", 16, 0, ""},
		{"memory=1 xmem=2", 16, -1, ""},
		{"quiet", 16, -1, ""},
		{"mem=abc", 1, 3, ""},
	};
	for (const auto &c : cases) {
		char buf[16];
		for (auto &b : buf)
			b = 'z';
		EXPECT_EQ(cmdline_find_option(c.cmdline, "mem", buf, c.bufsize), c.want_len) << c.cmdline;
		EXPECT_STREQ(buf, c.want_buf) << c.cmdline;
	}
	char buf[4];
	EXPECT_EQ(cmdline_find_option(nullptr, "mem", buf, sizeof(buf)), -1);
}

TEST(X86Cmdline, scanning_stops_after_2048_characters)
{
	std::string line(2040, 'a');
	line += " nopti mem=1";
	EXPECT_EQ(cmdline_find_option_bool(line.c_str(), "nopti"), 2042) << "within the limit";
	std::string far(2100, 'a');
	far += " nopti mem=1";
	EXPECT_EQ(cmdline_find_option_bool(far.c_str(), "nopti"), 0) << "past the limit";
	char buf[8];
	EXPECT_EQ(cmdline_find_option(far.c_str(), "mem", buf, sizeof(buf)), -1);
}

TEST(X86Lib, decimal_width_counts_the_sign)
{
	const std::pair<int, int> cases[] = {
		{0, 1}, {9, 1}, {10, 2}, {-5, 2}, {-10, 3}, {INT_MAX, 10}, {INT_MIN, 11}};
	for (auto [v, want] : cases)
		EXPECT_EQ(num_digits(v), want) << v;
}

TEST(X86Lib, cpu_signature_fields)
{
	struct sig_case {
		unsigned int sig, family, model, stepping;
	} cases[] = {
		{0x000906ea, 6, 0x9e, 10},   // family 6: extended model counts
		{0x00a20f10, 0x19, 0x21, 0}, // family 0xf plus extended family
		{0x00000f4a, 0xf, 0x4, 10},
		{0x00010571, 5, 7, 1}, // below family 6 the extended model is ignored
	};
	for (const auto &c : cases) {
		EXPECT_EQ(x86_family(c.sig), c.family) << std::hex << c.sig;
		EXPECT_EQ(x86_model(c.sig), c.model) << std::hex << c.sig;
		EXPECT_EQ(x86_stepping(c.sig), c.stepping) << std::hex << c.sig;
	}
}

// The call sites assume only %rax changes: call through inline assembly
// that keeps its values in the registers the routines use internally.
unsigned long call_hweight(const char *fn, unsigned long w, bool *preserved)
{
	unsigned long ax, di = w, dx = 0x1234567890abcdefUL, di_after, dx_after;
	if (fn[0] == '3')
		asm volatile("call __sw_hweight32" : "=a"(ax), "=D"(di_after), "=d"(dx_after)
			     : "D"(di), "d"(dx) : "memory", "cc");
	else
		asm volatile("call __sw_hweight64" : "=a"(ax), "=D"(di_after), "=d"(dx_after)
			     : "D"(di), "d"(dx) : "memory", "cc");
	*preserved = di_after == di && dx_after == dx;
	return ax;
}

TEST(X86Lib, software_population_count_matches_and_preserves_registers)
{
	const unsigned long values[] = {0,	   1,	 0xff, 0x8000000000000001UL, ~0UL,
					 0x5555555555555555UL, 0xdeadbeefcafef00dUL};
	for (unsigned long v : values) {
		bool kept;
		EXPECT_EQ(call_hweight("64", v, &kept), (unsigned long)__builtin_popcountl(v)) << std::hex << v;
		EXPECT_TRUE(kept) << "64-bit form clobbered %rdi or %rdx";
		EXPECT_EQ(call_hweight("32", v, &kept) & 0xff, (unsigned long)__builtin_popcount((unsigned)v))
			<< std::hex << v;
		EXPECT_TRUE(kept) << "32-bit form clobbered %rdi or %rdx";
	}
}

} // namespace

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/ioport.h>
#include <kavro/rtc.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

// Formats once into a large buffer, then again into every smaller size,
// checking the contract each time: the return value is the full length,
// the buffer holds the longest prefix that fits and a NUL, and no byte
// past the size is touched.
template <typename... Args> std::string F(const char *fmt, Args... args)
{
	char big[2048];
	int len = snprintf(big, sizeof(big), fmt, args...);
	EXPECT_GE(len, 0);
	EXPECT_LT(len, (int)sizeof(big));
	std::string full(big, strlen(big));
	EXPECT_EQ((size_t)len, full.size()) << "length differs from text for " << fmt;
	EXPECT_EQ(snprintf(nullptr, 0, fmt, args...), len) << "measuring pass for " << fmt;
	for (int size = 1; size <= len + 1; size++) {
		std::vector<char> buf(size + 8, '#');
		EXPECT_EQ(snprintf(buf.data(), size, fmt, args...), len) << fmt << " size " << size;
		std::string want = full.substr(0, size - 1);
		EXPECT_EQ(std::string(buf.data()), want) << fmt << " size " << size;
		for (int i = size; i < size + 8; i++)
			EXPECT_EQ(buf[i], '#') << "wrote past size " << size << " for " << fmt;
	}
	return full;
}

TEST(Vsprintf, Integers)
{
	EXPECT_EQ(F("%d", 0), "0");
	EXPECT_EQ(F("%.0d", 0), "0");
	EXPECT_EQ(F("%2d", 100), "100");
	EXPECT_EQ(F("%05d", -42), "-0042");
	EXPECT_EQ(F("%-5d|", 42), "42   |");
	EXPECT_EQ(F("%+d", 5), "+5");
	EXPECT_EQ(F("% d", 5), " 5");
	EXPECT_EQ(F("%+d", -5), "-5");
	EXPECT_EQ(F("%-05d|", 7), "7    |") << "left cancels zero padding";
	EXPECT_EQ(F("%.5d", 42), "00042");
	EXPECT_EQ(F("%8.5d", -42), "  -00042");
	EXPECT_EQ(F("%i", -2147483647 - 1), "-2147483648");
	EXPECT_EQ(F("%u", 4294967295u), "4294967295");
	EXPECT_EQ(F("%u", -1), "4294967295");
	EXPECT_EQ(F("%lld", (long long)LLONG_MIN), "-9223372036854775808");
	EXPECT_EQ(F("%llu", ULLONG_MAX), "18446744073709551615");
	EXPECT_EQ(F("%lu", 10000000000000000ul), "10000000000000000");
	EXPECT_EQ(F("%ld", -99999999l), "-99999999");
	EXPECT_EQ(F("%zu %zd", (size_t)-1, (ssize_t)-3), "18446744073709551615 -3");
	EXPECT_EQ(F("%td", (ptrdiff_t)-9), "-9");
	EXPECT_EQ(F("%Lu", 12ULL), "12");
}

TEST(Vsprintf, DecimalDigitsAtEveryMagnitude)
{
	unsigned long long v = 1;
	for (int digits = 1; digits <= 20; digits++) {
		EXPECT_EQ(F("%llu", v), std::to_string(v));
		EXPECT_EQ(F("%llu", v - 1), std::to_string(v - 1));
		EXPECT_EQ(F("%llu", v + 9), std::to_string(v + 9));
		v *= 10;
	}
	for (unsigned long long x : {99ULL, 100ULL, 9999ULL, 10000ULL, 99999999ULL, 100000000ULL,
				     9999999999999999ULL, 10000000000000000ULL, 12345678901234567890ULL})
		EXPECT_EQ(F("%llu", x), std::to_string(x));
}

TEST(Vsprintf, NarrowQualifiers)
{
	EXPECT_EQ(F("%hhd", 0x1ff), "-1");
	EXPECT_EQ(F("%hhu", 0x1ff), "255");
	EXPECT_EQ(F("%hd", 65535), "-1");
	EXPECT_EQ(F("%hu", 65537), "1");
	EXPECT_EQ(F("%hhx", 0x1234), "34");
}

TEST(Vsprintf, HexAndOctal)
{
	EXPECT_EQ(F("%#x", 0), "0x0");
	EXPECT_EQ(F("%#X", 255), "0XFF");
	EXPECT_EQ(F("%#o", 0), "0");
	EXPECT_EQ(F("%#o", 8), "010");
	EXPECT_EQ(F("%#08x", 255), "0x0000ff");
	EXPECT_EQ(F("%x", 0xdeadbeef), "deadbeef");
	EXPECT_EQ(F("%X", 0xdeadbeef), "DEADBEEF");
	EXPECT_EQ(F("%llx", ~0ULL), "ffffffffffffffff");
	EXPECT_EQ(F("%o", 0777), "777");
	EXPECT_EQ(F("%-#6x|", 1), "0x1   |");
	EXPECT_EQ(F("%#6x", 1), "   0x1");
}

TEST(Vsprintf, StarWidthAndPrecision)
{
	EXPECT_EQ(F("%*d|", -5, 42), "42   |");
	EXPECT_EQ(F("%*d", 5, 42), "   42");
	EXPECT_EQ(F("%.*s|", -1, "abc"), "|") << "negative precision argument becomes 0";
	EXPECT_EQ(F("%.*s", 2, "abc"), "ab");
	EXPECT_EQ(F("%*.*d", 6, 4, 7), "  0007");
}

TEST(Vsprintf, HugeWidthArgumentWarnsAndClamps)
{
	hosted_take_log();
	char buf[8];
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*d", 1 << 24, 1), (1 << 23) - 1);
	EXPECT_NE(hosted_take_log().find("field width 16777216 too large"), std::string::npos);
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%.*d", 1 << 20, 1), (1 << 15) - 1);
	EXPECT_NE(hosted_take_log().find("precision 1048576 too large"), std::string::npos);
}

TEST(Vsprintf, Characters)
{
	EXPECT_EQ(F("%5c", 'x'), "    x");
	EXPECT_EQ(F("%-5c|", 'x'), "x    |");
	EXPECT_EQ(F("%05c", 'x'), "    x");
	EXPECT_EQ(F("%c", 0x141), "A") << "taken as an unsigned byte";
	EXPECT_EQ(F("%5%"), "%");
	EXPECT_EQ(F("100%%"), "100%");
}

TEST(Vsprintf, Strings)
{
	EXPECT_EQ(F("%s", (char *)nullptr), "(null)");
	EXPECT_EQ(F("%.3s", (char *)nullptr), "(nu");
	EXPECT_EQ(F("%10s", (char *)nullptr), "    (null)");
	EXPECT_EQ(F("%s", (char *)16), "(efault)");
	EXPECT_EQ(F("%s", (char *)ERR_PTR(-ENOMEM)), "(efault)");
	EXPECT_EQ(F("%-6s|", "ab"), "ab    |");
	EXPECT_EQ(F("%6s", "ab"), "    ab");
	EXPECT_EQ(F("%.2s", "abc"), "ab");
	EXPECT_EQ(F("[%s][%s]", "", "x"), "[][x]");
}

TEST(Vsprintf, RightJustifiedStringIntoShortBuffer)
{
	char buf[6];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%8s", "abc"), 8);
	EXPECT_EQ(std::string(buf), "     ");
}

TEST(Vsprintf, SizeZeroStoresNothing)
{
	char buf[4] = {'#', '#', '#', '#'};
	EXPECT_EQ(snprintf(buf, 0, "hello %d", 5), 7);
	EXPECT_EQ(buf[0], '#');
	EXPECT_EQ(scnprintf(buf, 0, "hello"), 0);
	EXPECT_EQ(scnprintf(buf, 4, "hello"), 3);
	EXPECT_STREQ(buf, "hel");
	EXPECT_EQ(scnprintf(buf, 4, "hi"), 2);
	char big[64];
	EXPECT_EQ(sprintf(big, "%d-%s", 12, "x"), 4);
	EXPECT_STREQ(big, "12-x");
}

TEST(Vsprintf, SizeAboveIntMaxWarnsAndWritesNothing)
{
	hosted_take_log();
	char buf[4] = {'#', '#', '#', '#'};
	EXPECT_EQ(snprintf(buf, (size_t)INT_MAX + 1, "x"), 0);
	EXPECT_EQ(buf[0], '#');
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST(Vsprintf, UnsupportedConversionStopsOutput)
{
	hosted_take_log();
	char buf[32];
	int n = 0;
	EXPECT_EQ(snprintf(buf, sizeof(buf), "ab%nc%d", &n, 5), 2);
	EXPECT_STREQ(buf, "ab");
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Please remove unsupported %n in format string"), std::string::npos) << log;
	EXPECT_EQ(snprintf(buf, sizeof(buf), "x%qy"), 1);
	EXPECT_STREQ(buf, "x");
	EXPECT_EQ(snprintf(buf, sizeof(buf), "tail%"), 4);
	EXPECT_STREQ(buf, "tail");
	EXPECT_EQ(hosted_take_log().find("Please remove"), std::string::npos) << "warns once";
}

TEST(Vsprintf, PointerDirectiveSwallowsAlphanumerics)
{
	int x;
	std::string s = F("%pxyz9!", &x);
	EXPECT_EQ(s.size(), 17u);
	EXPECT_EQ(s.back(), '!');
}

TEST(NumToStr, RightAlignedNoTerminator)
{
	char buf[8];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(num_to_str(buf, 3, 1000, 0), 0);
	EXPECT_EQ(buf[0], '#');
	EXPECT_EQ(num_to_str(buf, 8, 42, 5), 5);
	EXPECT_EQ(std::string(buf, 6), "   42#");
	EXPECT_EQ(num_to_str(buf, 4, 7, 5), 0) << "width beyond size";
	EXPECT_EQ(num_to_str(buf, 8, 0, 0), 1);
	EXPECT_EQ(buf[0], '0');
}

TEST(Kasprintf, AllocatesExactly)
{
	char *p = kasprintf(GFP_KERNEL, "%s-%d", "gpio", 7);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "gpio-7");
	kfree(p);
	hosted_fail_allocations_after(0);
	EXPECT_EQ(kasprintf(GFP_KERNEL, "x"), nullptr);
	hosted_fail_allocations_after(-1);
}

const char *kvas_const(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return r;
}

TEST(Kasprintf, ConstFormsStillGiveTheText)
{
	const char *a = kvas_const("plain");
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a, "plain");
	const char *b = kvas_const("%s", "arg");
	EXPECT_STREQ(b, "arg");
	const char *c = kvas_const("%d", 3);
	EXPECT_STREQ(c, "3");
	kfree(a);
	kfree(b);
	kfree(c);
}

// Pointer extensions.

TEST(PointerExt, RawPointers)
{
	EXPECT_EQ(F("%px", (void *)nullptr), "0000000000000000");
	EXPECT_EQ(F("%10px", (void *)0x1234), "      1234");
	EXPECT_EQ(F("%px", (void *)0xffff888012345678), "ffff888012345678");
	EXPECT_EQ(F("%p", (void *)nullptr), "0000000000000000");
	EXPECT_EQ(F("%p", ERR_PTR(-ENOMEM)), "fffffffffffffff4");
}

TEST(PointerExt, HashedPointers)
{
	void *p = reinterpret_cast<void *>(0xffff888001234560UL);
	unsigned long h;
	// The key is filled once per program: the "not yet" state comes first.
	EXPECT_EQ(ptr_to_hashval(p, &h), -EBUSY);
	EXPECT_EQ(F("%p", p), "(____ptrval____)");
	EXPECT_EQ(F("%20p|", p), "(____ptrval____)|");

	vsprintf_init_hashval();
	EXPECT_EQ(ptr_to_hashval(p, &h), 0);
	std::string a = F("%p", p), b = F("%p", p);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a.size(), 16u);
	EXPECT_EQ(a.substr(0, 8), "00000000");
	std::ostringstream want;
	want << std::hex << std::setw(16) << std::setfill('0') << h;
	EXPECT_EQ(a, want.str());
	EXPECT_NE(F("%p", (char *)p + 16), a);
	EXPECT_EQ(F("%pK", p), a) << "kptr_restrict 0 hashes";

	kptr_restrict = 2;
	EXPECT_EQ(F("%pK", p), "0000000000000000");
	kptr_restrict = 1;
	EXPECT_EQ(F("%pK", p), "0000000000000000");
	kptr_restrict = 0;

	no_hash_pointers = true;
	EXPECT_EQ(F("%p", p), "ffff888001234560");
	no_hash_pointers = false;

	debug_boot_weak_hash = 1;
	unsigned long weak = (0xffff888001234560UL * 0x61C8864680B583EBUL) >> 32;
	std::ostringstream weak_text;
	weak_text << std::hex << std::setw(16) << std::setfill('0') << weak;
	EXPECT_EQ(F("%p", p), weak_text.str());
	debug_boot_weak_hash = 0;
}

TEST(PointerExt, NoHashBannerPrintedOnce)
{
	hosted_take_log();
	no_hash_pointers_enable(nullptr);
	no_hash_pointers_enable(nullptr);
	std::string log = hosted_take_log();
	size_t n = 0;
	for (size_t at = log.find("** administrator!"); at != std::string::npos;
	     at = log.find("** administrator!", at + 1))
		n++;
	EXPECT_EQ(n, 1u) << log;
	EXPECT_NE(log.find("** This system shows unhashed kernel memory addresses   **"),
		  std::string::npos);
	EXPECT_TRUE(no_hash_pointers);
	void *p = reinterpret_cast<void *>(0xffff888001234560UL);
	EXPECT_EQ(F("%p", p), "ffff888001234560");
	no_hash_pointers = false;
}

TEST(PointerExt, ErrorPointers)
{
	EXPECT_EQ(F("%pe", ERR_PTR(-ENOMEM)), "-ENOMEM");
	EXPECT_EQ(F("%pe", ERR_PTR(-1234)), "-1234");
	EXPECT_EQ(F("%10pe", ERR_PTR(-EINVAL)), "   -EINVAL");
	EXPECT_EQ(F("%pe", ERR_PTR(-EPROBE_DEFER)), "-EPROBE_DEFER");
	EXPECT_EQ(F("%pe", (void *)nullptr), "0000000000000000");
}

TEST(PointerExt, Symbols)
{
	hosted_add_symbol(0xffffffff81000000UL, 0x100, "start_kernel", nullptr);
	hosted_add_symbol(0xffffffffc0000000UL, 0x40, "mod_fn", "mymod");
	EXPECT_EQ(F("%pS", (void *)0xffffffff81000010UL), "start_kernel+0x10/0x100");
	EXPECT_EQ(F("%pSR", (void *)0xffffffff81000010UL), "start_kernel+0x10/0x100");
	EXPECT_EQ(F("%ps", (void *)0xffffffff81000010UL), "start_kernel");
	EXPECT_EQ(F("%pS", (void *)0xffffffffc0000004UL), "mod_fn+0x4/0x40 [mymod]");
	EXPECT_EQ(F("%ps", (void *)0xffffffffc0000004UL), "mod_fn [mymod]");
	EXPECT_EQ(F("%pB", (void *)0xffffffff81000100UL), "start_kernel+0x100/0x100")
		<< "a return address just past the end";
	EXPECT_EQ(F("%pS", (void *)0x1234), "0x1234");
	EXPECT_EQ(F("%30pS|", (void *)0xffffffff81000010UL), "       start_kernel+0x10/0x100|");
}

TEST(PointerExt, Resources)
{
	struct resource r = {};
	r.start = 0xfed00000;
	r.end = 0xfed003ff;
	r.flags = 0x200;
	EXPECT_EQ(F("%pR", &r), "[mem 0xfed00000-0xfed003ff]");
	EXPECT_EQ(F("%pr", &r), "[mem 0xfed00000-0xfed003ff flags 0x200]");
	r.flags = 0x200 | 0x100000 | 0x2000 | 0x200000 | 0x10000000;
	EXPECT_EQ(F("%pR", &r), "[mem 0xfed00000-0xfed003ff 64bit pref window disabled]");
	r.flags = 0x100;
	r.start = r.end = 0x60;
	EXPECT_EQ(F("%pR", &r), "[io  0x0060]");
	r.flags = 0x400;
	r.start = 9;
	r.end = 11;
	EXPECT_EQ(F("%pR", &r), "[irq 9-11]");
	r.flags = 0x1000;
	r.start = 0;
	r.end = 0xff;
	EXPECT_EQ(F("%pR", &r), "[bus 00-ff]");
	r.flags = 0x200 | 0x20000000;
	r.start = 0;
	r.end = 0xfff;
	EXPECT_EQ(F("%pR", &r), "[mem size 0x00001000]");
	r.flags = 0;
	EXPECT_EQ(F("%pR", &r), "[??? 0x00000000-0x00000fff flags 0x0]");
	EXPECT_EQ(F("%pR", (void *)nullptr), "(null)");
}

TEST(PointerExt, HexBytes)
{
	const unsigned char b[100] = {1, 2, 3, 0xab};
	EXPECT_EQ(F("%ph", b), "01");
	EXPECT_EQ(F("%*ph", 4, b), "01 02 03 ab");
	EXPECT_EQ(F("%*phC", 4, b), "01:02:03:ab");
	EXPECT_EQ(F("%*phD", 4, b), "01-02-03-ab");
	EXPECT_EQ(F("%*phN", 3, b), "010203");
	EXPECT_EQ(F("%*ph", 0, b), "");
	EXPECT_EQ(F("%*ph", 100, b).size(), 64u * 3 - 1) << "cut to 64 bytes";
	EXPECT_EQ(F("%*ph", 0, (void *)nullptr), "") << "nothing to print: no pointer test";
	EXPECT_EQ(F("%ph", (void *)nullptr), "(null)");
}

TEST(PointerExt, Bitmaps)
{
	unsigned long bits[2] = {~0UL, ~0UL};
	EXPECT_EQ(F("%*pb", 0, bits), "");
	EXPECT_EQ(F("%*pb", 32, bits), "ffffffff");
	EXPECT_EQ(F("%*pb", 33, bits), "1,ffffffff");
	unsigned long one[1] = {1};
	EXPECT_EQ(F("%*pb", 40, one), "00,00000001");
	unsigned long l[1] = {0x387 | (1UL << 63)};
	EXPECT_EQ(F("%*pbl", 64, l), "0-2,7-9,63");
	unsigned long e[1] = {0};
	EXPECT_EQ(F("%*pbl", 64, e), "");
	unsigned long wide[2] = {1UL << 63, 3};
	EXPECT_EQ(F("%*pbl", 128, wide), "63-65");
	EXPECT_EQ(F("%*pb", 96, wide), "00000003,80000000,00000000");
}

TEST(PointerExt, MacAddresses)
{
	const unsigned char m[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	EXPECT_EQ(F("%pM", m), "00:11:22:33:44:55");
	EXPECT_EQ(F("%pMR", m), "55:44:33:22:11:00");
	EXPECT_EQ(F("%pMF", m), "00-11-22-33-44-55");
	EXPECT_EQ(F("%pm", m), "001122334455");
	EXPECT_EQ(F("%pmR", m), "554433221100");
}

TEST(PointerExt, Ipv4)
{
	const unsigned char a[4] = {10, 0, 0, 1};
	EXPECT_EQ(F("%pI4", a), "10.0.0.1");
	EXPECT_EQ(F("%pI4h", a), "1.0.0.10");
	EXPECT_EQ(F("%pI4l", a), "1.0.0.10");
	EXPECT_EQ(F("%pI4n", a), "10.0.0.1");
	EXPECT_EQ(F("%pi4", a), "010.000.000.001");
	EXPECT_EQ(F("%20pI4", a), "            10.0.0.1");
	const unsigned char b[4] = {255, 255, 255, 255};
	EXPECT_EQ(F("%pI4", b), "255.255.255.255");
	EXPECT_EQ(F("%pI5", a), "(%pI?)");
	EXPECT_EQ(F("%pi5", a), "(%pi?)");
}

std::vector<unsigned char> v6(std::initializer_list<unsigned> groups)
{
	std::vector<unsigned char> out;
	for (unsigned g : groups) {
		out.push_back(g >> 8);
		out.push_back(g & 0xff);
	}
	return out;
}

TEST(PointerExt, Ipv6)
{
	auto a = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
	EXPECT_EQ(F("%pI6", a.data()), "2001:0db8:0000:0000:0000:0000:0000:0001");
	EXPECT_EQ(F("%pi6", a.data()), "20010db8000000000000000000000001");
	EXPECT_EQ(F("%pI6c", a.data()), "2001:db8::1");
	EXPECT_EQ(F("%pi6c", a.data()), "20010db8000000000000000000000001");
	struct Case {
		std::vector<unsigned char> addr;
		const char *want;
	} cases[] = {
		{v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
		{v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
		{v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
		{v6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0"},
		{v6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
		{v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
		{v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
		{v6({0xfe80, 0, 0, 0, 0, 0x5efe, 0x0102, 0x0304}), "fe80::5efe:1.2.3.4"},
		{v6({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0x0102, 0x0304}), "fe80::200:5efe:1.2.3.4"},
		{v6({0xabcd, 0x1234, 0x0f, 0xf0, 0x100, 0, 0, 0}), "abcd:1234:f:f0:100::"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(F("%pI6c", c.addr.data()), c.want);
}

TEST(PointerExt, SocketAddresses)
{
	struct {
		uint16_t family;
		uint16_t port;
		unsigned char addr[4];
		unsigned char pad[8];
	} sin = {2, 0x901f, {192, 168, 0, 1}, {}};
	EXPECT_EQ(F("%pISp", &sin), "192.168.0.1:8080");
	EXPECT_EQ(F("%pIS", &sin), "192.168.0.1");
	EXPECT_EQ(F("%piSp", &sin), "192.168.000.001:8080");
	EXPECT_EQ(F("%pISph", &sin), "1.0.168.192:8080");

	struct {
		uint16_t family;
		uint16_t port;
		uint32_t flowinfo;
		unsigned char addr[16];
		uint32_t scope;
	} sin6 = {10, 0x5000, 0x45230100, {}, 2};
	auto a = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1});
	memcpy(sin6.addr, a.data(), 16);
	EXPECT_EQ(F("%pISpsc", &sin6), "[fe80::1]:80%2");
	EXPECT_EQ(F("%pISpc", &sin6), "[fe80::1]:80");
	EXPECT_EQ(F("%pISc", &sin6), "fe80::1");
	EXPECT_EQ(F("%pISfp", &sin6), "[fe80:0000:0000:0000:0000:0000:0000:0001]:80/74565") << "flow label 0x12345";
	EXPECT_EQ(F("%piSc", &sin6), "fe800000000000000000000000000001");

	uint16_t other[8] = {1};
	EXPECT_EQ(F("%pIS", other), "(einval)");
}

TEST(PointerExt, Uuids)
{
	unsigned char u[16];
	for (int i = 0; i < 16; i++)
		u[i] = i;
	EXPECT_EQ(F("%pU", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(F("%pUb", u), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(F("%pUl", u), "03020100-0504-0706-0809-0a0b0c0d0e0f");
	u[15] = 0xab;
	EXPECT_EQ(F("%pUB", u), "00010203-0405-0607-0809-0A0B0C0D0EAB");
	EXPECT_EQ(F("%pUL", u), "03020100-0504-0706-0809-0A0B0C0D0EAB");
}

TEST(PointerExt, EscapedBuffers)
{
	const char s[] = "a\tb\"\x80\n";
	EXPECT_EQ(F("%*pE", 6, s), "a\\tb\"\\200\\n") << "printable bytes pass by default";
	EXPECT_EQ(F("%*pEc", 4, s), "a\tb\\\"");
	EXPECT_EQ(F("%*pEh", 2, s), "\\x61\\x09");
	EXPECT_EQ(F("%*pEs", 3, s), "a\\tb");
	EXPECT_EQ(F("%pE", s), "a");
	EXPECT_EQ(F("%*pE", 0, s), "");
	EXPECT_EQ(F("%*pEo", 1, s), "\\141");
}

std::string nested(const char *outer, const char *inner, ...)
{
	va_list ap;
	va_start(ap, inner);
	struct va_format vaf = {inner, &ap};
	std::string r = F(outer, &vaf);
	va_end(ap);
	return r;
}

TEST(PointerExt, NestedFormat)
{
	EXPECT_EQ(nested("[%pV]", "%d-%s", 5, "x"), "[5-x]");
	EXPECT_EQ(nested("%10pV|", "%s", "ab"), "ab|") << "width is ignored";
}

TEST(PointerExt, SmallValues)
{
	uint64_t feat = 0x1234;
	EXPECT_EQ(F("%pNF", &feat), "0x0000000000001234");
	EXPECT_EQ(F("%pNx", &feat), "(%pN?)");
	uint64_t phys = 0xfee00000;
	EXPECT_EQ(F("%pa", &phys), "0x00000000fee00000");
	EXPECT_EQ(F("%pap", &phys), "0x00000000fee00000");
	EXPECT_EQ(F("%pad", &phys), "0x00000000fee00000");
	uint32_t cc = 0x34325241;
	EXPECT_EQ(F("%p4cc", &cc), "AR24 little-endian (0x34325241)");
	cc |= 1u << 31;
	EXPECT_EQ(F("%p4cc", &cc), "AR24 big-endian (0xb4325241)");
	uint32_t odd = 0x00010041;
	EXPECT_EQ(F("%p4cc", &odd), "A... little-endian (0x00010041)");
	EXPECT_EQ(F("%p4x", &cc), "(%p4?)");
	EXPECT_EQ(F("%pks", "kernel"), "kernel");
	EXPECT_EQ(F("%pus", "user"), "user");
	EXPECT_EQ(F("%pkx", "x"), "(einval)");
	EXPECT_EQ(F("%pOF", &cc), "(%pOF?)");
	EXPECT_EQ(F("%pOFn", &cc), "(%pOF?)");
	EXPECT_EQ(F("%pOx", &cc), "(%pO?)");
}

TEST(PointerExt, RustOnlyExtensionWarns)
{
	hosted_take_log();
	int x;
	EXPECT_EQ(F("%pA", &x), "(%pA?)");
	EXPECT_NE(hosted_take_log().find("Please remove %pA from non-Rust code"), std::string::npos);
}

TEST(PointerExt, DatesAndTimes)
{
	struct rtc_time tm = {};
	tm.tm_year = 124;
	tm.tm_mon = 2;
	tm.tm_mday = 1;
	tm.tm_hour = 12;
	tm.tm_min = 34;
	tm.tm_sec = 56;
	EXPECT_EQ(F("%ptR", &tm), "2024-03-01T12:34:56");
	EXPECT_EQ(F("%ptRs", &tm), "2024-03-01 12:34:56");
	EXPECT_EQ(F("%ptRd", &tm), "2024-03-01");
	EXPECT_EQ(F("%ptRt", &tm), "12:34:56");
	EXPECT_EQ(F("%ptRr", &tm), "0124-02-01T12:34:56");
	EXPECT_EQ(F("%ptRdr", &tm), "0124-02-01");
	long long t = 1709296496; // 2024-03-01T12:34:56Z
	EXPECT_EQ(F("%ptT", &t), "2024-03-01T12:34:56");
	EXPECT_EQ(F("%ptTt", &t), "12:34:56");
	long long leap = 951782400; // 2000-02-29
	EXPECT_EQ(F("%ptTd", &leap), "2000-02-29");
	long long before = -1;
	EXPECT_EQ(F("%ptT", &before), "1969-12-31T23:59:59");
	EXPECT_EQ(F("%ptT", (void *)nullptr), "(null)");
	EXPECT_EQ(F("%ptX", &t), "(%pt?)");
}

TEST(PointerExt, FlagWords)
{
	unsigned int g = 0;
	EXPECT_EQ(F("%pGg", &g), "");
	g = 0x10;
	EXPECT_EQ(F("%pGg", &g), "0x10") << "no name table in this build";
	unsigned long page = 0x17ffffc0000000UL;
	EXPECT_EQ(F("%pGp", &page), "0x17ffffc0000000(node=0|zone=2|lastcpupid=0x1fffff)");
	unsigned long with_low = page | 0x5;
	EXPECT_EQ(F("%pGp", &with_low), "0x17ffffc0000005(0x5|node=0|zone=2|lastcpupid=0x1fffff)");
	EXPECT_EQ(F("%pGx", &g), "(%pG?)");
}

} // namespace

#include <kavro/errname.h>
#include <kavro/string_helpers.h>

namespace {

TEST(ErrName, NamesBySign)
{
	EXPECT_STREQ(errname(-ENOMEM), "-ENOMEM");
	EXPECT_STREQ(errname(ENOMEM), "ENOMEM");
	EXPECT_STREQ(errname(-EHWPOISON), "-EHWPOISON");
	EXPECT_STREQ(errname(-ERECALLCONFLICT), "-ERECALLCONFLICT");
	EXPECT_STREQ(errname(518), "EOPENSTALE");
	EXPECT_EQ(errname(0), nullptr);
	EXPECT_EQ(errname(41), nullptr);
	EXPECT_EQ(errname(-520), nullptr);
	EXPECT_EQ(errname(134), nullptr);
	EXPECT_EQ(errname(531), nullptr);
	EXPECT_EQ(errname(INT_MIN), nullptr);
}

std::string escape(const std::string &in, unsigned int flags, const char *only = nullptr)
{
	int need = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
	std::string out(need, '#');
	EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only), need);
	// A short destination gets a prefix and the same count.
	if (need > 1) {
		std::string part(need - 1, '#');
		EXPECT_EQ(string_escape_mem(in.data(), in.size(), part.data(), part.size(), flags, only),
			  need);
		EXPECT_EQ(part, out.substr(0, need - 1));
	}
	return out;
}

TEST(StringEscape, ClassesAndModifiers)
{
	EXPECT_EQ(escape("\t", ESC_SPACE), "\\t");
	EXPECT_EQ(escape("\t", ESC_HEX), "\\x09");
	EXPECT_EQ(escape("\t", ESC_OCTAL), "\\011");
	EXPECT_EQ(escape("\x80", ESC_ANY_NP), "\\200");
	EXPECT_EQ(escape("a\"b", ESC_HEX, "\""), "a\\x22b");
	EXPECT_EQ(escape(std::string("\0\a\e\\", 4), ESC_NULL | ESC_SPECIAL), "\\0\\a\\e\\\\");
	EXPECT_EQ(escape("ab\x7f", ESC_OCTAL | ESC_NAP), "ab\\177");
	EXPECT_EQ(escape("a\xe9", ESC_OCTAL | ESC_NA), "a\\351");
	EXPECT_EQ(escape("a\n", ESC_OCTAL | ESC_NP | ESC_APPEND, "a"), "\\141\\012")
		<< "append mode escapes the dictionary despite NP";
	EXPECT_EQ(escape("q\x01", ESC_SPACE), "q\x01") << "uncovered bytes pass through";
}

TEST(StringHelpers, Matching)
{
	EXPECT_TRUE(sysfs_streq("on\n", "on"));
	EXPECT_TRUE(sysfs_streq("on", "on\n"));
	EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
	EXPECT_FALSE(sysfs_streq("o", "on"));
	const char *const arr[] = {"a", nullptr, "c"};
	EXPECT_EQ(match_string(arr, 3, "a"), 0);
	EXPECT_EQ(match_string(arr, 3, "c"), -EINVAL) << "a NULL entry ends the table";
	EXPECT_EQ(__sysfs_match_string(arr, 3, "a\n"), 0);
	char buf[4] = {'x', 'x', 'x', 'x'};
	memcpy_and_pad(buf, 4, "abcdefgh", 8, 0);
	EXPECT_EQ(std::string(buf, 4), "abcd");
	memcpy_and_pad(buf, 4, "z", 1, '-');
	EXPECT_EQ(std::string(buf, 4), "z---");
	char s[] = "a.b.c";
	EXPECT_STREQ(strreplace(s, '.', '/'), "a/b/c");
}

} // namespace

namespace {

template <typename... Args> std::string two_stage(const char *fmt, Args... args)
{
	u32 words[64];
	memset(words, 0xa5, sizeof(words));
	int n = bprintf(words, 64, fmt, args...);
	EXPECT_LE(n, 64);
	char out[256];
	int len = bstr_printf(out, sizeof(out), fmt, words);
	EXPECT_EQ((size_t)len, strlen(out));
	EXPECT_EQ(std::string(out), F(fmt, args...)) << "two stages differ from one for " << fmt;
	return out;
}

TEST(BinaryPrintf, PackingLayout)
{
	u32 w[8] = {};
	EXPECT_EQ(bprintf(w, 8, "%d %lld", 1, 2LL), 3);
	EXPECT_EQ(w[0], 1u);
	EXPECT_EQ(w[1], 2u);
	EXPECT_EQ(w[2], 0u);
	char out[16];
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%d %lld", w), 3);
	EXPECT_STREQ(out, "1 2");

	memset(w, 0, sizeof(w));
	EXPECT_EQ(bprintf(w, 8, "%c%d", 'x', 7), 2) << "int aligned after the char";
	EXPECT_EQ(w[0] & 0xff, (u32)'x');
	EXPECT_EQ(w[1], 7u);

	EXPECT_EQ(bprintf(w, 8, "%s", (char *)nullptr), 2);
	EXPECT_EQ(std::string((char *)w), "(null)");

	u32 one[1] = {0xdeadbeef};
	EXPECT_EQ(bprintf(one, 1, "%lld", 5LL), 2) << "needs two words";
	EXPECT_EQ(one[0], 0xdeadbeefu) << "nothing stored when it does not fit";
	EXPECT_EQ(bprintf(one, 0, "%pI4", "\x0a\x00\x00\x01"), 3) << "no write before a zero capacity";
	u32 two[2];
	EXPECT_EQ(bprintf(two, 2, "%pI4", "\x0a\x00\x00\x01"), 3) << "the terminator counts";
	u32 three[3];
	EXPECT_EQ(bprintf(three, 3, "%pI4", "\x0a\x00\x00\x01"), 3);
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%pI4", three), 8);
	EXPECT_STREQ(out, "10.0.0.1") << "a retry with the returned size holds the whole text";
}

TEST(BinaryPrintf, SameTextAsOneStage)
{
	const unsigned char ip[4] = {10, 0, 0, 1};
	unsigned long bits[1] = {0x387};
	two_stage("%d|%u|%x|%hhd|%hu|%ld|%zu|%c|%5s|%-3d|", -1, 2u, 0xabu, 0x1ff, 70000, -9L,
		  (size_t)8, 'q', "ab", 4);
	two_stage("%*d|%.*s|", 5, 3, 2, "xyz");
	EXPECT_EQ(two_stage("%pI4 %d", ip, 42), "10.0.0.1 42");
	EXPECT_EQ(two_stage("%*pbl", 16, bits), "0-2,7-9");
	hosted_add_symbol(0xffffffff81200000UL, 0x10, "late_fn", nullptr);
	EXPECT_EQ(two_stage("%pS", (void *)0xffffffff81200004UL), "late_fn+0x4/0x10");
	EXPECT_EQ(two_stage("%pe %px", ERR_PTR(-EIO), (void *)0x10), "-EIO 0000000000000010");
}

TEST(BinaryPrintf, ShortOutputKeepsArgumentPositions)
{
	const unsigned char ip[4] = {10, 0, 0, 1};
	u32 words[16];
	bprintf(words, 16, "%pI4%pI4%d", ip, ip, 77);
	char out[4];
	EXPECT_EQ(bstr_printf(out, sizeof(out), "%pI4%pI4%d", words), 18);
	char big[32];
	EXPECT_EQ(bstr_printf(big, sizeof(big), "%pI4%pI4%d", words), 18);
	EXPECT_STREQ(big, "10.0.0.110.0.0.177");
}

} // namespace

#include <kavro/blkdev.h>
#include <kavro/clk.h>
#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/property.h>
#include <kavro/tracepoint-defs.h>

// Stand-ins for the clock framework and the firmware-node tree, which the
// object extensions ask for names.
struct clk {
	const char *name;
};

// A node of the tree: the handle the printer sees, and what the stand-in
// tree operations below read.
struct test_fwnode {
	fwnode_handle fwnode;
	const char *prefix;
	const char *name;
	test_fwnode *parent;
	int refs;
};

static test_fwnode *to_test_fwnode(const fwnode_handle *fwnode)
{
	return fwnode ? container_of(const_cast<fwnode_handle *>(fwnode), test_fwnode, fwnode) : nullptr;
}

extern "C" {
const char *__clk_get_name(const struct clk *clk)
{
	return clk ? clk->name : nullptr;
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return to_test_fwnode(fwnode)->name;
}

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	return to_test_fwnode(fwnode)->prefix;
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	unsigned int n = 0;
	for (const test_fwnode *p = to_test_fwnode(fwnode)->parent; p; p = p->parent)
		n++;
	return n;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	test_fwnode *node = to_test_fwnode(fwnode);
	while (node && depth--)
		node = node->parent;
	if (!node)
		return nullptr;
	node->refs++;
	return &node->fwnode;
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode)
		to_test_fwnode(fwnode)->refs--;
}

// A VMA-flag name table with a composite name first, as the tables order them.
extern const struct trace_print_flags vmaflag_names[];
const struct trace_print_flags vmaflag_names[] = {
	{0x3, "rw"},
	{0x1, "read"},
	{0x2, "write"},
	{0x4, "exec"},
	{0, nullptr},
};
}

namespace {

// A small tree: the root is its own parent and is named "/".
struct DentryTree {
	DentryTree()
	{
		link(root, root, "/");
		link(a, root, "a");
		link(b, a, "b");
		link(c, b, "c");
		link(long_name, root, "abcdef");
	}
	static void link(dentry &d, dentry &parent, const char *name)
	{
		d.d_parent = &parent;
		d.d_name.name = reinterpret_cast<const unsigned char *>(name);
	}
	dentry root{}, a{}, b{}, c{}, long_name{};
};

TEST(PointerExt, DirectoryEntries)
{
	DentryTree t;
	struct {
		const char *fmt;
		const dentry *d;
		const char *text;
	} cases[] = {
		{"%pd", &t.c, "c"},
		{"%pd2", &t.c, "b/c"},
		{"%pd3", &t.c, "a/b/c"},
		{"%pd4", &t.c, "/a/b/c"},
		{"%pd4", &t.a, "/a"},
		{"%pd2", &t.a, "/a"},
		{"%pd", &t.root, "/"},
		{"%pd4", &t.root, "/"},
		{"%pd5", &t.c, "c"},
		{"%.3pd", &t.long_name, "abc"},
		{"%.4pd2", &t.c, "b/c"},
		{"%.2pd2", &t.c, "b/"},
		{"%8pd2|", &t.c, "     b/c|"},
		{"%-5pd|", &t.c, "c    |"},
		{"%pd", nullptr, "(null)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(F(c.fmt, c.d), c.text) << c.fmt;

	struct file f = {};
	f.f_path.dentry = &t.c;
	EXPECT_EQ(F("%pD", &f), "c");
	EXPECT_EQ(F("%pD3", &f), "a/b/c");
	EXPECT_EQ(F("%pD", (void *)nullptr), "(null)");
	EXPECT_EQ(F("%pD", ERR_PTR(-ENOENT)), "(efault)");
	f.f_path.dentry = nullptr;
	EXPECT_EQ(F("%pD", &f), "(null)") << "the entry is tested too";
}

TEST(PointerExt, BlockDevices)
{
	struct {
		const char *disk;
		int partno;
		const char *fmt;
		const char *text;
	} cases[] = {
		{"sda", 0, "%pg", "sda"},
		{"sda", 1, "%pg", "sda1"},
		{"sda", 3, "%pg", "sda3"},
		{"mmcblk0", 3, "%pg", "mmcblk0p3"},
		{"nvme0n1", 2, "%pg", "nvme0n1p2"},
		{"sda", 12, "%pg", "sda12"},
	};
	for (const auto &c : cases) {
		gendisk disk = {};
		__builtin_memcpy(disk.disk_name, c.disk, __builtin_strlen(c.disk) + 1);
		block_device bdev = {};
		bdev.bd_disk = &disk;
		atomic_set(&bdev.__bd_flags, c.partno | 0x100);
		EXPECT_EQ(F(c.fmt, &bdev), c.text) << c.disk << " " << c.partno;
	}
	EXPECT_EQ(F("%pg", (void *)nullptr), "(null)");
}

TEST(PointerExt, Clocks)
{
	clk ref = {"ref_clk"};
	EXPECT_EQ(F("%pC", &ref), "ref_clk");
	EXPECT_EQ(F("%pCn", &ref), "ref_clk");
	EXPECT_EQ(F("%10pC|", &ref), "   ref_clk|");
	EXPECT_EQ(F("%pC", (void *)nullptr), "(null)");
}

TEST(PointerExt, FirmwareNodes)
{
	test_fwnode root = {{}, "", "", nullptr, 0};
	test_fwnode soc = {{}, "/", "soc", &root, 0};
	test_fwnode uart = {{}, "/", "uart@0", &soc, 0};
	struct {
		const char *fmt;
		fwnode_handle *node;
		const char *text;
	} cases[] = {
		{"%pfw", &uart.fwnode, "/soc/uart@0"},
		{"%pfwf", &uart.fwnode, "/soc/uart@0"},
		{"%pfw", &root.fwnode, ""},
		{"%pfwP", &uart.fwnode, "uart@0"},
		{"%.4pfwP", &uart.fwnode, "uart"},
		{"%10pfwP|", &uart.fwnode, "    uart@0|"},
		{"%-13pfw|", &uart.fwnode, "/soc/uart@0  |"},
		{"%pfx", &uart.fwnode, "(%pf?)"},
		{"%pf", &uart.fwnode, "(%pf?)"},
		{"%pfw", nullptr, "(null)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(F(c.fmt, c.node), c.text) << c.fmt;
	EXPECT_EQ(root.refs, 0) << "every parent reference is dropped";
	EXPECT_EQ(soc.refs, 0);
}

TEST(PointerExt, NamedFlagWords)
{
	struct {
		unsigned long flags;
		const char *text;
	} cases[] = {
		{0, ""},
		{0x1, "read"},
		{0x3, "rw"},
		{0x7, "rw|exec"},
		{0x6, "write|exec"},
		{0x13, "rw|0x10"},
		{0x10, "0x10"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(F("%pGv", &c.flags), c.text) << std::hex << c.flags;
}

} // namespace

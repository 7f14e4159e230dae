// Bitmap text forms: tables of accepted and rejected mask and list texts,
// user-buffer parsing, and the page and window printers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bitmap-str.h>
#include <kavro/bitmap.h>
#include <kavro/errno.h>
#include "user_addr.h"

extern "C" void hosted_user_fault_range(const void *start, size_t len);

namespace {

// A bitmap with a guard word after it, poisoned, so writes past
// BITS_TO_LONGS(nbits) words and reliance on old contents both show.
struct Map {
	explicit Map(unsigned n) : nbits(n), w(BITS_TO_LONGS(n) + 1, 0xa5a5a5a5a5a5a5a5UL) {}
	unsigned nbits;
	std::vector<unsigned long> w;
	unsigned long *p() { return w.data(); }
	std::set<unsigned> members() const
	{
		std::set<unsigned> s;
		for (unsigned i = 0; i < nbits; i++)
			if ((w[i / 64] >> (i % 64)) & 1)
				s.insert(i);
		return s;
	}
	bool guard_intact() const { return w.back() == 0xa5a5a5a5a5a5a5a5UL; }
};

std::set<unsigned> range(unsigned first, unsigned last)
{
	std::set<unsigned> s;
	for (unsigned i = first; i <= last; i++)
		s.insert(i);
	return s;
}

std::set<unsigned> bits_of(unsigned long value)
{
	std::set<unsigned> s;
	for (unsigned i = 0; i < 64; i++)
		if ((value >> i) & 1)
			s.insert(i);
	return s;
}

struct ParseCase {
	const char *text;
	unsigned nbits;
	int ret;
	std::set<unsigned> want; // checked only when ret is 0
};

TEST(BitmapParse, mask_form_table)
{
	const ParseCase cases[] = {
		{"f", 4, 0, {0, 1, 2, 3}},
		{"ff", 4, -EOVERFLOW, {}},
		{"1,00000000", 64, 0, {32}},
		{"100000000", 64, -EOVERFLOW, {}},
		{"12345678x", 64, -EINVAL, {}},
		{"x12345678", 64, 0, bits_of(0x12345678)},
		{"ff\n00", 32, 0, range(0, 7)},
		{"", 32, 0, {}},
		{" , ,", 32, 0, {}},
		{"0000ffff,00000001", 64, 0, [] {
			 auto s = range(32, 47);
			 s.insert(0);
			 return s;
		 }()},
		{"DeadBeef", 32, 0, bits_of(0xdeadbeef)},
		{"1,0,0", 64, -EOVERFLOW, {}},
		{"0,0,1", 64, -EOVERFLOW, {}},
		{"0x1", 32, -EINVAL, {}},
		{"1 2", 64, 0, {1, 32}},
		{"3", 0, -EOVERFLOW, {}},
		{"8000", 15, -EOVERFLOW, {}},
		{"4000", 15, 0, {14}},
	};
	for (const ParseCase &c : cases) {
		Map m(c.nbits);
		int ret = bitmap_parse(c.text, UINT_MAX, m.p(), (int)c.nbits);
		EXPECT_EQ(ret, c.ret) << "\"" << c.text << "\" nbits " << c.nbits;
		if (ret == 0 && c.ret == 0)
			EXPECT_EQ(m.members(), c.want) << "\"" << c.text << "\"";
		EXPECT_TRUE(m.guard_intact()) << "\"" << c.text << "\" wrote past the map";
	}
}

TEST(BitmapParse, mask_form_stops_at_buflen_and_clears_high_members)
{
	Map m(96);
	std::fill(m.w.begin(), m.w.end() - 1, ~0UL);
	ASSERT_EQ(bitmap_parse("ffff,1", 3, m.p(), 96), 0) << "only \"fff\" is looked at";
	EXPECT_EQ(m.members(), range(0, 11));
}

TEST(BitmapParse, list_form_table)
{
	const ParseCase cases[] = {
		{"0-3,8", 32, 0, {0, 1, 2, 3, 8}},
		{"0-31:2/8", 32, 0, {0, 1, 8, 9, 16, 17, 24, 25}},
		{"all:1/16", 32, 0, {0, 16}},
		{"N", 32, 0, {31}},
		{"1-N", 32, 0, range(1, 31)},
		{"ALL", 32, 0, range(0, 31)},
		{"4-2", 32, -EINVAL, {}},
		{"0-32", 32, -ERANGE, {}},
		{"3:1/2", 32, -EINVAL, {}},
		{"0-7:3", 32, -EINVAL, {}},
		{"0-7:3/2", 32, -EINVAL, {}},
		{"0-7:1/0", 32, -EINVAL, {}},
		{"", 32, 0, {}},
		{"1\n2", 32, 0, {1}},
		{"1 \n2", 32, 0, {1, 2}},
		{"0-3:1/2\n5", 32, 0, {0, 2, 5}},
		{"4294967296", 32, -EOVERFLOW, {}},
		{"99999999999999999999", 32, -EOVERFLOW, {}},
		{"5", 5, -ERANGE, {}},
		{"0-3x", 32, -EINVAL, {}},
		{"allx", 32, -EINVAL, {}},
		{"0-7:2/4N", 16, 0, {0, 1, 4, 5, 15}},
		{"-1", 32, -EINVAL, {}},
		{"+1", 32, -EINVAL, {}},
		{"1-", 32, -EINVAL, {}},
		{"n", 32, -EINVAL, {}},
		{" 3 ,\t5\xa0,7 ", 32, 0, {3, 5, 7}},
		{"2-6:5/5", 32, 0, range(2, 6)},
		{"1-30:1/4294967295", 32, 0, {1}},
	};
	for (const ParseCase &c : cases) {
		Map m(c.nbits);
		int ret = bitmap_parselist(c.text, m.p(), (int)c.nbits);
		EXPECT_EQ(ret, c.ret) << "\"" << c.text << "\" nbits " << c.nbits;
		if (ret == 0 && c.ret == 0)
			EXPECT_EQ(m.members(), c.want) << "\"" << c.text << "\"";
		EXPECT_TRUE(m.guard_intact()) << "\"" << c.text << "\" wrote past the map";
	}
}

TEST(BitmapParse, failed_list_keeps_the_regions_before_the_error)
{
	Map m(32);
	EXPECT_EQ(bitmap_parselist("1,3-4,9-2,6", m.p(), 32), -EINVAL);
	EXPECT_EQ(m.members(), (std::set<unsigned>{1, 3, 4}));
}

TEST(BitmapParse, user_buffers_are_copied_and_terminated)
{
	Map m(64);
	char text[] = {'3', '-', '5', ',', '9', 'Z'}; // no NUL, and junk after ulen
	ASSERT_EQ(bitmap_parselist_user(as_user(text), 5, m.p(), 64), 0);
	EXPECT_EQ(m.members(), (std::set<unsigned>{3, 4, 5, 9}));
	char mask[] = {'1', '0', '\n', 'f'};
	ASSERT_EQ(bitmap_parse_user(as_user(mask), 4, m.p(), 64), 0);
	EXPECT_EQ(m.members(), (std::set<unsigned>{4}));

	hosted_user_fault_range(text + 2, 1);
	EXPECT_EQ(bitmap_parselist_user(as_user(text), 5, m.p(), 64), -EFAULT);
	hosted_user_fault_range(nullptr, 0);

	hosted_fail_allocations_after(0);
	EXPECT_EQ(bitmap_parse_user(as_user(mask), 4, m.p(), 64), -ENOMEM);
	hosted_fail_allocations_after(-1);
}

TEST(BitmapPrint, pagebuf_is_bounded_by_the_end_of_the_page)
{
	alignas(4096) static char page[2 * 4096];
	Map m(100);
	ASSERT_EQ(bitmap_parselist("0-3,5,64-99", m.p(), 100), 0);
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page, m.p(), 100), 12);
	EXPECT_STREQ(page, "0-3,5,64-99\n");
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page, m.p(), 100), 29);
	EXPECT_STREQ(page, "f,ffffffff,00000000,0000002f\n");

	// Six bytes before the page end leave room for five characters and the NUL.
	char *tail = page + 4096 - 6;
	page[4096] = 'x';
	EXPECT_EQ(bitmap_print_to_pagebuf(false, tail, m.p(), 100), 5);
	EXPECT_STREQ(tail, "f,fff");
	EXPECT_EQ(page[4096], 'x') << "nothing is written into the next page";
}

TEST(BitmapPrint, window_printer_returns_pieces_of_the_text)
{
	Map m(100);
	ASSERT_EQ(bitmap_parselist("0-3,5,64-99", m.p(), 100), 0);
	const std::string whole = std::string("0-3,5,64-99\n") + '\0';
	std::string got;
	char buf[5];
	for (loff_t off = 0;; off += 5) {
		int n = bitmap_print_list_to_buf(buf, m.p(), 100, off, sizeof(buf));
		ASSERT_GE(n, 0);
		if (n == 0)
			break;
		got.append(buf, n);
	}
	EXPECT_EQ(got, whole) << "the terminating NUL is the last byte of the text";
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m.p(), 100, 1000, 5), 0);
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m.p(), 100, -1, 5), -EINVAL);
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m.p(), 100, 2, 5), 5);
	EXPECT_EQ(std::string(buf, 5), "fffff");

	hosted_fail_allocations_after(0);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m.p(), 100, 0, 5), -ENOMEM);
	hosted_fail_allocations_after(-1);
}

} // namespace

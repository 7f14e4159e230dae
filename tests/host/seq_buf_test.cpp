#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/printk.h>
#include <kavro/seq_buf.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "user_addr.h"

extern "C" void hosted_user_fault_range(const void *start, size_t len);

namespace {

// A seq_buf over a guarded buffer: bytes past the size must stay untouched.
struct Buf {
	explicit Buf(size_t size) : storage(size + 8, '#') { seq_buf_init(&s, storage.data(), size); }
	// The counted text; after an overflow, what the storage still begins with
	// (the failed piece may have left a partial, uncounted tail).
	std::string text() const
	{
		if (s.len <= s.size)
			return std::string(storage.data(), s.len);
		return "<overflowed>";
	}
	bool begins_with(const std::string &t) const { return std::string(storage.data(), t.size()) == t; }
	bool guard_intact() const
	{
		for (size_t i = s.size; i < storage.size(); i++)
			if (storage[i] != '#')
				return false;
		return true;
	}
	std::vector<char> storage;
	struct seq_buf s;
};

TEST(SeqBuf, PiecesFitOrAreDroppedWhole)
{
	// Each step: operation, expected result, expected text, overflowed.
	Buf b(4);
	EXPECT_EQ(seq_buf_puts(&b.s, "abc"), 0);
	EXPECT_EQ(b.text(), "abc");
	EXPECT_EQ(b.storage[3], '\0') << "puts stores the terminator without counting it";
	EXPECT_EQ(seq_buf_putc(&b.s, 'd'), 0) << "the terminator's byte is still free";
	EXPECT_EQ(b.text(), "abcd");
	EXPECT_FALSE(seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(seq_buf_putc(&b.s, 'e'), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(b.s.len, 5u) << "overflow is marked as size + 1";
	EXPECT_EQ(seq_buf_used(&b.s), 4u);
	EXPECT_EQ(seq_buf_buffer_left(&b.s), 0u);
	EXPECT_TRUE(b.guard_intact());
}

TEST(SeqBuf, OverflowIsSticky)
{
	Buf b(8);
	seq_buf_putc(&b.s, 'a');
	EXPECT_EQ(seq_buf_putmem(&b.s, "0123456789", 10), -1);
	EXPECT_EQ(std::string(b.storage.data(), 2), "a#")
		<< "a piece that does not fit is not copied at all";
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(seq_buf_putc(&b.s, 'x'), -1) << "writers fail after an overflow";
	EXPECT_EQ(seq_buf_puts(&b.s, ""), -1);
	EXPECT_EQ(seq_buf_printf(&b.s, "y"), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));
	seq_buf_clear(&b.s);
	EXPECT_FALSE(seq_buf_has_overflowed(&b.s));
	EXPECT_STREQ(seq_buf_str(&b.s), "");
}

TEST(SeqBuf, PutsNeedsRoomForTheTerminator)
{
	struct {
		size_t size;
		const char *first;
		const char *second;
		int second_result;
		const char *text;
	} cases[] = {
		{8, "abc", "defg", 0, "abcdefg"},
		{8, "abc", "defgh", -1, "<overflowed>"},
		{4, "abc", "d", -1, "<overflowed>"},
		{1, "", "", 0, ""},
	};
	for (const auto &c : cases) {
		Buf b(c.size);
		seq_buf_puts(&b.s, c.first);
		EXPECT_EQ(seq_buf_puts(&b.s, c.second), c.second_result) << c.first << "+" << c.second;
		EXPECT_EQ(b.text(), c.text) << c.first << "+" << c.second;
		if (c.second_result)
			EXPECT_TRUE(b.begins_with(std::string(c.first).substr(0, c.size))) << c.first;
		EXPECT_TRUE(b.guard_intact());
	}
}

TEST(SeqBuf, PrintfNeedsRoomForTheTerminator)
{
	struct {
		size_t size;
		const char *prefill;
		int value;
		int result;
		const char *text;
	} cases[] = {
		{8, "ab", 12345, 0, "ab12345"},    // 7 bytes and a NUL: fits
		{8, "ab", 123456, -1, "<overflowed>"}, // exactly the room left: no NUL
		{8, "", 1234567, 0, "1234567"},
		{8, "abcdefgh", 1, -1, "<overflowed>"}, // full: nothing is formatted
	};
	for (const auto &c : cases) {
		Buf b(c.size);
		seq_buf_putmem(&b.s, c.prefill, strlen(c.prefill));
		EXPECT_EQ(seq_buf_printf(&b.s, "%d", c.value), c.result) << c.value;
		EXPECT_EQ(b.text(), c.text) << c.value;
		EXPECT_TRUE(b.begins_with(c.prefill)) << c.value;
		EXPECT_EQ(seq_buf_has_overflowed(&b.s), c.result != 0) << c.value;
		EXPECT_TRUE(b.guard_intact());
	}
}

TEST(SeqBuf, BinaryPrintf)
{
	u32 bin[16];
	ASSERT_GT(bprintf(bin, sizeof(bin), "%s=%d", "x", 42), 0);
	Buf b(16);
	EXPECT_EQ(seq_buf_bprintf(&b.s, "%s=%d", bin), 0);
	EXPECT_EQ(b.text(), "x=42");
	Buf small(4);
	EXPECT_EQ(seq_buf_bprintf(&small.s, "%s=%d", bin), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&small.s));
}

TEST(SeqBuf, PutmemHexPrintsLittleEndianChunks)
{
	std::vector<u8> bytes(16);
	for (int i = 0; i < 16; i++)
		bytes[i] = i + 1;
	struct {
		unsigned int len;
		const char *text;
	} cases[] = {
		{0, ""},
		{3, "030201 "},
		{8, "0807060504030201 "},
		{9, "0807060504030201 09 "},
		{16, "0807060504030201 100f0e0d0c0b0a09 "},
	};
	for (const auto &c : cases) {
		Buf b(64);
		EXPECT_EQ(seq_buf_putmem_hex(&b.s, bytes.data(), c.len), 0) << c.len;
		EXPECT_EQ(b.text(), c.text) << c.len;
	}
	Buf b(19);
	EXPECT_EQ(seq_buf_putmem_hex(&b.s, bytes.data(), 9), -1) << "the second chunk does not fit";
	EXPECT_TRUE(b.begins_with("0807060504030201 "));
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));
}

TEST(SeqBuf, StrTerminatesInPlace)
{
	Buf b(4);
	seq_buf_putmem(&b.s, "ab", 2);
	EXPECT_STREQ(seq_buf_str(&b.s), "ab");
	seq_buf_putmem(&b.s, "cd", 2);
	EXPECT_STREQ(seq_buf_str(&b.s), "abc") << "a full buffer gives its last byte to the NUL";
}

TEST(SeqBuf, DirectProducerCommits)
{
	Buf b(8);
	char *p;
	ASSERT_EQ(seq_buf_get_buf(&b.s, &p), 8u);
	memcpy(p, "xyz", 3);
	seq_buf_commit(&b.s, 3);
	EXPECT_EQ(b.text(), "xyz");
	ASSERT_EQ(seq_buf_get_buf(&b.s, &p), 5u);
	EXPECT_EQ(p, b.storage.data() + 3);
	seq_buf_commit(&b.s, -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(seq_buf_get_buf(&b.s, &p), 0u);
	EXPECT_EQ(p, nullptr);
}

TEST(SeqBuf, ZeroSizeWarnsOnEveryWrite)
{
	struct seq_buf s;
	seq_buf_init(&s, nullptr, 0);
	hosted_take_log();
	EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
	EXPECT_EQ(seq_buf_printf(&s, "a"), -1);
	std::string log = hosted_take_log();
	size_t first = log.find("WARNING");
	ASSERT_NE(first, std::string::npos) << log;
	EXPECT_NE(log.find("WARNING", first + 1), std::string::npos) << "warns every time: " << log;
	EXPECT_STREQ(seq_buf_str(&s), "");
}

TEST(SeqBuf, ToUser)
{
	Buf b(16);
	seq_buf_puts(&b.s, "hello");
	char out[16] = {};
	struct {
		size_t start;
		int count;
		int result;
		const char *copied;
	} cases[] = {
		{0, 0, 0, ""},
		{0, 3, 3, "hel"},
		{1, 100, 4, "ello"},
		{4, 1, 1, "o"},
		{5, 1, -EBUSY, ""},
		{9, 1, -EBUSY, ""},
	};
	for (const auto &c : cases) {
		memset(out, 0, sizeof(out));
		EXPECT_EQ(seq_buf_to_user(&b.s, as_user(out), c.start, c.count), c.result) << c.start;
		EXPECT_STREQ(out, c.copied) << c.start;
	}

	hosted_user_fault_range(out, sizeof(out));
	EXPECT_EQ(seq_buf_to_user(&b.s, as_user(out), 0, 5), -EFAULT);
	hosted_user_fault_range(out + 2, sizeof(out) - 2);
	EXPECT_EQ(seq_buf_to_user(&b.s, as_user(out), 0, 5), 2) << "a partial copy returns its count";
	hosted_user_fault_range(nullptr, 0);
}

TEST(SeqBuf, DoPrintkSplitsLines)
{
	Buf b(32);
	seq_buf_puts(&b.s, "a\nb");
	hosted_take_log();
	seq_buf_do_printk(&b.s, KERN_INFO);
	std::string log = hosted_take_log();
	size_t a = log.find("a\n");
	size_t bb = log.find("b\n");
	ASSERT_NE(a, std::string::npos) << log;
	ASSERT_NE(bb, std::string::npos) << "the tail gets a newline added: " << log;
	EXPECT_LT(a, bb);

	Buf empty(8);
	seq_buf_do_printk(&empty.s, KERN_INFO);
	EXPECT_EQ(hosted_take_log(), "");
}

TEST(SeqBuf, HexDumpRows)
{
	std::vector<u8> data(20);
	for (int i = 0; i < 20; i++)
		data[i] = i;
	Buf b(512);
	EXPECT_EQ(seq_buf_hex_dump(&b.s, "p: ", DUMP_PREFIX_OFFSET, 16, 4, data.data(), data.size(),
				   false),
		  0);
	EXPECT_EQ(b.text(), "p: 00000000: 03020100 07060504 0b0a0908 0f0e0d0c\n"
			    "p: 00000010: 13121110\n");

	Buf none(512);
	EXPECT_EQ(seq_buf_hex_dump(&none.s, "", DUMP_PREFIX_NONE, 7, 1, data.data(), 17, false), 0);
	EXPECT_EQ(none.text(), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10\n")
		<< "row sizes other than 16 and 32 become 16";

	Buf small(40);
	EXPECT_EQ(seq_buf_hex_dump(&small.s, "", DUMP_PREFIX_NONE, 16, 1, data.data(), 20, false),
		  -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&small.s)) << "the first row already does not fit";
	EXPECT_TRUE(small.guard_intact());
}

} // namespace

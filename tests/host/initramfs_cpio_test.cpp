#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "kavro_host.h"
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "../../init/initramfs_cpio.h"
#include <kavro/dcache.h>

namespace {

// A newc header with the given fields, as an archiver writes it.
std::string header(const char *magic, unsigned long mode, unsigned long body_len,
		   unsigned long name_len, unsigned long check = 0)
{
	char buf[CPIO_HEADER_SIZE + 1];
	snprintf(buf, sizeof(buf), "%s%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX",
		 magic, 0x1234ul, mode, 7ul, 8ul, 2ul, 0x5f000000ul, body_len, 3ul, 4ul, 5ul, 1ul,
		 name_len, check);
	return std::string(buf, CPIO_HEADER_SIZE);
}

TEST(CpioHeader, magic_selects_format)
{
	struct {
		const char *text;
		cpio_magic_kind want;
	} cases[] = {
		{"070701", CPIO_NEWC},	   {"070702", CPIO_NEWC_CRC}, {"070707", CPIO_ODC},
		{"070703", CPIO_NO_MAGIC}, {"07070", CPIO_NO_MAGIC},  {"170701", CPIO_NO_MAGIC},
		{"\0\0\0\0\0\0", CPIO_NO_MAGIC},
	};
	for (auto &c : cases) {
		char buf[8] = {};
		memcpy(buf, c.text, strlen(c.text));
		EXPECT_EQ(cpio_magic(buf), c.want) << "magic \"" << c.text << "\"";
	}
}

TEST(CpioHeader, fields_parse_as_hex_in_order)
{
	std::string h = header("070702", 0100644, 0x1ff, 9, 0xdeadbeef);
	cpio_header p;
	cpio_parse_header(h.data(), &p);
	EXPECT_EQ(p.ino, 0x1234ul);
	EXPECT_EQ(p.mode, 0100644ul);
	EXPECT_EQ(p.uid, 7ul);
	EXPECT_EQ(p.gid, 8ul);
	EXPECT_EQ(p.nlink, 2ul);
	EXPECT_EQ(p.mtime, 0x5f000000ul);
	EXPECT_EQ(p.body_len, 0x1fful);
	EXPECT_EQ(p.major, 3ul);
	EXPECT_EQ(p.minor, 4ul);
	EXPECT_EQ(p.rdev_major, 5ul);
	EXPECT_EQ(p.rdev_minor, 1ul);
	EXPECT_EQ(p.name_len, 9ul);
	EXPECT_EQ(p.check, 0xdeadbeeful);
}

TEST(CpioHeader, hex_field_stops_at_first_non_digit)
{
	struct {
		const char *text;
		unsigned long want;
	} cases[] = {
		{"0000000a", 10},	 {"FFFFFFFF", 0xfffffffful}, {"ffffffff", 0xfffffffful},
		{"12 45678", 0x12},	 {"xxxxxxxx", 0},	     {"0000001g", 1},
		{"123456789", 0x12345678}, // only eight characters belong to the field
	};
	for (auto &c : cases)
		EXPECT_EQ(cpio_hex8(c.text), c.want) << "field \"" << c.text << "\"";
}

TEST(CpioHeader, name_space_keeps_data_four_byte_aligned)
{
	// Header (110 bytes) plus name space must end on a multiple of 4.
	for (unsigned long len = 1; len <= 64; len++) {
		unsigned long space = cpio_name_space(len);
		EXPECT_GE(space, len) << "name of " << len << " bytes does not fit";
		EXPECT_LT(space, len + 4) << "name of " << len << " bytes wastes a word";
		EXPECT_EQ((CPIO_HEADER_SIZE + space) % 4, 0u) << "name length " << len;
	}
	EXPECT_EQ(cpio_name_space(CPIO_NAME_MAX), 4098ul);
}

TEST(CpioHeader, entry_action_limits)
{
	struct {
		const char *what;
		unsigned long mode, body_len, name_len;
		cpio_entry_action want;
	} cases[] = {
		{"regular file", 0100644, 100, 5, CPIO_READ_NAME},
		{"empty directory", 040755, 0, 4, CPIO_READ_NAME},
		{"device", 020600, 0, 8, CPIO_READ_NAME},
		{"device with data", 020600, 4, 8, CPIO_SKIP_ENTRY},
		{"directory with data", 040755, 4, 4, CPIO_SKIP_ENTRY},
		{"no name", 0100644, 0, 0, CPIO_SKIP_ENTRY},
		{"longest name", 0100644, 0, CPIO_NAME_MAX, CPIO_READ_NAME},
		{"name one too long", 0100644, 0, CPIO_NAME_MAX + 1, CPIO_SKIP_ENTRY},
		{"huge name", 0100644, 0, 0xfffffffful, CPIO_SKIP_ENTRY},
		{"symlink", 0120777, 10, 5, CPIO_READ_SYMLINK},
		{"longest link text", 0120777, CPIO_NAME_MAX, 5, CPIO_READ_SYMLINK},
		{"link text too long", 0120777, CPIO_NAME_MAX + 1, 5, CPIO_SKIP_ENTRY},
		{"huge regular file", 0100644, 0xfffffffful, 5, CPIO_READ_NAME},
	};
	for (auto &c : cases) {
		cpio_header h = {};
		h.mode = c.mode;
		h.body_len = c.body_len;
		h.name_len = c.name_len;
		EXPECT_EQ(cpio_classify_entry(&h), c.want) << c.what;
	}
}

TEST(CpioHeader, next_header_skips_name_data_and_padding)
{
	struct {
		long long at;
		unsigned long name_len, body_len;
		long long want;
	} cases[] = {
		// at is the offset just past the 110-byte header of an entry at 0.
		{110, 2, 0, 112},   // "a": 110 + 2 name bytes + no data
		{110, 2, 1, 116},   // one data byte, padded
		{110, 11, 0, 124},  // "TRAILER!!!"
		{110, 5, 4, 120},
		{114, 2, 3, 120},   // a header at offset 4
		{110, 2, 0xfffffffful, 110 + 2 + 0xffffffffll + 1}, // no overflow in 64 bits
	};
	for (auto &c : cases) {
		cpio_header h = {};
		h.name_len = c.name_len;
		h.body_len = c.body_len;
		EXPECT_EQ(cpio_next_header(c.at, &h), c.want)
			<< "name " << c.name_len << " body " << c.body_len;
	}
}

TEST(PathComponent, length_ends_at_slash_or_end)
{
	struct {
		const char *name;
		unsigned int len;
	} cases[] = {
		{"abc/def", 3}, {"abc", 3}, {"/abc", 0}, {"", 0}, {"a//b", 1}, {"..", 2}, {"./x", 1},
	};
	for (auto &c : cases) {
		u64 hl = hashlen_string(nullptr, c.name);
		EXPECT_EQ((unsigned int)(hl >> 32), c.len) << "component of \"" << c.name << "\"";
		EXPECT_EQ((u32)hl, full_name_hash(nullptr, c.name, c.len))
			<< "hash of \"" << c.name << "\" differs from the full-name hash";
	}
	// A component as long as the longest name is measured whole.
	std::string longest(255, 'n');
	EXPECT_EQ((unsigned int)(hashlen_string(nullptr, (longest + "/x").c_str()) >> 32),
		  (unsigned int)255);
}

TEST(PathComponent, hash_depends_on_parent_and_bytes)
{
	int parent_a, parent_b;
	EXPECT_NE(full_name_hash(&parent_a, "name", 4), full_name_hash(&parent_b, "name", 4))
		<< "the same name under two parents hashes alike";
	EXPECT_NE(full_name_hash(nullptr, "ab", 2), full_name_hash(nullptr, "ba", 2));
	EXPECT_NE(full_name_hash(nullptr, "a", 1), full_name_hash(nullptr, "a\0", 2));
}

} // namespace

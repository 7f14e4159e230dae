#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/printk.h>

namespace {

TEST(HexToBin, EveryByte)
{
	for (int c = 0; c < 256; c++) {
		int want = -1;
		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		EXPECT_EQ(hex_to_bin(c), want) << c;
	}
}

TEST(HexToBin, BufferConversions)
{
	u8 out[2] = {0xee, 0xee};
	EXPECT_EQ(hex2bin(out, "0a1G", 2), -EINVAL);
	EXPECT_EQ(out[0], 0x0a);
	EXPECT_EQ(hex2bin(out, "ffA0", 2), 0);
	EXPECT_EQ(out[1], 0xa0);
	char text[8];
	const u8 in[3] = {0x01, 0xab, 0xff};
	EXPECT_EQ(bin2hex(text, in, 3), text + 6);
	EXPECT_EQ(std::string(text, 6), "01abff");
}

std::string line(const std::vector<u8> &data, int rowsize, int groupsize, bool ascii,
		 size_t buflen = 200, int *ret = nullptr)
{
	std::vector<char> buf(buflen + 1, '#');
	int r = hex_dump_to_buffer(data.data(), data.size(), rowsize, groupsize, buf.data(), buflen,
				   ascii);
	if (ret)
		*ret = r;
	EXPECT_EQ(buf[buflen], '#') << "wrote past the line buffer";
	return buflen ? std::string(buf.data()) : std::string();
}

TEST(HexDump, OneLine)
{
	std::vector<u8> row(16);
	for (int i = 0; i < 16; i++)
		row[i] = 'A' + i;
	row[3] = 0x01;
	int ret;
	std::string l = line(row, 16, 1, true, 200, &ret);
	EXPECT_EQ(ret, 65);
	EXPECT_EQ(l.size(), 65u);
	EXPECT_EQ(l.substr(0, 12), "41 42 43 01 ");
	EXPECT_EQ(l.substr(47, 2), "  ");
	EXPECT_EQ(l.substr(49), "ABC.EFGHIJKLMNOP");

	EXPECT_EQ(line({1, 2, 3, 4}, 16, 4, false), "04030201");
	EXPECT_EQ(line({1, 2, 3, 4, 5, 6, 7, 8}, 16, 8, false), "0807060504030201");
	EXPECT_EQ(line({1, 2, 3, 4}, 16, 2, false), "0201 0403");
	EXPECT_EQ(line({1, 2, 3, 4, 5, 6}, 16, 4, false), "01 02 03 04 05 06") << "4 does not divide 6";
	EXPECT_EQ(line({1, 2}, 16, 3, false), "01 02") << "group size 3 becomes 1";
	std::vector<u8> twenty(20, 0x11);
	EXPECT_EQ(line(twenty, 20, 1, false).size(), 16u * 3 - 1) << "row size 20 becomes 16";
	EXPECT_EQ(line({}, 16, 1, true, 200, &ret), "");
	EXPECT_EQ(ret, 0);
}

TEST(HexDump, ShortLineBufferReportsFullLength)
{
	std::vector<u8> row(16, 0x41);
	int ret;
	std::string l = line(row, 16, 1, true, 10, &ret);
	EXPECT_EQ(ret, 65);
	EXPECT_LT(l.size(), 10u);
	EXPECT_EQ(l, "41 41 41 ");
	line(row, 16, 4, false, 10, &ret);
	EXPECT_EQ(ret, 35);
	line(row, 16, 1, false, 0, &ret);
	EXPECT_EQ(ret, 47);
}

TEST(HexDump, PrintsRows)
{
	std::vector<u8> data(20);
	for (int i = 0; i < 20; i++)
		data[i] = i;
	hosted_take_log();
	print_hex_dump(KERN_INFO, "pfx: ", DUMP_PREFIX_OFFSET, 16, 4, data.data(), data.size(), false);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("pfx: 00000000: 03020100 07060504 0b0a0908 0f0e0d0c\n"), std::string::npos)
		<< log;
	EXPECT_NE(log.find("pfx: 00000010: 13121110\n"), std::string::npos) << log;

	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 16, 4, data.data(), 18, false);
	log = hosted_take_log();
	EXPECT_NE(log.find("10 11\n"), std::string::npos) << "a 2-byte tail prints byte by byte: " << log;

	print_hex_dump(KERN_INFO, "x", DUMP_PREFIX_NONE, 16, 1, data.data(), 0, false);
	EXPECT_EQ(hosted_take_log(), "");
}

} // namespace

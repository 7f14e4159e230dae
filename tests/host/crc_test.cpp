#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kavro_host.h"
#include <kavro/crc-ccitt.h>
#include <kavro/crc-t10dif.h>
#include <kavro/crc32.h>
#include <kavro/crc64.h>

namespace {

const u8 digits[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

/* Published check values: the CRC of "123456789" under each standard. */
TEST(Crc, check_values_of_the_published_catalogue)
{
	EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xcbf43926u) << "CRC-32";
	EXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xe3069283u) << "CRC-32C";
	EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xfc891918u) << "CRC-32/BZIP2";
	EXPECT_EQ(crc_ccitt(0, digits, 9), 0x2189) << "CRC-16/KERMIT";
	EXPECT_EQ(crc_t10dif(digits, 9), 0xd0db) << "CRC-16/T10-DIF";
	EXPECT_EQ(crc64_rocksoft(digits, 9), 0xae8b14860a799888ULL) << "CRC-64/NVME";
	EXPECT_EQ(crc64_be(0, digits, 9), 0x6c40df5f0b497347ULL) << "CRC-64/ECMA-182";
}

TEST(Crc, zero_length_returns_the_incoming_crc)
{
	EXPECT_EQ(crc32_le(0x12345678, digits, 0), 0x12345678u);
	EXPECT_EQ(__crc32c_le(0x12345678, digits, 0), 0x12345678u);
	EXPECT_EQ(crc32_be(0x12345678, digits, 0), 0x12345678u);
	EXPECT_EQ(crc32_le_shift(0x12345678, 0), 0x12345678u);
	EXPECT_EQ(__crc32c_le_shift(0x12345678, 0), 0x12345678u);
	EXPECT_EQ(crc_ccitt(0x1234, digits, 0), 0x1234);
	EXPECT_EQ(crc_t10dif_update(0x1234, digits, 0), 0x1234);
	EXPECT_EQ(crc64_rocksoft_update(0x123456789ULL, digits, 0), 0x123456789ULL);
	EXPECT_EQ(crc64_be(0x123456789ULL, digits, 0), 0x123456789ULL);
}

/* Bit-at-a-time references the sliced tables must agree with. */
u32 ref_le(u32 crc, const u8 *p, size_t n, u32 poly)
{
	while (n--) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

u32 ref_be(u32 crc, const u8 *p, size_t n)
{
	while (n--) {
		crc ^= (u32)*p++ << 24;
		for (int k = 0; k < 8; k++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7 : 0);
	}
	return crc;
}

TEST(Crc, every_alignment_and_short_length_agrees_with_the_bitwise_form)
{
	alignas(16) u8 buf[64];
	for (int i = 0; i < 64; i++)
		buf[i] = (u8)(i * 29 + 3);
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len < 40; len++) {
			const u8 *p = buf + off;
			ASSERT_EQ(crc32_le(0xdeadbeef, p, len), ref_le(0xdeadbeef, p, len, 0xedb88320))
				<< off << "/" << len;
			ASSERT_EQ(__crc32c_le(0xdeadbeef, p, len), ref_le(0xdeadbeef, p, len, 0x82f63b78))
				<< off << "/" << len;
			ASSERT_EQ(crc32_be(0xdeadbeef, p, len), ref_be(0xdeadbeef, p, len))
				<< off << "/" << len;
		}
}

// Long buffers are folded as two halves whose CRCs are joined: lengths
// around the two-lane threshold, odd tails and misaligned starts must all
// give the bitwise result, for every table.
TEST(Crc, long_buffers_split_into_two_lanes_agree_with_the_bitwise_form)
{
	std::vector<u8> big(70000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (u8)(i * 131 + (i >> 9));
	for (size_t len : {8191, 8192, 8193, 8192 + 15, 8192 + 16 + 5, 40000, 65536 + 3})
		for (size_t off : {0, 1, 3}) {
			const u8 *p = big.data() + off;
			EXPECT_EQ(crc32_le(0x89abcdef, p, len), ref_le(0x89abcdef, p, len, 0xedb88320))
				<< off << "/" << len;
			EXPECT_EQ(__crc32c_le_base(0x89abcdef, p, len),
				  ref_le(0x89abcdef, p, len, 0x82f63b78))
				<< off << "/" << len;
			EXPECT_EQ(crc32_be(0x89abcdef, p, len), ref_be(0x89abcdef, p, len))
				<< off << "/" << len;
		}
}

// CRC-32C has two paths, the table and the processor's crc32 instruction;
// each must give the bitwise result for every alignment, every length up
// to a few words, and long buffers, and the catalogue check value.
TEST(Crc, both_crc32c_paths_agree_with_the_bitwise_form)
{
	const struct {
		const char *name;
		u32 (*fn)(u32, const void *, size_t);
		bool available;
	} paths[] = {
		{"table", __crc32c_le_base, true},
		{"crc32 instruction", crc32c_le_insn, crc32c_insn_available()},
	};
	std::vector<u8> big(70000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (u8)(i * 2654435761u >> 11);
	for (const auto &path : paths) {
		SCOPED_TRACE(path.name);
		if (!path.available) {
			std::printf("no crc32 instruction on this processor: %s path not run\n",
				    path.name);
			continue;
		}
		EXPECT_EQ(~path.fn(~0u, digits, 9), 0xe3069283u);
		for (size_t off = 0; off < 8; off++)
			for (size_t len = 0; len < 40; len++)
				ASSERT_EQ(path.fn(0x1234567 + (u32)len, big.data() + off, len),
					  ref_le(0x1234567 + (u32)len, big.data() + off, len, 0x82f63b78))
					<< off << "/" << len;
		for (size_t len : {4096, 65536 + 7, 69999})
			EXPECT_EQ(path.fn(~0u, big.data() + 1, len),
				  ref_le(~0u, big.data() + 1, len, 0x82f63b78))
				<< len;
	}
	if (crc32c_insn_available())
		EXPECT_EQ(__crc32c_le(0, big.data(), big.size()), crc32c_le_insn(0, big.data(), big.size()))
			<< "the entry point takes the instruction where it exists";
}

TEST(Crc, shift_equals_a_run_of_zero_bytes_and_combines_pieces)
{
	std::vector<u8> zeros(1 << 20, 0);
	for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1 << 20}) {
		EXPECT_EQ(crc32_le_shift(0xa5a5a5a5, n), crc32_le(0xa5a5a5a5, zeros.data(), n)) << n;
		EXPECT_EQ(__crc32c_le_shift(0xa5a5a5a5, n), __crc32c_le(0xa5a5a5a5, zeros.data(), n)) << n;
	}
	std::vector<u8> data(1000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i ^ (i >> 3));
	u32 whole = crc32_le(~0u, data.data(), data.size());
	u32 wholec = __crc32c_le(~0u, data.data(), data.size());
	for (size_t cut : {0, 1, 7, 500, 999, 1000}) {
		u32 a = crc32_le(~0u, data.data(), cut);
		EXPECT_EQ(crc32_le(a, data.data() + cut, data.size() - cut), whole);
		u32 b = crc32_le(0, data.data() + cut, data.size() - cut);
		EXPECT_EQ(crc32_le_combine(a, b, data.size() - cut), whole) << cut;
		u32 ac = __crc32c_le(~0u, data.data(), cut);
		u32 bc = __crc32c_le(0, data.data() + cut, data.size() - cut);
		EXPECT_EQ(__crc32c_le_combine(ac, bc, data.size() - cut), wholec) << cut;
	}
}

TEST(Crc, nvme_crc64_chains_finished_values)
{
	u64 whole = crc64_rocksoft(digits, 9);
	u64 part = crc64_rocksoft(digits, 4);
	EXPECT_EQ(crc64_rocksoft_update(part, digits + 4, 5), whole);
	EXPECT_EQ(crc_t10dif_update(crc_t10dif(digits, 3), digits + 3, 6), crc_t10dif(digits, 9));
}

} // namespace

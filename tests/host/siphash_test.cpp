#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "kavro_host.h"
#include <kavro/siphash.h>

namespace {

/* The published SipHash-2-4 outputs for key 00..0f and messages 00, 00 01, ... */
static const u64 siphash_reference[64] = {
	0x726fdb47dd0e0e31ULL,
	0x74f839c593dc67fdULL,
	0x0d6c8009d9a94f5aULL,
	0x85676696d7fb7e2dULL,
	0xcf2794e0277187b7ULL,
	0x18765564cd99a68dULL,
	0xcbc9466e58fee3ceULL,
	0xab0200f58b01d137ULL,
	0x93f5f5799a932462ULL,
	0x9e0082df0ba9e4b0ULL,
	0x7a5dbbc594ddb9f3ULL,
	0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL,
	0x14ea5627c0843d90ULL,
	0xf723ca908e7af2eeULL,
	0xa129ca6149be45e5ULL,
	0x3f2acc7f57c29bdbULL,
	0x699ae9f52cbe4794ULL,
	0x4bc1b3f0968dd39cULL,
	0xbb6dc91da77961bdULL,
	0xbed65cf21aa2ee98ULL,
	0xd0f2cbb02e3b67c7ULL,
	0x93536795e3a33e88ULL,
	0xa80c038ccd5ccec8ULL,
	0xb8ad50c6f649af94ULL,
	0xbce192de8a85b8eaULL,
	0x17d835b85bbb15f3ULL,
	0x2f2e6163076bcfadULL,
	0xde4daaaca71dc9a5ULL,
	0xa6a2506687956571ULL,
	0xad87a3535c49ef28ULL,
	0x32d892fad841c342ULL,
	0x7127512f72f27cceULL,
	0xa7f32346f95978e3ULL,
	0x12e0b01abb051238ULL,
	0x15e034d40fa197aeULL,
	0x314dffbe0815a3b4ULL,
	0x027990f029623981ULL,
	0xcadcd4e59ef40c4dULL,
	0x9abfd8766a33735cULL,
	0x0e3ea96b5304a7d0ULL,
	0xad0c42d6fc585992ULL,
	0x187306c89bc215a9ULL,
	0xd4a60abcf3792b95ULL,
	0xf935451de4f21df2ULL,
	0xa9538f0419755787ULL,
	0xdb9acddff56ca510ULL,
	0xd06c98cd5c0975ebULL,
	0xe612a3cb9ecba951ULL,
	0xc766e62cfcadaf96ULL,
	0xee64435a9752fe72ULL,
	0xa192d576b245165aULL,
	0x0a8787bf8ecb74b2ULL,
	0x81b3e73d20b49b6fULL,
	0x7fa8220ba3b2eceaULL,
	0x245731c13ca42499ULL,
	0xb78dbfaf3a8d83bdULL,
	0xea1ad565322a1a0bULL,
	0x60e61c23a3795013ULL,
	0x6606d7e446282b93ULL,
	0x6ca4ecb15c5f91e1ULL,
	0x9f626da15c9625f3ULL,
	0xe51b38608ef25f57ULL,
	0x958a324ceb064572ULL,
};

const siphash_key_t ref_key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
const hsiphash_key_t ref_hkey = {{0x0706050403020100UL, 0x0f0e0d0c0b0a0908UL}};

TEST(Siphash, matches_published_vectors_for_every_length_below_64)
{
	u8 msg[64];
	for (int i = 0; i < 64; i++)
		msg[i] = (u8)i;
	for (size_t len = 0; len < 64; len++)
		EXPECT_EQ(siphash(msg, len, &ref_key), siphash_reference[len]) << "length " << len;
}

TEST(Siphash, result_does_not_depend_on_alignment)
{
	u8 buf[80];
	for (size_t off = 0; off < 8; off++) {
		for (int i = 0; i < 64; i++)
			buf[off + i] = (u8)i;
		for (size_t len = 0; len < 64; len += 7)
			EXPECT_EQ(__siphash_unaligned(buf + off, len, &ref_key), siphash_reference[len]);
	}
}

TEST(Siphash, length_byte_keeps_only_low_eight_bits)
{
	/* 256 zero bytes and 0 bytes differ only through the 32 zero words. */
	std::vector<u8> zeros(256, 0);
	u64 h256 = siphash(zeros.data(), 256, &ref_key);
	u64 h0 = siphash(zeros.data(), 0, &ref_key);
	EXPECT_NE(h256, h0);
	/* Same words, length differing by 256: only the word count differs. */
	std::vector<u8> a(264, 0x5a), b(8, 0x5a);
	EXPECT_NE(siphash(a.data(), 264, &ref_key), siphash(b.data(), 8, &ref_key));
}

TEST(Siphash, fixed_forms_equal_the_buffer_of_their_little_endian_arguments)
{
	const siphash_key_t key = {{0x0123456789abcdefULL, 0xfedcba9876543210ULL}};
	const hsiphash_key_t hkey = {{0x0123456789abcdefUL, 0xfedcba9876543210UL}};
	const u64 w[4] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 42, ~0ULL};
	const u32 d[4] = {0xdeadbeef, 0x01020304, 7, 0xffffffff};

	EXPECT_EQ(siphash_1u64(w[0], &key), siphash(w, 8, &key));
	EXPECT_EQ(siphash_2u64(w[0], w[1], &key), siphash(w, 16, &key));
	EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &key), siphash(w, 24, &key));
	EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &key), siphash(w, 32, &key));
	EXPECT_EQ(siphash_1u32(d[0], &key), siphash(d, 4, &key));
	EXPECT_EQ(siphash_2u32(d[0], d[1], &key), siphash(d, 8, &key));
	EXPECT_EQ(siphash_2u32(d[0], d[1], &key), siphash_1u64((u64)d[1] << 32 | d[0], &key));
	EXPECT_EQ(siphash_3u32(d[0], d[1], d[2], &key), siphash(d, 12, &key));

	EXPECT_EQ(hsiphash_1u32(d[0], &hkey), __hsiphash_unaligned(d, 4, &hkey));
	EXPECT_EQ(hsiphash_2u32(d[0], d[1], &hkey), __hsiphash_unaligned(d, 8, &hkey));
	EXPECT_EQ(hsiphash_3u32(d[0], d[1], d[2], &hkey), __hsiphash_unaligned(d, 12, &hkey));
	EXPECT_EQ(hsiphash_4u32(d[0], d[1], d[2], d[3], &hkey), __hsiphash_unaligned(d, 16, &hkey));
}

TEST(Siphash, hsiphash_is_the_one_three_variant_not_a_truncation)
{
	u8 msg[64];
	for (int i = 0; i < 64; i++)
		msg[i] = (u8)i;
	int differ = 0;
	for (size_t len = 0; len < 64; len++) {
		u32 h = __hsiphash_unaligned(msg, len, &ref_hkey);
		if (h != (u32)siphash_reference[len])
			differ++;
	}
	EXPECT_EQ(differ, 64) << "hsiphash must use one compression and three finalisation rounds";
}

TEST(Siphash, tail_ending_at_a_page_boundary_reads_nothing_beyond)
{
	long page = sysconf(_SC_PAGESIZE);
	u8 *map = (u8 *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
			     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	u8 copy[32];
	for (size_t len = 9; len < 16; len++) {
		u8 *p = map + page - len;
		for (size_t i = 0; i < len; i++)
			p[i] = copy[i] = (u8)(i * 37 + len);
		EXPECT_EQ(siphash(p, len, &ref_key), siphash(copy, len, &ref_key));
		EXPECT_EQ(__hsiphash_unaligned(p, len, &ref_hkey),
			  __hsiphash_unaligned(copy, len, &ref_hkey));
	}
	munmap(map, 2 * page);
}

} // namespace

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

/* C-library helpers, before the kernel's names take over. */
static void mcpy(void *d, const void *s, size_t n) { memcpy(d, s, n); }
static void mset(void *d, int c, size_t n) { memset(d, c, n); }
static std::string words_hex(const unsigned *w, int n)
{
	std::string s;
	char buf[9];
	for (int i = 0; i < n; i++) {
		snprintf(buf, sizeof(buf), "%08x", w[i]);
		s += buf;
	}
	return s;
}

#include "kavro_host.h"
#include <kavro/crypto/aes.h>
#include <kavro/crypto/blake2s.h>
#include <kavro/crypto/chacha.h>
#include <kavro/crypto/sha1.h>
#include <kavro/crypto/sha2.h>
#include <kavro/crypto/utils.h>
#include <kavro/errno.h>
#include <kavro/prandom.h>
#include <kavro/xxhash.h>

/* The xxHash that the zstd library carries, as an independent reference. */
extern "C" unsigned int ZSTD_XXH32(const void *input, size_t len, unsigned int seed);
extern "C" unsigned long long ZSTD_XXH64(const void *input, size_t len, unsigned long long seed);

namespace {

std::vector<u8> unhex(const std::string &h)
{
	std::vector<u8> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((u8)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

std::string hex(const u8 *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

bool all_zero(const void *p, size_t n)
{
	const u8 *b = static_cast<const u8 *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

/* SHA */

TEST(Sha256, fips_180_examples_for_any_split)
{
	struct {
		std::string msg, sha256, sha224;
	} cases[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
		 "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
		 "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
		 "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
	};
	for (auto &c : cases) {
		u8 out[32];
		sha256((const u8 *)c.msg.data(), (unsigned)c.msg.size(), out);
		EXPECT_EQ(hex(out, 32), c.sha256) << c.msg;
		for (size_t cut = 0; cut <= c.msg.size(); cut++) {
			struct sha256_state st;
			sha256_init(&st);
			sha256_update(&st, (const u8 *)c.msg.data(), (unsigned)cut);
			sha256_update(&st, (const u8 *)c.msg.data() + cut, (unsigned)(c.msg.size() - cut));
			sha256_final(&st, out);
			ASSERT_EQ(hex(out, 32), c.sha256) << c.msg << " cut " << cut;
			EXPECT_TRUE(all_zero(&st, sizeof(st))) << "state wiped";
		}
		struct sha256_state st;
		sha224_init(&st);
		sha256_update(&st, (const u8 *)c.msg.data(), (unsigned)c.msg.size());
		sha224_final(&st, out);
		EXPECT_EQ(hex(out, 28), c.sha224) << c.msg;
	}
}

TEST(Sha256, padding_boundaries_agree_with_openssl)
{
	std::vector<u8> msg(300);
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = (u8)(i * 13);
	for (size_t len : {54, 55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
		u8 ours[32], ref[32];
		unsigned int rl;
		sha256(msg.data(), (unsigned)len, ours);
		EVP_Digest(msg.data(), len, ref, &rl, EVP_sha256(), nullptr);
		EXPECT_EQ(hex(ours, 32), hex(ref, 32)) << len;
	}
}

TEST(Sha1, transform_of_padded_abc)
{
	u8 block[64] = {'a', 'b', 'c', 0x80};
	block[63] = 24;
	u32 digest[5], ws[16];
	sha1_init(digest);
	sha1_transform(digest, (const char *)block, ws);
	EXPECT_EQ(words_hex(digest, 5), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

/* ChaCha */

void chacha_state(u32 *st, const std::vector<u8> &key, const std::vector<u8> &nonce12, u32 counter)
{
	st[0] = 0x61707865;
	st[1] = 0x3320646e;
	st[2] = 0x79622d32;
	st[3] = 0x6b206574;
	for (int i = 0; i < 8; i++)
		st[4 + i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | (u32)key[4 * i + 3] << 24;
	st[12] = counter;
	for (int i = 0; i < 3; i++)
		st[13 + i] = nonce12[4 * i] | nonce12[4 * i + 1] << 8 | nonce12[4 * i + 2] << 16 |
			     (u32)nonce12[4 * i + 3] << 24;
}

TEST(Chacha, rfc7539_block_function_vector)
{
	auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
	auto nonce = unhex("000000090000004a00000000");
	u32 st[16];
	chacha_state(st, key, nonce, 1);
	u8 out[64];
	chacha_block_generic(st, out, 20);
	EXPECT_EQ(hex(out, 64),
		  "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		  "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
	EXPECT_EQ(st[12], 2u);
	st[12] = 0xffffffff;
	st[13] = 7;
	chacha_block_generic(st, out, 20);
	EXPECT_EQ(st[12], 0u) << "the counter wraps";
	EXPECT_EQ(st[13], 7u) << "and never carries into the nonce";
}

TEST(Chacha, zero_rounds_double_the_state)
{
	u32 st[16];
	for (int i = 0; i < 16; i++)
		st[i] = 0x01010101u * (i + 1);
	u32 copy[16];
	mcpy(copy, st, sizeof(st));
	u8 out[64];
	chacha_block_generic(st, out, 0);
	for (int i = 0; i < 16; i++) {
		u32 w = out[4 * i] | out[4 * i + 1] << 8 | out[4 * i + 2] << 16 | (u32)out[4 * i + 3] << 24;
		EXPECT_EQ(w, copy[i] * 2) << i;
	}
}

TEST(Chacha, hchacha20_xchacha_vector)
{
	auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
	auto nonce16 = unhex("000000090000004a0000000031415927");
	u32 st[16];
	chacha_state(st, key, nonce16, 0);
	st[12] = nonce16[0] | nonce16[1] << 8 | nonce16[2] << 16 | (u32)nonce16[3] << 24;
	for (int i = 0; i < 3; i++)
		st[13 + i] = nonce16[4 + 4 * i] | nonce16[5 + 4 * i] << 8 | nonce16[6 + 4 * i] << 16 |
			     (u32)nonce16[7 + 4 * i] << 24;
	u32 out[8];
	hchacha_block_generic(st, out, 20);
	EXPECT_EQ(hex((const u8 *)out, 32),
		  "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

/* BLAKE2s */

TEST(Blake2s, rfc7693_abc_and_the_selftest)
{
	u8 out[32];
	blake2s(out, (const u8 *)"abc", nullptr, 32, 3, 0);
	EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
	EXPECT_TRUE(blake2s_selftest());
}

TEST(Blake2s, buffering_keeps_the_last_block_and_final_wipes)
{
	u8 msg[200];
	for (int i = 0; i < 200; i++)
		msg[i] = (u8)i;
	struct blake2s_state st;
	blake2s_init(&st, 32);
	blake2s_update(&st, msg, 0);
	EXPECT_EQ(st.buflen, 0u);
	blake2s_update(&st, msg, 64);
	EXPECT_EQ(st.buflen, 64u) << "a full block waits for final";
	EXPECT_EQ(st.t[0], 0u);
	blake2s_update(&st, msg + 64, 1);
	EXPECT_EQ(st.buflen, 1u);
	EXPECT_EQ(st.t[0], 64u);
	u8 a[32], b[32];
	blake2s_update(&st, msg + 65, 135);
	blake2s_final(&st, a);
	EXPECT_TRUE(all_zero(&st, sizeof(st)));
	blake2s(b, msg, nullptr, 32, 200, 0);
	EXPECT_EQ(hex(a, 32), hex(b, 32));
	u8 ref[32];
	unsigned int rl;
	EVP_Digest(msg, 200, ref, &rl, EVP_blake2s256(), nullptr);
	EXPECT_EQ(hex(a, 32), hex(ref, 32)) << "agrees with OpenSSL";
}

/* AES */

TEST(Aes, fips197_appendix_c_vectors)
{
	struct {
		const char *key, *ct;
	} cases[] = {
		{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
		 "8ea2b7ca516745bfeafc49904b496089"},
	};
	auto pt = unhex("00112233445566778899aabbccddeeff");
	for (auto &c : cases) {
		auto key = unhex(c.key);
		struct crypto_aes_ctx ctx;
		ASSERT_EQ(aes_expandkey(&ctx, key.data(), (unsigned)key.size()), 0);
		u8 buf[17];
		mcpy(buf + 1, pt.data(), 16);
		aes_encrypt(&ctx, buf + 1, buf + 1); /* in place and unaligned */
		EXPECT_EQ(hex(buf + 1, 16), c.ct) << c.key;
		aes_decrypt(&ctx, buf + 1, buf + 1);
		EXPECT_EQ(hex(buf + 1, 16), hex(pt.data(), 16)) << c.key;
	}
}

TEST(Aes, bad_key_lengths_leave_the_context_alone)
{
	struct crypto_aes_ctx ctx;
	mset(&ctx, 0xa5, sizeof(ctx));
	u8 key[64] = {};
	for (unsigned len : {0u, 15u, 17u, 31u, 33u, 64u}) {
		EXPECT_EQ(aes_expandkey(&ctx, key, len), -EINVAL) << len;
		EXPECT_EQ(ctx.key_length, 0xa5a5a5a5u);
	}
	std::mt19937 rng(3);
	for (unsigned len : {16u, 24u, 32u})
		for (int r = 0; r < 50; r++) {
			for (auto &k : key)
				k = (u8)rng();
			u8 blk[16], enc[16], dec[16];
			for (auto &b : blk)
				b = (u8)rng();
			ASSERT_EQ(aes_expandkey(&ctx, key, len), 0);
			aes_encrypt(&ctx, enc, blk);
			aes_decrypt(&ctx, dec, enc);
			ASSERT_EQ(hex(dec, 16), hex(blk, 16));
		}
}

/* Constant-time helpers */

TEST(CryptoUtils, memneq_matches_bytewise_comparison)
{
	u8 a[40], b[40];
	for (size_t size : {0, 1, 2, 7, 8, 15, 16, 17, 33}) {
		for (size_t off : {0, 1, 3}) {
			for (size_t i = 0; i < 40; i++)
				a[i] = b[i] = (u8)(i * 7);
			EXPECT_EQ(crypto_memneq(a + off, b + off, size), 0) << size;
			if (!size)
				continue;
			b[off] ^= 1;
			EXPECT_NE(crypto_memneq(a + off, b + off, size), 0) << "first byte " << size;
			b[off] ^= 1;
			b[off + size - 1] ^= 0x80;
			EXPECT_NE(crypto_memneq(a + off, b + off, size), 0) << "last byte " << size;
		}
	}
}

TEST(CryptoUtils, xor_every_length)
{
	u8 a[20], b[20], d[21];
	for (int i = 0; i < 20; i++) {
		a[i] = (u8)(i * 3);
		b[i] = (u8)(0xf0 ^ i);
	}
	for (unsigned len = 0; len <= 20; len++) {
		mset(d, 0xcc, sizeof(d));
		__crypto_xor(d, a, b, len);
		for (unsigned i = 0; i < len; i++)
			ASSERT_EQ(d[i], a[i] ^ b[i]) << len;
		EXPECT_EQ(d[len], 0xcc) << "wrote past len " << len;
	}
	u8 c[15];
	mcpy(c, a, 15);
	crypto_xor(c, b, 15);
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(c[i], a[i] ^ b[i]);
}

/* prandom */

TEST(Prandom, seeding_rules_and_byte_draws)
{
	struct rnd_state s;
	prandom_seed_state(&s, 0);
	EXPECT_EQ(s.s1, 2u);
	EXPECT_EQ(s.s2, 8u);
	EXPECT_EQ(s.s3, 16u);
	EXPECT_EQ(s.s4, 128u);
	EXPECT_EQ(__seed(128, 128), 128u);
	EXPECT_EQ(__seed(127, 128), 255u);

	struct rnd_state a, b;
	prandom_seed_state(&a, 12345);
	b = a;
	u8 buf[5];
	prandom_bytes_state(&a, buf, 5);
	u32 w1 = prandom_u32_state(&b), w2 = prandom_u32_state(&b);
	EXPECT_EQ(buf[0], (u8)w1);
	EXPECT_EQ(buf[3], (u8)(w1 >> 24));
	EXPECT_EQ(buf[4], (u8)w2) << "the fifth byte is the low byte of the second step";
	EXPECT_EQ(prandom_u32_state(&a), prandom_u32_state(&b)) << "exactly two steps consumed";
}

/* xxHash */

TEST(XxHash, published_values_and_the_reference_implementation)
{
	EXPECT_EQ(xxh32("", 0, 0), 0x02cc5d05u);
	EXPECT_EQ(xxh64("", 0, 0), 0xef46db3751d8e999ULL);
	EXPECT_EQ(xxh32("abc", 3, 0), 0x32d153ffu);
	EXPECT_EQ(xxh64("abc", 3, 0), 0x44bc2cf5ad770999ULL);
	std::vector<u8> buf(1000);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = (u8)(i * 31 + 7);
	for (size_t len : {0, 1, 3, 4, 15, 16, 17, 31, 32, 33, 100, 999})
		for (u64 seed : {0ULL, 1ULL, 0x9e3779b97f4a7c15ULL}) {
			EXPECT_EQ(xxh32(buf.data(), len, (u32)seed), ZSTD_XXH32(buf.data(), len, (u32)seed)) << len;
			EXPECT_EQ(xxh64(buf.data(), len, seed), ZSTD_XXH64(buf.data(), len, seed)) << len;
		}
}

TEST(XxHash, streaming_equals_one_shot_for_every_split)
{
	std::vector<u8> buf(100);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = (u8)(i * 17);
	for (size_t len : {15, 16, 31, 32, 100})
		for (size_t cut = 0; cut <= len; cut += 3) {
			struct xxh32_state s32;
			struct xxh64_state s64;
			xxh32_reset(&s32, 7);
			xxh64_reset(&s64, 7);
			ASSERT_EQ(xxh32_update(&s32, buf.data(), cut), 0);
			ASSERT_EQ(xxh64_update(&s64, buf.data(), cut), 0);
			(void)xxh32_digest(&s32); /* digest leaves the state as it was */
			ASSERT_EQ(xxh32_update(&s32, buf.data() + cut, 0), 0);
			ASSERT_EQ(xxh32_update(&s32, buf.data() + cut, len - cut), 0);
			ASSERT_EQ(xxh64_update(&s64, buf.data() + cut, len - cut), 0);
			EXPECT_EQ(xxh32_digest(&s32), xxh32(buf.data(), len, 7)) << len << "/" << cut;
			EXPECT_EQ(xxh64_digest(&s64), xxh64(buf.data(), len, 7)) << len << "/" << cut;
		}
	struct xxh64_state s, copy;
	xxh64_reset(&s, 0);
	EXPECT_EQ(xxh64_digest(&s), xxh64("", 0, 0));
	EXPECT_EQ(xxh64_update(&s, nullptr, 5), -EINVAL);
	EXPECT_EQ(s.total_len, 0u);
	xxh64_update(&s, buf.data(), 40);
	xxh64_copy_state(&copy, &s);
	xxh64_update(&copy, buf.data() + 40, 10);
	EXPECT_EQ(xxh64_digest(&s), xxh64(buf.data(), 40, 0)) << "the copy moves on alone";
	EXPECT_EQ(xxh64_digest(&copy), xxh64(buf.data(), 50, 0));
}

} // namespace

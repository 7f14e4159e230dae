/* SHA-384 and SHA-512 (FIPS 180-4) with their own compression function. */

#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/sha512.h>
#include <kavro/init.h>
#include <kavro/string.h>

extern "C" {

const u8 sha384_zero_message_hash[SHA384_DIGEST_SIZE] = {
	0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e,
	0xb1, 0xb1, 0xe3, 0x6a, 0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43,
	0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda, 0x27, 0x4e, 0xde, 0xbf,
	0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b,
};

const u8 sha512_zero_message_hash[SHA512_DIGEST_SIZE] = {
	0xcf, 0x83, 0xe1, 0x35, 0x7e, 0xef, 0xb8, 0xbd, 0xf1, 0x54, 0x28, 0x50, 0xd6, 0x6d, 0x80, 0x07,
	0xd6, 0x20, 0xe4, 0x05, 0x0b, 0x57, 0x15, 0xdc, 0x83, 0xf4, 0xa9, 0x21, 0xd3, 0x6c, 0xe9, 0xce,
	0x47, 0xd0, 0xd1, 0x3c, 0x5d, 0x85, 0xf2, 0xb0, 0xff, 0x83, 0x18, 0xd2, 0x87, 0x7e, 0xec, 0x2f,
	0x63, 0xb9, 0x31, 0xbd, 0x47, 0x41, 0x7a, 0x81, 0xa5, 0x38, 0x32, 0x7a, 0xf9, 0x27, 0xda, 0x3e,
};

static const u64 sha512_K[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
	0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
	0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
	0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
	0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
	0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
	0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
	0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
	0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
	0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
	0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
	0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
	0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
	0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

static inline u64 ror64(u64 w, unsigned s)
{
	return (w >> s) | (w << (64 - s));
}

static inline u64 load_be64(const u8 *p)
{
	u64 v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}

static inline void store_be64(u8 *p, u64 v)
{
	for (int i = 7; i >= 0; i--, v >>= 8)
		p[i] = (u8)v;
}

static void sha512_transform(u64 *state, const u8 *input)
{
	u64 a = state[0], b = state[1], c = state[2], d = state[3];
	u64 e = state[4], f = state[5], g = state[6], h = state[7];
	u64 W[16];

	for (int i = 0; i < 16; i++)
		W[i] = load_be64(input + 8 * i);
	for (int i = 0; i < 80; i++) {
		if (i >= 16) {
			u64 w15 = W[(i - 15) & 15], w2 = W[(i - 2) & 15];
			u64 s0 = ror64(w15, 1) ^ ror64(w15, 8) ^ (w15 >> 7);
			u64 s1 = ror64(w2, 19) ^ ror64(w2, 61) ^ (w2 >> 6);
			W[i & 15] += s0 + W[(i - 7) & 15] + s1;
		}
		u64 S1 = ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41);
		u64 ch = (e & f) ^ (~e & g);
		u64 t1 = h + S1 + ch + sha512_K[i] + W[i & 15];
		u64 S0 = ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39);
		u64 maj = (a & b) ^ (a & c) ^ (b & c);
		u64 t2 = S0 + maj;
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;
	crypto_wipe(W, sizeof(W));
}

void sha512_generic_block_fn(struct sha512_state *sst, const u8 *src, int blocks)
{
	while (blocks--) {
		sha512_transform(sst->state, src);
		src += SHA512_BLOCK_SIZE;
	}
}

static int sha512_base_init(struct shash_desc *desc)
{
	static const u64 iv[8] = {
		0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
		0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
		0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
	};
	auto *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	memcpy(sctx->state, iv, sizeof(iv));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

static int sha384_base_init(struct shash_desc *desc)
{
	static const u64 iv[8] = {
		0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
		0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
		0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
	};
	auto *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	memcpy(sctx->state, iv, sizeof(iv));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	unsigned int partial = sctx->count[0] % SHA512_BLOCK_SIZE;

	sctx->count[0] += len;
	if (sctx->count[0] < len)
		sctx->count[1]++;
	if (partial + len < SHA512_BLOCK_SIZE) {
		memcpy(sctx->buf + partial, data, len);
		return 0;
	}
	if (partial) {
		unsigned int p = SHA512_BLOCK_SIZE - partial;
		memcpy(sctx->buf + partial, data, p);
		data += p;
		len -= p;
		sha512_generic_block_fn(sctx, sctx->buf, 1);
	}
	int blocks = len / SHA512_BLOCK_SIZE;
	len %= SHA512_BLOCK_SIZE;
	if (blocks) {
		sha512_generic_block_fn(sctx, data, blocks);
		data += blocks * SHA512_BLOCK_SIZE;
	}
	memcpy(sctx->buf, data, len);
	return 0;
}

static int sha512_final(struct shash_desc *desc, u8 *out)
{
	auto *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	const unsigned int bit_offset = SHA512_BLOCK_SIZE - 16;
	unsigned int partial = sctx->count[0] % SHA512_BLOCK_SIZE;

	sctx->buf[partial++] = 0x80;
	if (partial > bit_offset) {
		memset(sctx->buf + partial, 0, SHA512_BLOCK_SIZE - partial);
		partial = 0;
		sha512_generic_block_fn(sctx, sctx->buf, 1);
	}
	memset(sctx->buf + partial, 0, bit_offset - partial);
	store_be64(sctx->buf + bit_offset, sctx->count[1] << 3 | sctx->count[0] >> 61);
	store_be64(sctx->buf + bit_offset + 8, sctx->count[0] << 3);
	sha512_generic_block_fn(sctx, sctx->buf, 1);

	unsigned int words = crypto_shash_digestsize(desc->tfm) / 8;
	for (unsigned int i = 0; i < words; i++)
		store_be64(out + 8 * i, sctx->state[i]);
	crypto_wipe(sctx, sizeof(*sctx));
	return 0;
}

int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_sha512_update(desc, data, len);
	return sha512_final(desc, out);
}

static constexpr struct shash_alg sha512_alg(const char *name, const char *driver,
					     unsigned int digestsize,
					     int (*init)(struct shash_desc *))
{
	struct shash_alg a = {};
	a.init = init;
	a.update = crypto_sha512_update;
	a.final = sha512_final;
	a.finup = crypto_sha512_finup;
	a.descsize = sizeof(struct sha512_state);
	a.digestsize = digestsize;
	crypto_alg_set_names(a.base, name, driver);
	a.base.cra_priority = 100;
	a.base.cra_blocksize = SHA512_BLOCK_SIZE;
	return a;
}

static constinit struct shash_alg sha512_algs[2] = {
	sha512_alg("sha512", "sha512-generic", SHA512_DIGEST_SIZE, sha512_base_init),
	sha512_alg("sha384", "sha384-generic", SHA384_DIGEST_SIZE, sha384_base_init),
};

int sha512_generic_mod_init(void)
{
	return crypto_register_shashes(sha512_algs, 2);
}
subsys_initcall(sha512_generic_mod_init);

void sha512_generic_mod_fini(void)
{
	crypto_unregister_shashes(sha512_algs, 2);
}

} // extern "C"

/*
 * SHA-256 and SHA-224. Whole blocks are hashed straight from the
 * caller's buffer; only a partial block is copied into the state.
 */
#include <kavro/crypto/sha2.h>
#include <kavro/crypto/utils.h>

namespace {

constexpr u32 K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
	0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
	0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
	0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
	0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
	0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
	0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
	0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
	0xc67178f2,
};

inline u32 ror32(u32 w, unsigned s) { return (w >> s) | (w << (32 - s)); }

inline u32 load_be32(const u8 *b)
{
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

inline void store_be32(u8 *b, u32 v)
{
	b[0] = (u8)(v >> 24);
	b[1] = (u8)(v >> 16);
	b[2] = (u8)(v >> 8);
	b[3] = (u8)v;
}

// One round with the working variables named by position, so that eight
// rounds in a row rename them instead of moving seven words each round.
// Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)); a ^ b of one round is b ^ c of
// the next, so each round keeps it in ab for its successor's bc.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w, ab, bc)                           \
	do {                                                                        \
		u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) +          \
			 (g ^ (e & (f ^ g))) + (k) + (w);                           \
		ab = a ^ b;                                                         \
		u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) +              \
			 (b ^ (ab & bc));                                           \
		d += t1;                                                            \
		h = t1 + t2;                                                        \
	} while (0)

inline u32 sha256_s0(u32 w) { return ror32(w, 7) ^ ror32(w, 18) ^ (w >> 3); }
inline u32 sha256_s1(u32 w) { return ror32(w, 17) ^ ror32(w, 19) ^ (w >> 10); }

void sha256_transform_blocks(u32 *state, const u8 *data, size_t blocks)
{
	// The message schedule is kept as a ring of 16 words, computed as the
	// rounds need it.
	u32 W[16];
	while (blocks--) {
		u32 a = state[0], b = state[1], c = state[2], d = state[3];
		u32 e = state[4], f = state[5], g = state[6], h = state[7];

		for (int i = 0; i < 16; i++)
			W[i] = load_be32(data + 4 * i);
		u32 x = b ^ c, y;
#pragma GCC unroll 8
		for (int i = 0; i < 64; i += 8) {
			// Eight words of the schedule at a time; each only reads
			// words that are already computed or not yet replaced.
			if (i >= 16) {
				for (int t = i; t < i + 8; t++)
					W[t & 15] += sha256_s1(W[(t - 2) & 15]) + W[(t - 7) & 15] +
						     sha256_s0(W[(t - 15) & 15]);
			}
			SHA256_ROUND(a, b, c, d, e, f, g, h, K[i + 0], W[(i + 0) & 15], y, x);
			SHA256_ROUND(h, a, b, c, d, e, f, g, K[i + 1], W[(i + 1) & 15], x, y);
			SHA256_ROUND(g, h, a, b, c, d, e, f, K[i + 2], W[(i + 2) & 15], y, x);
			SHA256_ROUND(f, g, h, a, b, c, d, e, K[i + 3], W[(i + 3) & 15], x, y);
			SHA256_ROUND(e, f, g, h, a, b, c, d, K[i + 4], W[(i + 4) & 15], y, x);
			SHA256_ROUND(d, e, f, g, h, a, b, c, K[i + 5], W[(i + 5) & 15], x, y);
			SHA256_ROUND(c, d, e, f, g, h, a, b, K[i + 6], W[(i + 6) & 15], y, x);
			SHA256_ROUND(b, c, d, e, f, g, h, a, K[i + 7], W[(i + 7) & 15], x, y);
		}
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
		state[5] += f;
		state[6] += g;
		state[7] += h;
		data += SHA256_BLOCK_SIZE;
	}
	crypto_wipe(W, sizeof(W));
}

#undef SHA256_ROUND

void sha2_final(struct sha256_state *sctx, u8 *out, unsigned int words)
{
	unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
	sctx->buf[partial++] = 0x80;
	if (partial > SHA256_BLOCK_SIZE - 8) {
		__builtin_memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - partial);
		sha256_transform_blocks(sctx->state, sctx->buf, 1);
		partial = 0;
	}
	__builtin_memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - 8 - partial);
	u64 bits = sctx->count << 3;
	store_be32(sctx->buf + 56, (u32)(bits >> 32));
	store_be32(sctx->buf + 60, (u32)bits);
	sha256_transform_blocks(sctx->state, sctx->buf, 1);
	for (unsigned int i = 0; i < words; i++)
		store_be32(out + 4 * i, sctx->state[i]);
	crypto_wipe(sctx, sizeof(*sctx));
}

} // namespace

extern "C" {

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
	sctx->count += len;
	if (partial + len >= SHA256_BLOCK_SIZE) {
		if (partial) {
			unsigned int fill = SHA256_BLOCK_SIZE - partial;
			__builtin_memcpy(sctx->buf + partial, data, fill);
			data += fill;
			len -= fill;
			sha256_transform_blocks(sctx->state, sctx->buf, 1);
		}
		unsigned int blocks = len / SHA256_BLOCK_SIZE;
		if (blocks) {
			sha256_transform_blocks(sctx->state, data, blocks);
			data += blocks * SHA256_BLOCK_SIZE;
			len %= SHA256_BLOCK_SIZE;
		}
		partial = 0;
	}
	if (len)
		__builtin_memcpy(sctx->buf + partial, data, len);
}

void sha256_final(struct sha256_state *sctx, u8 *out)
{
	sha2_final(sctx, out, 8);
}

void sha224_final(struct sha256_state *sctx, u8 *out)
{
	sha2_final(sctx, out, 7);
}

void sha256(const u8 *data, unsigned int len, u8 *out)
{
	struct sha256_state sctx;
	sha256_init(&sctx);
	sha256_update(&sctx, data, len);
	sha256_final(&sctx, out);
}

} // extern "C"

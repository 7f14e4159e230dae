/* The portable BLAKE2s compression function. */
#include <kavro/compiler.h>
#include <kavro/crypto/blake2s.h>

namespace {

constexpr u8 sigma[10][16] = {
	{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
	{14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
	{11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
	{7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
	{9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
	{2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
	{12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
	{13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
	{6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
	{10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr u32 iv[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
		       0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};

inline u32 ror32(u32 w, unsigned s) { return (w >> s) | (w << (32 - s)); }

inline void G(u32 *v, int a, int b, int c, int d, u32 x, u32 y)
{
	v[a] = v[a] + v[b] + x;
	v[d] = ror32(v[d] ^ v[a], 16);
	v[c] = v[c] + v[d];
	v[b] = ror32(v[b] ^ v[c], 12);
	v[a] = v[a] + v[b] + y;
	v[d] = ror32(v[d] ^ v[a], 8);
	v[c] = v[c] + v[d];
	v[b] = ror32(v[b] ^ v[c], 7);
}

} // namespace

extern "C" void blake2s_compress_generic(struct blake2s_state *state, const u8 *block,
					 size_t nblocks, u32 inc)
{
	u32 m[16], v[16];
	while (nblocks--) {
		state->t[0] += inc;
		state->t[1] += state->t[0] < inc;
		__builtin_memcpy(m, block, sizeof(m)); /* little-endian words */
		for (int i = 0; i < 8; i++)
			v[i] = state->h[i];
		v[8] = iv[0];
		v[9] = iv[1];
		v[10] = iv[2];
		v[11] = iv[3];
		v[12] = iv[4] ^ state->t[0];
		v[13] = iv[5] ^ state->t[1];
		v[14] = iv[6] ^ state->f[0];
		v[15] = iv[7] ^ state->f[1];
		for (int r = 0; r < 10; r++) {
			const u8 *s = sigma[r];
			G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
			G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
			G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
			G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
			G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
			G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
			G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
			G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
		}
		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];
		block += BLAKE2S_BLOCK_SIZE;
	}
}

/*
 * The architecture's dispatcher replaces this with its vector forms; until
 * then every caller gets the portable function.
 */
extern "C" __weak void blake2s_compress(struct blake2s_state *state, const u8 *block,
					size_t nblocks, u32 inc)
{
	blake2s_compress_generic(state, block, nblocks, inc);
}

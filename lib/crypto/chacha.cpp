/* ChaCha block function and HChaCha, portable, any round count. */
#include <kavro/bug.h>
#include <kavro/crypto/chacha.h>
#include <kavro/crypto/utils.h>

namespace {

inline u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

inline void quarter(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32 *x, int nrounds)
{
	/* Only ChaCha20 and ChaCha12 are meant; others still run. */
	WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
	for (int i = 0; i < nrounds; i += 2) {
		quarter(x, 0, 4, 8, 12);
		quarter(x, 1, 5, 9, 13);
		quarter(x, 2, 6, 10, 14);
		quarter(x, 3, 7, 11, 15);
		quarter(x, 0, 5, 10, 15);
		quarter(x, 1, 6, 11, 12);
		quarter(x, 2, 7, 8, 13);
		quarter(x, 3, 4, 9, 14);
	}
}

} // namespace

extern "C" {

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
	u32 x[16];
	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	chacha_permute(x, nrounds);
	for (int i = 0; i < 16; i++) {
		u32 v = x[i] + state[i];
		stream[4 * i] = (u8)v;
		stream[4 * i + 1] = (u8)(v >> 8);
		stream[4 * i + 2] = (u8)(v >> 16);
		stream[4 * i + 3] = (u8)(v >> 24);
	}
	state[12]++;
	crypto_wipe(x, sizeof(x));
}

void hchacha_block_generic(const u32 *state, u32 *stream, int nrounds)
{
	u32 x[16];
	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	chacha_permute(x, nrounds);
	for (int i = 0; i < 4; i++) {
		stream[i] = x[i];
		stream[i + 4] = x[i + 12];
	}
	crypto_wipe(x, sizeof(x));
}

} // extern "C"

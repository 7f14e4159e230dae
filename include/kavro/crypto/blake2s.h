/* BLAKE2s (RFC 7693): 32-bit words, 64-byte blocks, 1- to 32-byte digests. */
#pragma once

#include <kavro/types.h>

enum blake2s_lengths {
	BLAKE2S_BLOCK_SIZE = 64,
	BLAKE2S_HASH_SIZE = 32,
	BLAKE2S_KEY_SIZE = 32,
};

struct blake2s_state {
	u32 h[8];
	u32 t[2];
	u32 f[2];
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};
static_assert(sizeof(struct blake2s_state) == 120);

extern "C" {
void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen);
void blake2s_final(struct blake2s_state *state, u8 *out);
void blake2s_compress(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks,
			      u32 inc);
bool blake2s_selftest(void);
}

static inline void __blake2s_init(struct blake2s_state *state, size_t outlen, const void *key,
				  size_t keylen)
{
	static constexpr u32 iv[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
				      0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};
	for (int i = 0; i < 8; i++)
		state->h[i] = iv[i];
	state->h[0] ^= 0x01010000 | (u32)keylen << 8 | (u32)outlen;
	state->t[0] = state->t[1] = 0;
	state->f[0] = state->f[1] = 0;
	state->buflen = 0;
	state->outlen = (unsigned int)outlen;
	if (keylen) {
		__builtin_memcpy(state->buf, key, keylen);
		__builtin_memset(&state->buf[keylen], 0, BLAKE2S_BLOCK_SIZE - keylen);
		state->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

static inline void blake2s_init(struct blake2s_state *state, const size_t outlen)
{
	__blake2s_init(state, outlen, nullptr, 0);
}

static inline void blake2s_init_key(struct blake2s_state *state, const size_t outlen,
				    const void *key, const size_t keylen)
{
	__blake2s_init(state, outlen, key, keylen);
}

static inline void blake2s(u8 *out, const u8 *in, const u8 *key, const size_t outlen,
			   const size_t inlen, const size_t keylen)
{
	struct blake2s_state state;
	__blake2s_init(&state, outlen, key, keylen);
	blake2s_update(&state, in, inlen);
	blake2s_final(&state, out);
}

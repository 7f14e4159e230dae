/*
 * The BLAKE2s front end. The last block, full or partial, always stays
 * in the buffer until final, since it must be compressed with the
 * last-block flag set.
 */
#include <kavro/bug.h>
#include <kavro/crypto/blake2s.h>
#include <kavro/crypto/utils.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>

extern "C" {

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (unlikely(!inlen))
		return;
	if (inlen > fill) {
		__builtin_memcpy(state->buf + state->buflen, in, fill);
		blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		const size_t nblocks = DIV_ROUND_UP(inlen, BLAKE2S_BLOCK_SIZE) - 1;
		blake2s_compress(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * nblocks;
		inlen -= BLAKE2S_BLOCK_SIZE * nblocks;
	}
	__builtin_memcpy(state->buf + state->buflen, in, inlen);
	state->buflen += (unsigned int)inlen;
}

void blake2s_final(struct blake2s_state *state, u8 *out)
{
	state->f[0] = ~0U;
	__builtin_memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	blake2s_compress(state, state->buf, 1, state->buflen);
	/* The chaining words are little-endian in memory already. */
	__builtin_memcpy(out, state->h, state->outlen);
	crypto_wipe(state, sizeof(*state));
}

} // extern "C"

namespace {

int __init blake2s_mod_init(void)
{
	if (WARN_ON(!blake2s_selftest()))
		return -ENODEV;
	return 0;
}

} // namespace

device_initcall(blake2s_mod_init);

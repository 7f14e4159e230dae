/* The portable ChaCha and HChaCha block functions (RFC 7539 quarter rounds). */
#pragma once

#include <kavro/types.h>

#define CHACHA_BLOCK_SIZE 64
#define CHACHA_KEY_SIZE 32
#define CHACHA_STATE_WORDS 16

extern "C" {
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);
void hchacha_block_generic(const u32 *state, u32 *stream, int nrounds);
}

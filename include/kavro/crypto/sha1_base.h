/* The running SHA-1 state of the synchronous hash, and its shared steps. */
#pragma once

#include <kavro/crypto/sha1.h>

#define SHA1_DIGEST_SIZE 20

struct shash_desc;

struct sha1_state {
	u32 state[SHA1_DIGEST_SIZE / 4];
	u64 count;
	u8 buffer[SHA1_BLOCK_SIZE];
};

extern "C" {
extern const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE];
void sha1_generic_block_fn(struct sha1_state *sst, const u8 *src, int blocks);
int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
}

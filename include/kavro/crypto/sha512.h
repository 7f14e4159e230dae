/* SHA-384 and SHA-512 (FIPS 180-4): sizes and the running state. */
#pragma once

#include <kavro/types.h>

#define SHA384_DIGEST_SIZE 48
#define SHA512_DIGEST_SIZE 64
#define SHA512_BLOCK_SIZE 128

struct shash_desc;

struct sha512_state {
	u64 state[SHA512_DIGEST_SIZE / 8];
	u64 count[2];
	u8 buf[SHA512_BLOCK_SIZE];
};

extern "C" {
extern const u8 sha384_zero_message_hash[SHA384_DIGEST_SIZE];
extern const u8 sha512_zero_message_hash[SHA512_DIGEST_SIZE];
extern const u8 sha224_zero_message_hash[28];
extern const u8 sha256_zero_message_hash[32];
int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
void sha512_generic_block_fn(struct sha512_state *sst, const u8 *src, int blocks);
}

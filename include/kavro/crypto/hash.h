/*
 * Synchronous message digests through the crypto service: a transform is
 * allocated by algorithm name and shared; each request hashes in its own
 * descriptor, a header followed by the algorithm's context.
 */
#pragma once

#include <kavro/types.h>

#define HASH_MAX_DIGESTSIZE 64
#define HASH_MAX_DESCSIZE 368
#define HASH_MAX_STATESIZE 512

struct crypto_shash;

struct shash_desc {
	struct crypto_shash *tfm;
	void *__ctx[] __attribute__((aligned(8)));
};

/* A descriptor on the stack with room for any transform's state. */
#define SHASH_DESC_ON_STACK(shash, ctx)                                        \
	char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE]   \
		__attribute__((aligned(8)));                                   \
	struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

extern "C" {
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
void crypto_free_shash(struct crypto_shash *tfm);
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
struct crypto_shash *crypto_clone_shash(struct crypto_shash *hash);
unsigned int crypto_shash_descsize(struct crypto_shash *tfm);
unsigned int crypto_shash_digestsize(struct crypto_shash *tfm);
unsigned int crypto_shash_statesize(struct crypto_shash *tfm);
unsigned int crypto_shash_blocksize(struct crypto_shash *tfm);
const char *crypto_shash_driver_name(struct crypto_shash *tfm);
u32 crypto_shash_get_flags(struct crypto_shash *tfm);
[[nodiscard]] int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_shash_init(struct shash_desc *desc);
[[nodiscard]] int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
[[nodiscard]] int crypto_shash_final(struct shash_desc *desc, u8 *out);
[[nodiscard]] int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len,
				     u8 *out);
[[nodiscard]] int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len,
				      u8 *out);
[[nodiscard]] int crypto_shash_export(struct shash_desc *desc, void *out);
[[nodiscard]] int crypto_shash_import(struct shash_desc *desc, const void *in);
[[nodiscard]] int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data,
					  unsigned int len, u8 *out);
}

static inline void *shash_desc_ctx(struct shash_desc *desc)
{
	return desc->__ctx;
}

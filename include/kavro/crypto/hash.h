/*
 * Synchronous message digests through the crypto service: a transform is
 * allocated by algorithm name and shared; each request hashes in its own
 * descriptor, a header followed by the algorithm's context.
 */
#pragma once

#include <kavro/types.h>

struct crypto_shash;

struct shash_desc {
	struct crypto_shash *tfm;
	void *__ctx[] __attribute__((aligned(8)));
};

extern "C" {
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
void crypto_free_shash(struct crypto_shash *tfm);
unsigned int crypto_shash_descsize(struct crypto_shash *tfm);
const char *crypto_shash_driver_name(struct crypto_shash *tfm);
[[nodiscard]] int crypto_shash_init(struct shash_desc *desc);
[[nodiscard]] int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
[[nodiscard]] int crypto_shash_final(struct shash_desc *desc, u8 *out);
}

static inline void *shash_desc_ctx(struct shash_desc *desc)
{
	return desc->__ctx;
}

/* Key derivation in counter mode (NIST SP 800-108) over a keyed synchronous hash. */
#pragma once

#include <kavro/crypto/hash.h>
#include <kavro/uio.h>

extern "C" {
int crypto_kdf108_setkey(struct crypto_shash *kmd, const u8 *key, size_t keylen, const u8 *ikm,
			 size_t ikmlen);
int crypto_kdf108_ctr_generate(struct crypto_shash *kmd, const struct kvec *info,
			       unsigned int info_nvec, u8 *dst, unsigned int dlen);
}

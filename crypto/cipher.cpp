/*
 * Single-block ciphers: set a key, then encrypt or decrypt exactly one
 * block. Keys and blocks at addresses the algorithm cannot take are worked
 * on in aligned copies.
 */

#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

extern "C" {

int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = crypto_cipher_alg(tfm);
	unsigned long alignmask = crypto_cipher_alignmask(tfm);

	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize)
		return -EINVAL;
	if ((unsigned long)key & alignmask)
		return crypto_setkey_unaligned(crypto_cipher_tfm(tfm), key, keylen, alignmask,
					       cia->cia_setkey);
	return cia->cia_setkey(crypto_cipher_tfm(tfm), key, keylen);
}

static void cipher_crypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src, bool enc)
{
	unsigned long alignmask = crypto_cipher_alignmask(tfm);
	struct cipher_alg *cia = crypto_cipher_alg(tfm);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = enc ? cia->cia_encrypt : cia->cia_decrypt;

	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		unsigned int bs = crypto_cipher_blocksize(tfm);
		u8 buffer[32] __attribute__((aligned(16))) = {};
		u8 *tmp = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
		memcpy(tmp, src, bs);
		fn(crypto_cipher_tfm(tfm), tmp, tmp);
		memcpy(dst, tmp, bs);
		crypto_wipe(buffer, sizeof(buffer));
	} else {
		fn(crypto_cipher_tfm(tfm), dst, src);
	}
}

void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_one(tfm, dst, src, true);
}

void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_one(tfm, dst, src, false);
}

struct crypto_cipher *crypto_clone_cipher(struct crypto_cipher *cipher)
{
	struct crypto_tfm *tfm = crypto_cipher_tfm(cipher);
	struct crypto_alg *alg = tfm->__crt_alg;

	if (alg->cra_init)
		return (struct crypto_cipher *)ERR_PTR(-ENOSYS);
	if (unlikely(!crypto_mod_get(alg)))
		return (struct crypto_cipher *)ERR_PTR(-ESTALE);
	struct crypto_tfm *ntfm =
		__crypto_alloc_tfmgfp(alg, CRA_TYPE_CIPHER, CRA_TYPE_MASK, GFP_ATOMIC);
	if (IS_ERR(ntfm)) {
		crypto_mod_put(alg);
		return (struct crypto_cipher *)ntfm;
	}
	ntfm->crt_flags = tfm->crt_flags;
	return __crypto_cipher_cast(ntfm);
}

} // extern "C"

/* Single-block ciphers: one block at a time, transforms without a frontend. */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/err.h>

struct crypto_cipher {
	struct crypto_tfm base;
};

struct crypto_cipher_spawn {
	struct crypto_spawn base;
};

extern "C" {
int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen);
void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src);
struct crypto_cipher *crypto_clone_cipher(struct crypto_cipher *cipher);
}

static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_cipher *)tfm;
}

static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm)
{
	return &tfm->base;
}

static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRA_TYPE_MASK;
	type |= CRA_TYPE_CIPHER;
	mask |= CRA_TYPE_MASK;
	return __crypto_cipher_cast(crypto_alloc_base(alg_name, type, mask));
}

static inline void crypto_free_cipher(struct crypto_cipher *tfm)
{
	if (!IS_ERR_OR_NULL(tfm))
		crypto_destroy_tfm(tfm, crypto_cipher_tfm(tfm));
}

static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
	return tfm->base.__crt_alg->cra_blocksize;
}

static inline unsigned int crypto_cipher_alignmask(struct crypto_cipher *tfm)
{
	return tfm->base.__crt_alg->cra_alignmask;
}

static inline struct cipher_alg *crypto_cipher_alg(struct crypto_cipher *tfm)
{
	return &tfm->base.__crt_alg->cra_u.cipher;
}

static inline int crypto_grab_cipher(struct crypto_cipher_spawn *spawn,
				     struct crypto_instance *inst, const char *name, u32 type,
				     u32 mask)
{
	type &= ~CRA_TYPE_MASK;
	type |= CRA_TYPE_CIPHER;
	mask |= CRA_TYPE_MASK;
	spawn->base.frontend = nullptr;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

static inline struct crypto_cipher *crypto_spawn_cipher(struct crypto_cipher_spawn *spawn)
{
	return __crypto_cipher_cast(crypto_spawn_tfm(&spawn->base, CRA_TYPE_CIPHER, CRA_TYPE_MASK));
}

static inline void crypto_drop_cipher(struct crypto_cipher_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline struct crypto_alg *crypto_spawn_cipher_alg(struct crypto_cipher_spawn *spawn)
{
	return spawn->base.alg;
}

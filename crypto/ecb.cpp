/*
 * The "ecb" and "cbc" templates, linear ciphers over a block cipher: each
 * block on its own, or chained through the IV buffer, which holds the last
 * ciphertext block when the call returns. Bytes short of a block are
 * handed back to the caller, and refused on the final call.
 *
 * "ecb" wraps a single-block cipher ("aes"); "cbc" chains an inner linear
 * cipher without IV, so "cbc(aes)" is built on the "ecb(aes)" instance.
 */

#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {

/* The result of a mode call: the tail short of a block, an error if final. */
static int crypto_mode_tail(unsigned int len, unsigned int bsize, u32 flags)
{
	unsigned int rem = len % bsize;
	if (rem && (flags & LSKCIPHER_FLAG_FINAL))
		return -EINVAL;
	return rem;
}

/* ---- "ecb" over a single-block cipher ---- */

static struct crypto_cipher *ecb_cipher(struct crypto_lskcipher *tfm)
{
	return *(struct crypto_cipher **)crypto_lskcipher_ctx(tfm);
}

static int crypto_ecb_crypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			    unsigned int len, u32 flags, bool enc)
{
	struct crypto_cipher *cipher = ecb_cipher(tfm);
	struct cipher_alg *cia = crypto_cipher_alg(cipher);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = enc ? cia->cia_encrypt : cia->cia_decrypt;
	const unsigned int bsize = crypto_cipher_blocksize(cipher);

	for (unsigned int n = len; n >= bsize; n -= bsize) {
		fn(crypto_cipher_tfm(cipher), dst, src);
		src += bsize;
		dst += bsize;
	}
	return crypto_mode_tail(len, bsize, flags);
}

static int crypto_ecb_encrypt2(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			       unsigned int len, u8 *iv, u32 flags)
{
	return crypto_ecb_crypt(tfm, src, dst, len, flags, true);
}

static int crypto_ecb_decrypt2(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			       unsigned int len, u8 *iv, u32 flags)
{
	return crypto_ecb_crypt(tfm, src, dst, len, flags, false);
}

static int lskcipher_setkey_simple2(struct crypto_lskcipher *tfm, const u8 *key,
				    unsigned int keylen)
{
	struct crypto_cipher *cipher = ecb_cipher(tfm);
	cipher->base.crt_flags &= ~CRT_REQ_MASK;
	cipher->base.crt_flags |= tfm->base.crt_flags & CRT_REQ_MASK;
	return crypto_cipher_setkey(cipher, key, keylen);
}

static int lskcipher_init_tfm_simple2(struct crypto_lskcipher *tfm)
{
	struct lskcipher_instance *inst = lskcipher_alg_instance(tfm);
	auto *spawn = (struct crypto_cipher_spawn *)lskcipher_instance_ctx(inst);
	struct crypto_cipher *cipher = crypto_spawn_cipher(spawn);
	if (IS_ERR(cipher))
		return PTR_ERR(cipher);
	*(struct crypto_cipher **)crypto_lskcipher_ctx(tfm) = cipher;
	return 0;
}

static void lskcipher_exit_tfm_simple2(struct crypto_lskcipher *tfm)
{
	crypto_free_cipher(ecb_cipher(tfm));
}

static void lskcipher_free_instance_simple2(struct lskcipher_instance *inst)
{
	crypto_drop_cipher((struct crypto_cipher_spawn *)lskcipher_instance_ctx(inst));
	kfree(inst);
}

static struct lskcipher_instance *lskcipher_alloc_instance_simple2(struct crypto_template *tmpl,
								   struct rtattr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_LSKCIPHER, &mask);
	if (err)
		return (struct lskcipher_instance *)ERR_PTR(err);

	auto *inst = (struct lskcipher_instance *)kzalloc(
		sizeof(struct lskcipher_instance) + sizeof(struct crypto_cipher_spawn), GFP_KERNEL);
	if (!inst)
		return (struct lskcipher_instance *)ERR_PTR(-ENOMEM);
	auto *spawn = (struct crypto_cipher_spawn *)lskcipher_instance_ctx(inst);

	err = crypto_grab_cipher(spawn, lskcipher_crypto_instance(inst),
				 crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct crypto_alg *cipher_alg = crypto_spawn_cipher_alg(spawn);
		err = crypto_inst_setname(lskcipher_crypto_instance(inst), tmpl->name, cipher_alg);
		if (err)
			goto err_free_inst;
		inst->free = lskcipher_free_instance_simple2;
		inst->alg.co.base.cra_blocksize = cipher_alg->cra_blocksize;
		inst->alg.co.base.cra_alignmask = cipher_alg->cra_alignmask;
		inst->alg.co.base.cra_priority = cipher_alg->cra_priority;
		inst->alg.co.min_keysize = cipher_alg->cra_u.cipher.cia_min_keysize;
		inst->alg.co.max_keysize = cipher_alg->cra_u.cipher.cia_max_keysize;
		inst->alg.co.ivsize = cipher_alg->cra_blocksize;
		inst->alg.co.base.cra_ctxsize = sizeof(struct crypto_cipher *);
		inst->alg.setkey = lskcipher_setkey_simple2;
		inst->alg.init = lskcipher_init_tfm_simple2;
		inst->alg.exit = lskcipher_exit_tfm_simple2;
	}
	return inst;

err_free_inst:
	lskcipher_free_instance_simple2(inst);
	return (struct lskcipher_instance *)ERR_PTR(err);
}

static int crypto_ecb_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct lskcipher_instance *inst = lskcipher_alloc_instance_simple(tmpl, tb);
	if (!IS_ERR(inst)) {
		/* Over a linear cipher without IV: its own operations, no IV. */
		struct lskcipher_alg *cipher_alg = crypto_spawn_lskcipher_alg(
			(struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst));
		inst->alg.co.ivsize = 0;
		inst->alg.co.base.cra_ctxsize = cipher_alg->co.base.cra_ctxsize;
		inst->alg.setkey = cipher_alg->setkey;
		inst->alg.encrypt = cipher_alg->encrypt;
		inst->alg.decrypt = cipher_alg->decrypt;
		inst->alg.init = cipher_alg->init;
		inst->alg.exit = cipher_alg->exit;
	} else {
		inst = lskcipher_alloc_instance_simple2(tmpl, tb);
		if (IS_ERR(inst))
			return PTR_ERR(inst);
		inst->alg.co.ivsize = 0;
		inst->alg.encrypt = crypto_ecb_encrypt2;
		inst->alg.decrypt = crypto_ecb_decrypt2;
	}

	int err = lskcipher_register_instance(tmpl, inst);
	if (err)
		inst->free(inst);
	return err;
}

/* ---- "cbc" over a linear cipher without IV ---- */

static struct crypto_lskcipher *cbc_inner(struct crypto_lskcipher *tfm)
{
	return *(struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm);
}

static int crypto_cbc_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			      unsigned int len, u8 *iv, u32 flags)
{
	struct crypto_lskcipher *cipher = cbc_inner(tfm);
	const unsigned int bsize = crypto_lskcipher_blocksize(cipher);
	unsigned int n = len - len % bsize;

	if (src != dst) {
		for (unsigned int i = 0; i < n; i += bsize) {
			crypto_xor(iv, src + i, bsize);
			crypto_lskcipher_encrypt(cipher, iv, dst + i, bsize, nullptr);
			memcpy(iv, dst + i, bsize);
		}
	} else if (n) {
		const u8 *chain = iv;
		for (unsigned int i = 0; i < n; i += bsize) {
			crypto_xor(dst + i, chain, bsize);
			crypto_lskcipher_encrypt(cipher, dst + i, dst + i, bsize, nullptr);
			chain = dst + i;
		}
		memcpy(iv, chain, bsize);
	}
	return crypto_mode_tail(len, bsize, flags);
}

static int crypto_cbc_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			      unsigned int len, u8 *iv, u32 flags)
{
	struct crypto_lskcipher *cipher = cbc_inner(tfm);
	const unsigned int bsize = crypto_lskcipher_blocksize(cipher);
	unsigned int n = len - len % bsize;

	if (src != dst) {
		for (unsigned int i = 0; i < n; i += bsize) {
			crypto_lskcipher_decrypt(cipher, src + i, dst + i, bsize, nullptr);
			crypto_xor(dst + i, i ? src + i - bsize : iv, bsize);
		}
		if (n)
			memcpy(iv, src + n - bsize, bsize);
	} else if (n) {
		/* Backwards, so each ciphertext block is intact when its successor needs it. */
		u8 last[16];
		memcpy(last, src + n - bsize, bsize);
		for (unsigned int i = n - bsize; i > 0; i -= bsize) {
			crypto_lskcipher_decrypt(cipher, dst + i, dst + i, bsize, nullptr);
			crypto_xor(dst + i, dst + i - bsize, bsize);
		}
		crypto_lskcipher_decrypt(cipher, dst, dst, bsize, nullptr);
		crypto_xor(dst, iv, bsize);
		memcpy(iv, last, bsize);
	}
	return crypto_mode_tail(len, bsize, flags);
}

static int crypto_cbc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct lskcipher_instance *inst = lskcipher_alloc_instance_simple(tmpl, tb);
	if (IS_ERR(inst))
		return PTR_ERR(inst);

	int err = -EINVAL;
	unsigned int bs = inst->alg.co.base.cra_blocksize;
	/*
	 * In-place decryption keeps one saved block on the stack: more than
	 * 16 bytes is refused here (the "ecb" instances never give more).
	 */
	if (!bs || (bs & (bs - 1)) || bs > 16 || inst->alg.co.statesize)
		goto out_free;
	inst->alg.encrypt = crypto_cbc_encrypt;
	inst->alg.decrypt = crypto_cbc_decrypt;
	err = lskcipher_register_instance(tmpl, inst);
	if (err) {
out_free:
		inst->free(inst);
	}
	return err;
}

static struct crypto_template crypto_ecb_tmpl = {
	.list = {}, .instances = {}, .module = nullptr, .create = crypto_ecb_create, .name = "ecb",
};

static struct crypto_template crypto_cbc_tmpl = {
	.list = {}, .instances = {}, .module = nullptr, .create = crypto_cbc_create, .name = "cbc",
};

int crypto_ecb_module_init(void)
{
	return crypto_register_template(&crypto_ecb_tmpl);
}
subsys_initcall(crypto_ecb_module_init);

int crypto_cbc_module_init(void)
{
	return crypto_register_template(&crypto_cbc_tmpl);
}
subsys_initcall(crypto_cbc_module_init);

void crypto_ecb_module_exit(void)
{
	crypto_unregister_template(&crypto_ecb_tmpl);
}

void crypto_cbc_module_exit(void)
{
	crypto_unregister_template(&crypto_cbc_tmpl);
}

} // extern "C"

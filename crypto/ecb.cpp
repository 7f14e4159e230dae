/*
 * The "ecb" and "cbc" templates over a single-block cipher: each block on
 * its own, or chained through the IV buffer, which holds the last
 * ciphertext block when the call returns. Data short of a whole block is
 * refused.
 */

#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/string.h>

extern "C" {

static struct crypto_cipher *simple_cipher(struct skcipher_request *req)
{
	return *(struct crypto_cipher **)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
}

static int crypto_ecb_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_cipher *cipher = simple_cipher(req);
	struct cipher_alg *cia = crypto_cipher_alg(cipher);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = enc ? cia->cia_encrypt : cia->cia_decrypt;
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;

	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		const u8 *src = (const u8 *)walk.src.virt.addr;
		u8 *dst = (u8 *)walk.dst.virt.addr;
		unsigned int nbytes = walk.nbytes;
		do {
			fn(crypto_cipher_tfm(cipher), dst, src);
			src += bsize;
			dst += bsize;
		} while ((nbytes -= bsize) >= bsize);
		err = skcipher_walk_done(&walk, nbytes);
	}
	return err;
}

static int crypto_ecb_encrypt(struct skcipher_request *req)
{
	return crypto_ecb_crypt(req, true);
}

static int crypto_ecb_decrypt(struct skcipher_request *req)
{
	return crypto_ecb_crypt(req, false);
}

static int crypto_cbc_encrypt(struct skcipher_request *req)
{
	struct crypto_cipher *cipher = simple_cipher(req);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = crypto_cipher_alg(cipher)->cia_encrypt;
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;

	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		const u8 *src = (const u8 *)walk.src.virt.addr;
		u8 *dst = (u8 *)walk.dst.virt.addr;
		u8 *iv = (u8 *)walk.iv;
		unsigned int nbytes = walk.nbytes;
		do {
			crypto_xor(iv, src, bsize);
			fn(crypto_cipher_tfm(cipher), dst, iv);
			memcpy(iv, dst, bsize);
			src += bsize;
			dst += bsize;
		} while ((nbytes -= bsize) >= bsize);
		err = skcipher_walk_done(&walk, nbytes);
	}
	return err;
}

static int crypto_cbc_decrypt(struct skcipher_request *req)
{
	struct crypto_cipher *cipher = simple_cipher(req);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = crypto_cipher_alg(cipher)->cia_decrypt;
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;

	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		const u8 *src = (const u8 *)walk.src.virt.addr;
		u8 *dst = (u8 *)walk.dst.virt.addr;
		u8 *iv = (u8 *)walk.iv;
		unsigned int nbytes = walk.nbytes;
		unsigned int n = nbytes - nbytes % bsize;

		if (src != dst) {
			for (unsigned int i = 0; i < n; i += bsize) {
				fn(crypto_cipher_tfm(cipher), dst + i, src + i);
				crypto_xor(dst + i, i ? src + i - bsize : iv, bsize);
			}
			if (n)
				memcpy(iv, src + n - bsize, bsize);
		} else if (n) {
			/* Backwards, so each ciphertext block is intact when its successor needs it. */
			u8 last[16];
			memcpy(last, src + n - bsize, bsize);
			for (unsigned int i = n - bsize; i > 0; i -= bsize) {
				fn(crypto_cipher_tfm(cipher), dst + i, src + i);
				crypto_xor(dst + i, src + i - bsize, bsize);
			}
			fn(crypto_cipher_tfm(cipher), dst, src);
			crypto_xor(dst, iv, bsize);
			memcpy(iv, last, bsize);
		}
		err = skcipher_walk_done(&walk, nbytes - n);
	}
	return err;
}

static int crypto_mode_create(struct crypto_template *tmpl, struct rtattr **tb,
			      int (*enc)(struct skcipher_request *),
			      int (*dec)(struct skcipher_request *), bool has_iv)
{
	struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb);
	if (IS_ERR(inst))
		return PTR_ERR(inst);
	unsigned int bs = inst->alg.base.cra_blocksize;
	int err = -EINVAL;
	/* Chaining keeps one saved block on the stack: at most 16 bytes, a power of two. */
	if (!bs || (bs & (bs - 1)) || bs > 16)
		goto out_free;
	if (!has_iv)
		inst->alg.ivsize = 0;
	inst->alg.encrypt = enc;
	inst->alg.decrypt = dec;
	err = skcipher_register_instance(tmpl, inst);
	if (err) {
out_free:
		inst->free(inst);
	}
	return err;
}

static int crypto_ecb_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_mode_create(tmpl, tb, crypto_ecb_encrypt, crypto_ecb_decrypt, false);
}

static int crypto_cbc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_mode_create(tmpl, tb, crypto_cbc_encrypt, crypto_cbc_decrypt, true);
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

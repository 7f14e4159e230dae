/*
 * Counter mode ("ctr") over a single-block cipher, and the RFC 3686
 * counter block ("rfc3686"): a nonce from the end of the key, an 8-byte
 * per-request IV and a 32-bit block counter starting at 1.
 */

#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" {

#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16

struct crypto_rfc3686_ctx {
	struct crypto_skcipher *child;
	u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

struct crypto_rfc3686_req_ctx {
	u8 iv[CTR_RFC3686_BLOCK_SIZE];
	struct skcipher_request subreq;
};

static struct crypto_cipher *skcipher_cipher_simple(struct crypto_skcipher *tfm)
{
	return *(struct crypto_cipher **)crypto_skcipher_ctx(tfm);
}

static u8 *ptr_align(u8 *p, unsigned long alignmask)
{
	return (u8 *)(((unsigned long)p + alignmask) & ~alignmask);
}

static void crypto_ctr_crypt_final(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	unsigned int bsize = crypto_cipher_blocksize(tfm);
	unsigned long alignmask = crypto_cipher_alignmask(tfm);
	u8 *ctrblk = (u8 *)walk->iv;
	u8 tmp[16 + 16] __attribute__((aligned(8)));
	u8 *keystream = ptr_align(tmp, alignmask);
	u8 *src = (u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	unsigned int nbytes = walk->nbytes;

	crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
	__crypto_xor(dst, keystream, src, nbytes);
	crypto_inc(ctrblk, bsize);
	crypto_wipe(tmp, sizeof(tmp));
}

static unsigned int crypto_ctr_crypt_segment(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = crypto_cipher_alg(tfm)->cia_encrypt;
	unsigned int bsize = crypto_cipher_blocksize(tfm);
	u8 *ctrblk = (u8 *)walk->iv;
	u8 *src = (u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	unsigned int nbytes = walk->nbytes;

	do {
		/* The keystream goes straight into the destination, then the data on it. */
		fn(crypto_cipher_tfm(tfm), dst, ctrblk);
		crypto_xor(dst, src, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	return nbytes;
}

static unsigned int crypto_ctr_crypt_inplace(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = crypto_cipher_alg(tfm)->cia_encrypt;
	unsigned int bsize = crypto_cipher_blocksize(tfm);
	unsigned long alignmask = crypto_cipher_alignmask(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *ctrblk = (u8 *)walk->iv;
	u8 *src = (u8 *)walk->src.virt.addr;
	u8 tmp[16 + 16] __attribute__((aligned(8)));
	u8 *keystream = ptr_align(tmp, alignmask);

	do {
		fn(crypto_cipher_tfm(tfm), keystream, ctrblk);
		crypto_xor(src, keystream, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
	} while ((nbytes -= bsize) >= bsize);
	crypto_wipe(tmp, sizeof(tmp));
	return nbytes;
}

static int crypto_ctr_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_cipher *cipher = skcipher_cipher_simple(tfm);
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;
	unsigned int nbytes;

	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes >= bsize) {
		if (walk.src.virt.addr == walk.dst.virt.addr)
			nbytes = crypto_ctr_crypt_inplace(&walk, cipher);
		else
			nbytes = crypto_ctr_crypt_segment(&walk, cipher);
		err = skcipher_walk_done(&walk, nbytes);
	}
	if (walk.nbytes) {
		crypto_ctr_crypt_final(&walk, cipher);
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

static int crypto_ctr_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb);
	if (IS_ERR(inst))
		return PTR_ERR(inst);

	unsigned int bs = inst->alg.base.cra_blocksize;
	int err = -EINVAL;
	/* The counter is incremented in 32-bit words' worth of bytes. */
	if (bs < 4 || (bs % 4))
		goto out_free_inst;
	inst->alg.base.cra_blocksize = 1;
	inst->alg.chunksize = bs;
	inst->alg.encrypt = crypto_ctr_crypt;
	inst->alg.decrypt = crypto_ctr_crypt;
	err = skcipher_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		inst->free(inst);
	}
	return err;
}

static int crypto_rfc3686_setkey(struct crypto_skcipher *parent, const u8 *key,
				 unsigned int keylen)
{
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(parent);
	struct crypto_skcipher *child = ctx->child;

	if (keylen < CTR_RFC3686_NONCE_SIZE)
		return -EINVAL;
	memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
	keylen -= CTR_RFC3686_NONCE_SIZE;
	child->base.crt_flags &= ~CRT_REQ_MASK;
	child->base.crt_flags |= parent->base.crt_flags & CRT_REQ_MASK;
	return crypto_skcipher_setkey(child, key, keylen);
}

static int crypto_rfc3686_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *child = ctx->child;
	unsigned long align = crypto_skcipher_alignmask(tfm);
	auto *rctx = (struct crypto_rfc3686_req_ctx *)ptr_align((u8 *)skcipher_request_ctx(req),
								  align);
	struct skcipher_request *subreq = &rctx->subreq;
	u8 *iv = rctx->iv;

	memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
	memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
	iv[12] = 0;
	iv[13] = 0;
	iv[14] = 0;
	iv[15] = 1;

	skcipher_request_set_tfm(subreq, child);
	skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
	return crypto_skcipher_encrypt(subreq);
}

static int crypto_rfc3686_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	auto *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	unsigned long align = crypto_skcipher_alignmask(tfm);

	struct crypto_skcipher *cipher = crypto_spawn_skcipher(spawn);
	if (IS_ERR(cipher))
		return PTR_ERR(cipher);
	ctx->child = cipher;
	align &= ~7UL;
	crypto_skcipher_set_reqsize(tfm, align + sizeof(struct crypto_rfc3686_req_ctx) +
						 crypto_skcipher_reqsize(cipher));
	return 0;
}

static void crypto_rfc3686_exit_tfm(struct crypto_skcipher *tfm)
{
	auto *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	crypto_free_skcipher(ctx->child);
}

static void crypto_rfc3686_free(struct skcipher_instance *inst)
{
	crypto_drop_skcipher((struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

static int crypto_rfc3686_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_SKCIPHER, &mask);
	if (err)
		return err;

	auto *inst = (struct skcipher_instance *)kzalloc(
		sizeof(struct skcipher_instance) + sizeof(struct crypto_skcipher_spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);

	err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst),
				   crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct skcipher_alg *alg = crypto_spawn_skcipher_alg(spawn);
		err = -EINVAL;
		if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE || alg->base.cra_blocksize != 1)
			goto err_free_inst;

		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)",
			     alg->base.cra_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)",
			     alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;

		inst->alg.base.cra_priority = alg->base.cra_priority;
		inst->alg.base.cra_blocksize = 1;
		inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
		inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
		inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
		inst->alg.setkey = crypto_rfc3686_setkey;
		inst->alg.encrypt = crypto_rfc3686_crypt;
		inst->alg.decrypt = crypto_rfc3686_crypt;
		inst->alg.base.cra_ctxsize = sizeof(struct crypto_rfc3686_ctx);
		inst->alg.init = crypto_rfc3686_init_tfm;
		inst->alg.exit = crypto_rfc3686_exit_tfm;
		inst->free = crypto_rfc3686_free;
	}
	err = skcipher_register_instance(tmpl, inst);
	if (err) {
err_free_inst:
		crypto_rfc3686_free(inst);
	}
	return err;
}

static struct crypto_template crypto_ctr_tmpls[] = {
	{ .list = {}, .instances = {}, .module = nullptr, .create = crypto_ctr_create,
	  .name = "ctr" },
	{ .list = {}, .instances = {}, .module = nullptr, .create = crypto_rfc3686_create,
	  .name = "rfc3686" },
};

int crypto_ctr_module_init(void)
{
	return crypto_register_templates(crypto_ctr_tmpls, 2);
}
subsys_initcall(crypto_ctr_module_init);

void crypto_ctr_module_exit(void)
{
	crypto_unregister_templates(crypto_ctr_tmpls, 2);
}

} // extern "C"

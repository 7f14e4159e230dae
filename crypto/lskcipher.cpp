/*
 * Linear symmetric key ciphers: synchronous modes over one flat buffer per
 * call, with the IV and any state in one caller buffer that carries the
 * operation from call to call. Buffers the algorithm cannot take at their
 * address are bounced a page at a time. The same algorithms serve
 * scatterlist requests through the adapter at the end of this file.
 */

#include <kavro/bug.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#include "internal.h"

extern "C" {

using lskcipher_crypt_t = int (*)(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
				  unsigned int len, u8 *siv, u32 flags);

int crypto_lskcipher_setkey(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct lskcipher_alg *cipher = crypto_lskcipher_alg(tfm);

	if (keylen < cipher->co.min_keysize || keylen > cipher->co.max_keysize)
		return -EINVAL;
	if ((unsigned long)key & crypto_lskcipher_alignmask(tfm))
		return crypto_setkey_unaligned(tfm, key, keylen, crypto_lskcipher_alignmask(tfm),
					       cipher->setkey);
	return cipher->setkey(tfm, key, keylen);
}

/*
 * Through two pages of bounce: the data a page at a time, in chunks that
 * keep whole chunksize units together, and the IV and state apart, so the
 * caller's buffer is written once at the end.
 */
static int crypto_lskcipher_crypt_unaligned(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
					    unsigned int len, u8 *iv, lskcipher_crypt_t crypt)
{
	const unsigned int statesize = crypto_lskcipher_statesize(tfm);
	const unsigned int ivsize = crypto_lskcipher_ivsize(tfm);
	const unsigned int bs = crypto_lskcipher_blocksize(tfm);
	const unsigned int cs = crypto_lskcipher_alg(tfm)->co.chunksize;
	int err = 0;

	u8 *tiv = (u8 *)kmalloc(4096, GFP_ATOMIC);
	if (!tiv)
		return -ENOMEM;
	memcpy(tiv, iv, ivsize + statesize);

	u8 *p = (u8 *)kmalloc(4096, GFP_ATOMIC);
	if (!p) {
		err = -ENOMEM;
		goto out;
	}

	while (len >= bs) {
		unsigned int chunk = min(len, 4096U);
		if (chunk > cs)
			chunk &= ~(cs - 1);
		memcpy(p, src, chunk);
		err = crypt(tfm, p, p, chunk, tiv, LSKCIPHER_FLAG_FINAL);
		if (err < 0)
			goto out;
		memcpy(dst, p, chunk);
		src += chunk;
		dst += chunk;
		len -= chunk;
	}
	err = len ? -EINVAL : 0;

out:
	memcpy(iv, tiv, ivsize + statesize);
	kfree_sensitive(p);
	kfree_sensitive(tiv);
	return err;
}

static int crypto_lskcipher_crypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
				  unsigned int len, u8 *iv, lskcipher_crypt_t crypt)
{
	unsigned long alignmask = crypto_lskcipher_alignmask(tfm);
	if (((unsigned long)src | (unsigned long)dst | (unsigned long)iv) & alignmask)
		return crypto_lskcipher_crypt_unaligned(tfm, src, dst, len, iv, crypt);
	return crypt(tfm, src, dst, len, iv, LSKCIPHER_FLAG_FINAL);
}

int crypto_lskcipher_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			     unsigned int len, u8 *iv)
{
	return crypto_lskcipher_crypt(tfm, src, dst, len, iv, crypto_lskcipher_alg(tfm)->encrypt);
}

int crypto_lskcipher_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			     unsigned int len, u8 *iv)
{
	return crypto_lskcipher_crypt(tfm, src, dst, len, iv, crypto_lskcipher_alg(tfm)->decrypt);
}

/* ---- the type ---- */

static void crypto_lskcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_lskcipher *skcipher = __crypto_lskcipher_cast(tfm);
	crypto_lskcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_lskcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_lskcipher *skcipher = __crypto_lskcipher_cast(tfm);
	struct lskcipher_alg *alg = crypto_lskcipher_alg(skcipher);

	if (alg->exit)
		skcipher->base.exit = crypto_lskcipher_exit_tfm;
	if (alg->init)
		return alg->init(skcipher);
	return 0;
}

static void crypto_lskcipher_free_instance(struct crypto_instance *inst)
{
	auto *skcipher = container_of(inst, struct lskcipher_instance, s.base);
	skcipher->free(skcipher);
}

static void crypto_lskcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	auto *skcipher = container_of(alg, struct lskcipher_alg, co.base);
	seq_printf(m, "type         : lskcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->co.min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->co.max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->co.ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->co.chunksize);
	seq_printf(m, "statesize    : %u\n", skcipher->co.statesize);
}

const struct crypto_type crypto_lskcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_lskcipher_init_tfm,
	.show = crypto_lskcipher_show,
	.report = nullptr,
	.free = crypto_lskcipher_free_instance,
	.type = CRA_TYPE_LSKCIPHER,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_lskcipher, base),
};

struct crypto_lskcipher *crypto_alloc_lskcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_lskcipher *)crypto_alloc_tfm_node(alg_name, &crypto_lskcipher_type,
								  type, mask, -1);
}

void crypto_free_lskcipher(struct crypto_lskcipher *tfm)
{
	if (!IS_ERR_OR_NULL(tfm))
		crypto_destroy_tfm(tfm, crypto_lskcipher_tfm(tfm));
}

int crypto_grab_lskcipher(struct crypto_lskcipher_spawn *spawn, struct crypto_instance *inst,
			  const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_lskcipher_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

/* ---- registration ---- */

static int lskcipher_prepare_alg(struct lskcipher_alg *alg)
{
	struct crypto_alg *base = &alg->co.base;
	int err = skcipher_prepare_alg_common(&alg->co);
	if (err)
		return err;
	/* Chunks are cut with a mask: the size must be one power of two. */
	if (alg->co.chunksize & (alg->co.chunksize - 1))
		return -EINVAL;
	base->cra_type = &crypto_lskcipher_type;
	base->cra_flags |= CRA_TYPE_LSKCIPHER;
	return 0;
}

int crypto_register_lskcipher(struct lskcipher_alg *alg)
{
	return lskcipher_prepare_alg(alg) ?: crypto_register_alg(&alg->co.base);
}

void crypto_unregister_lskcipher(struct lskcipher_alg *alg)
{
	crypto_unregister_alg(&alg->co.base);
}

int crypto_register_lskciphers(struct lskcipher_alg *algs, int count)
{
	return crypto_register_array<struct lskcipher_alg, crypto_register_lskcipher,
				     crypto_unregister_lskcipher>(algs, count);
}

void crypto_unregister_lskciphers(struct lskcipher_alg *algs, int count)
{
	crypto_unregister_array<struct lskcipher_alg, crypto_unregister_lskcipher>(algs, count);
}

int lskcipher_register_instance(struct crypto_template *tmpl, struct lskcipher_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	return lskcipher_prepare_alg(&inst->alg) ?:
		       crypto_register_instance(tmpl, lskcipher_crypto_instance(inst));
}

/* ---- simple instances over one inner linear cipher ---- */

static int lskcipher_setkey_simple(struct crypto_lskcipher *tfm, const u8 *key,
				   unsigned int keylen)
{
	struct crypto_lskcipher *cipher = *(struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm);
	cipher->base.crt_flags &= ~CRT_REQ_MASK;
	cipher->base.crt_flags |= tfm->base.crt_flags & CRT_REQ_MASK;
	return crypto_lskcipher_setkey(cipher, key, keylen);
}

static int lskcipher_init_tfm_simple(struct crypto_lskcipher *tfm)
{
	struct lskcipher_instance *inst = lskcipher_alg_instance(tfm);
	auto *spawn = (struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst);
	struct crypto_lskcipher *cipher = crypto_spawn_lskcipher(spawn);
	if (IS_ERR(cipher))
		return PTR_ERR(cipher);
	*(struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm) = cipher;
	return 0;
}

static void lskcipher_exit_tfm_simple(struct crypto_lskcipher *tfm)
{
	crypto_free_lskcipher(*(struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm));
}

static void lskcipher_free_instance_simple(struct lskcipher_instance *inst)
{
	crypto_drop_lskcipher((struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst));
	kfree(inst);
}

/*
 * A mode template over a linear cipher without IV. A plain single-block
 * cipher named as the argument ("cbc(aes)") is reached through the "ecb"
 * template, and the instance keeps the name the caller asked for.
 */
struct lskcipher_instance *lskcipher_alloc_instance_simple(struct crypto_template *tmpl,
							   struct rtattr **tb)
{
	char ecb_name[CRYPTO_MAX_ALG_NAME] = "";
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_LSKCIPHER, &mask);
	if (err)
		return (struct lskcipher_instance *)ERR_PTR(err);
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (struct lskcipher_instance *)cipher_name;

	auto *inst = (struct lskcipher_instance *)kzalloc(
		sizeof(struct lskcipher_instance) + sizeof(struct crypto_lskcipher_spawn),
		GFP_KERNEL);
	if (!inst)
		return (struct lskcipher_instance *)ERR_PTR(-ENOMEM);
	auto *spawn = (struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst);
	struct lskcipher_alg *cipher_alg;

	err = crypto_grab_lskcipher(spawn, lskcipher_crypto_instance(inst), cipher_name, 0, mask);
	if (err == -ENOENT && strcmp(tmpl->name, "ecb")) {
		err = -ENAMETOOLONG;
		if (snprintf(ecb_name, sizeof(ecb_name), "ecb(%s)", cipher_name) >=
		    (int)sizeof(ecb_name))
			goto err_free_inst;
		err = crypto_grab_lskcipher(spawn, lskcipher_crypto_instance(inst), ecb_name, 0,
					    mask);
	}
	if (err)
		goto err_free_inst;

	cipher_alg = crypto_spawn_lskcipher_alg(spawn);
	err = crypto_inst_setname(lskcipher_crypto_instance(inst), tmpl->name,
				  &cipher_alg->co.base);
	if (err)
		goto err_free_inst;

	if (ecb_name[0]) {
		/* "ecb(X)" gives the inner name X: the instance is named for it. */
		err = -EINVAL;
		size_t len = strlen(cipher_alg->co.base.cra_name);
		if (len < 4 + 2)
			goto err_free_inst;
		len -= 4;
		memcpy(ecb_name, &cipher_alg->co.base.cra_name[4], len + 1);
		if (ecb_name[len - 1] != ')')
			goto err_free_inst;
		ecb_name[len - 1] = '\0';

		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.co.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     ecb_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		if (strcmp(ecb_name, cipher_name) &&
		    snprintf(inst->alg.co.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)",
			     tmpl->name, cipher_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
	} else {
		/* A simple instance directly inside another is refused. */
		err = -ELOOP;
		if (cipher_alg->co.base.cra_flags & CRA_INSTANCE)
			goto err_free_inst;
	}

	err = -EINVAL;
	if (cipher_alg->co.ivsize)
		goto err_free_inst;

	inst->free = lskcipher_free_instance_simple;
	inst->alg.co.base.cra_blocksize = cipher_alg->co.base.cra_blocksize;
	inst->alg.co.base.cra_alignmask = cipher_alg->co.base.cra_alignmask;
	inst->alg.co.base.cra_priority = cipher_alg->co.base.cra_priority;
	inst->alg.co.min_keysize = cipher_alg->co.min_keysize;
	inst->alg.co.max_keysize = cipher_alg->co.max_keysize;
	inst->alg.co.ivsize = cipher_alg->co.base.cra_blocksize;
	inst->alg.co.statesize = cipher_alg->co.statesize;
	inst->alg.co.base.cra_ctxsize = sizeof(struct crypto_lskcipher *);
	inst->alg.setkey = lskcipher_setkey_simple;
	inst->alg.init = lskcipher_init_tfm_simple;
	inst->alg.exit = lskcipher_exit_tfm_simple;
	return inst;

err_free_inst:
	lskcipher_free_instance_simple(inst);
	return (struct lskcipher_instance *)ERR_PTR(err);
}

/* ---- linear algorithms served through scatterlist requests ---- */

static struct crypto_lskcipher *lskcipher_inner(struct crypto_skcipher *tfm)
{
	return *(struct crypto_lskcipher **)crypto_skcipher_ctx(tfm);
}

static void crypto_lskcipher_exit_tfm_sg(struct crypto_tfm *tfm)
{
	crypto_free_lskcipher(lskcipher_inner(__crypto_skcipher_cast(tfm)));
}

int crypto_init_lskcipher_ops_sg(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	/* The inner transform holds the reference taken here until it is freed. */
	auto *skcipher = (struct crypto_lskcipher *)crypto_create_tfm_node(
		calg, &crypto_lskcipher_type, -1);
	if (IS_ERR(skcipher)) {
		crypto_mod_put(calg);
		return PTR_ERR(skcipher);
	}
	*(struct crypto_lskcipher **)crypto_tfm_ctx(tfm) = skcipher;
	tfm->exit = crypto_lskcipher_exit_tfm_sg;
	return 0;
}

/* The IV, then the state, at the first suitably aligned place of the context. */
u8 *crypto_lskcipher_req_iv(struct skcipher_request *req)
{
	unsigned long align = crypto_skcipher_alignmask(crypto_skcipher_reqtfm(req)) + 1;
	return (u8 *)ALIGN((unsigned long)skcipher_request_ctx(req), align);
}

static int crypto_lskcipher_crypt_sg(struct skcipher_request *req, lskcipher_crypt_t crypt)
{
	struct crypto_skcipher *skcipher = crypto_skcipher_reqtfm(req);
	struct crypto_lskcipher *tfm = lskcipher_inner(skcipher);
	const unsigned int ivsize = crypto_skcipher_ivsize(skcipher);
	u8 *ivs = crypto_lskcipher_req_iv(req);
	struct skcipher_walk walk;

	memcpy(ivs, req->iv, ivsize);

	u32 flags = req->base.flags & (CRT_REQ_MAY_SLEEP | CRT_REQ_CONT);
	if (!(req->base.flags & CRT_REQ_NOTFINAL))
		flags |= LSKCIPHER_FLAG_FINAL;

	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		u32 step = flags;
		/* Only the step that covers the rest may end the operation. */
		if (walk.nbytes != walk.total)
			step &= ~LSKCIPHER_FLAG_FINAL;
		err = crypt(tfm, (const u8 *)walk.src.virt.addr, (u8 *)walk.dst.virt.addr,
			    walk.nbytes, ivs, step);
		err = skcipher_walk_done(&walk, err);
		flags |= LSKCIPHER_FLAG_CONT;
	}

	memcpy(req->iv, ivs, ivsize);
	return err;
}

int crypto_lskcipher_encrypt_sg(struct skcipher_request *req)
{
	struct crypto_lskcipher *tfm = lskcipher_inner(crypto_skcipher_reqtfm(req));
	return crypto_lskcipher_crypt_sg(req, crypto_lskcipher_alg(tfm)->encrypt);
}

int crypto_lskcipher_decrypt_sg(struct skcipher_request *req)
{
	struct crypto_lskcipher *tfm = lskcipher_inner(crypto_skcipher_reqtfm(req));
	return crypto_lskcipher_crypt_sg(req, crypto_lskcipher_alg(tfm)->decrypt);
}

} // extern "C"

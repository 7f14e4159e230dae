/*
 * The "hmac" template (RFC 2104): a keyed hash around any unkeyed
 * synchronous hash. Setting the key saves the inner hash's state after the
 * inner and the outer padded key blocks, so a message costs one import.
 */

#include <kavro/crypto/internal/hash.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {

struct hmac_ctx {
	struct crypto_shash *hash;
	/* ipad state, then opad state: statesize bytes each. */
	u8 pads[];
};

static struct hmac_ctx *hmac_ctx(struct crypto_shash *tfm)
{
	return (struct hmac_ctx *)crypto_shash_ctx(tfm);
}

static int hmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	int bs = crypto_shash_blocksize(parent);
	int ds = crypto_shash_digestsize(parent);
	int ss = crypto_shash_statesize(parent);
	struct hmac_ctx *tctx = hmac_ctx(parent);
	struct crypto_shash *hash = tctx->hash;
	u8 *ipad = &tctx->pads[0];
	u8 *opad = &tctx->pads[ss];
	SHASH_DESC_ON_STACK(shash, hash);
	int err = 0;

	if (fips_enabled && keylen < 112 / 8)
		return -EINVAL;

	shash->tfm = hash;
	if (keylen > (unsigned int)bs) {
		err = crypto_shash_digest(shash, inkey, keylen, ipad);
		if (err)
			goto out;
		keylen = ds;
	} else {
		memcpy(ipad, inkey, keylen);
	}
	memset(ipad + keylen, 0, bs - keylen);
	memcpy(opad, ipad, bs);
	for (int i = 0; i < bs; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}
	err = crypto_shash_init(shash) ?: crypto_shash_update(shash, ipad, bs) ?:
		crypto_shash_export(shash, ipad) ?: crypto_shash_init(shash) ?:
		crypto_shash_update(shash, opad, bs) ?: crypto_shash_export(shash, opad);
out:
	shash_desc_zero(shash);
	return err;
}

static int hmac_export(struct shash_desc *pdesc, void *out)
{
	auto *desc = (struct shash_desc *)shash_desc_ctx(pdesc);
	return crypto_shash_export(desc, out);
}

static int hmac_import(struct shash_desc *pdesc, const void *in)
{
	auto *desc = (struct shash_desc *)shash_desc_ctx(pdesc);
	desc->tfm = hmac_ctx(pdesc->tfm)->hash;
	return crypto_shash_import(desc, in);
}

static int hmac_init(struct shash_desc *pdesc)
{
	return hmac_import(pdesc, hmac_ctx(pdesc->tfm)->pads);
}

static int hmac_update(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
	auto *desc = (struct shash_desc *)shash_desc_ctx(pdesc);
	return crypto_shash_update(desc, data, nbytes);
}

static int hmac_final(struct shash_desc *pdesc, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	int ds = crypto_shash_digestsize(parent);
	int ss = crypto_shash_statesize(parent);
	const u8 *opad = &hmac_ctx(parent)->pads[ss];
	auto *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

	return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad) ?:
		       crypto_shash_finup(desc, out, ds, out);
}

static int hmac_finup(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	int ds = crypto_shash_digestsize(parent);
	int ss = crypto_shash_statesize(parent);
	const u8 *opad = &hmac_ctx(parent)->pads[ss];
	auto *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

	return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad) ?:
		       crypto_shash_finup(desc, out, ds, out);
}

static int hmac_init_tfm(struct crypto_shash *parent)
{
	struct shash_instance *inst = shash_alg_instance(parent);
	auto *spawn = (struct crypto_shash_spawn *)shash_instance_ctx(inst);
	struct crypto_shash *hash = crypto_spawn_shash(spawn);
	if (IS_ERR(hash))
		return PTR_ERR(hash);
	parent->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(hash);
	hmac_ctx(parent)->hash = hash;
	return 0;
}

/*
 * The clone's pads start zeroed (no key material is copied), so until its own
 * setkey it would hand out MACs under no key at all: it needs a key, and says so.
 */
static int hmac_clone_tfm(struct crypto_shash *dst, struct crypto_shash *src)
{
	struct crypto_shash *hash = crypto_clone_shash(hmac_ctx(src)->hash);
	if (IS_ERR(hash))
		return PTR_ERR(hash);
	hmac_ctx(dst)->hash = hash;
	dst->base.crt_flags |= CRT_NEED_KEY;
	return 0;
}

static void hmac_exit_tfm(struct crypto_shash *parent)
{
	crypto_free_shash(hmac_ctx(parent)->hash);
}

static int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_SHASH, &mask);
	if (err)
		return err;

	auto *inst = (struct shash_instance *)kzalloc(
		sizeof(struct shash_instance) + sizeof(struct crypto_shash_spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *spawn = (struct crypto_shash_spawn *)shash_instance_ctx(inst);

	err = crypto_grab_shash(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0,
				mask);
	if (err)
		goto err_free_inst;
	{
		struct shash_alg *salg = crypto_spawn_shash_alg(spawn);
		struct crypto_alg *alg = &salg->base;

		/* An inner hash that needs a key of its own cannot carry HMAC's. */
		err = -EINVAL;
		if (crypto_shash_alg_needs_key(salg))
			goto err_free_inst;
		unsigned int ds = salg->digestsize;
		unsigned int ss = salg->statesize;
		if (ds > alg->cra_blocksize || ss < alg->cra_blocksize)
			goto err_free_inst;

		err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
		if (err)
			goto err_free_inst;

		inst->alg.base.cra_priority = alg->cra_priority;
		inst->alg.base.cra_blocksize = alg->cra_blocksize;
		inst->alg.base.cra_ctxsize = sizeof(struct hmac_ctx) + (ss * 2);
		inst->alg.digestsize = ds;
		inst->alg.statesize = ss;
		inst->alg.descsize = sizeof(struct shash_desc) + salg->descsize;
		inst->alg.init = hmac_init;
		inst->alg.update = hmac_update;
		inst->alg.final = hmac_final;
		inst->alg.finup = hmac_finup;
		inst->alg.export_ = hmac_export;
		inst->alg.import = hmac_import;
		inst->alg.setkey = hmac_setkey;
		inst->alg.init_tfm = hmac_init_tfm;
		inst->alg.clone_tfm = hmac_clone_tfm;
		inst->alg.exit_tfm = hmac_exit_tfm;
		inst->free = shash_free_singlespawn_instance;
	}
	err = shash_register_instance(tmpl, inst);
	if (err) {
err_free_inst:
		shash_free_singlespawn_instance(inst);
	}
	return err;
}

static struct crypto_template hmac_tmpl = {
	.list = {},
	.instances = {},
	.module = nullptr,
	.create = hmac_create,
	.name = "hmac",
};

int hmac_module_init(void)
{
	return crypto_register_template(&hmac_tmpl);
}
subsys_initcall(hmac_module_init);

void hmac_module_exit(void)
{
	crypto_unregister_template(&hmac_tmpl);
}

} // extern "C"

/*
 * The synchronous hash type: digests that run to completion on plain
 * buffers in the caller's context, with optional keys, exportable
 * intermediate state and instances built by templates.
 */

#include <kavro/bug.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/seq_file.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {

int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	return -ENOSYS;
}

static void shash_set_needkey(struct crypto_shash *tfm, struct shash_alg *alg)
{
	if (crypto_shash_alg_needs_key(alg))
		tfm->base.crt_flags |= CRT_NEED_KEY;
}

static bool shash_needs_key(struct crypto_shash *tfm)
{
	return tfm->base.crt_flags & CRT_NEED_KEY;
}

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	int err = shash->setkey(tfm, key, keylen);
	if (unlikely(err)) {
		shash_set_needkey(tfm, shash);
		return err;
	}
	tfm->base.crt_flags &= ~CRT_NEED_KEY;
	return 0;
}

int crypto_shash_init(struct shash_desc *desc)
{
	if (shash_needs_key(desc->tfm))
		return -ENOKEY;
	return crypto_shash_alg(desc->tfm)->init(desc);
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	return crypto_shash_alg(desc->tfm)->final(desc, out);
}

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	if (shash_needs_key(desc->tfm))
		return -ENOKEY;
	return crypto_shash_alg(desc->tfm)->digest(desc, data, len, out);
}

int crypto_shash_export(struct shash_desc *desc, void *out)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	if (shash->export_)
		return shash->export_(desc, out);
	memcpy(out, shash_desc_ctx(desc), desc->tfm->descsize);
	return 0;
}

int crypto_shash_import(struct shash_desc *desc, const void *in)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	if (shash_needs_key(desc->tfm))
		return -ENOKEY;
	if (shash->import)
		return shash->import(desc, in);
	memcpy(shash_desc_ctx(desc), in, desc->tfm->descsize);
	return 0;
}

int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
	SHASH_DESC_ON_STACK(desc, tfm);
	memset(desc, 0, sizeof(*desc) + HASH_MAX_DESCSIZE);
	desc->tfm = tfm;
	int err = crypto_shash_digest(desc, data, len, out);
	shash_desc_zero(desc);
	return err;
}

static int shash_default_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	return shash->update(desc, data, len) ?: shash->final(desc, out);
}

static int shash_default_digest(struct shash_desc *desc, const u8 *data, unsigned int len,
				u8 *out)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);
	return shash->init(desc) ?: shash->finup(desc, data, len, out);
}

static void crypto_shash_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	crypto_shash_alg(hash)->exit_tfm(hash);
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	struct shash_alg *alg = crypto_shash_alg(hash);

	hash->descsize = alg->descsize;
	shash_set_needkey(hash, alg);
	if (alg->exit_tfm)
		tfm->exit = crypto_shash_exit_tfm;
	if (!alg->init_tfm)
		return 0;
	int err = alg->init_tfm(hash);
	if (err)
		return err;
	/* Descriptors live on stacks sized for the limit. */
	if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
		if (alg->exit_tfm)
			alg->exit_tfm(hash);
		return -EINVAL;
	}
	return 0;
}

static void crypto_shash_free_instance(struct crypto_instance *inst)
{
	struct shash_instance *shash = shash_instance(inst);
	shash->free(shash);
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct shash_alg *salg = __crypto_shash_alg(alg);
	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

const struct crypto_type crypto_shash_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	.report = nullptr,
	.free = crypto_shash_free_instance,
	.type = CRA_TYPE_SHASH,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_shash, base),
};

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_shash *)crypto_alloc_tfm_node(alg_name, &crypto_shash_type, type,
							     mask, -1);
}

void crypto_free_shash(struct crypto_shash *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}

int crypto_has_shash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_shash_type, type, mask);
}

int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance *inst,
		      const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_shash_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_shash *crypto_clone_shash(struct crypto_shash *hash)
{
	struct crypto_tfm *tfm = crypto_shash_tfm(hash);
	struct shash_alg *alg = crypto_shash_alg(hash);

	if (!crypto_shash_alg_has_setkey(alg)) {
		if (!refcount_inc_not_zero(&tfm->refcnt))
			return (struct crypto_shash *)ERR_PTR(-EOVERFLOW);
		return hash;
	}
	if (!alg->clone_tfm && (alg->init_tfm || alg->base.cra_init))
		return (struct crypto_shash *)ERR_PTR(-ENOSYS);

	auto *nhash = (struct crypto_shash *)crypto_clone_tfm(&crypto_shash_type, tfm);
	if (IS_ERR(nhash))
		return nhash;
	nhash->descsize = hash->descsize;
	if (alg->clone_tfm) {
		int err = alg->clone_tfm(nhash, hash);
		if (err) {
			crypto_free_shash(nhash);
			return (struct crypto_shash *)ERR_PTR(err);
		}
	}
	return nhash;
}

unsigned int crypto_shash_descsize(struct crypto_shash *tfm)
{
	return tfm->descsize;
}

unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->digestsize;
}

unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->statesize;
}

unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
	return tfm->base.__crt_alg->cra_blocksize;
}

const char *crypto_shash_driver_name(struct crypto_shash *tfm)
{
	return tfm->base.__crt_alg->cra_driver_name;
}

u32 crypto_shash_get_flags(struct crypto_shash *tfm)
{
	return tfm->base.crt_flags;
}

static int shash_prepare_alg(struct shash_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->descsize > HASH_MAX_DESCSIZE)
		return -EINVAL;
	if ((alg->export_ && !alg->import) || (alg->import && !alg->export_))
		return -EINVAL;
	if (alg->digestsize > HASH_MAX_DIGESTSIZE)
		return -EINVAL;
	/* Hashes take unaligned data and have no code to realign it. */
	if (base->cra_alignmask)
		return -EINVAL;

	base->cra_type = &crypto_shash_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_SHASH;

	if (!alg->finup)
		alg->finup = shash_default_finup;
	if (!alg->digest)
		alg->digest = shash_default_digest;
	if (!alg->export_)
		alg->statesize = alg->descsize;
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

int crypto_register_shash(struct shash_alg *alg)
{
	return shash_prepare_alg(alg) ?: crypto_register_alg(&alg->base);
}

void crypto_unregister_shash(struct shash_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_register_shashes(struct shash_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_register_shash(&algs[i]);
		if (ret) {
			while (--i >= 0)
				crypto_unregister_shash(&algs[i]);
			return ret;
		}
	}
	return 0;
}

void crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	return shash_prepare_alg(&inst->alg) ?:
		       crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(struct shash_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)shash_instance_ctx(inst));
	kfree(inst);
}

} // extern "C"

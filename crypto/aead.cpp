/*
 * The AEAD kind: keyed transforms that encrypt a payload and authenticate
 * it with associated data. This kernel registers no AEAD of its own; the
 * kind serves templates, drivers and the self-tests.
 */

#include <kavro/crypto/aead.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

void crypto_aead_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	crypto_aead_alg(aead)->exit(aead);
}

int crypto_aead_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	struct aead_alg *alg = crypto_aead_alg(aead);

	/* Every AEAD needs a key before use. */
	crypto_aead_set_flags(aead, CRT_NEED_KEY);
	aead->authsize = alg->maxauthsize;
	if (alg->exit)
		aead->base.exit = crypto_aead_exit_tfm;
	return alg->init ? alg->init(aead) : 0;
}

void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct aead_alg *aead = container_of(alg, struct aead_alg, base);
	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRA_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : <none>\n");
}

void crypto_aead_free_instance(struct crypto_instance *inst)
{
	struct aead_instance *aead = aead_instance(inst);
	aead->free(aead);
}

int aead_prepare_alg(struct aead_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	if (max(max(alg->ivsize, alg->maxauthsize), alg->chunksize) > AEAD_MAX_LIMIT)
		return -EINVAL;
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;
	base->cra_type = &crypto_aead_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_AEAD;
	return 0;
}

} // namespace

extern "C" {

const struct crypto_type crypto_aead_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_aead_init_tfm,
	.show = crypto_aead_show,
	.report = nullptr,
	.free = crypto_aead_free_instance,
	.type = CRA_TYPE_AEAD,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_aead, base),
};

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	int err;
	if ((unsigned long)key & crypto_aead_alignmask(tfm))
		err = crypto_setkey_unaligned(tfm, key, keylen, crypto_aead_alignmask(tfm),
					      crypto_aead_alg(tfm)->setkey);
	else
		err = crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
	if (err) {
		crypto_aead_set_flags(tfm, CRT_NEED_KEY);
		return err;
	}
	crypto_aead_clear_flags(tfm, CRT_NEED_KEY);
	return 0;
}

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct aead_alg *alg = crypto_aead_alg(tfm);
	if ((!authsize && alg->maxauthsize) || authsize > alg->maxauthsize)
		return -EINVAL;
	if (alg->setauthsize) {
		int err = alg->setauthsize(tfm, authsize);
		if (err)
			return err;
	}
	tfm->authsize = authsize;
	return 0;
}

int crypto_aead_encrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	if (crypto_aead_get_flags(aead) & CRT_NEED_KEY)
		return -ENOKEY;
	return crypto_aead_alg(aead)->encrypt(req);
}

int crypto_aead_decrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	if (crypto_aead_get_flags(aead) & CRT_NEED_KEY)
		return -ENOKEY;
	if (req->cryptlen < crypto_aead_authsize(aead))
		return -EINVAL;
	return crypto_aead_alg(aead)->decrypt(req);
}

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_aead *)crypto_alloc_tfm_node(alg_name, &crypto_aead_type, type, mask,
							    -1);
}

void crypto_free_aead(struct crypto_aead *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm));
}

int crypto_has_aead(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_aead_type, type, mask);
}

int crypto_grab_aead(struct crypto_aead_spawn *spawn, struct crypto_instance *inst,
		     const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_aead_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
	auto *req = (struct aead_request *)kmalloc(
		sizeof(struct aead_request) + crypto_aead_reqsize(tfm), gfp);
	if (req)
		aead_request_set_tfm(req, tfm);
	return req;
}

void aead_request_free(struct aead_request *req)
{
	kfree_sensitive(req);
}

int crypto_register_aead(struct aead_alg *alg)
{
	return aead_prepare_alg(alg) ?: crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(struct aead_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_register_aeads(struct aead_alg *algs, int count)
{
	return crypto_register_array<aead_alg, crypto_register_aead, crypto_unregister_aead>(
		algs, count);
}

void crypto_unregister_aeads(struct aead_alg *algs, int count)
{
	crypto_unregister_array<aead_alg, crypto_unregister_aead>(algs, count);
}

int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	return aead_prepare_alg(&inst->alg) ?:
		       crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

} // extern "C"

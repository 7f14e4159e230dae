/*
 * The asynchronous hash kind: requests on scatterlists. A synchronous hash
 * reached through it runs each request through an inner shash transform,
 * walking the source a mapped page at a time; native algorithms get a
 * default finup built from update and final on a sub-request.
 */

#include <kavro/crypto/internal/hash.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

constexpr unsigned int WALK_PAGE = 4096;

struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct ahash_alg, halg.base);
}

struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *tfm)
{
	return __crypto_ahash_alg(tfm->base.__crt_alg);
}

struct crypto_shash **ahash_inner(struct crypto_ahash *tfm)
{
	return (struct crypto_shash **)crypto_tfm_ctx(&tfm->base);
}

struct shash_desc *ahash_request_desc(struct ahash_request *req)
{
	return (struct shash_desc *)ahash_request_ctx(req);
}

bool ahash_alg_needs_key(struct ahash_alg *alg)
{
	return alg->setkey != ahash_nosetkey && !(alg->halg.base.cra_flags & CRA_OPTIONAL_KEY);
}

bool ahash_needs_key(struct crypto_ahash *tfm)
{
	return tfm->base.crt_flags & CRT_NEED_KEY;
}

int hash_walk_next(struct crypto_hash_walk *walk)
{
	unsigned int offset = walk->offset;
	unsigned int nbytes = min(walk->entrylen, WALK_PAGE - offset);

	walk->data = (char *)page_address(walk->pg) + offset;
	walk->entrylen -= nbytes;
	return nbytes;
}

int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	/*
	 * An empty entry would end the walk with data still to come and lose
	 * it: such entries are stepped over.
	 */
	while (!walk->sg->length && walk->total)
		walk->sg = sg_next(walk->sg);
	struct scatterlist *sg = walk->sg;
	walk->offset = sg->offset;
	walk->pg = sg_page(sg) + (walk->offset / WALK_PAGE);
	walk->offset %= WALK_PAGE;
	walk->entrylen = sg->length;
	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	walk->total -= walk->entrylen;
	return hash_walk_next(walk);
}

/* ---- the bridge onto a synchronous hash ---- */

void crypto_exit_ahash_using_shash(struct crypto_tfm *tfm)
{
	struct crypto_shash **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);
	crypto_free_shash(*ctx);
}

int crypto_init_ahash_using_shash(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
	struct crypto_shash **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;
	auto *shash = (struct crypto_shash *)crypto_create_tfm_node(calg, &crypto_shash_type, -1);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return PTR_ERR(shash);
	}
	crt->using_shash = true;
	*ctx = shash;
	tfm->exit = crypto_exit_ahash_using_shash;
	tfm->crt_flags |= shash->base.crt_flags & CRT_NEED_KEY;
	crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

/* ---- the default finup of native algorithms ---- */

void ahash_restore_req(struct ahash_request *req, int err)
{
	auto *subreq = (struct ahash_request *)req->priv;
	if (!err)
		memcpy(req->result, subreq->result,
		       crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
	req->priv = nullptr;
	kfree_sensitive(subreq);
}

void ahash_def_finup_done2(void *data, int err)
{
	auto *areq = (struct ahash_request *)data;
	if (err == -EINPROGRESS)
		return;
	ahash_restore_req(areq, err);
	ahash_request_complete(areq, err);
}

int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
	auto *subreq = (struct ahash_request *)req->priv;
	if (err)
		goto out;
	subreq->base.complete = ahash_def_finup_done2;
	err = crypto_ahash_alg(crypto_ahash_reqtfm(req))->final(subreq);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
out:
	ahash_restore_req(req, err);
	return err;
}

void ahash_def_finup_done1(void *data, int err)
{
	auto *areq = (struct ahash_request *)data;
	if (err == -EINPROGRESS) {
		ahash_request_complete(areq, err);
		return;
	}
	auto *subreq = (struct ahash_request *)areq->priv;
	subreq->base.flags &= CRT_REQ_MAY_BACKLOG;
	err = ahash_def_finup_finish1(areq, err);
	if (err == -EINPROGRESS || err == -EBUSY)
		return;
	ahash_request_complete(areq, err);
}

int ahash_def_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	struct ahash_alg *alg = crypto_ahash_alg(tfm);
	gfp_t gfp = (req->base.flags & CRT_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
	unsigned int reqsize = (crypto_ahash_reqsize(tfm) + 7) & ~7U;

	auto *subreq = (struct ahash_request *)kmalloc(
		sizeof(struct ahash_request) + reqsize + crypto_ahash_digestsize(tfm), gfp);
	if (!subreq)
		return -ENOMEM;
	ahash_request_set_tfm(subreq, tfm);
	ahash_request_set_callback(subreq, req->base.flags, ahash_def_finup_done1, req);
	ahash_request_set_crypt(subreq, req->src, (u8 *)subreq->__ctx + reqsize, req->nbytes);

	void *state = kmalloc(crypto_ahash_statesize(tfm), gfp);
	if (!state) {
		kfree(subreq);
		return -ENOMEM;
	}
	(void)alg->export_(req, state);
	(void)alg->import(subreq, state);
	kfree_sensitive(state);
	req->priv = subreq;

	int err = alg->update(subreq);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	return ahash_def_finup_finish1(req, err);
}

/* ---- the kind ---- */

void crypto_ahash_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	crypto_ahash_alg(hash)->exit_tfm(hash);
}

int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	struct crypto_alg *calg = tfm->__crt_alg;

	if (calg->cra_type == &crypto_shash_type) {
		hash->statesize = container_of(calg, struct hash_alg_common, base)->statesize;
		hash->reqsize = 0;
		return crypto_init_ahash_using_shash(tfm);
	}
	struct ahash_alg *alg = crypto_ahash_alg(hash);
	hash->statesize = alg->halg.statesize;
	hash->reqsize = alg->reqsize;
	if (ahash_alg_needs_key(alg))
		tfm->crt_flags |= CRT_NEED_KEY;
	if (alg->exit_tfm)
		tfm->exit = crypto_ahash_exit_tfm;
	return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	if (alg->cra_type == &crypto_shash_type)
		return sizeof(struct crypto_shash *);
	return crypto_alg_extsize(alg);
}

void crypto_ahash_free_instance(struct crypto_instance *inst)
{
	struct ahash_instance *ahash = ahash_instance(inst);
	ahash->free(ahash);
}

void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRA_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_ahash_alg(alg)->halg.digestsize);
}

int ahash_prepare_alg(struct ahash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;

	if (!alg->halg.statesize)
		return -EINVAL;
	if (alg->reqsize && alg->reqsize < alg->halg.statesize)
		return -EINVAL;
	if (alg->halg.digestsize > HASH_MAX_DIGESTSIZE || base->cra_alignmask)
		return -EINVAL;
	base->cra_type = &crypto_ahash_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_AHASH;
	if (!alg->finup)
		alg->finup = ahash_def_finup;
	if (!alg->setkey)
		alg->setkey = ahash_nosetkey;
	return 0;
}

} // namespace

extern "C" {

const struct crypto_type crypto_ahash_type = {
	.ctxsize = nullptr,
	.extsize = crypto_ahash_extsize,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	.report = nullptr,
	.free = crypto_ahash_free_instance,
	.type = CRA_TYPE_AHASH,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	/* Only the upper three kind bits: shash (0xe) algorithms serve it too. */
	.maskset = CRA_TYPE_MASK & ~1U,
	.tfmsize = offsetof(struct crypto_ahash, base),
};

int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return -ENOSYS;
}

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	walk->total = req->nbytes;
	if (!walk->total) {
		walk->entrylen = 0;
		return 0;
	}
	walk->sg = req->src;
	walk->flags = req->base.flags;
	return hash_walk_new_entry(walk);
}

int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	if ((walk->flags & CRT_REQ_MAY_SLEEP))
		cond_resched();
	if (err)
		return err;
	if (walk->entrylen) {
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}
	if (!walk->total)
		return 0;
	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;
	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
	     nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
	return nbytes;
}

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes = crypto_hash_walk_first(req, &walk);
	if (!nbytes)
		return crypto_shash_final(desc, req->result);
	do {
		nbytes = crypto_hash_walk_last(&walk) ?
				 crypto_shash_finup(desc, (const u8 *)walk.data, nbytes,
						    req->result) :
				 crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	unsigned int nbytes = req->nbytes;
	struct scatterlist *sg = req->src;
	unsigned int offset = sg ? sg->offset : 0;

	if (nbytes && nbytes <= min(sg->length, WALK_PAGE - (offset % WALK_PAGE))) {
		const u8 *data = (const u8 *)page_address(sg_page(sg) + offset / WALK_PAGE) +
				 offset % WALK_PAGE;
		return crypto_shash_digest(desc, data, nbytes, req->result);
	}
	return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_ahash *)crypto_alloc_tfm_node(alg_name, &crypto_ahash_type, type,
							     mask, -1);
}

void crypto_free_ahash(struct crypto_ahash *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}

int crypto_grab_ahash(struct crypto_ahash_spawn *spawn, struct crypto_instance *inst,
		      const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_ahash_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	if (tfm->using_shash) {
		struct crypto_shash *shash = *ahash_inner(tfm);
		int err = crypto_shash_setkey(shash, key, keylen);
		if (err) {
			tfm->base.crt_flags |= shash->base.crt_flags & CRT_NEED_KEY;
			return err;
		}
	} else {
		struct ahash_alg *alg = crypto_ahash_alg(tfm);
		int err = alg->setkey(tfm, key, keylen);
		if (err) {
			if (ahash_alg_needs_key(alg))
				tfm->base.crt_flags |= CRT_NEED_KEY;
			return err;
		}
	}
	tfm->base.crt_flags &= ~CRT_NEED_KEY;
	return 0;
}

int crypto_ahash_init(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash) {
		struct shash_desc *desc = ahash_request_desc(req);
		desc->tfm = *ahash_inner(tfm);
		return crypto_shash_init(desc);
	}
	if (ahash_needs_key(tfm))
		return -ENOKEY;
	return crypto_ahash_alg(tfm)->init(req);
}

int crypto_ahash_update(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return shash_ahash_update(req, ahash_request_desc(req));
	return crypto_ahash_alg(tfm)->update(req);
}

int crypto_ahash_final(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return crypto_shash_final(ahash_request_desc(req), req->result);
	return crypto_ahash_alg(tfm)->final(req);
}

int crypto_ahash_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return shash_ahash_finup(req, ahash_request_desc(req));
	return crypto_ahash_alg(tfm)->finup(req);
}

int crypto_ahash_digest(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash) {
		struct shash_desc *desc = ahash_request_desc(req);
		desc->tfm = *ahash_inner(tfm);
		return shash_ahash_digest(req, desc);
	}
	if (ahash_needs_key(tfm))
		return -ENOKEY;
	return crypto_ahash_alg(tfm)->digest(req);
}

int crypto_ahash_export(struct ahash_request *req, void *out)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return crypto_shash_export(ahash_request_desc(req), out);
	return crypto_ahash_alg(tfm)->export_(req, out);
}

int crypto_ahash_import(struct ahash_request *req, const void *in)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash) {
		struct shash_desc *desc = ahash_request_desc(req);
		desc->tfm = *ahash_inner(tfm);
		return crypto_shash_import(desc, in);
	}
	if (ahash_needs_key(tfm))
		return -ENOKEY;
	return crypto_ahash_alg(tfm)->import(req, in);
}

struct crypto_ahash *crypto_clone_ahash(struct crypto_ahash *hash)
{
	struct crypto_tfm *tfm = crypto_ahash_tfm(hash);
	bool keyless = hash->using_shash ?
			       !crypto_shash_alg_has_setkey(crypto_shash_alg(*ahash_inner(hash))) :
			       crypto_ahash_alg(hash)->setkey == ahash_nosetkey;
	if (keyless) {
		if (!refcount_inc_not_zero(&tfm->refcnt))
			return (struct crypto_ahash *)ERR_PTR(-EOVERFLOW);
		return hash;
	}

	auto *nhash = (struct crypto_ahash *)crypto_clone_tfm(&crypto_ahash_type, tfm);
	if (IS_ERR(nhash))
		return nhash;
	nhash->reqsize = hash->reqsize;
	nhash->statesize = hash->statesize;

	if (hash->using_shash) {
		struct crypto_shash *shash = crypto_clone_shash(*ahash_inner(hash));
		if (IS_ERR(shash)) {
			/* The copy holds no inner transform for its exit hook to free. */
			nhash->base.exit = nullptr;
			crypto_free_ahash(nhash);
			return (struct crypto_ahash *)shash;
		}
		*ahash_inner(nhash) = shash;
		nhash->using_shash = true;
		return nhash;
	}
	struct ahash_alg *alg = crypto_ahash_alg(hash);
	int err = -ENOSYS;
	if (alg->clone_tfm)
		err = alg->clone_tfm(nhash, hash);
	if (err) {
		nhash->base.exit = nullptr;
		crypto_free_ahash(nhash);
		return (struct crypto_ahash *)ERR_PTR(err);
	}
	return nhash;
}

struct ahash_request *ahash_request_alloc_noprof(struct crypto_ahash *tfm, unsigned int gfp)
{
	auto *req = (struct ahash_request *)kmalloc(
		sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp);
	if (req) {
		ahash_request_set_tfm(req, tfm);
		req->priv = nullptr;
	}
	return req;
}

void ahash_request_free(struct ahash_request *req)
{
	kfree_sensitive(req);
}

unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
	return container_of(tfm->base.__crt_alg, struct hash_alg_common, base)->digestsize;
}

unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
	return tfm->statesize;
}

unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm)
{
	return tfm->reqsize;
}

const char *crypto_ahash_driver_name(struct crypto_ahash *tfm)
{
	return tfm->base.__crt_alg->cra_driver_name;
}

u32 crypto_ahash_get_flags(struct crypto_ahash *tfm)
{
	return tfm->base.crt_flags;
}

int crypto_register_ahash(struct ahash_alg *alg)
{
	return ahash_prepare_alg(alg) ?: crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_ahash(struct ahash_alg *alg)
{
	crypto_unregister_alg(&alg->halg.base);
}

int crypto_register_ahashes(struct ahash_alg *algs, int count)
{
	return crypto_register_array<ahash_alg, crypto_register_ahash, crypto_unregister_ahash>(
		algs, count);
}

void crypto_unregister_ahashes(struct ahash_alg *algs, int count)
{
	crypto_unregister_array<ahash_alg, crypto_unregister_ahash>(algs, count);
}

int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	return ahash_prepare_alg(&inst->alg) ?:
		       crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

} // extern "C"

/*
 * The asynchronous compression kind: requests on scatterlists, served by
 * native acomp algorithms or, through the scomp bridge, by any synchronous
 * compressor. Also the legacy flat-buffer calls of the compress kind.
 */

#include <kavro/crypto/internal/scompress.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>

#include "internal.h"

namespace {

unsigned int crypto_acomp_extsize(struct crypto_alg *alg)
{
	unsigned int extsize = crypto_alg_extsize(alg);
	if (alg->cra_type != &crypto_acomp_type)
		extsize += sizeof(struct crypto_scomp *);
	return extsize;
}

void crypto_acomp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
	crypto_acomp_alg(acomp)->exit(acomp);
}

int crypto_acomp_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
	struct acomp_alg *alg = crypto_acomp_alg(acomp);

	if (tfm->__crt_alg->cra_type != &crypto_acomp_type)
		return crypto_init_scomp_ops_async(tfm);

	acomp->compress = alg->compress;
	acomp->decompress = alg->decompress;
	acomp->dst_free = alg->dst_free;
	acomp->reqsize = alg->reqsize;
	if (alg->exit)
		acomp->base.exit = crypto_acomp_exit_tfm;
	if (alg->init)
		return alg->init(acomp);
	return 0;
}

void crypto_acomp_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_puts(m, "type         : acomp\n");
}

bool acomp_is_scomp_backed(struct crypto_acomp *tfm)
{
	return tfm->base.__crt_alg->cra_type != &crypto_acomp_type;
}

void comp_prepare_alg(struct comp_alg_common *alg)
{
	alg->base.cra_flags &= ~CRA_TYPE_MASK;
}

} // namespace

extern "C" {

const struct crypto_type crypto_acomp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_acomp_extsize,
	.init_tfm = crypto_acomp_init_tfm,
	.show = crypto_acomp_show,
	.report = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_ACOMPRESS,
	/* Both asynchronous (0xa) and synchronous (0xb) compressors serve it. */
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK & ~1U,
	.tfmsize = offsetof(struct crypto_acomp, base),
};

int crypto_comp_compress(struct crypto_comp *comp, const u8 *src, unsigned int slen, u8 *dst,
			 unsigned int *dlen)
{
	struct crypto_tfm *tfm = crypto_comp_tfm(comp);
	return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(struct crypto_comp *comp, const u8 *src, unsigned int slen, u8 *dst,
			   unsigned int *dlen)
{
	struct crypto_tfm *tfm = crypto_comp_tfm(comp);
	return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask)
{
	return crypto_alloc_acomp_node(alg_name, type, mask, -1);
}

struct crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask,
					     int node)
{
	return (struct crypto_acomp *)crypto_alloc_tfm_node(alg_name, &crypto_acomp_type, type,
							     mask, node);
}

void crypto_free_acomp(struct crypto_acomp *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm));
}

int crypto_has_acomp(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_acomp_type, type, mask);
}

struct acomp_req *acomp_request_alloc(struct crypto_acomp *tfm)
{
	auto *req = (struct acomp_req *)kzalloc(sizeof(struct acomp_req) + crypto_acomp_reqsize(tfm),
						GFP_KERNEL);
	if (!req)
		return nullptr;
	acomp_request_set_tfm(req, tfm);
	if (acomp_is_scomp_backed(tfm) && crypto_acomp_scomp_alloc_ctx(req)) {
		kfree(req);
		return nullptr;
	}
	return req;
}

void acomp_request_free(struct acomp_req *req)
{
	if (!req)
		return;
	struct crypto_acomp *tfm = crypto_acomp_reqtfm(req);
	if (acomp_is_scomp_backed(tfm))
		crypto_acomp_scomp_free_ctx(req);
	if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
		tfm->dst_free(req->dst);
		req->dst = nullptr;
	}
	kfree_sensitive(req);
}

int crypto_register_acomp(struct acomp_alg *alg)
{
	comp_prepare_alg(&alg->calg);
	alg->base.cra_type = &crypto_acomp_type;
	alg->base.cra_flags |= CRA_TYPE_ACOMPRESS;
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_acomp(struct acomp_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_register_acomps(struct acomp_alg *algs, int count)
{
	return crypto_register_array<acomp_alg, crypto_register_acomp, crypto_unregister_acomp>(
		algs, count);
}

void crypto_unregister_acomps(struct acomp_alg *algs, int count)
{
	crypto_unregister_array<acomp_alg, crypto_unregister_acomp>(algs, count);
}

} // extern "C"

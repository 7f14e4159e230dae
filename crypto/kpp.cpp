/* The key-agreement kind: plumbing between users and the algorithms. */

#include <kavro/crypto/kpp.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <stddef.h>

namespace {

void crypto_kpp_exit_tfm(struct crypto_tfm *tfm)
{
	auto *kpp = container_of(tfm, struct crypto_kpp, base);
	crypto_kpp_alg(kpp)->exit(kpp);
}

int crypto_kpp_init_tfm(struct crypto_tfm *tfm)
{
	auto *kpp = container_of(tfm, struct crypto_kpp, base);
	struct kpp_alg *alg = crypto_kpp_alg(kpp);

	if (alg->exit)
		kpp->base.exit = crypto_kpp_exit_tfm;
	if (alg->init)
		return alg->init(kpp);
	return 0;
}

void crypto_kpp_free_instance(struct crypto_instance *inst)
{
	struct kpp_instance *kpp = kpp_instance(inst);
	kpp->free(kpp);
}

void crypto_kpp_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_puts(m, "type         : kpp\n");
}

void kpp_prepare_alg(struct kpp_alg *alg)
{
	alg->base.cra_type = &crypto_kpp_type;
	alg->base.cra_flags &= ~CRA_TYPE_MASK;
	alg->base.cra_flags |= CRA_TYPE_KPP;
}

} // namespace

extern "C" {

const struct crypto_type crypto_kpp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_kpp_init_tfm,
	.show = crypto_kpp_show,
	.report = nullptr,
	.free = crypto_kpp_free_instance,
	.type = CRA_TYPE_KPP,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_kpp, base),
};

struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_kpp *)crypto_alloc_tfm_node(alg_name, &crypto_kpp_type, type, mask,
							   -1);
}

void crypto_free_kpp(struct crypto_kpp *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_kpp_tfm(tfm));
}

int crypto_has_kpp(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_kpp_type, type, mask);
}

int crypto_grab_kpp(struct crypto_kpp_spawn *spawn, struct crypto_instance *inst,
		    const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_kpp_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct kpp_request *kpp_request_alloc(struct crypto_kpp *tfm, gfp_t gfp)
{
	auto *req = (struct kpp_request *)kmalloc(
		sizeof(struct kpp_request) + crypto_kpp_reqsize(tfm), gfp);
	if (req)
		kpp_request_set_tfm(req, tfm);
	return req;
}

void kpp_request_free(struct kpp_request *req)
{
	kfree_sensitive(req);
}

int crypto_register_kpp(struct kpp_alg *alg)
{
	kpp_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_kpp(struct kpp_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int kpp_register_instance(struct crypto_template *tmpl, struct kpp_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	kpp_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, kpp_crypto_instance(inst));
}

} // extern "C"

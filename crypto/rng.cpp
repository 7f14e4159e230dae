/*
 * The random number generator kind, and the system's shared default
 * generator: the best "stdrng", created and seeded from the system random
 * number generator on first use, kept for later users.
 */

#include <kavro/crypto/rng.h>
#include <kavro/crypto/utils.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/random.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <stddef.h>

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);
unsigned int crypto_default_rng_refcnt;

int crypto_rng_init_tfm(struct crypto_tfm *tfm)
{
	return 0;
}

void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", __crypto_rng_alg(alg)->seedsize);
}

void rng_default_set_ent(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
}

int rng_prepare_alg(struct rng_alg *alg)
{
	if (alg->seedsize > RNG_MAX_SEEDSIZE)
		return -EINVAL;
	alg->base.cra_type = &crypto_rng_type;
	alg->base.cra_flags &= ~CRA_TYPE_MASK;
	alg->base.cra_flags |= CRA_TYPE_RNG;
	if (!alg->set_ent)
		alg->set_ent = rng_default_set_ent;
	return 0;
}

} // namespace

extern "C" {

struct crypto_rng *crypto_default_rng;

const struct crypto_type crypto_rng_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_rng_init_tfm,
	.show = crypto_rng_show,
	.report = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_RNG,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_rng, base),
};

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_rng *)crypto_alloc_tfm_node(alg_name, &crypto_rng_type, type, mask,
							   -1);
}

void crypto_free_rng(struct crypto_rng *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm));
}

int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;
	int err;

	if (!seed && slen) {
		buf = (u8 *)kmalloc(slen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		err = wait_for_random_bytes();
		if (err) {
			kfree(buf);
			return err;
		}
		get_random_bytes(buf, slen);
		seed = buf;
	}
	err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
	if (buf) {
		crypto_wipe(buf, slen);
		kfree(buf);
	}
	return err;
}

int crypto_get_default_rng(void)
{
	MutexGuard guard(&crypto_default_rng_lock);

	if (!crypto_default_rng) {
		struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
		if (IS_ERR(rng))
			return PTR_ERR(rng);
		int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			return err;
		}
		crypto_default_rng = rng;
	}
	crypto_default_rng_refcnt++;
	return 0;
}

void crypto_put_default_rng(void)
{
	MutexGuard guard(&crypto_default_rng_lock);
	crypto_default_rng_refcnt--;
}

int crypto_del_default_rng(void)
{
	MutexGuard guard(&crypto_default_rng_lock);

	if (crypto_default_rng_refcnt)
		return -EBUSY;
	crypto_free_rng(crypto_default_rng);
	crypto_default_rng = nullptr;
	return 0;
}

int crypto_register_rng(struct rng_alg *alg)
{
	return rng_prepare_alg(alg) ?: crypto_register_alg(&alg->base);
}

void crypto_unregister_rng(struct rng_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_register_rngs(struct rng_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_register_rng(&algs[i]);
		if (ret) {
			while (--i >= 0)
				crypto_unregister_rng(&algs[i]);
			return ret;
		}
	}
	return 0;
}

void crypto_unregister_rngs(struct rng_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_rng(&algs[i]);
}

} // extern "C"

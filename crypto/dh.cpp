/*
 * Finite-field Diffie-Hellman as the key agreement "dh" on caller-supplied
 * groups, and the ffdhe2048 ... ffdhe8192 templates that fix the RFC 7919
 * groups and generate a private key of the group's strength when the
 * caller brings none. FIPS mode asks for larger primes and checks public
 * values and results as SP 800-56A rev. 3 says.
 */

#include <kavro/crypto/dh.h>
#include <kavro/crypto/kpp.h>
#include <kavro/crypto/rng.h>
#include <kavro/crypto/utils.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mpi.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

#include "ffdhe_primes.h"

struct dh_ctx {
	MPI p;
	MPI g;
	MPI xa;
};

struct dh_ctx *dh_get_ctx(struct crypto_kpp *tfm)
{
	return (struct dh_ctx *)kpp_tfm_ctx(tfm);
}

/* The number's size as its 64-bit limbs count it. */
unsigned int mpi_size(MPI a)
{
	return (unsigned int)a->nlimbs * 8;
}

void dh_clear_ctx(struct dh_ctx *ctx)
{
	mpi_free(ctx->p);
	mpi_free(ctx->g);
	mpi_free(ctx->xa);
	memset(ctx, 0, sizeof(*ctx));
}

int dh_check_params_length(unsigned int p_len)
{
	if (fips_enabled)
		return (p_len < 2048) ? -EINVAL : 0;
	return (p_len < 1536) ? -EINVAL : 0;
}

int dh_set_secret(struct crypto_kpp *tfm, const void *buf, unsigned int len)
{
	struct dh_ctx *ctx = dh_get_ctx(tfm);
	struct dh params;

	dh_clear_ctx(ctx);
	if (crypto_dh_decode_key((const char *)buf, len, &params) < 0)
		goto err_clear_ctx;
	if (dh_check_params_length(params.p_size << 3))
		goto err_clear_ctx;
	ctx->p = mpi_read_raw_data(params.p, params.p_size);
	ctx->g = mpi_read_raw_data(params.g, params.g_size);
	ctx->xa = mpi_read_raw_data(params.key, params.key_size);
	if (!ctx->p || !ctx->g || !ctx->xa)
		goto err_clear_ctx;
	return 0;

err_clear_ctx:
	dh_clear_ctx(ctx);
	return -EINVAL;
}

/* SP 800-56A rev. 3, 5.6.2.3.1 for safe-prime groups: 1 < y < p and y^q = 1 mod p. */
int dh_is_pubkey_valid(struct dh_ctx *ctx, MPI y)
{
	if (!fips_enabled)
		return 0;
	if (!ctx->p)
		return -EINVAL;
	if (mpi_cmp_ui(y, 1) < 1 || mpi_cmp(y, ctx->p) >= 0)
		return -EINVAL;

	MPI val = mpi_alloc(0);
	if (!val)
		return -ENOMEM;
	MPI q = mpi_alloc(0);
	if (!q) {
		mpi_free(val);
		return -ENOMEM;
	}
	/* (p - 1) / 2 for a safe prime p. */
	int ret = mpi_rshift(q, ctx->p, 1) ?: mpi_powm(val, y, q, ctx->p);
	mpi_free(q);
	if (ret) {
		mpi_free(val);
		return ret;
	}
	ret = mpi_cmp_ui(val, 1);
	mpi_free(val);
	return ret ? -EINVAL : 0;
}

int dh_compute_value(struct kpp_request *req)
{
	struct dh_ctx *ctx = dh_get_ctx(crypto_kpp_reqtfm(req));
	MPI base = nullptr;
	int ret, sign;

	MPI val = mpi_alloc(0);
	if (!val)
		return -ENOMEM;
	if (!ctx->xa) {
		ret = -EINVAL;
		goto err_free_val;
	}
	if (req->src) {
		base = mpi_read_raw_from_sgl(req->src, req->src_len);
		if (!base) {
			ret = -EINVAL;
			goto err_free_val;
		}
		ret = dh_is_pubkey_valid(ctx, base);
		if (ret)
			goto err_free_base;
	} else {
		base = ctx->g;
	}

	ret = mpi_powm(val, base, ctx->xa, ctx->p);
	if (ret)
		goto err_free_base;

	if (fips_enabled) {
		if (req->src) {
			/* SP 800-56A rev. 3, 5.7.1.1: the shared secret is neither 0, 1 nor p - 1. */
			MPI pone = mpi_alloc(0);
			if (!pone) {
				ret = -ENOMEM;
				goto err_free_base;
			}
			ret = mpi_sub_ui(pone, ctx->p, 1);
			if (!ret && (mpi_cmp_ui(val, 1) < 1 || !mpi_cmp(val, pone)))
				ret = -EBADMSG;
			mpi_free(pone);
			if (ret)
				goto err_free_base;
		} else if (dh_is_pubkey_valid(ctx, val)) {
			/* SP 800-56A rev. 3, 5.6.2.1.4: our own public key passes the same check. */
			ret = -EAGAIN;
			goto err_free_base;
		}
	}

	ret = mpi_write_to_sgl(val, req->dst, req->dst_len, &sign);
	if (ret)
		goto err_free_base;
	if (sign < 0)
		ret = -EBADMSG;
err_free_base:
	if (req->src)
		mpi_free(base);
err_free_val:
	mpi_free(val);
	return ret;
}

unsigned int dh_max_size(struct crypto_kpp *tfm)
{
	struct dh_ctx *ctx = dh_get_ctx(tfm);
	/* Without a secret there is no size rather than a crash. */
	return ctx->p ? mpi_size(ctx->p) : 0;
}

void dh_exit_tfm(struct crypto_kpp *tfm)
{
	dh_clear_ctx(dh_get_ctx(tfm));
}

constexpr struct kpp_alg make_dh()
{
	struct kpp_alg a = {};
	a.set_secret = dh_set_secret;
	a.generate_public_key = dh_compute_value;
	a.compute_shared_secret = dh_compute_value;
	a.max_size = dh_max_size;
	a.exit = dh_exit_tfm;
	crypto_alg_set_names(a.base, "dh", "dh-generic");
	a.base.cra_priority = 100;
	a.base.cra_ctxsize = sizeof(struct dh_ctx);
	return a;
}

/* The algorithm record "dh" (the struct of that name is the packed secret's parameters). */
constinit struct kpp_alg dh_alg = make_dh();

/* ---- the RFC 7919 groups as templates around "dh" ---- */

struct dh_safe_prime {
	unsigned int max_strength;
	unsigned int p_size;
	const u8 *p;
};

const struct dh_safe_prime ffdhe2048_prime = { 112, 256, ffdhe2048_p };
const struct dh_safe_prime ffdhe3072_prime = { 128, 384, ffdhe3072_p };
const struct dh_safe_prime ffdhe4096_prime = { 152, 512, ffdhe4096_p };
const struct dh_safe_prime ffdhe6144_prime = { 176, 768, ffdhe6144_p };
const struct dh_safe_prime ffdhe8192_prime = { 200, 1024, ffdhe8192_p };

struct dh_safe_prime_instance_ctx {
	struct crypto_kpp_spawn dh_spawn;
	const struct dh_safe_prime *safe_prime;
};

struct dh_safe_prime_tfm_ctx {
	struct crypto_kpp *dh_tfm;
};

const struct dh_safe_prime *dh_safe_prime_of(struct crypto_kpp *tfm)
{
	auto *ictx = (struct dh_safe_prime_instance_ctx *)kpp_instance_ctx(kpp_alg_instance(tfm));
	return ictx->safe_prime;
}

struct dh_safe_prime_tfm_ctx *dh_safe_prime_tfm(struct crypto_kpp *tfm)
{
	return (struct dh_safe_prime_tfm_ctx *)kpp_tfm_ctx(tfm);
}

void dh_safe_prime_free_instance(struct kpp_instance *inst)
{
	auto *ctx = (struct dh_safe_prime_instance_ctx *)kpp_instance_ctx(inst);
	crypto_drop_kpp(&ctx->dh_spawn);
	kfree(inst);
}

int dh_safe_prime_init_tfm(struct crypto_kpp *tfm)
{
	auto *ictx = (struct dh_safe_prime_instance_ctx *)kpp_instance_ctx(kpp_alg_instance(tfm));
	struct crypto_kpp *inner = crypto_spawn_kpp(&ictx->dh_spawn);
	if (IS_ERR(inner))
		return PTR_ERR(inner);
	dh_safe_prime_tfm(tfm)->dh_tfm = inner;
	kpp_set_reqsize(tfm, sizeof(struct kpp_request) + crypto_kpp_reqsize(inner));
	return 0;
}

void dh_safe_prime_exit_tfm(struct crypto_kpp *tfm)
{
	crypto_free_kpp(dh_safe_prime_tfm(tfm)->dh_tfm);
}

/* The smallest power of two not below n: 2 × the group's strength in bits. */
unsigned int roundup_pow_of_two_u(unsigned int n)
{
	unsigned int r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

/* Adds a small value to n big-endian 64-bit words; returns the carry out of the top. */
u64 be_words_add(u64 *words, unsigned int n, u64 value)
{
	u64 carry = value;
	for (unsigned int i = n; i >= 1 && carry; i--) {
		u64 o = __builtin_bswap64(words[i - 1]);
		u64 s = o + carry;
		carry = s < o;
		words[i - 1] = __builtin_bswap64(s);
	}
	return carry;
}

/*
 * SP 800-56A rev. 3, 5.6.1.1.1 and 5.6.1.1.3: a key uniform in [1, 2^N - 1]
 * from N + 64 random bits, reduced modulo 2^N - 1 without a division.
 */
u64 *dh_safe_prime_gen_privkey(const struct dh_safe_prime *safe_prime, unsigned int *key_size)
{
	unsigned int n = roundup_pow_of_two_u(2 * safe_prime->max_strength);
	WARN_ON_ONCE(n & 63);
	n /= 64; /* words */

	auto *key = (u64 *)kmalloc_array(n + 1, sizeof(u64), GFP_KERNEL);
	if (!key)
		return (u64 *)ERR_PTR(-ENOMEM);
	if (crypto_get_default_rng()) {
		kfree_sensitive(key);
		return (u64 *)ERR_PTR(-EFAULT);
	}
	int err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)key,
				       (unsigned int)((n + 1) * sizeof(*key)));
	crypto_put_default_rng();
	if (err) {
		kfree_sensitive(key);
		return (u64 *)ERR_PTR(err);
	}

	/* Big-endian words: h is key[0], l is key[1..n]. */
	u64 carry = be_words_add(&key[1], n, __builtin_bswap64(key[0]));
	/* 2^N = 1 modulo 2^N - 1: a carry out of the top wraps around once. */
	carry = be_words_add(&key[1], n, carry);
	WARN_ON_ONCE(carry);
	/* + 1; an overflow of that means the value was 2^N - 1, which reduces to 0 + 1. */
	if (be_words_add(&key[1], n, 1)) {
		memset(&key[1], 0, n * sizeof(*key));
		key[n] = __builtin_bswap64(1);
	}
	memmove(&key[0], &key[1], n * sizeof(*key));
	*key_size = n * sizeof(*key);
	return key;
}

int dh_safe_prime_set_secret(struct crypto_kpp *tfm, const void *buffer, unsigned int len)
{
	const struct dh_safe_prime *safe_prime = dh_safe_prime_of(tfm);
	struct dh_safe_prime_tfm_ctx *tfm_ctx = dh_safe_prime_tfm(tfm);
	struct dh params = {};
	void *buf = nullptr, *key = nullptr;
	unsigned int buf_size;
	int err;
	static const u8 generator = 2;

	if (buffer) {
		err = __crypto_dh_decode_key((const char *)buffer, len, &params);
		if (err)
			return err;
		if (params.p_size || params.g_size)
			return -EINVAL;
	}
	params.p = safe_prime->p;
	params.p_size = safe_prime->p_size;
	params.g = &generator;
	params.g_size = 1;

	if (!params.key_size) {
		key = dh_safe_prime_gen_privkey(safe_prime, &params.key_size);
		if (IS_ERR(key))
			return PTR_ERR(key);
		params.key = key;
	}

	buf_size = crypto_dh_key_len(&params);
	buf = kmalloc(buf_size, GFP_KERNEL);
	if (!buf) {
		err = -ENOMEM;
		goto out;
	}
	err = crypto_dh_encode_key((char *)buf, buf_size, &params);
	if (err)
		goto out;
	err = crypto_kpp_set_secret(tfm_ctx->dh_tfm, buf, buf_size);
out:
	if (buf)
		kfree_sensitive(buf);
	if (key)
		kfree_sensitive(key);
	return err;
}

void dh_safe_prime_complete_req(void *data, int err)
{
	auto *req = (struct kpp_request *)data;
	kpp_request_complete(req, err);
}

struct kpp_request *dh_safe_prime_prepare_dh_req(struct kpp_request *req)
{
	struct dh_safe_prime_tfm_ctx *tfm_ctx = dh_safe_prime_tfm(crypto_kpp_reqtfm(req));
	auto *dh_req = (struct kpp_request *)kpp_request_ctx(req);

	kpp_request_set_tfm(dh_req, tfm_ctx->dh_tfm);
	kpp_request_set_callback(dh_req, req->base.flags, dh_safe_prime_complete_req, req);
	kpp_request_set_input(dh_req, req->src, req->src_len);
	kpp_request_set_output(dh_req, req->dst, req->dst_len);
	return dh_req;
}

int dh_safe_prime_generate_public_key(struct kpp_request *req)
{
	return crypto_kpp_generate_public_key(dh_safe_prime_prepare_dh_req(req));
}

int dh_safe_prime_compute_shared_secret(struct kpp_request *req)
{
	return crypto_kpp_compute_shared_secret(dh_safe_prime_prepare_dh_req(req));
}

unsigned int dh_safe_prime_max_size(struct crypto_kpp *tfm)
{
	return crypto_kpp_maxsize(dh_safe_prime_tfm(tfm)->dh_tfm);
}

int __dh_safe_prime_create(struct crypto_template *tmpl, struct rtattr **tb,
			   const struct dh_safe_prime *safe_prime)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_KPP, &mask);
	if (err)
		return err;
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return PTR_ERR(name);

	auto *inst = (struct kpp_instance *)kzalloc(
		sizeof(struct kpp_instance) + sizeof(struct dh_safe_prime_instance_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *ctx = (struct dh_safe_prime_instance_ctx *)kpp_instance_ctx(inst);
	struct kpp_alg *dh_alg;

	err = crypto_grab_kpp(&ctx->dh_spawn, kpp_crypto_instance(inst), name, 0, mask);
	if (err)
		goto err_free_inst;
	dh_alg = crypto_spawn_kpp_alg(&ctx->dh_spawn);
	err = -EINVAL;
	if (strcmp(dh_alg->base.cra_name, "dh"))
		goto err_free_inst;
	ctx->safe_prime = safe_prime;

	err = crypto_inst_setname(kpp_crypto_instance(inst), tmpl->name, &dh_alg->base);
	if (err)
		goto err_free_inst;

	inst->alg.set_secret = dh_safe_prime_set_secret;
	inst->alg.generate_public_key = dh_safe_prime_generate_public_key;
	inst->alg.compute_shared_secret = dh_safe_prime_compute_shared_secret;
	inst->alg.max_size = dh_safe_prime_max_size;
	inst->alg.init = dh_safe_prime_init_tfm;
	inst->alg.exit = dh_safe_prime_exit_tfm;
	inst->alg.base.cra_priority = dh_alg->base.cra_priority;
	inst->alg.base.cra_ctxsize = sizeof(struct dh_safe_prime_tfm_ctx);
	inst->free = dh_safe_prime_free_instance;

	err = kpp_register_instance(tmpl, inst);
	if (err) {
err_free_inst:
		dh_safe_prime_free_instance(inst);
	}
	return err;
}

int dh_ffdhe2048_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe2048_prime);
}

int dh_ffdhe3072_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe3072_prime);
}

int dh_ffdhe4096_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe4096_prime);
}

int dh_ffdhe6144_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe6144_prime);
}

int dh_ffdhe8192_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return __dh_safe_prime_create(tmpl, tb, &ffdhe8192_prime);
}

struct crypto_template crypto_ffdhe_templates[] = {
	{ {}, {}, nullptr, dh_ffdhe2048_create, "ffdhe2048" },
	{ {}, {}, nullptr, dh_ffdhe3072_create, "ffdhe3072" },
	{ {}, {}, nullptr, dh_ffdhe4096_create, "ffdhe4096" },
	{ {}, {}, nullptr, dh_ffdhe6144_create, "ffdhe6144" },
	{ {}, {}, nullptr, dh_ffdhe8192_create, "ffdhe8192" },
};

} // namespace

extern "C" {

int dh_init(void)
{
	int err = crypto_register_kpp(&dh_alg);
	if (err)
		return err;
	err = crypto_register_templates(crypto_ffdhe_templates, ARRAY_SIZE(crypto_ffdhe_templates));
	if (err) {
		crypto_unregister_kpp(&dh_alg);
		return err;
	}
	return 0;
}
subsys_initcall(dh_init);

void dh_exit(void)
{
	crypto_unregister_templates(crypto_ffdhe_templates, ARRAY_SIZE(crypto_ffdhe_templates));
	crypto_unregister_kpp(&dh_alg);
}

} // extern "C"

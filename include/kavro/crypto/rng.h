/*
 * Random number generators through the crypto service: deterministic
 * generators and entropy sources allocated by name, and one shared,
 * seeded default generator ("stdrng") for key generation.
 */
#pragma once

#include <kavro/crypto/algapi.h>

struct crypto_rng;

struct rng_alg {
	int (*generate)(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
			unsigned int dlen);
	int (*seed)(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
	void (*set_ent)(struct crypto_rng *tfm, const u8 *data, unsigned int len);
	unsigned int seedsize;
	struct crypto_alg base;
};

struct crypto_rng {
	struct crypto_tfm base;
};

/* The netlink report record of the kind. */
struct crypto_report_rng {
	char type[64];
	unsigned int seedsize;
};
static_assert(sizeof(struct crypto_report_rng) == 68);

#define RNG_MAX_SEEDSIZE 512

extern "C" {
extern struct crypto_rng *crypto_default_rng;
extern const struct crypto_type crypto_rng_type;

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
void crypto_free_rng(struct crypto_rng *tfm);
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
int crypto_del_default_rng(void);
int crypto_register_rng(struct rng_alg *alg);
void crypto_unregister_rng(struct rng_alg *alg);
int crypto_register_rngs(struct rng_alg *algs, int count);
void crypto_unregister_rngs(struct rng_alg *algs, int count);
}

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm)
{
	return &tfm->base;
}

static inline struct rng_alg *__crypto_rng_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct rng_alg, base);
}

static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
	return __crypto_rng_alg(tfm->base.__crt_alg);
}

static inline void *crypto_rng_ctx(struct crypto_rng *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline int crypto_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen,
				      u8 *dst, unsigned int dlen)
{
	return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}

static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}

static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm)
{
	return crypto_rng_alg(tfm)->seedsize;
}

static inline void crypto_rng_set_entropy(struct crypto_rng *tfm, const u8 *data,
					  unsigned int len)
{
	crypto_rng_alg(tfm)->set_ent(tfm, data, len);
}

/* What synchronous compressors see of the scomp kind. */
#pragma once

#include <kavro/crypto/acompress.h>

struct crypto_scomp {
	struct crypto_tfm base;
};

struct scomp_alg {
	void *(*alloc_ctx)(struct crypto_scomp *tfm);
	void (*free_ctx)(struct crypto_scomp *tfm, void *ctx);
	int (*compress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			unsigned int *dlen, void *ctx);
	int (*decompress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			  unsigned int *dlen, void *ctx);
	union {
		struct comp_alg_common calg;
		struct crypto_alg base;
	};
};

extern "C" {
extern const struct crypto_type crypto_scomp_type;
int crypto_register_scomp(struct scomp_alg *alg);
void crypto_unregister_scomp(struct scomp_alg *alg);
int crypto_register_scomps(struct scomp_alg *algs, int count);
void crypto_unregister_scomps(struct scomp_alg *algs, int count);

/* The acomp kind's bridge onto an scomp algorithm. */
int crypto_init_scomp_ops_async(struct crypto_tfm *tfm);
void crypto_exit_scomp_ops_async(struct crypto_tfm *tfm);
int crypto_acomp_scomp_alloc_ctx(struct acomp_req *req);
void crypto_acomp_scomp_free_ctx(struct acomp_req *req);
int scomp_acomp_compress(struct acomp_req *req);
int scomp_acomp_decompress(struct acomp_req *req);
}

static inline struct scomp_alg *__crypto_scomp_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct scomp_alg, base);
}

static inline struct scomp_alg *crypto_scomp_alg(struct crypto_scomp *tfm)
{
	return __crypto_scomp_alg(tfm->base.__crt_alg);
}

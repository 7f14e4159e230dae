/*
 * Lossless compression through the crypto service, in three forms: the
 * legacy flat-buffer transform, the synchronous "scomp" algorithms with a
 * per-request context, and the asynchronous request interface on
 * scatterlists through which every scomp algorithm is also reachable.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/err.h>
#include <kavro/gfp_types.h>
#include <kavro/scatterlist.h>
#include <stddef.h>

/* The request owns its destination: freeing it frees the scatterlist too. */
#define CRYPTO_ACOMP_ALLOC_OUTPUT 0x00000001

/* The largest source (and output) the scomp adapter bounces per request. */
#define SCOMP_SCRATCH_SIZE 131072

struct crypto_comp {
	struct crypto_tfm base;
};

struct comp_alg_common {
	struct crypto_alg base;
};

struct acomp_req {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int slen;
	unsigned int dlen;
	u32 flags;
	void *__ctx[] __attribute__((aligned(8)));
};

struct crypto_acomp {
	int (*compress)(struct acomp_req *req);
	int (*decompress)(struct acomp_req *req);
	void (*dst_free)(struct scatterlist *dst);
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct acomp_alg {
	int (*compress)(struct acomp_req *req);
	int (*decompress)(struct acomp_req *req);
	void (*dst_free)(struct scatterlist *dst);
	int (*init)(struct crypto_acomp *tfm);
	void (*exit)(struct crypto_acomp *tfm);
	unsigned int reqsize;
	union {
		struct comp_alg_common calg;
		struct crypto_alg base;
	};
};

/* The netlink report records of the kinds. */
struct crypto_report_comp {
	char type[64];
};
static_assert(sizeof(struct crypto_report_comp) == 64);

struct crypto_report_acomp {
	char type[64];
};
static_assert(sizeof(struct crypto_report_acomp) == 64);

extern "C" {
extern const struct crypto_type crypto_acomp_type;

int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			 unsigned int *dlen);
int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			   unsigned int *dlen);

struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
struct crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask,
					     int node);
void crypto_free_acomp(struct crypto_acomp *tfm);
int crypto_has_acomp(const char *alg_name, u32 type, u32 mask);
struct acomp_req *acomp_request_alloc(struct crypto_acomp *tfm);
void acomp_request_free(struct acomp_req *req);
int crypto_register_acomp(struct acomp_alg *alg);
void crypto_unregister_acomp(struct acomp_alg *alg);
int crypto_register_acomps(struct acomp_alg *algs, int count);
void crypto_unregister_acomps(struct acomp_alg *algs, int count);
}

static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm)
{
	return &tfm->base;
}

static inline struct crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRA_TYPE_MASK;
	type |= CRA_TYPE_COMPRESS;
	mask |= CRA_TYPE_MASK;
	struct crypto_tfm *tfm = crypto_alloc_base(alg_name, type, mask);
	if (IS_ERR(tfm))
		return (struct crypto_comp *)tfm;
	return container_of(tfm, struct crypto_comp, base);
}

static inline void crypto_free_comp(struct crypto_comp *tfm)
{
	if (!IS_ERR_OR_NULL(tfm))
		crypto_destroy_tfm(tfm, crypto_comp_tfm(tfm));
}

static inline int crypto_has_comp(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRA_TYPE_MASK;
	type |= CRA_TYPE_COMPRESS;
	mask |= CRA_TYPE_MASK;
	return crypto_has_alg(alg_name, type, mask);
}

static inline struct crypto_tfm *crypto_acomp_tfm(struct crypto_acomp *tfm)
{
	return &tfm->base;
}

static inline struct crypto_acomp *__crypto_acomp_tfm(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_acomp, base);
}

static inline struct acomp_alg *__crypto_acomp_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct acomp_alg, base);
}

static inline struct acomp_alg *crypto_acomp_alg(struct crypto_acomp *tfm)
{
	return __crypto_acomp_alg(tfm->base.__crt_alg);
}

static inline void *acomp_tfm_ctx(struct crypto_acomp *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline unsigned int crypto_acomp_reqsize(struct crypto_acomp *tfm)
{
	return tfm->reqsize;
}

static inline struct crypto_acomp *crypto_acomp_reqtfm(struct acomp_req *req)
{
	return __crypto_acomp_tfm(req->base.tfm);
}

static inline void *acomp_request_ctx(struct acomp_req *req)
{
	return req->__ctx;
}

static inline void acomp_request_set_tfm(struct acomp_req *req, struct crypto_acomp *tfm)
{
	req->base.tfm = crypto_acomp_tfm(tfm);
}

static inline void acomp_request_set_callback(struct acomp_req *req, u32 flags,
					      crypto_completion_t cmpl, void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	req->base.flags = flags;
}

static inline void acomp_request_set_params(struct acomp_req *req, struct scatterlist *src,
					    struct scatterlist *dst, unsigned int slen,
					    unsigned int dlen)
{
	req->src = src;
	req->dst = dst;
	req->slen = slen;
	req->dlen = dlen;
	req->flags &= ~CRYPTO_ACOMP_ALLOC_OUTPUT;
}

static inline int crypto_acomp_compress(struct acomp_req *req)
{
	return crypto_acomp_reqtfm(req)->compress(req);
}

static inline int crypto_acomp_decompress(struct acomp_req *req)
{
	return crypto_acomp_reqtfm(req)->decompress(req);
}

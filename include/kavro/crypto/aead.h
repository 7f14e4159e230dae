/*
 * Authenticated encryption with associated data: a request's source and
 * destination start with `assoclen` bytes that are authenticated but not
 * encrypted, followed by the payload and, for decryption, the tag.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/err.h>
#include <kavro/scatterlist.h>
#include <stddef.h>

#define AEAD_MAX_LIMIT 512

struct crypto_aead {
	unsigned int authsize;
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct aead_request {
	struct crypto_async_request base;
	unsigned int assoclen;
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	void *__ctx[] __attribute__((aligned(8)));
};

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*init)(struct crypto_aead *tfm);
	void (*exit)(struct crypto_aead *tfm);
	unsigned int ivsize;
	unsigned int maxauthsize;
	unsigned int chunksize;
	struct crypto_alg base;
};

struct aead_instance {
	void (*free)(struct aead_instance *inst);
	union {
		struct {
			char head[offsetof(struct aead_alg, base)];
			struct crypto_instance base;
		} s;
		struct aead_alg alg;
	};
};

struct crypto_aead_spawn {
	struct crypto_spawn base;
};

/* The netlink report record of the kind. */
struct crypto_report_aead {
	char type[64];
	char geniv[64];
	unsigned int blocksize;
	unsigned int maxauthsize;
	unsigned int ivsize;
};
static_assert(sizeof(struct crypto_report_aead) == 140);

extern "C" {
extern const struct crypto_type crypto_aead_type;
struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
void crypto_free_aead(struct crypto_aead *tfm);
int crypto_has_aead(const char *alg_name, u32 type, u32 mask);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, struct crypto_instance *inst,
		     const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
[[nodiscard]] int crypto_aead_encrypt(struct aead_request *req);
[[nodiscard]] int crypto_aead_decrypt(struct aead_request *req);
int crypto_register_aead(struct aead_alg *alg);
void crypto_unregister_aead(struct aead_alg *alg);
int crypto_register_aeads(struct aead_alg *algs, int count);
void crypto_unregister_aeads(struct aead_alg *algs, int count);
int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst);
struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp);
void aead_request_free(struct aead_request *req);
}

static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm)
{
	return &tfm->base;
}

static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_aead, base);
}

static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm)
{
	return container_of(tfm->base.__crt_alg, struct aead_alg, base);
}

static inline void *crypto_aead_ctx(struct crypto_aead *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm)
{
	return crypto_aead_alg(tfm)->ivsize;
}

static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm)
{
	return tfm->authsize;
}

static inline unsigned int crypto_aead_maxauthsize(struct crypto_aead *tfm)
{
	return crypto_aead_alg(tfm)->maxauthsize;
}

static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
	return tfm->base.__crt_alg->cra_blocksize;
}

static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
	return tfm->base.__crt_alg->cra_alignmask;
}

static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm)
{
	return tfm->base.crt_flags;
}

static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags)
{
	tfm->base.crt_flags |= flags;
}

static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags)
{
	tfm->base.crt_flags &= ~flags;
}

static inline const char *crypto_aead_driver_name(struct crypto_aead *tfm)
{
	return tfm->base.__crt_alg->cra_driver_name;
}

static inline void crypto_aead_set_reqsize(struct crypto_aead *tfm, unsigned int reqsize)
{
	tfm->reqsize = reqsize;
}

static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm)
{
	return tfm->reqsize;
}

static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
	return __crypto_aead_cast(req->base.tfm);
}

static inline void *aead_request_ctx(struct aead_request *req)
{
	return req->__ctx;
}

static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(tfm);
}

static inline void aead_request_set_callback(struct aead_request *req, u32 flags,
					     crypto_completion_t cmpl, void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	req->base.flags = flags;
}

static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
					  struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}

static inline void aead_request_set_ad(struct aead_request *req, unsigned int assoclen)
{
	req->assoclen = assoclen;
}

static inline struct crypto_instance *aead_crypto_instance(struct aead_instance *inst)
{
	return &inst->s.base;
}

static inline struct aead_instance *aead_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct aead_instance, s.base);
}

static inline void *aead_instance_ctx(struct aead_instance *inst)
{
	return crypto_instance_ctx(aead_crypto_instance(inst));
}

/*
 * Key agreement through the crypto service (Diffie-Hellman): a transform
 * holds a private secret, produces the matching public key and computes a
 * shared secret from the peer's public key.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

struct crypto_kpp {
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct kpp_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	void *__ctx[] __attribute__((aligned(8)));
};

struct kpp_alg {
	int (*set_secret)(struct crypto_kpp *tfm, const void *buffer, unsigned int len);
	int (*generate_public_key)(struct kpp_request *req);
	int (*compute_shared_secret)(struct kpp_request *req);
	unsigned int (*max_size)(struct crypto_kpp *tfm);
	int (*init)(struct crypto_kpp *tfm);
	void (*exit)(struct crypto_kpp *tfm);
	struct crypto_alg base;
};

struct kpp_instance {
	void (*free)(struct kpp_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct kpp_alg, base)];
			struct crypto_instance base;
		} s;
		struct kpp_alg alg;
	};
};

struct crypto_kpp_spawn {
	struct crypto_spawn base;
};

struct crypto_report_kpp {
	char type[64];
};
static_assert(sizeof(struct crypto_report_kpp) == 64);

/* The packed secret's header. */
enum { CRYPTO_KPP_SECRET_TYPE_UNKNOWN, CRYPTO_KPP_SECRET_TYPE_DH };

struct kpp_secret {
	unsigned short type;
	unsigned short len;
};

extern "C" {
extern const struct crypto_type crypto_kpp_type;
struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask);
void crypto_free_kpp(struct crypto_kpp *tfm);
int crypto_has_kpp(const char *alg_name, u32 type, u32 mask);
int crypto_grab_kpp(struct crypto_kpp_spawn *spawn, struct crypto_instance *inst,
		    const char *name, u32 type, u32 mask);
int crypto_register_kpp(struct kpp_alg *alg);
void crypto_unregister_kpp(struct kpp_alg *alg);
int kpp_register_instance(struct crypto_template *tmpl, struct kpp_instance *inst);
struct kpp_request *kpp_request_alloc(struct crypto_kpp *tfm, gfp_t gfp);
void kpp_request_free(struct kpp_request *req);
}

static inline struct crypto_tfm *crypto_kpp_tfm(struct crypto_kpp *tfm)
{
	return &tfm->base;
}

static inline struct kpp_alg *__crypto_kpp_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct kpp_alg, base);
}

static inline struct kpp_alg *crypto_kpp_alg(struct crypto_kpp *tfm)
{
	return __crypto_kpp_alg(tfm->base.__crt_alg);
}

static inline void *kpp_tfm_ctx(struct crypto_kpp *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline void kpp_set_reqsize(struct crypto_kpp *kpp, unsigned int reqsize)
{
	kpp->reqsize = reqsize;
}

static inline unsigned int crypto_kpp_reqsize(struct crypto_kpp *tfm)
{
	return tfm->reqsize;
}

static inline struct crypto_kpp *crypto_kpp_reqtfm(struct kpp_request *req)
{
	return container_of(req->base.tfm, struct crypto_kpp, base);
}

static inline void *kpp_request_ctx(struct kpp_request *req)
{
	return req->__ctx;
}

static inline void kpp_request_set_tfm(struct kpp_request *req, struct crypto_kpp *tfm)
{
	req->base.tfm = crypto_kpp_tfm(tfm);
}

static inline void kpp_request_set_callback(struct kpp_request *req, u32 flgs,
					    crypto_completion_t cmpl, void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	req->base.flags = flgs;
}

static inline void kpp_request_set_input(struct kpp_request *req, struct scatterlist *input,
					 unsigned int input_len)
{
	req->src = input;
	req->src_len = input_len;
}

static inline void kpp_request_set_output(struct kpp_request *req, struct scatterlist *output,
					  unsigned int output_len)
{
	req->dst = output;
	req->dst_len = output_len;
}

static inline void kpp_request_complete(struct kpp_request *req, int err)
{
	req->base.complete(req->base.data, err);
}

static inline int crypto_kpp_set_secret(struct crypto_kpp *tfm, const void *buffer,
					unsigned int len)
{
	return crypto_kpp_alg(tfm)->set_secret(tfm, buffer, len);
}

static inline int crypto_kpp_generate_public_key(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->generate_public_key(req);
}

static inline int crypto_kpp_compute_shared_secret(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->compute_shared_secret(req);
}

static inline unsigned int crypto_kpp_maxsize(struct crypto_kpp *tfm)
{
	return crypto_kpp_alg(tfm)->max_size(tfm);
}

static inline struct crypto_instance *kpp_crypto_instance(struct kpp_instance *inst)
{
	return &inst->s.base;
}

static inline struct kpp_instance *kpp_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct kpp_instance, s.base);
}

static inline struct kpp_instance *kpp_alg_instance(struct crypto_kpp *kpp)
{
	return kpp_instance(container_of(kpp->base.__crt_alg, struct crypto_instance, alg));
}

static inline void *kpp_instance_ctx(struct kpp_instance *inst)
{
	return crypto_instance_ctx(kpp_crypto_instance(inst));
}

static inline struct crypto_kpp *crypto_spawn_kpp(struct crypto_kpp_spawn *spawn)
{
	return (struct crypto_kpp *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_kpp(struct crypto_kpp_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline struct kpp_alg *crypto_spawn_kpp_alg(struct crypto_kpp_spawn *spawn)
{
	return __crypto_kpp_alg(spawn->base.alg);
}

/*
 * Asymmetric ciphers through the crypto service (RSA, ECDSA): set a public
 * or private key, then encrypt, decrypt, sign or verify requests over
 * scatterlists; and the signature front end that presents them as signer
 * and verifier on flat buffers.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

struct crypto_akcipher {
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct akcipher_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	void *__ctx[] __attribute__((aligned(8)));
};

struct akcipher_alg {
	int (*sign)(struct akcipher_request *req);
	int (*verify)(struct akcipher_request *req);
	int (*encrypt)(struct akcipher_request *req);
	int (*decrypt)(struct akcipher_request *req);
	int (*set_pub_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	int (*set_priv_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	unsigned int (*max_size)(struct crypto_akcipher *tfm);
	int (*init)(struct crypto_akcipher *tfm);
	void (*exit)(struct crypto_akcipher *tfm);
	struct crypto_alg base;
};

struct akcipher_instance {
	void (*free)(struct akcipher_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct akcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct akcipher_alg alg;
	};
};

struct crypto_akcipher_spawn {
	struct crypto_spawn base;
};

/* One synchronous operation on flat buffers. */
struct crypto_akcipher_sync_data {
	struct crypto_akcipher *tfm;
	const void *src;
	void *dst;
	unsigned int slen;
	unsigned int dlen;
	struct akcipher_request *req;
	struct crypto_wait cwait;
	struct scatterlist sg;
	u8 *buf;
};

/* The signature front end: wraps an asymmetric cipher transform. */
struct crypto_sig {
	struct crypto_tfm base;
};

struct crypto_report_akcipher {
	char type[64];
};
static_assert(sizeof(struct crypto_report_akcipher) == 64);

extern "C" {
extern const struct crypto_type crypto_akcipher_type;
extern const struct crypto_type crypto_sig_type;

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
void crypto_free_akcipher(struct crypto_akcipher *tfm);
int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, struct crypto_instance *inst,
			 const char *name, u32 type, u32 mask);
int crypto_register_akcipher(struct akcipher_alg *alg);
void crypto_unregister_akcipher(struct akcipher_alg *alg);
int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst);
int crypto_akcipher_sync_encrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen,
				 void *dst, unsigned int dlen);
int crypto_akcipher_sync_decrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen,
				 void *dst, unsigned int dlen);
int crypto_akcipher_sync_prep(struct crypto_akcipher_sync_data *data);
int crypto_akcipher_sync_post(struct crypto_akcipher_sync_data *data, int err);
int crypto_init_akcipher_ops_sig(struct crypto_tfm *tfm);
struct akcipher_request *akcipher_request_alloc(struct crypto_akcipher *tfm, gfp_t gfp);
void akcipher_request_free(struct akcipher_request *req);

struct crypto_sig *crypto_alloc_sig(const char *alg_name, u32 type, u32 mask);
void crypto_free_sig(struct crypto_sig *tfm);
int crypto_sig_maxsize(struct crypto_sig *tfm);
int crypto_sig_set_pubkey(struct crypto_sig *tfm, const void *key, unsigned int keylen);
int crypto_sig_set_privkey(struct crypto_sig *tfm, const void *key, unsigned int keylen);
int crypto_sig_sign(struct crypto_sig *tfm, const void *src, unsigned int slen, void *dst,
		    unsigned int dlen);
int crypto_sig_verify(struct crypto_sig *tfm, const void *src, unsigned int slen,
		      const void *digest, unsigned int dlen);
}

static inline struct crypto_tfm *crypto_akcipher_tfm(struct crypto_akcipher *tfm)
{
	return &tfm->base;
}

static inline struct akcipher_alg *__crypto_akcipher_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct akcipher_alg, base);
}

static inline struct akcipher_alg *crypto_akcipher_alg(struct crypto_akcipher *tfm)
{
	return __crypto_akcipher_alg(tfm->base.__crt_alg);
}

static inline void *akcipher_tfm_ctx(struct crypto_akcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline void akcipher_set_reqsize(struct crypto_akcipher *akcipher, unsigned int reqsize)
{
	akcipher->reqsize = reqsize;
}

static inline unsigned int crypto_akcipher_reqsize(struct crypto_akcipher *tfm)
{
	return tfm->reqsize;
}

static inline struct crypto_akcipher *crypto_akcipher_reqtfm(struct akcipher_request *req)
{
	return container_of(req->base.tfm, struct crypto_akcipher, base);
}

static inline void *akcipher_request_ctx(struct akcipher_request *req)
{
	return req->__ctx;
}

static inline void akcipher_request_set_tfm(struct akcipher_request *req,
					    struct crypto_akcipher *tfm)
{
	req->base.tfm = crypto_akcipher_tfm(tfm);
}

static inline void akcipher_request_set_callback(struct akcipher_request *req, u32 flgs,
						 crypto_completion_t cmpl, void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	req->base.flags = flgs;
}

static inline void akcipher_request_set_crypt(struct akcipher_request *req,
					      struct scatterlist *src, struct scatterlist *dst,
					      unsigned int src_len, unsigned int dst_len)
{
	req->src = src;
	req->dst = dst;
	req->src_len = src_len;
	req->dst_len = dst_len;
}

static inline void akcipher_request_complete(struct akcipher_request *req, int err)
{
	req->base.complete(req->base.data, err);
}

static inline unsigned int crypto_akcipher_maxsize(struct crypto_akcipher *tfm)
{
	return crypto_akcipher_alg(tfm)->max_size(tfm);
}

static inline int crypto_akcipher_encrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}

static inline int crypto_akcipher_decrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}

static inline int crypto_akcipher_sign(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->sign(req);
}

static inline int crypto_akcipher_verify(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->verify(req);
}

static inline int crypto_akcipher_set_pub_key(struct crypto_akcipher *tfm, const void *key,
					      unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}

static inline int crypto_akcipher_set_priv_key(struct crypto_akcipher *tfm, const void *key,
					       unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}

static inline struct crypto_instance *akcipher_crypto_instance(struct akcipher_instance *inst)
{
	return &inst->s.base;
}

static inline struct akcipher_instance *akcipher_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct akcipher_instance, s.base);
}

static inline struct akcipher_instance *akcipher_alg_instance(struct crypto_akcipher *akcipher)
{
	return akcipher_instance(
		container_of(akcipher->base.__crt_alg, struct crypto_instance, alg));
}

static inline void *akcipher_instance_ctx(struct akcipher_instance *inst)
{
	return crypto_instance_ctx(akcipher_crypto_instance(inst));
}

static inline struct crypto_akcipher *crypto_spawn_akcipher(struct crypto_akcipher_spawn *spawn)
{
	return (struct crypto_akcipher *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_akcipher(struct crypto_akcipher_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline struct akcipher_alg *crypto_spawn_akcipher_alg(struct crypto_akcipher_spawn *spawn)
{
	return __crypto_akcipher_alg(spawn->base.alg);
}

static inline struct crypto_tfm *crypto_sig_tfm(struct crypto_sig *tfm)
{
	return &tfm->base;
}

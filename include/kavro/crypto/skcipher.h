/*
 * Symmetric key ciphers: block-cipher modes and stream ciphers that
 * encrypt or decrypt a request (a length, an IV and source and destination
 * scatterlists, equal for in-place work), and the linear ciphers that work
 * on one flat buffer per call, which the request interface also serves.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/crypto/scatterwalk.h>
#include <kavro/err.h>

struct aead_request;

#define SKCIPHER_MAX_IVSIZE 512
#define MAX_SYNC_SKCIPHER_REQSIZE 384

/* Request flags of a linear cipher reached through a request. */
#define CRT_REQ_CONT 0x00000001	    /* continues an operation passed before */
#define CRT_REQ_NOTFINAL 0x00000002 /* more of the operation follows */

/* Flags of a linear cipher call. */
#define LSKCIPHER_FLAG_CONT 0x00000001
#define LSKCIPHER_FLAG_FINAL 0x00000002

struct crypto_skcipher {
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct crypto_sync_skcipher {
	struct crypto_skcipher base;
};

struct skcipher_request {
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	struct crypto_async_request base;
	void *__ctx[] __attribute__((aligned(8)));
};

struct skcipher_alg_common {
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
	unsigned int chunksize;
	unsigned int statesize;
	struct crypto_alg base;
};

struct skcipher_alg {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	int (*export_)(struct skcipher_request *req, void *out);
	int (*import)(struct skcipher_request *req, const void *in);
	int (*init)(struct crypto_skcipher *tfm);
	void (*exit)(struct crypto_skcipher *tfm);
	unsigned int walksize;
	union {
		struct {
			unsigned int min_keysize;
			unsigned int max_keysize;
			unsigned int ivsize;
			unsigned int chunksize;
			unsigned int statesize;
			struct crypto_alg base;
		};
		struct skcipher_alg_common co;
	};
};

struct crypto_lskcipher {
	struct crypto_tfm base;
};

/*
 * A linear cipher: encrypt and decrypt return a negative error or the
 * number of trailing bytes short of a block they left unprocessed; siv is
 * the IV followed by statesize bytes of state, both left ready for the
 * following call.
 */
struct lskcipher_alg {
	int (*setkey)(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned int len,
		       u8 *siv, u32 flags);
	int (*decrypt)(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned int len,
		       u8 *siv, u32 flags);
	int (*init)(struct crypto_lskcipher *tfm);
	void (*exit)(struct crypto_lskcipher *tfm);
	struct skcipher_alg_common co;
};

struct lskcipher_instance {
	void (*free)(struct lskcipher_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct lskcipher_alg, co.base)];
			struct crypto_instance base;
		} s;
		struct lskcipher_alg alg;
	};
};

struct crypto_lskcipher_spawn {
	struct crypto_spawn base;
};

/* The common fields are found through base for either kind. */
static_assert(__builtin_offsetof(struct skcipher_alg, base) ==
	      __builtin_offsetof(struct skcipher_alg, co.base));

struct skcipher_instance {
	void (*free)(struct skcipher_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct skcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct skcipher_alg alg;
	};
};

struct crypto_skcipher_spawn {
	struct crypto_spawn base;
};

struct skcipher_walk {
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			void *addr;
		} virt;
	} src, dst;
	struct scatter_walk in;
	unsigned int nbytes;
	struct scatter_walk out;
	unsigned int total;
	/* Write-backs still to do in physical-address mode. */
	struct list_head buffers;
	u8 *page;
	u8 *buffer;
	u8 *oiv;
	void *iv;
	unsigned int ivsize;
	int flags;
	unsigned int blocksize;
	unsigned int stride;
	unsigned int alignmask;
};

/*
 * One write-back queued in physical-address mode: the bytes at data (a
 * bounce page) or in the trailing storage go to the saved destination once
 * the asynchronous algorithm has finished.
 */
struct skcipher_walk_buffer {
	struct list_head entry;
	struct scatter_walk dst;
	unsigned int len;
	u8 *data;
	u8 buffer[];
};

enum {
	SKCIPHER_WALK_PHYS = 1,
	SKCIPHER_WALK_SLOW = 2,
	SKCIPHER_WALK_COPY = 4,
	SKCIPHER_WALK_DIFF = 8,
	SKCIPHER_WALK_SLEEP = 16,
};

extern "C" {
extern const struct crypto_type crypto_skcipher_type;
struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type,
							u32 mask);
void crypto_free_skcipher(struct crypto_skcipher *tfm);
int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, struct crypto_instance *inst,
			 const char *name, u32 type, u32 mask);
int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
int crypto_skcipher_encrypt(struct skcipher_request *req);
int crypto_skcipher_decrypt(struct skcipher_request *req);
int crypto_skcipher_export(struct skcipher_request *req, void *out);
int crypto_skcipher_import(struct skcipher_request *req, const void *in);
int crypto_register_skcipher(struct skcipher_alg *alg);
void crypto_unregister_skcipher(struct skcipher_alg *alg);
int crypto_register_skciphers(struct skcipher_alg *algs, int count);
void crypto_unregister_skciphers(struct skcipher_alg *algs, int count);
int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst);
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl,
							 struct rtattr **tb);
extern const struct crypto_type crypto_lskcipher_type;
struct crypto_lskcipher *crypto_alloc_lskcipher(const char *alg_name, u32 type, u32 mask);
void crypto_free_lskcipher(struct crypto_lskcipher *tfm);
int crypto_grab_lskcipher(struct crypto_lskcipher_spawn *spawn, struct crypto_instance *inst,
			  const char *name, u32 type, u32 mask);
int crypto_lskcipher_setkey(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen);
int crypto_lskcipher_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			     unsigned int len, u8 *siv);
int crypto_lskcipher_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst,
			     unsigned int len, u8 *siv);
int crypto_register_lskcipher(struct lskcipher_alg *alg);
void crypto_unregister_lskcipher(struct lskcipher_alg *alg);
int crypto_register_lskciphers(struct lskcipher_alg *algs, int count);
void crypto_unregister_lskciphers(struct lskcipher_alg *algs, int count);
int lskcipher_register_instance(struct crypto_template *tmpl, struct lskcipher_instance *inst);
struct lskcipher_instance *lskcipher_alloc_instance_simple(struct crypto_template *tmpl,
							   struct rtattr **tb);
int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic);
int skcipher_walk_done(struct skcipher_walk *walk, int err);
int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req);
int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
void skcipher_walk_complete(struct skcipher_walk *walk, int err);
struct skcipher_request *skcipher_request_alloc_noprof(struct crypto_skcipher *tfm, gfp_t gfp);
void skcipher_request_free(struct skcipher_request *req);
}

static inline struct crypto_tfm *crypto_skcipher_tfm(struct crypto_skcipher *tfm)
{
	return &tfm->base;
}

static inline struct crypto_skcipher *__crypto_skcipher_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_skcipher, base);
}

static inline struct skcipher_alg *crypto_skcipher_alg(struct crypto_skcipher *tfm)
{
	return container_of(tfm->base.__crt_alg, struct skcipher_alg, base);
}

/* The fields native and linear algorithms share: valid for either kind. */
static inline struct skcipher_alg_common *crypto_skcipher_alg_common(struct crypto_skcipher *tfm)
{
	return container_of(tfm->base.__crt_alg, struct skcipher_alg_common, base);
}

static inline void *crypto_skcipher_ctx(struct crypto_skcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline unsigned int crypto_skcipher_ivsize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg_common(tfm)->ivsize;
}

static inline unsigned int crypto_skcipher_blocksize(struct crypto_skcipher *tfm)
{
	return tfm->base.__crt_alg->cra_blocksize;
}

static inline unsigned int crypto_skcipher_chunksize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg_common(tfm)->chunksize;
}

static inline unsigned int crypto_skcipher_alignmask(struct crypto_skcipher *tfm)
{
	return tfm->base.__crt_alg->cra_alignmask;
}

static inline const char *crypto_skcipher_driver_name(struct crypto_skcipher *tfm)
{
	return tfm->base.__crt_alg->cra_driver_name;
}

static inline u32 crypto_skcipher_get_flags(struct crypto_skcipher *tfm)
{
	return tfm->base.crt_flags;
}

static inline unsigned int crypto_skcipher_reqsize(struct crypto_skcipher *tfm)
{
	return tfm->reqsize;
}

static inline void crypto_skcipher_set_reqsize(struct crypto_skcipher *tfm, unsigned int size)
{
	tfm->reqsize = size;
}

static inline struct crypto_skcipher *crypto_skcipher_reqtfm(struct skcipher_request *req)
{
	return __crypto_skcipher_cast(req->base.tfm);
}

static inline void *skcipher_request_ctx(struct skcipher_request *req)
{
	return req->__ctx;
}

static inline void skcipher_request_set_tfm(struct skcipher_request *req,
					    struct crypto_skcipher *tfm)
{
	req->base.tfm = crypto_skcipher_tfm(tfm);
}

static inline void skcipher_request_set_callback(struct skcipher_request *req, u32 flags,
						 crypto_completion_t done, void *data)
{
	req->base.complete = done;
	req->base.data = data;
	req->base.flags = flags;
}

static inline void skcipher_request_set_crypt(struct skcipher_request *req,
					      struct scatterlist *src, struct scatterlist *dst,
					      unsigned int cryptlen, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = (u8 *)iv;
}

static inline struct crypto_instance *skcipher_crypto_instance(struct skcipher_instance *inst)
{
	return &inst->s.base;
}

static inline struct skcipher_instance *skcipher_alg_instance(struct crypto_skcipher *skcipher)
{
	return container_of(container_of(skcipher->base.__crt_alg, struct crypto_instance, alg),
			    struct skcipher_instance, s.base);
}

static inline void *skcipher_instance_ctx(struct skcipher_instance *inst)
{
	return crypto_instance_ctx(skcipher_crypto_instance(inst));
}

static inline struct skcipher_alg *crypto_spawn_skcipher_alg(struct crypto_skcipher_spawn *spawn)
{
	return container_of(spawn->base.alg, struct skcipher_alg, base);
}

static inline struct crypto_skcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
	return (struct crypto_skcipher *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline struct crypto_tfm *crypto_lskcipher_tfm(struct crypto_lskcipher *tfm)
{
	return &tfm->base;
}

static inline struct crypto_lskcipher *__crypto_lskcipher_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_lskcipher, base);
}

static inline struct lskcipher_alg *crypto_lskcipher_alg(struct crypto_lskcipher *tfm)
{
	return container_of(tfm->base.__crt_alg, struct lskcipher_alg, co.base);
}

static inline void *crypto_lskcipher_ctx(struct crypto_lskcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline unsigned int crypto_lskcipher_ivsize(struct crypto_lskcipher *tfm)
{
	return crypto_lskcipher_alg(tfm)->co.ivsize;
}

static inline unsigned int crypto_lskcipher_statesize(struct crypto_lskcipher *tfm)
{
	return crypto_lskcipher_alg(tfm)->co.statesize;
}

static inline unsigned int crypto_lskcipher_blocksize(struct crypto_lskcipher *tfm)
{
	return tfm->base.__crt_alg->cra_blocksize;
}

static inline unsigned int crypto_lskcipher_alignmask(struct crypto_lskcipher *tfm)
{
	return tfm->base.__crt_alg->cra_alignmask;
}

static inline u32 crypto_lskcipher_get_flags(struct crypto_lskcipher *tfm)
{
	return tfm->base.crt_flags;
}

static inline struct crypto_instance *lskcipher_crypto_instance(struct lskcipher_instance *inst)
{
	return &inst->s.base;
}

static inline struct lskcipher_instance *lskcipher_alg_instance(struct crypto_lskcipher *tfm)
{
	return container_of(container_of(tfm->base.__crt_alg, struct crypto_instance, alg),
			    struct lskcipher_instance, s.base);
}

static inline void *lskcipher_instance_ctx(struct lskcipher_instance *inst)
{
	return crypto_instance_ctx(lskcipher_crypto_instance(inst));
}

static inline struct lskcipher_alg *crypto_spawn_lskcipher_alg(struct crypto_lskcipher_spawn *spawn)
{
	return container_of(spawn->base.alg, struct lskcipher_alg, co.base);
}

static inline struct crypto_lskcipher *crypto_spawn_lskcipher(struct crypto_lskcipher_spawn *spawn)
{
	return (struct crypto_lskcipher *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_lskcipher(struct crypto_lskcipher_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

/*
 * Synchronous message digests through the crypto service: a transform is
 * allocated by algorithm name and shared; each request hashes in its own
 * descriptor, a header followed by the algorithm's context.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/compiler.h>
#include <kavro/types.h>

#define HASH_MAX_DIGESTSIZE 64
#define HASH_MAX_DESCSIZE 368
#define HASH_MAX_STATESIZE 512

struct crypto_shash;

struct shash_desc {
	struct crypto_shash *tfm;
	void *__ctx[] __attribute__((aligned(8)));
};

/* A descriptor on the stack with room for any transform's state. */
#define SHASH_DESC_ON_STACK(shash, ctx)                                        \
	char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE]   \
		__attribute__((aligned(8)));                                   \
	struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

extern "C" {
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
void crypto_free_shash(struct crypto_shash *tfm);
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
struct crypto_shash *crypto_clone_shash(struct crypto_shash *hash);
unsigned int crypto_shash_descsize(struct crypto_shash *tfm);
unsigned int crypto_shash_digestsize(struct crypto_shash *tfm);
unsigned int crypto_shash_statesize(struct crypto_shash *tfm);
unsigned int crypto_shash_blocksize(struct crypto_shash *tfm);
const char *crypto_shash_driver_name(struct crypto_shash *tfm);
u32 crypto_shash_get_flags(struct crypto_shash *tfm);
[[nodiscard]] int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
[[nodiscard]] int crypto_shash_init(struct shash_desc *desc);
[[nodiscard]] int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
[[nodiscard]] int crypto_shash_final(struct shash_desc *desc, u8 *out);
[[nodiscard]] int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len,
				     u8 *out);
[[nodiscard]] int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len,
				      u8 *out);
[[nodiscard]] int crypto_shash_export(struct shash_desc *desc, void *out);
[[nodiscard]] int crypto_shash_import(struct shash_desc *desc, const void *in);
[[nodiscard]] int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data,
					  unsigned int len, u8 *out);
}

static inline void *shash_desc_ctx(struct shash_desc *desc)
{
	return desc->__ctx;
}

/*
 * The asynchronous hash interface: requests on scatterlists that an
 * implementation may finish later through the request's callback. Every
 * synchronous hash is reachable through it.
 */
struct crypto_ahash {
	bool using_shash;
	unsigned int statesize;
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct ahash_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	struct scatterlist *src;
	u8 *result;
	void *priv;
	void *__ctx[] __attribute__((aligned(8)));
};

extern "C" {
struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
void crypto_free_ahash(struct crypto_ahash *tfm);
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
struct crypto_ahash *crypto_clone_ahash(struct crypto_ahash *hash);
[[nodiscard]] int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key,
				      unsigned int keylen);
[[nodiscard]] int crypto_ahash_init(struct ahash_request *req);
[[nodiscard]] int crypto_ahash_update(struct ahash_request *req);
[[nodiscard]] int crypto_ahash_final(struct ahash_request *req);
[[nodiscard]] int crypto_ahash_finup(struct ahash_request *req);
[[nodiscard]] int crypto_ahash_digest(struct ahash_request *req);
[[nodiscard]] int crypto_ahash_export(struct ahash_request *req, void *out);
[[nodiscard]] int crypto_ahash_import(struct ahash_request *req, const void *in);
struct ahash_request *ahash_request_alloc_noprof(struct crypto_ahash *tfm, unsigned int gfp);
void ahash_request_free(struct ahash_request *req);
unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm);
unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm);
unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm);
const char *crypto_ahash_driver_name(struct crypto_ahash *tfm);
u32 crypto_ahash_get_flags(struct crypto_ahash *tfm);
}

#define ahash_request_alloc(tfm, gfp) ahash_request_alloc_noprof(tfm, gfp)

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm)
{
	return &tfm->base;
}

static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_ahash, base);
}

static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return __crypto_ahash_cast(req->base.tfm);
}

static inline void *ahash_request_ctx(struct ahash_request *req)
{
	return req->__ctx;
}

static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
	req->base.tfm = crypto_ahash_tfm(tfm);
}

static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags,
					      crypto_completion_t cmpl, void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	req->base.flags = flags;
}

static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src,
					   u8 *result, unsigned int nbytes)
{
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}

static inline void ahash_request_complete(struct ahash_request *req, int err)
{
	req->base.complete(req->base.data, err);
}

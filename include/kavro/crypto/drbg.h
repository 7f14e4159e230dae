/*
 * The deterministic random bit generators (HMAC, Hash and CTR mechanisms):
 * the per-transform state, shared with the tests that watch its seeding.
 */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/rng.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/scatterlist.h>

/* One piece of input; lists of them are read in order as one string. */
struct drbg_string {
	const unsigned char *buf;
	size_t len;
	struct list_head list;
};

static inline void drbg_string_fill(struct drbg_string *string, const unsigned char *buf,
				    size_t len)
{
	string->buf = buf;
	string->len = len;
	INIT_LIST_HEAD(&string->list);
}

#define DRBG_CTR 0x1
#define DRBG_HMAC 0x2
#define DRBG_HASH 0x4
#define DRBG_TYPE_MASK (DRBG_CTR | DRBG_HMAC | DRBG_HASH)
#define DRBG_STRENGTH128 0x8
#define DRBG_STRENGTH192 0x10
#define DRBG_STRENGTH256 0x20
#define DRBG_STRENGTH_MASK (DRBG_STRENGTH128 | DRBG_STRENGTH192 | DRBG_STRENGTH256)

struct drbg_core {
	u32 flags;
	u8 statelen;
	u8 blocklen_bytes;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char backend_cra_name[CRYPTO_MAX_ALG_NAME];
};

struct drbg_state;

struct drbg_state_ops {
	int (*update)(struct drbg_state *drbg, struct list_head *seed, int reseed);
	int (*generate)(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
			struct list_head *addtl);
	int (*crypto_init)(struct drbg_state *drbg);
	int (*crypto_fini)(struct drbg_state *drbg);
};

enum drbg_seed_state {
	DRBG_SEED_STATE_UNSEEDED = 0,
	DRBG_SEED_STATE_PARTIAL = 1,
	DRBG_SEED_STATE_FULL = 2,
};

struct drbg_state {
	struct mutex drbg_mutex;
	unsigned char *V;
	unsigned char *Vbuf;
	unsigned char *C;
	unsigned char *Cbuf;
	size_t reseed_ctr;
	size_t reseed_threshold;
	unsigned char *scratchpad;
	unsigned char *scratchpadbuf;
	void *priv_data;
	struct crypto_skcipher *ctr_handle;
	struct skcipher_request *ctr_req;
	u8 *outscratchpadbuf;
	u8 *outscratchpad;
	struct crypto_wait ctr_wait;
	struct scatterlist sg_in, sg_out;
	enum drbg_seed_state seeded;
	unsigned long last_seed_time;
	bool pr;
	bool fips_primed;
	unsigned char *prev;
	struct crypto_rng *jent;
	const struct drbg_state_ops *d_ops;
	const struct drbg_core *core;
	struct drbg_string test_data;
};

/* Limits of one request and of its inputs. */
#define DRBG_MAX_REQUEST_BYTES (1U << 16)
#define DRBG_MAX_ADDTL (1ULL << 35)
#define DRBG_MAX_REQUESTS (1UL << 20)
#define DRBG_PARTIAL_RESEED_REQUESTS 50
#define DRBG_NOPR_RESEED_INTERVAL_SECONDS 300

extern "C" {
extern const struct drbg_core drbg_cores[9];
void drbg_convert_tfm_core(const char *cra_driver_name, int *coreref, bool *pr);
int drbg_init(void);
void drbg_exit(void);
}

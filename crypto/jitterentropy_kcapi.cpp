/*
 * The jitter entropy collector as the rng algorithm "jitterentropy_rng",
 * and what the collector needs of the system: time stamps, wiped memory
 * and its SHA3-256 pool. The host is tested once at start-up; a host whose
 * timer cannot serve gets no algorithm.
 */

#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/internal/jitterentropy.h>
#include <kavro/crypto/rng.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <asm/tsc.h>

extern "C" {

u64 jent_get_nstime(void)
{
	u64 tmp = get_cycles();
	/* Without a cycle counter the monotonic clock has to do. */
	if (tmp == 0)
		tmp = (u64)ktime_get();
	return tmp;
}

void *jent_zalloc(unsigned int len)
{
	return kzalloc(len, GFP_KERNEL);
}

void jent_zfree(void *ptr)
{
	kfree_sensitive(ptr);
}

void *jent_kvzalloc(unsigned int len)
{
	return kvzalloc(len, GFP_KERNEL);
}

void jent_kvzfree(void *ptr, unsigned int len)
{
	kvfree_sensitive(ptr, len);
}

/*
 * Conditions one sample: 8 rounds of SHA3-256 over the previous round and
 * the health-test state, then the pool absorbs the result and the time
 * delta (zeros for a stuck measurement).
 */
int jent_hash_time(struct shash_desc *hash_state, u64 time, u8 *addtl, unsigned int addtl_len,
		   unsigned int hash_loop_cnt, unsigned int stuck)
{
	SHASH_DESC_ON_STACK(desc, hash_state->tfm);
	u8 intermediary[JENT_DIGEST_SIZE];
	int err = 0;

	if (crypto_shash_digestsize(hash_state->tfm) != JENT_DIGEST_SIZE) {
		pr_warn_ratelimited("Unexpected digest size\n");
		return -EINVAL;
	}
	memset(intermediary, 0, sizeof(intermediary));
	desc->tfm = hash_state->tfm;

	for (unsigned int i = 0; i < hash_loop_cnt; i++) {
		err = crypto_shash_init(desc) ?:
			      crypto_shash_update(desc, intermediary, sizeof(intermediary)) ?:
			      crypto_shash_finup(desc, addtl, addtl_len, intermediary);
		if (err)
			goto out;
	}
	if (stuck)
		time = 0;
	err = crypto_shash_update(hash_state, intermediary, sizeof(intermediary)) ?:
		      crypto_shash_update(hash_state, (u8 *)&time, sizeof(time));
out:
	shash_desc_zero(desc);
	crypto_wipe(intermediary, sizeof(intermediary));
	return err;
}

/* Finishes the pool into a block, which the pool at once absorbs again. */
int jent_read_random_block(struct shash_desc *hash_state, unsigned char *dst,
			   unsigned int dst_len)
{
	u8 jent_block[JENT_DIGEST_SIZE];
	int ret = crypto_shash_final(hash_state, jent_block) ?: crypto_shash_init(hash_state) ?:
			  crypto_shash_update(hash_state, jent_block, sizeof(jent_block));
	if (!ret && dst_len)
		memcpy(dst, jent_block, dst_len);
	crypto_wipe(jent_block, sizeof(jent_block));
	return ret;
}

} // extern "C"

namespace {

constexpr unsigned int JENT_OSR = 3;

struct jitterentropy {
	spinlock_t jent_lock;
	struct rand_data *entropy_collector;
	struct crypto_shash *tfm;
	struct shash_desc *sdesc;
};

void jent_kcapi_cleanup(struct crypto_tfm *tfm)
{
	auto *rng = (struct jitterentropy *)crypto_tfm_ctx(tfm);
	SpinLockGuard<spinlock_t> guard(&rng->jent_lock);

	if (rng->sdesc) {
		shash_desc_zero(rng->sdesc);
		kfree(rng->sdesc);
	}
	rng->sdesc = nullptr;
	if (rng->tfm)
		crypto_free_shash(rng->tfm);
	rng->tfm = nullptr;
	if (rng->entropy_collector)
		jent_entropy_collector_free(rng->entropy_collector);
	rng->entropy_collector = nullptr;
}

int jent_kcapi_init(struct crypto_tfm *tfm)
{
	auto *rng = (struct jitterentropy *)crypto_tfm_ctx(tfm);

	spin_lock_init(&rng->jent_lock);

	struct crypto_shash *hash = crypto_alloc_shash("sha3-256-generic", 0, 0);
	if (IS_ERR(hash)) {
		pr_err("Cannot allocate conditioning digest\n");
		return PTR_ERR(hash);
	}
	rng->tfm = hash;

	auto *sdesc = (struct shash_desc *)kzalloc(
		sizeof(struct shash_desc) + crypto_shash_descsize(hash), GFP_KERNEL);
	if (!sdesc) {
		jent_kcapi_cleanup(tfm);
		return -ENOMEM;
	}
	sdesc->tfm = hash;
	(void)crypto_shash_init(sdesc);
	rng->sdesc = sdesc;

	rng->entropy_collector = jent_entropy_collector_alloc(JENT_OSR, 0, sdesc);
	if (!rng->entropy_collector) {
		jent_kcapi_cleanup(tfm);
		return -ENOMEM;
	}
	return 0;
}

int jent_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *rdata,
		      unsigned int dlen)
{
	auto *rng = (struct jitterentropy *)crypto_rng_ctx(tfm);
	SpinLockGuard<spinlock_t> guard(&rng->jent_lock);

	int ret = jent_read_entropy(rng->entropy_collector, rdata, dlen);
	if (ret == -3) {
		/* Only reported in FIPS mode, where a source that failed for good must stop all. */
		panic("Jitter RNG permanent health test failure\n");
	} else if (ret == -2) {
		pr_warn_ratelimited("Reset Jitter RNG due to intermittent health test failure\n");
		ret = -EAGAIN;
	} else if (ret == -1) {
		ret = -EINVAL;
	}
	return ret;
}

/* The source cannot be seeded: whatever comes is accepted and changes nothing. */
int jent_kcapi_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	return 0;
}

constexpr struct rng_alg make_jent_alg()
{
	struct rng_alg a = {};
	a.generate = jent_kcapi_random;
	a.seed = jent_kcapi_reset;
	a.seedsize = 0;
	crypto_alg_set_names(a.base, "jitterentropy_rng", "jitterentropy_rng");
	a.base.cra_priority = 100;
	a.base.cra_ctxsize = sizeof(struct jitterentropy);
	a.base.cra_init = jent_kcapi_init;
	a.base.cra_exit = jent_kcapi_cleanup;
	return a;
}

constinit struct rng_alg jent_alg = make_jent_alg();

} // namespace

extern "C" {

int jent_mod_init(void)
{
	struct crypto_shash *tfm = crypto_alloc_shash("sha3-256-generic", 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);

	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	(void)crypto_shash_init(desc);
	int ret = jent_entropy_init(JENT_OSR, 0, desc, nullptr);
	shash_desc_zero(desc);
	crypto_free_shash(tfm);
	if (ret) {
		if (fips_enabled)
			panic("jitterentropy: Initialization failed with host not compliant with requirements: %d\n",
			      ret);
		pr_info("jitterentropy: Initialization failed with host not compliant with requirements: %d\n",
			ret);
		return -EFAULT;
	}
	return crypto_register_rng(&jent_alg);
}
device_initcall(jent_mod_init);

void jent_mod_exit(void)
{
	crypto_unregister_rng(&jent_alg);
}

} // extern "C"

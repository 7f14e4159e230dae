/*
 * The self-test manager: every registered implementation is checked
 * against known answers, through the interfaces a user has of it, before
 * lookups hand it out. The descriptor table holds a row for each algorithm
 * built into this kernel that has published vectors.
 */

#define MODULE_PARAM_PREFIX "cryptomgr."

#include <kavro/crypto/internal/hash.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/bug.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" {
void fips_fail_notify(void);
void cond_resched(void);
}

namespace {

bool notests;
bool panic_on_fail;

struct hash_testvec {
	const char *key;
	const char *plaintext;
	const char *digest;
	unsigned int psize;
	unsigned short ksize;
	int setkey_error;
	int digest_error;
	bool fips_skip;
};

#include "testmgr_hash_vectors.h"

struct hash_test_suite {
	const struct hash_testvec *vecs;
	unsigned int count;
};

struct alg_test_desc {
	const char *alg;
	const char *generic_driver;
	int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		struct hash_test_suite hash;
	} suite;
};

/* How a vector's message is fed: split into pieces, placed, finished. */
enum finalization_type { FINALIZATION_TYPE_FINAL, FINALIZATION_TYPE_FINUP,
			 FINALIZATION_TYPE_DIGEST };

struct test_sg_division {
	unsigned int proportion_of_total; /* out of 10000 */
	unsigned int offset;		  /* bytes into the piece's buffer */
	bool reimport;			  /* export and import the state after it */
};

constexpr int XBUFSIZE = 8;
constexpr unsigned int TESTMGR_POISON_LEN = 16;
constexpr u8 TESTMGR_POISON_BYTE = 0xfe;
constexpr unsigned int PIECE_BUF_SIZE = 2 * 4096;

struct testvec_config {
	const char *name;
	struct test_sg_division src_divs[XBUFSIZE];
	enum finalization_type finalization_type;
};

const struct testvec_config default_hash_testvec_configs[] = {
	{ "init+update+final aligned buffer", { { 10000, 0, false } }, FINALIZATION_TYPE_FINAL },
	{ "init+finup aligned buffer", { { 10000, 0, false } }, FINALIZATION_TYPE_FINUP },
	{ "digest aligned buffer", { { 10000, 0, false } }, FINALIZATION_TYPE_DIGEST },
	{ "init+update+final misaligned buffer", { { 10000, 1, false } },
	  FINALIZATION_TYPE_FINAL },
	{ "digest misaligned buffer", { { 10000, 7, false } }, FINALIZATION_TYPE_DIGEST },
	{ "init+update+update+final two even splits",
	  { { 5000, 0, false }, { 5000, 0, false } }, FINALIZATION_TYPE_FINAL },
	{ "digest uneven misaligned splits, may sleep",
	  { { 1900, 33, false }, { 3300, 7, false }, { 4800, 18, false } },
	  FINALIZATION_TYPE_DIGEST },
	{ "import/export",
	  { { 6500, 0, true }, { 3500, 0, true } }, FINALIZATION_TYPE_FINAL },
	{ "misaligned splits crossing pages, with export/import",
	  { { 7500, 4096 - 32, true }, { 2500, 4096 - 7, false } }, FINALIZATION_TYPE_FINUP },
};

struct piece {
	u8 *data;
	unsigned int len;
	const struct test_sg_division *div;
};

struct test_pieces {
	u8 *bufs[XBUFSIZE];
	struct piece p[XBUFSIZE];
	unsigned int n;
};

int build_pieces(struct test_pieces *tp, const struct testvec_config *cfg, const u8 *msg,
		 unsigned int total)
{
	unsigned int left = total, ndivs = 0, sum = 0;

	while (ndivs < XBUFSIZE && sum < 10000)
		sum += cfg->src_divs[ndivs++].proportion_of_total;
	if (WARN_ON(sum != 10000))
		return -EINVAL;

	tp->n = 0;
	for (unsigned int i = 0; i < ndivs; i++) {
		const struct test_sg_division *div = &cfg->src_divs[i];
		unsigned int len = (u32)((total * div->proportion_of_total + 5000) / 10000);
		len = min(len, left);
		if (len == 0)
			continue;
		tp->p[tp->n].len = len;
		tp->p[tp->n].div = div;
		tp->n++;
		left -= len;
	}
	if (tp->n == 0) {
		tp->p[0].len = 0;
		tp->p[0].div = &cfg->src_divs[0];
		tp->n = 1;
	}
	tp->p[tp->n - 1].len += left;

	for (unsigned int i = 0; i < tp->n; i++) {
		unsigned int offset = tp->p[i].div->offset;
		unsigned int len = tp->p[i].len;
		while (offset + len + TESTMGR_POISON_LEN > PIECE_BUF_SIZE) {
			if (WARN_ON(offset == 0))
				return -EINVAL;
			offset /= 2;
		}
		tp->p[i].data = tp->bufs[i] + offset;
		memcpy(tp->p[i].data, msg, len);
		memset(tp->p[i].data + len, TESTMGR_POISON_BYTE, TESTMGR_POISON_LEN);
		msg += len;
	}
	return 0;
}

bool poison_intact(const u8 *p, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		if (p[i] != TESTMGR_POISON_BYTE)
			return false;
	return true;
}

int check_hash_result(const char *type, const u8 *result, unsigned int digestsize,
		      const struct hash_testvec *vec, const char *vec_name, const char *driver,
		      const struct testvec_config *cfg)
{
	if (memcmp(result, vec->digest, digestsize) != 0) {
		pr_err("alg: %s: %s test failed (wrong result) on test vector %s, cfg=\"%s\"\n",
		       type, driver, vec_name, cfg->name);
		return -EINVAL;
	}
	if (!poison_intact(&result[digestsize], TESTMGR_POISON_LEN)) {
		pr_err("alg: %s: %s overran result buffer on test vector %s, cfg=\"%s\"\n", type,
		       driver, vec_name, cfg->name);
		return -EOVERFLOW;
	}
	return 0;
}

int test_shash_vec_cfg(const struct hash_testvec *vec, const char *vec_name,
		       const struct testvec_config *cfg, struct shash_desc *desc,
		       struct test_pieces *tp, u8 *hashstate)
{
	struct crypto_shash *tfm = desc->tfm;
	const unsigned int digestsize = crypto_shash_digestsize(tfm);
	const unsigned int statesize = crypto_shash_statesize(tfm);
	const char *driver = crypto_shash_driver_name(tfm);
	u8 result[HASH_MAX_DIGESTSIZE + TESTMGR_POISON_LEN];
	int err;

	if (vec->ksize) {
		err = crypto_shash_setkey(tfm, (const u8 *)vec->key, vec->ksize);
		if (err) {
			if (err == vec->setkey_error)
				return 0;
			pr_err("alg: shash: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, flags=%#x\n",
			       driver, vec_name, vec->setkey_error, err,
			       crypto_shash_get_flags(tfm));
			return err;
		}
		if (vec->setkey_error) {
			pr_err("alg: shash: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n",
			       driver, vec_name, vec->setkey_error);
			return -EINVAL;
		}
	}

	err = build_pieces(tp, cfg, (const u8 *)vec->plaintext, vec->psize);
	if (err) {
		pr_err("alg: shash: %s: error preparing scatterlist for test vector %s, cfg=\"%s\"\n",
		       driver, vec_name, cfg->name);
		return err;
	}

	memset(shash_desc_ctx(desc), TESTMGR_POISON_BYTE, crypto_shash_descsize(tfm));
	memset(result, TESTMGR_POISON_BYTE, digestsize + TESTMGR_POISON_LEN);

	if (cfg->finalization_type == FINALIZATION_TYPE_DIGEST || vec->digest_error) {
		if (tp->n != 1)
			return 0;
		err = crypto_shash_digest(desc, tp->p[0].data, tp->p[0].len, result);
		if (err) {
			if (err == vec->digest_error)
				return 0;
			pr_err("alg: shash: %s digest() failed on test vector %s; expected_error=%d, actual_error=%d, cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, err, cfg->name);
			return err;
		}
		if (vec->digest_error) {
			pr_err("alg: shash: %s digest() unexpectedly succeeded on test vector %s; expected_error=%d, cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, cfg->name);
			return -EINVAL;
		}
		return check_hash_result("shash", result, digestsize, vec, vec_name, driver, cfg);
	}

	const char *op = "init";
	err = crypto_shash_init(desc);
	if (err)
		goto failed;
	for (unsigned int i = 0; i < tp->n; i++) {
		if (i + 1 == tp->n && cfg->finalization_type == FINALIZATION_TYPE_FINUP) {
			op = "finup";
			err = crypto_shash_finup(desc, tp->p[i].data, tp->p[i].len, result);
			if (err)
				goto failed;
			return check_hash_result("shash", result, digestsize, vec, vec_name,
						 driver, cfg);
		}
		op = "update";
		err = crypto_shash_update(desc, tp->p[i].data, tp->p[i].len);
		if (err)
			goto failed;
		if (tp->p[i].div->reimport) {
			memset(hashstate + statesize, TESTMGR_POISON_BYTE, TESTMGR_POISON_LEN);
			op = "export";
			err = crypto_shash_export(desc, hashstate);
			if (err)
				goto failed;
			if (!poison_intact(hashstate + statesize, TESTMGR_POISON_LEN)) {
				pr_err("alg: shash: %s export() overran state buffer on test vector %s, cfg=\"%s\"\n",
				       driver, vec_name, cfg->name);
				return -EOVERFLOW;
			}
			memset(shash_desc_ctx(desc), TESTMGR_POISON_BYTE,
			       crypto_shash_descsize(tfm));
			op = "import";
			err = crypto_shash_import(desc, hashstate);
			if (err)
				goto failed;
		}
	}
	op = "final";
	err = crypto_shash_final(desc, result);
	if (err)
		goto failed;
	return check_hash_result("shash", result, digestsize, vec, vec_name, driver, cfg);

failed:
	pr_err("alg: shash: %s %s() failed with err %d on test vector %s, cfg=\"%s\"\n", driver,
	       op, err, vec_name, cfg->name);
	return err;
}

/*
 * One group of vectors (unkeyed, or keyed). The asynchronous hash
 * interface is not built yet; every hash here is synchronous, so the
 * synchronous interface is the one exercised.
 */
int __alg_test_hash(const struct hash_testvec *vecs, unsigned int num_vecs, const char *driver,
		    u32 type, u32 mask)
{
	struct crypto_shash *tfm = crypto_alloc_shash(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: hash: failed to allocate shash transform for %s: %ld\n", driver,
		       PTR_ERR(tfm));
		return PTR_ERR(tfm);
	}
	driver = crypto_shash_driver_name(tfm);

	struct test_pieces tp = {};
	int err = -ENOMEM;
	auto *desc = (struct shash_desc *)kzalloc(
		sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL);
	u8 *hashstate = (u8 *)kmalloc(crypto_shash_statesize(tfm) + TESTMGR_POISON_LEN,
				      GFP_KERNEL);
	if (!desc)
		goto out;
	desc->tfm = tfm;
	for (int i = 0; i < XBUFSIZE; i++) {
		tp.bufs[i] = (u8 *)kmalloc(PIECE_BUF_SIZE, GFP_KERNEL);
		if (!tp.bufs[i]) {
			pr_err("alg: hash: failed to allocate test buffers for %s\n", driver);
			goto out;
		}
	}
	if (!hashstate) {
		pr_err("alg: hash: failed to allocate hash state buffer for %s\n", driver);
		goto out;
	}

	err = 0;
	for (unsigned int i = 0; i < num_vecs && !err; i++) {
		char vec_name[16];
		if (fips_enabled && vecs[i].fips_skip)
			continue;
		snprintf(vec_name, sizeof(vec_name), "%u", i);
		for (const auto &cfg : default_hash_testvec_configs) {
			err = test_shash_vec_cfg(&vecs[i], vec_name, &cfg, desc, &tp, hashstate);
			if (err)
				break;
		}
		cond_resched();
	}
out:
	for (int i = 0; i < XBUFSIZE; i++)
		kfree(tp.bufs[i]);
	kfree(hashstate);
	kfree_sensitive(desc);
	crypto_free_shash(tfm);
	return err;
}

int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct hash_testvec *template_ = desc->suite.hash.vecs;
	unsigned int tcount = desc->suite.hash.count;
	unsigned int nr_unkeyed, nr_keyed;

	if (!tcount)
		return 0;
	for (nr_unkeyed = 0; nr_unkeyed < tcount; nr_unkeyed++) {
		if (template_[nr_unkeyed].ksize)
			break;
	}
	for (nr_keyed = 0; nr_unkeyed + nr_keyed < tcount; nr_keyed++) {
		if (!template_[nr_unkeyed + nr_keyed].ksize) {
			pr_err("alg: hash: test vectors for %s out of order, unkeyed ones must come first\n",
			       desc->alg);
			return -EINVAL;
		}
	}
	int err = 0;
	if (nr_unkeyed)
		err = __alg_test_hash(template_, nr_unkeyed, driver, type, mask);
	if (!err && nr_keyed)
		err = __alg_test_hash(template_ + nr_unkeyed, nr_keyed, driver, type, mask);
	return err;
}

#define HASH_SUITE(v) { .hash = { v, ARRAY_SIZE(v) } }

/* Sorted by algorithm name, byte order, no duplicates. */
const struct alg_test_desc alg_test_descs[] = {
	{ "hmac(md5)", nullptr, alg_test_hash, 0, HASH_SUITE(hmac_md5_tv_template) },
	{ "hmac(sha1)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha1_tv_template) },
	{ "hmac(sha224)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha224_tv_template) },
	{ "hmac(sha256)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha256_tv_template) },
	{ "hmac(sha384)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha384_tv_template) },
	{ "hmac(sha512)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha512_tv_template) },
	{ "md5", "md5-generic", alg_test_hash, 0, HASH_SUITE(md5_tv_template) },
	{ "sha1", "sha1-generic", alg_test_hash, 1, HASH_SUITE(sha1_tv_template) },
	{ "sha224", "sha224-generic", alg_test_hash, 1, HASH_SUITE(sha224_tv_template) },
	{ "sha256", "sha256-generic", alg_test_hash, 1, HASH_SUITE(sha256_tv_template) },
	{ "sha384", "sha384-generic", alg_test_hash, 1, HASH_SUITE(sha384_tv_template) },
	{ "sha512", "sha512-generic", alg_test_hash, 1, HASH_SUITE(sha512_tv_template) },
};

bool checks_done;

void alg_check_test_descs_order(void)
{
	for (size_t i = 1; i < ARRAY_SIZE(alg_test_descs); i++) {
		int diff = strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
		if (WARN_ON(diff > 0))
			pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n",
				alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
		if (WARN_ON(diff == 0))
			pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n",
				alg_test_descs[i].alg);
	}
}

int alg_find_test(const char *alg)
{
	int start = 0, end = ARRAY_SIZE(alg_test_descs);
	while (start < end) {
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);
		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

} // namespace

module_param(notests, bool, 0644);
module_param(panic_on_fail, bool, 0444);

extern "C" {

int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return 0;
}

int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	int rc;

	if (!fips_enabled && notests) {
		pr_info_once("alg: self-tests disabled\n");
		return 0;
	}
	if (!checks_done) {
		checks_done = true;
		alg_check_test_descs_order();
	}

	if ((type & CRA_TYPE_MASK) == CRA_TYPE_CIPHER) {
		char nalg[CRYPTO_MAX_ALG_NAME];
		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;
		/* No single-block cipher is built yet, nor its vectors. */
		goto notest;
	}

	{
		int i = alg_find_test(alg);
		int j = alg_find_test(driver);
		if (i < 0 && j < 0)
			goto notest;
		if (fips_enabled) {
			if (j >= 0 && !alg_test_descs[j].fips_allowed)
				return -EINVAL;
			if (i >= 0 && !alg_test_descs[i].fips_allowed)
				goto non_fips_alg;
		}
		rc = 0;
		if (i >= 0)
			rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
		if (j >= 0 && j != i)
			rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);
	}

	if (rc) {
		if (fips_enabled || panic_on_fail) {
			fips_fail_notify();
			panic("alg: self-tests for %s (%s) failed in %s mode!\n", driver, alg,
			      fips_enabled ? "fips" : "panic_on_fail");
		}
		pr_warn("alg: self-tests for %s using %s failed (rc=%d)", alg, driver, rc);
		WARN(rc != -ENOENT, "alg: self-tests for %s using %s failed (rc=%d)", alg, driver,
		     rc);
		return rc;
	}
	if (fips_enabled)
		pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);
	return 0;

notest:
	pr_info("alg: No test for %s (%s)\n", alg, driver);
	if (type & CRA_FIPS_INTERNAL)
		goto non_fips_alg;
	return 0;

non_fips_alg:
	pr_info("alg: %s (%s) is disabled due to FIPS\n", alg, driver);
	return -ECANCELED;
}

} // extern "C"

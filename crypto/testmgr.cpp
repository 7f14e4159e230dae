/*
 * The self-test manager: every registered implementation is checked
 * against known answers, through the interfaces a user has of it, before
 * lookups hand it out. The descriptor table holds a row for each algorithm
 * built into this kernel that has published vectors.
 */

#define MODULE_PARAM_PREFIX "cryptomgr."

#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/aead.h>
#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/acompress.h>
#include <kavro/crypto/kpp.h>
#include <kavro/crypto/rng.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/hex.h>
#include <kavro/mm.h>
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

struct cipher_testvec {
	const char *key;
	const char *iv;
	const char *iv_out;
	const char *ptext;
	const char *ctext;
	unsigned char wk;
	unsigned short klen;
	unsigned int len;
	bool fips_skip;
	int setkey_error;
	int crypt_error;
};

#include "testmgr_cipher_vectors.h"

struct aead_testvec {
	const char *key;
	const char *iv;
	const char *ptext;
	const char *assoc;
	const char *ctext;
	unsigned char novrfy;
	unsigned char wk;
	unsigned char klen;
	unsigned int plen;
	unsigned int clen;
	unsigned int alen;
	int setkey_error;
	int setauthsize_error;
	int crypt_error;
};

#include "testmgr_aead_vectors.h"

struct drbg_testvec {
	const char *entropy;
	size_t entropylen;
	const char *entpra;
	const char *entprb;
	size_t entprlen;
	const char *addtla;
	const char *addtlb;
	size_t addtllen;
	const char *pers;
	size_t perslen;
	const char *expected;
	size_t expectedlen;
};

#include "testmgr_drbg_vectors.h"

struct cprng_testvec {
	const char *key;
	const char *dt;
	const char *v;
	const char *result;
	unsigned char klen;
	unsigned short dtlen;
	unsigned short vlen;
	unsigned short rlen;
	unsigned short loops;
};

#include "testmgr_cprng_vectors.h"

struct akcipher_testvec {
	const char *key;
	const char *params;
	const char *m;
	const char *c;
	unsigned int key_len;
	unsigned int param_len;
	unsigned int m_size;
	unsigned int c_size;
	bool public_key_vec;
	bool siggen_sigver_test;
	unsigned int algo;
};

#include "testmgr_rsa_vectors.h"
#include "testmgr_ecdsa_vectors.h"

struct kpp_testvec {
	const char *secret;
	const char *b_secret;
	const char *b_public;
	const char *expected_a_public;
	const char *expected_ss;
	unsigned short secret_size;
	unsigned short b_secret_size;
	unsigned short b_public_size;
	unsigned short expected_a_public_size;
	unsigned short expected_ss_size;
	bool genkey;
};

#include "testmgr_dh_vectors.h"

struct comp_testvec {
	int inlen;
	int outlen;
	const char *input;
	const char *output;
};

#include "testmgr_comp_vectors.h"

struct hash_test_suite {
	const struct hash_testvec *vecs;
	unsigned int count;
};

struct cipher_test_suite {
	const struct cipher_testvec *vecs;
	unsigned int count;
};

struct aead_test_suite {
	const struct aead_testvec *vecs;
	unsigned int count;
	unsigned int einval_allowed : 1;
	unsigned int aad_iv : 1;
};

struct drbg_test_suite {
	const struct drbg_testvec *vecs;
	unsigned int count;
};

struct cprng_test_suite {
	const struct cprng_testvec *vecs;
	unsigned int count;
};

struct akcipher_test_suite {
	const struct akcipher_testvec *vecs;
	unsigned int count;
};

struct kpp_test_suite {
	const struct kpp_testvec *vecs;
	unsigned int count;
};

struct comp_test_suite {
	struct {
		const struct comp_testvec *vecs;
		unsigned int count;
	} comp, decomp;
};

struct alg_test_desc {
	const char *alg;
	const char *generic_driver;
	int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		struct hash_test_suite hash;
		struct cipher_test_suite cipher;
		struct aead_test_suite aead;
		struct drbg_test_suite drbg;
		struct cprng_test_suite cprng;
		struct akcipher_test_suite akcipher;
		struct kpp_test_suite kpp;
		struct comp_test_suite comp;
	} suite;
};

} // namespace

extern "C" int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type,
			     u32 mask);

namespace {

/* How a vector's message is fed: split into pieces, placed, finished. */
enum finalization_type { FINALIZATION_TYPE_FINAL, FINALIZATION_TYPE_FINUP,
			 FINALIZATION_TYPE_DIGEST };

struct test_sg_division {
	unsigned int proportion_of_total; /* out of 10000 */
	unsigned int offset;		  /* bytes into the piece's buffer */
	bool reimport;			  /* export and import the state around it */
	bool flush;			  /* hash the data pending before it */
};

constexpr int XBUFSIZE = 8;
constexpr unsigned int TESTMGR_POISON_LEN = 16;
constexpr u8 TESTMGR_POISON_BYTE = 0xfe;
constexpr unsigned int PIECE_BUF_SIZE = 2 * 4096;

struct testvec_config {
	const char *name;
	struct test_sg_division src_divs[XBUFSIZE];
	enum finalization_type finalization_type;
	u32 req_flags;
};

const struct testvec_config default_hash_testvec_configs[] = {
	{ "init+update+final aligned buffer", { { 10000, 0, false, false } },
	  FINALIZATION_TYPE_FINAL },
	{ "init+finup aligned buffer", { { 10000, 0, false, false } }, FINALIZATION_TYPE_FINUP },
	{ "digest aligned buffer", { { 10000, 0, false, false } }, FINALIZATION_TYPE_DIGEST },
	{ "init+update+final misaligned buffer", { { 10000, 1, false, false } },
	  FINALIZATION_TYPE_FINAL },
	{ "digest misaligned buffer", { { 10000, 1, false, false } }, FINALIZATION_TYPE_DIGEST },
	{ "init+update+update+final two even splits",
	  { { 5000, 0, false, false }, { 5000, 0, false, true } }, FINALIZATION_TYPE_FINAL },
	{ "digest uneven misaligned splits, may sleep",
	  { { 1900, 33, false, false }, { 3300, 7, false, false }, { 4800, 18, false, false } },
	  FINALIZATION_TYPE_DIGEST, CRT_REQ_MAY_SLEEP },
	{ "digest misaligned splits crossing pages",
	  { { 7500, 4064, false, false }, { 2500, 4089, false, false } },
	  FINALIZATION_TYPE_DIGEST },
	{ "import/export", { { 6500, 0, true, false }, { 3500, 0, true, false } },
	  FINALIZATION_TYPE_FINAL },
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

/* The asynchronous form: the pieces as one scatterlist, pending data hashed at flushes. */
int test_ahash_vec_cfg(const struct hash_testvec *vec, const char *vec_name,
		       const struct testvec_config *cfg, struct ahash_request *req,
		       struct test_pieces *tp, u8 *hashstate)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	const unsigned int digestsize = crypto_ahash_digestsize(tfm);
	const unsigned int statesize = crypto_ahash_statesize(tfm);
	const char *driver = crypto_ahash_driver_name(tfm);
	const u32 req_flags = CRT_REQ_MAY_BACKLOG | cfg->req_flags;
	u8 result[HASH_MAX_DIGESTSIZE + TESTMGR_POISON_LEN];
	struct scatterlist sgl[XBUFSIZE];
	struct crypto_wait wait;
	int err;

	if (vec->ksize) {
		err = crypto_ahash_setkey(tfm, (const u8 *)vec->key, vec->ksize);
		if (err) {
			if (err == vec->setkey_error)
				return 0;
			pr_err("alg: ahash: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, flags=%#x\n",
			       driver, vec_name, vec->setkey_error, err,
			       crypto_ahash_get_flags(tfm));
			return err;
		}
		if (vec->setkey_error) {
			pr_err("alg: ahash: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n",
			       driver, vec_name, vec->setkey_error);
			return -EINVAL;
		}
	}

	err = build_pieces(tp, cfg, (const u8 *)vec->plaintext, vec->psize);
	if (err) {
		pr_err("alg: ahash: %s: error preparing scatterlist for test vector %s, cfg=\"%s\"\n",
		       driver, vec_name, cfg->name);
		return err;
	}
	sg_init_table(sgl, tp->n);
	for (unsigned int i = 0; i < tp->n; i++)
		sg_set_page(&sgl[i], virt_to_page(tp->p[i].data), tp->p[i].len,
			    offset_in_page(tp->p[i].data));

	crypto_init_wait(&wait);
	memset(ahash_request_ctx(req), TESTMGR_POISON_BYTE, crypto_ahash_reqsize(tfm));
	memset(result, TESTMGR_POISON_BYTE, digestsize + TESTMGR_POISON_LEN);
	ahash_request_set_callback(req, req_flags, crypto_req_done, &wait);

	if (cfg->finalization_type == FINALIZATION_TYPE_DIGEST || vec->digest_error) {
		ahash_request_set_crypt(req, sgl, result, vec->psize);
		err = crypto_wait_req(crypto_ahash_digest(req), &wait);
		if (err) {
			if (err == vec->digest_error)
				return 0;
			pr_err("alg: ahash: %s digest() failed on test vector %s; expected_error=%d, actual_error=%d, cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, err, cfg->name);
			return err;
		}
		if (vec->digest_error) {
			pr_err("alg: ahash: %s digest() unexpectedly succeeded on test vector %s; expected_error=%d, cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, cfg->name);
			return -EINVAL;
		}
		return check_hash_result("ahash", result, digestsize, vec, vec_name, driver, cfg);
	}

	/* Each step before the end must succeed and leave the result alone. */
	const char *op = "init";
	auto step = [&](int ret) {
		err = crypto_wait_req(ret, &wait);
		if (err) {
			pr_err("alg: ahash: %s %s() failed with err %d on test vector %s, cfg=\"%s\"\n",
			       driver, op, err, vec_name, cfg->name);
			return false;
		}
		if (!poison_intact(result, digestsize)) {
			pr_err("alg: ahash: %s %s() used result buffer on test vector %s, cfg=\"%s\"\n",
			       driver, op, vec_name, cfg->name);
			err = -EINVAL;
			return false;
		}
		return true;
	};

	ahash_request_set_crypt(req, nullptr, result, 0);
	if (!step(crypto_ahash_init(req)))
		return err;
	unsigned int pending_start = 0, pending_len = 0;
	for (unsigned int i = 0; i < tp->n; i++) {
		/* A reimport is a flush too: the state exported holds the data before it. */
		if ((tp->p[i].div->flush || tp->p[i].div->reimport) && pending_len) {
			op = "update";
			ahash_request_set_crypt(req, &sgl[pending_start], result, pending_len);
			if (!step(crypto_ahash_update(req)))
				return err;
			pending_len = 0;
		}
		if (tp->p[i].div->reimport) {
			memset(hashstate + statesize, TESTMGR_POISON_BYTE, TESTMGR_POISON_LEN);
			op = "export";
			if (!step(crypto_ahash_export(req, hashstate)))
				return err;
			if (!poison_intact(hashstate + statesize, TESTMGR_POISON_LEN)) {
				pr_err("alg: ahash: %s export() overran state buffer on test vector %s, cfg=\"%s\"\n",
				       driver, vec_name, cfg->name);
				return -EOVERFLOW;
			}
			memset(ahash_request_ctx(req), TESTMGR_POISON_BYTE, crypto_ahash_reqsize(tfm));
			op = "import";
			if (!step(crypto_ahash_import(req, hashstate)))
				return err;
		}
		if (!pending_len)
			pending_start = i;
		pending_len += tp->p[i].len;
	}

	ahash_request_set_crypt(req, &sgl[pending_start], result, pending_len);
	if (cfg->finalization_type == FINALIZATION_TYPE_FINAL) {
		op = "update";
		if (!step(crypto_ahash_update(req)))
			return err;
		err = crypto_wait_req(crypto_ahash_final(req), &wait);
		if (err) {
			pr_err("alg: ahash: %s final() failed with err %d on test vector %s, cfg=\"%s\"\n",
			       driver, err, vec_name, cfg->name);
			return err;
		}
	} else {
		err = crypto_wait_req(crypto_ahash_finup(req), &wait);
		if (err) {
			pr_err("alg: ahash: %s finup() failed with err %d on test vector %s, cfg=\"%s\"\n",
			       driver, err, vec_name, cfg->name);
			return err;
		}
	}
	return check_hash_result("ahash", result, digestsize, vec, vec_name, driver, cfg);
}

/*
 * One group of vectors (unkeyed, or keyed), through the asynchronous
 * interface and, when the implementation is a synchronous hash, through
 * that one too.
 */
int __alg_test_hash(const struct hash_testvec *vecs, unsigned int num_vecs, const char *driver,
		    u32 type, u32 mask)
{
	struct crypto_ahash *atfm = crypto_alloc_ahash(driver, type, mask);
	if (IS_ERR(atfm)) {
		if (PTR_ERR(atfm) == -ENOENT)
			return 0;
		pr_err("alg: hash: failed to allocate transform for %s: %ld\n", driver,
		       PTR_ERR(atfm));
		return PTR_ERR(atfm);
	}
	driver = crypto_ahash_driver_name(atfm);

	struct test_pieces tp = {};
	struct crypto_shash *stfm = nullptr;
	struct shash_desc *desc = nullptr;
	u8 *hashstate = nullptr;
	int err = -ENOMEM;
	struct ahash_request *req = ahash_request_alloc(atfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: hash: failed to allocate request for %s\n", driver);
		goto out;
	}
	stfm = crypto_alloc_shash(driver, type, mask);
	if (IS_ERR(stfm)) {
		err = PTR_ERR(stfm);
		stfm = nullptr;
		if (err != -ENOENT) {
			pr_err("alg: hash: failed to allocate shash transform for %s: %d\n", driver,
			       err);
			goto out;
		}
		err = -ENOMEM;
	} else {
		desc = (struct shash_desc *)kzalloc(
			sizeof(struct shash_desc) + crypto_shash_descsize(stfm), GFP_KERNEL);
		if (!desc)
			goto out;
		desc->tfm = stfm;
	}
	for (int i = 0; i < XBUFSIZE; i++) {
		tp.bufs[i] = (u8 *)kmalloc(PIECE_BUF_SIZE, GFP_KERNEL);
		if (!tp.bufs[i]) {
			pr_err("alg: hash: failed to allocate test buffers for %s\n", driver);
			goto out;
		}
	}
	hashstate = (u8 *)kmalloc(max(crypto_ahash_statesize(atfm),
				      stfm ? crypto_shash_statesize(stfm) : 0U) +
					  TESTMGR_POISON_LEN,
				  GFP_KERNEL);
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
			if (desc)
				err = test_shash_vec_cfg(&vecs[i], vec_name, &cfg, desc, &tp,
							 hashstate);
			if (!err)
				err = test_ahash_vec_cfg(&vecs[i], vec_name, &cfg, req, &tp,
							 hashstate);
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
	crypto_free_shash(stfm);
	ahash_request_free(req);
	crypto_free_ahash(atfm);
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


/* ---- ciphers ---- */

enum { ENCRYPT = 1, DECRYPT = 0 };

/* Where a cipher vector's data sits: split into pieces, in place or not. */
struct cipher_config {
	const char *name;
	unsigned int divs[XBUFSIZE]; /* proportions out of 10000 */
	unsigned int offsets[XBUFSIZE];
	bool inplace;
};

const struct cipher_config default_cipher_testvec_configs[] = {
	{ "in-place (one sglist)", { 10000 }, { 0 }, true },
	{ "out-of-place", { 10000 }, { 0 }, false },
	{ "unaligned buffer, offset=1", { 10000 }, { 1 }, true },
	{ "two even aligned splits", { 5000, 5000 }, { 0, 0 }, true },
	{ "uneven misaligned splits", { 1900, 3300, 4800 }, { 33, 18, 7 }, false },
	{ "misaligned splits crossing pages", { 7500, 2500 }, { 4096 - 32, 4096 - 7 }, true },
};

int test_skcipher_vec_cfg(int enc, const struct cipher_testvec *vec, const char *vec_name,
			  const struct cipher_config *cfg, struct skcipher_request *req,
			  u8 *bufs[XBUFSIZE], u8 *dbufs[XBUFSIZE])
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const unsigned int ivsize = crypto_skcipher_ivsize(tfm);
	const char *driver = crypto_skcipher_driver_name(tfm);
	const char *op = enc == ENCRYPT ? "encryption" : "decryption";
	const u8 *input = (const u8 *)(enc == ENCRYPT ? vec->ptext : vec->ctext);
	const u8 *expected = (const u8 *)(enc == ENCRYPT ? vec->ctext : vec->ptext);
	struct scatterlist src[XBUFSIZE], dst[XBUFSIZE];
	u8 iv[32];
	unsigned int nents = 0, left = vec->len;
	u8 *pieces[XBUFSIZE], *dpieces[XBUFSIZE];
	unsigned int lens[XBUFSIZE];

	int err = crypto_skcipher_setkey(tfm, (const u8 *)vec->key, vec->klen);
	if (err) {
		if (err == vec->setkey_error)
			return 0;
		pr_err("alg: skcipher: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, flags=%#x\n",
		       driver, vec_name, vec->setkey_error, err, crypto_skcipher_get_flags(tfm));
		return err;
	}

	for (unsigned int i = 0; i < XBUFSIZE && cfg->divs[i] && left; i++) {
		unsigned int len = min((u32)((vec->len * cfg->divs[i] + 5000) / 10000), left);
		if (i + 1 == XBUFSIZE || !cfg->divs[i + 1])
			len = left;
		if (!len)
			continue;
		unsigned int off = cfg->offsets[i];
		while (off + len + TESTMGR_POISON_LEN > PIECE_BUF_SIZE)
			off /= 2;
		pieces[nents] = bufs[nents] + off;
		dpieces[nents] = cfg->inplace ? pieces[nents] : dbufs[nents] + off;
		lens[nents] = len;
		memcpy(pieces[nents], input + (vec->len - left), len);
		memset(pieces[nents] + len, TESTMGR_POISON_BYTE, TESTMGR_POISON_LEN);
		if (!cfg->inplace)
			memset(dpieces[nents], TESTMGR_POISON_BYTE, len + TESTMGR_POISON_LEN);
		left -= len;
		nents++;
	}
	if (!nents) {
		/* Zero-length data still has one entry. */
		pieces[0] = dpieces[0] = bufs[0];
		lens[0] = 0;
		nents = 1;
	}
	sg_init_table(src, nents);
	sg_init_table(dst, nents);
	for (unsigned int i = 0; i < nents; i++) {
		sg_set_page(&src[i], virt_to_page(pieces[i]), lens[i],
			    (unsigned long)pieces[i] & (4096 - 1));
		sg_set_page(&dst[i], virt_to_page(dpieces[i]), lens[i],
			    (unsigned long)dpieces[i] & (4096 - 1));
	}

	if (ivsize)
		memcpy(iv, vec->iv, ivsize);
	skcipher_request_set_callback(req, CRT_REQ_MAY_SLEEP, nullptr, nullptr);
	skcipher_request_set_crypt(req, src, cfg->inplace ? src : dst, vec->len, ivsize ? iv : nullptr);
	err = enc == ENCRYPT ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
	if (err) {
		if (err == vec->crypt_error)
			return 0;
		pr_err("alg: skcipher: %s %s failed on test vector %s; expected_error=%d, actual_error=%d, cfg=\"%s\"\n",
		       driver, op, vec_name, vec->crypt_error, err, cfg->name);
		return err;
	}
	if (vec->crypt_error) {
		pr_err("alg: skcipher: %s %s unexpectedly succeeded on test vector %s; expected_error=%d, cfg=\"%s\"\n",
		       driver, op, vec_name, vec->crypt_error, cfg->name);
		return -EINVAL;
	}

	unsigned int pos = 0;
	for (unsigned int i = 0; i < nents; i++) {
		if (memcmp(dpieces[i], expected + pos, lens[i])) {
			pr_err("alg: skcipher: %s %s test failed (wrong result) on test vector %s, cfg=\"%s\"\n",
			       driver, op, vec_name, cfg->name);
			return -EINVAL;
		}
		if (!poison_intact(dpieces[i] + lens[i], TESTMGR_POISON_LEN)) {
			pr_err("alg: skcipher: %s %s overran dst buffer on test vector %s, cfg=\"%s\"\n",
			       driver, op, vec_name, cfg->name);
			return -EOVERFLOW;
		}
		pos += lens[i];
	}

	if (enc == ENCRYPT && vec->iv_out && memcmp(iv, vec->iv_out, ivsize)) {
		pr_err("alg: skcipher: %s %s test failed (wrong output IV) on test vector %s, cfg=\"%s\"\n",
		       driver, op, vec_name, cfg->name);
		return -EINVAL;
	}
	return 0;
}

int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct cipher_test_suite *suite = &desc->suite.cipher;
	u8 *bufs[XBUFSIZE] = {}, *dbufs[XBUFSIZE] = {};
	struct skcipher_request *req = nullptr;
	int err;

	if (suite->count <= 0)
		return 0;
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: skcipher: failed to allocate transform for %s: %ld\n", driver,
		       PTR_ERR(tfm));
		return PTR_ERR(tfm);
	}
	driver = crypto_skcipher_driver_name(tfm);
	err = -ENOMEM;
	req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: skcipher: failed to allocate request for %s\n", driver);
		goto out;
	}
	for (int i = 0; i < XBUFSIZE; i++) {
		bufs[i] = (u8 *)kmalloc(PIECE_BUF_SIZE, GFP_KERNEL);
		dbufs[i] = (u8 *)kmalloc(PIECE_BUF_SIZE, GFP_KERNEL);
		if (!bufs[i] || !dbufs[i]) {
			pr_err("alg: skcipher: failed to allocate test buffers for %s\n", driver);
			goto out;
		}
	}
	err = 0;
	for (unsigned int i = 0; i < suite->count && !err; i++) {
		char vec_name[16];
		if (fips_enabled && suite->vecs[i].fips_skip)
			continue;
		snprintf(vec_name, sizeof(vec_name), "%u", i);
		for (const auto &cfg : default_cipher_testvec_configs) {
			err = test_skcipher_vec_cfg(ENCRYPT, &suite->vecs[i], vec_name, &cfg, req, bufs,
						    dbufs) ?:
			      test_skcipher_vec_cfg(DECRYPT, &suite->vecs[i], vec_name, &cfg, req, bufs,
						    dbufs);
			if (err)
				break;
		}
		cond_resched();
	}
out:
	for (int i = 0; i < XBUFSIZE; i++) {
		kfree(bufs[i]);
		kfree(dbufs[i]);
	}
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
	return err;
}

/* ---- AEADs ---- */

/*
 * Lays total bytes over the configuration's pieces in bufs: data (len
 * bytes) copied in, the rest of each piece and 16 bytes after it poison.
 */
unsigned int build_cipher_sgl(struct scatterlist *sg, u8 *bufs[XBUFSIZE],
			      const struct cipher_config *cfg, unsigned int total, const u8 *data,
			      unsigned int len, u8 *pieces[XBUFSIZE], unsigned int lens[XBUFSIZE])
{
	unsigned int nents = 0, left = total, pos = 0;
	for (unsigned int i = 0; i < XBUFSIZE && cfg->divs[i] && left; i++) {
		unsigned int plen = min((u32)((total * cfg->divs[i] + 5000) / 10000), left);
		if (i + 1 == XBUFSIZE || !cfg->divs[i + 1])
			plen = left;
		if (!plen)
			continue;
		unsigned int off = cfg->offsets[i];
		while (off + plen + TESTMGR_POISON_LEN > PIECE_BUF_SIZE)
			off /= 2;
		pieces[nents] = bufs[nents] + off;
		lens[nents] = plen;
		memset(pieces[nents], TESTMGR_POISON_BYTE, plen + TESTMGR_POISON_LEN);
		if (pos < len)
			memcpy(pieces[nents], data + pos, min(plen, len - pos));
		pos += plen;
		left -= plen;
		nents++;
	}
	if (!nents) {
		pieces[0] = bufs[0];
		lens[0] = 0;
		memset(pieces[0], TESTMGR_POISON_BYTE, TESTMGR_POISON_LEN);
		nents = 1;
	}
	sg_init_table(sg, nents);
	for (unsigned int i = 0; i < nents; i++)
		sg_set_page(&sg[i], virt_to_page(pieces[i]), lens[i], offset_in_page(pieces[i]));
	return nents;
}

/* Compares len bytes after skip with expected; -EOVERFLOW for touched poison. */
int verify_pieces(u8 *pieces[XBUFSIZE], const unsigned int lens[XBUFSIZE], unsigned int nents,
		  unsigned int skip, const u8 *expected, unsigned int len, bool check_poison)
{
	for (unsigned int i = 0; i < nents && len; i++) {
		unsigned int start = min(skip, lens[i]);
		skip -= start;
		unsigned int n = min(lens[i] - start, len);
		if (memcmp(pieces[i] + start, expected, n))
			return -EINVAL;
		if (check_poison && !poison_intact(pieces[i] + start + n, TESTMGR_POISON_LEN))
			return -EOVERFLOW;
		expected += n;
		len -= n;
	}
	return len ? -EINVAL : 0;
}

bool sgl_unchanged(const struct scatterlist *sg, const struct scatterlist *saved,
		   unsigned int nents)
{
	for (unsigned int i = 0; i < nents; i++)
		if (sg_page((struct scatterlist *)&sg[i]) !=
			    sg_page((struct scatterlist *)&saved[i]) ||
		    sg[i].offset != saved[i].offset || sg[i].length != saved[i].length)
			return false;
	return true;
}

int test_aead_vec_cfg(int enc, const struct aead_testvec *vec, const char *vec_name,
		      const struct cipher_config *cfg, struct aead_request *req,
		      u8 *bufs[XBUFSIZE], u8 *dbufs[XBUFSIZE])
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	const unsigned int ivsize = crypto_aead_ivsize(tfm);
	const unsigned int authsize = vec->clen - vec->plen;
	const char *driver = crypto_aead_driver_name(tfm);
	const char *op = enc == ENCRYPT ? "encryption" : "decryption";
	struct scatterlist src[XBUFSIZE], dst[XBUFSIZE], src_saved[XBUFSIZE], dst_saved[XBUFSIZE];
	u8 *pieces[XBUFSIZE], *dpieces[XBUFSIZE];
	unsigned int lens[XBUFSIZE], dlens[XBUFSIZE];
	u8 iv[32];
	struct crypto_wait wait;
	int err;

	if (vec->wk)
		crypto_aead_set_flags(tfm, CRT_REQ_FORBID_WEAK_KEYS);
	else
		crypto_aead_clear_flags(tfm, CRT_REQ_FORBID_WEAK_KEYS);
	err = crypto_aead_setkey(tfm, (const u8 *)vec->key, vec->klen);
	if (err && err != vec->setkey_error) {
		pr_err("alg: aead: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, flags=%#x\n",
		       driver, vec_name, vec->setkey_error, err, crypto_aead_get_flags(tfm));
		return err;
	}
	if (!err && vec->setkey_error) {
		pr_err("alg: aead: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n",
		       driver, vec_name, vec->setkey_error);
		return -EINVAL;
	}
	err = crypto_aead_setauthsize(tfm, authsize);
	if (err && err != vec->setauthsize_error) {
		pr_err("alg: aead: %s setauthsize failed on test vector %s; expected_error=%d, actual_error=%d\n",
		       driver, vec_name, vec->setauthsize_error, err);
		return err;
	}
	if (!err && vec->setauthsize_error) {
		pr_err("alg: aead: %s setauthsize unexpectedly succeeded on test vector %s; expected_error=%d\n",
		       driver, vec_name, vec->setauthsize_error);
		return -EINVAL;
	}
	if (vec->setkey_error || vec->setauthsize_error)
		return 0;

	if (WARN_ON(ivsize > sizeof(iv)))
		return -EINVAL;
	if (vec->iv)
		memcpy(iv, vec->iv, ivsize);
	else
		memset(iv, 0, ivsize);

	/* Associated data, then the plaintext or the ciphertext with its tag. */
	const unsigned int in_len = vec->alen + (enc == ENCRYPT ? vec->plen : vec->clen);
	const unsigned int out_len = vec->alen + (enc == ENCRYPT ? vec->clen : vec->plen);
	u8 *input = (u8 *)kmalloc(max(in_len, 1U), GFP_KERNEL);
	if (!input)
		return -ENOMEM;
	memcpy(input, vec->assoc, vec->alen);
	memcpy(input + vec->alen, enc == ENCRYPT ? vec->ptext : vec->ctext, in_len - vec->alen);
	unsigned int nsrc = build_cipher_sgl(src, bufs, cfg, cfg->inplace ? max(in_len, out_len) :
								       in_len,
					     input, in_len, pieces, lens);
	kfree(input);
	unsigned int ndst = nsrc;
	if (!cfg->inplace)
		ndst = build_cipher_sgl(dst, dbufs, cfg, out_len, nullptr, 0, dpieces, dlens);
	memcpy(src_saved, src, sizeof(src[0]) * nsrc);
	memcpy(dst_saved, dst, sizeof(dst[0]) * (cfg->inplace ? 0 : ndst));
	struct scatterlist *dsg = cfg->inplace ? src : dst;

	crypto_init_wait(&wait);
	memset(aead_request_ctx(req), TESTMGR_POISON_BYTE, crypto_aead_reqsize(tfm));
	const u32 req_flags = CRT_REQ_MAY_BACKLOG | CRT_REQ_MAY_SLEEP;
	const unsigned int cryptlen = enc == ENCRYPT ? vec->plen : vec->clen;
	aead_request_set_callback(req, req_flags, crypto_req_done, &wait);
	aead_request_set_crypt(req, src, dsg, cryptlen, iv);
	aead_request_set_ad(req, vec->alen);
	err = crypto_wait_req(enc == ENCRYPT ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req),
			      &wait);

	/* The implementation must leave the request and the lists as it found them. */
	struct {
		bool changed;
		const char *field;
	} fields[] = {
		{ req->cryptlen != cryptlen, "req->cryptlen" },
		{ req->assoclen != vec->alen, "req->assoclen" },
		{ req->iv != iv, "req->iv" },
		{ req->src != src, "req->src" },
		{ req->dst != dsg, "req->dst" },
		{ req->base.tfm != crypto_aead_tfm(tfm), "req->base.tfm" },
		{ req->base.complete != crypto_req_done, "req->base.complete" },
		{ req->base.flags != req_flags, "req->base.flags" },
		{ req->base.data != &wait, "req->base.data" },
	};
	bool corrupted = false;
	for (const auto &f : fields)
		corrupted |= f.changed;
	if (corrupted) {
		pr_err("alg: aead: %s %s corrupted request struct on test vector %s, cfg=\"%s\"\n",
		       driver, op, vec_name, cfg->name);
		for (const auto &f : fields)
			if (f.changed)
				pr_err("alg: aead: changed '%s'\n", f.field);
		return -EINVAL;
	}
	if (!sgl_unchanged(src, src_saved, nsrc)) {
		pr_err("alg: aead: %s %s corrupted src sgl on test vector %s, cfg=\"%s\"\n", driver,
		       op, vec_name, cfg->name);
		return -EINVAL;
	}
	if (!cfg->inplace && !sgl_unchanged(dst, dst_saved, ndst)) {
		pr_err("alg: aead: %s %s corrupted dst sgl on test vector %s, cfg=\"%s\"\n", driver,
		       op, vec_name, cfg->name);
		return -EINVAL;
	}

	if ((err == 0 && (vec->novrfy || vec->crypt_error)) ||
	    (err != 0 && err != vec->crypt_error && !(vec->novrfy && err == -EBADMSG))) {
		char expected_error[32];
		if (vec->novrfy && (!vec->crypt_error || vec->crypt_error == -EBADMSG))
			snprintf(expected_error, sizeof(expected_error), "-EBADMSG");
		else if (vec->novrfy)
			snprintf(expected_error, sizeof(expected_error), "-EBADMSG or %d",
				 vec->crypt_error);
		else
			snprintf(expected_error, sizeof(expected_error), "%d", vec->crypt_error);
		if (err) {
			pr_err("alg: aead: %s %s failed on test vector %s; expected_error=%s, actual_error=%d, cfg=\"%s\"\n",
			       driver, op, vec_name, expected_error, err, cfg->name);
			return err;
		}
		pr_err("alg: aead: %s %s unexpectedly succeeded on test vector %s; expected_error=%s, cfg=\"%s\"\n",
		       driver, op, vec_name, expected_error, cfg->name);
		return -EINVAL;
	}
	if (err)
		return 0;

	const bool check_poison = enc == ENCRYPT || !cfg->inplace;
	err = cfg->inplace ?
		      verify_pieces(pieces, lens, nsrc, vec->alen,
				    (const u8 *)(enc == ENCRYPT ? vec->ctext : vec->ptext),
				    out_len - vec->alen, check_poison) :
		      verify_pieces(dpieces, dlens, ndst, vec->alen,
				    (const u8 *)(enc == ENCRYPT ? vec->ctext : vec->ptext),
				    out_len - vec->alen, check_poison);
	if (err == -EOVERFLOW) {
		pr_err("alg: aead: %s %s overran dst buffer on test vector %s, cfg=\"%s\"\n", driver,
		       op, vec_name, cfg->name);
		return err;
	}
	if (err) {
		pr_err("alg: aead: %s %s test failed (wrong result) on test vector %s, cfg=\"%s\"\n",
		       driver, op, vec_name, cfg->name);
		return err;
	}
	return 0;
}

int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct aead_test_suite *suite = &desc->suite.aead;
	u8 *bufs[XBUFSIZE] = {}, *dbufs[XBUFSIZE] = {};
	struct aead_request *req = nullptr;
	int err;

	if (suite->count == 0) {
		pr_err("alg: aead: empty test suite for %s\n", driver);
		return -EINVAL;
	}
	struct crypto_aead *tfm = crypto_alloc_aead(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: aead: failed to allocate transform for %s: %ld\n", driver,
		       PTR_ERR(tfm));
		return PTR_ERR(tfm);
	}
	driver = crypto_aead_driver_name(tfm);
	err = -ENOMEM;
	req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: aead: failed to allocate request for %s\n", driver);
		goto out;
	}
	for (int i = 0; i < XBUFSIZE; i++) {
		bufs[i] = (u8 *)kmalloc(PIECE_BUF_SIZE, GFP_KERNEL);
		dbufs[i] = (u8 *)kmalloc(PIECE_BUF_SIZE, GFP_KERNEL);
		if (!bufs[i] || !dbufs[i]) {
			pr_err("alg: aead: failed to allocate test buffers for %s\n", driver);
			goto out;
		}
	}
	err = 0;
	static const int directions[] = { ENCRYPT, DECRYPT };
	for (int enc : directions) {
		for (unsigned int i = 0; i < suite->count && !err; i++) {
			char vec_name[16];
			if (enc == ENCRYPT && suite->vecs[i].novrfy)
				continue;
			snprintf(vec_name, sizeof(vec_name), "%u", i);
			for (const auto &cfg : default_cipher_testvec_configs) {
				err = test_aead_vec_cfg(enc, &suite->vecs[i], vec_name, &cfg, req,
							bufs, dbufs);
				if (err)
					break;
			}
			cond_resched();
		}
		if (err)
			break;
	}
out:
	for (int i = 0; i < XBUFSIZE; i++) {
		kfree(bufs[i]);
		kfree(dbufs[i]);
	}
	aead_request_free(req);
	crypto_free_aead(tfm);
	return err;
}

/* The single-block test: each vector's blocks one at a time, both ways. */
int test_cipher(struct crypto_cipher *tfm, int enc, const struct cipher_testvec *template_,
		unsigned int tcount)
{
	const char *algo = crypto_cipher_tfm(tfm)->__crt_alg->cra_driver_name;
	const char *e = enc == ENCRYPT ? "encryption" : "decryption";
	const unsigned int bs = crypto_cipher_blocksize(tfm);
	u8 buf[512 + 1];

	for (unsigned int i = 0; i < tcount; i++) {
		const struct cipher_testvec *v = &template_[i];
		if (fips_enabled && v->fips_skip)
			continue;
		if (v->len > sizeof(buf) - 1 || v->len % bs) {
			pr_err("alg: cipher: %s vector %u does not fit the test buffer\n", algo, i);
			return -EINVAL;
		}
		const u8 *input = (const u8 *)(enc ? v->ptext : v->ctext);
		const u8 *result = (const u8 *)(enc ? v->ctext : v->ptext);
		/* At an odd address, in place, as a caller's unaligned data would be. */
		u8 *data = buf + 1;
		memcpy(data, input, v->len);
		int ret = crypto_cipher_setkey(tfm, (const u8 *)v->key, v->klen);
		if (ret) {
			if (ret == v->setkey_error)
				continue;
			pr_err("alg: cipher: %s setkey failed on test vector %u; expected_error=%d, actual_error=%d, flags=%#x\n",
			       algo, i, v->setkey_error, ret, crypto_cipher_tfm(tfm)->crt_flags);
			return ret;
		}
		if (v->setkey_error) {
			pr_err("alg: cipher: %s setkey unexpectedly succeeded on test vector %u; expected_error=%d\n",
			       algo, i, v->setkey_error);
			return -EINVAL;
		}
		for (unsigned int k = 0; k < v->len; k += bs) {
			if (enc)
				crypto_cipher_encrypt_one(tfm, data + k, data + k);
			else
				crypto_cipher_decrypt_one(tfm, data + k, data + k);
		}
		if (memcmp(data, result, v->len)) {
			pr_err("alg: cipher: Test %u failed on %s for %s\n", i, e, algo);
			return -EINVAL;
		}
	}
	return 0;
}

int alg_test_cipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct cipher_test_suite *suite = &desc->suite.cipher;
	struct crypto_cipher *tfm = crypto_alloc_cipher(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return PTR_ERR(tfm);
	}
	int err = test_cipher(tfm, ENCRYPT, suite->vecs, suite->count);
	if (!err)
		err = test_cipher(tfm, DECRYPT, suite->vecs, suite->count);
	crypto_free_cipher(tfm);
	return err;
}

/*
 * One CAVS-shaped run: instantiate on the vector's entropy and
 * personalisation, generate twice (fresh entropy first when prediction
 * resistant); the second output is the answer.
 */
int drbg_cavs_test(const struct drbg_testvec *test, bool pr, const char *driver, u32 type,
		   u32 mask)
{
	auto *buf = (unsigned char *)kzalloc(test->expectedlen, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	struct crypto_rng *drng = crypto_alloc_rng(driver, type, mask);
	if (IS_ERR(drng)) {
		kfree_sensitive(buf);
		if (PTR_ERR(drng) == -ENOENT)
			return 0;
		pr_err("alg: drbg: could not allocate DRNG handle for %s\n", driver);
		return PTR_ERR(drng);
	}

	int ret;
	crypto_rng_set_entropy(drng, (const u8 *)test->entropy, test->entropylen);
	ret = crypto_rng_reset(drng, (const u8 *)test->pers, test->perslen);
	if (ret) {
		pr_err("alg: drbg: Failed to reset rng\n");
		goto outbuf;
	}
	for (int round = 0; round < 2; round++) {
		const char *entpr = round ? test->entprb : test->entpra;
		const char *addtl = round ? test->addtlb : test->addtla;
		if (pr)
			crypto_rng_set_entropy(drng, (const u8 *)entpr, test->entprlen);
		ret = crypto_rng_generate(drng, (const u8 *)addtl, test->addtllen, buf,
					  test->expectedlen);
		if (ret < 0) {
			pr_err("alg: drbg: could not obtain random data for driver %s\n", driver);
			goto outbuf;
		}
	}
	ret = memcmp(test->expected, buf, test->expectedlen);
outbuf:
	crypto_free_rng(drng);
	kfree_sensitive(buf);
	return ret;
}

int alg_test_drbg(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	bool pr = !memcmp(driver, "drbg_pr_", 8);
	const struct drbg_testvec *template_ = desc->suite.drbg.vecs;

	for (unsigned int i = 0; i < desc->suite.drbg.count; i++) {
		if (drbg_cavs_test(&template_[i], pr, driver, type, mask)) {
			pr_err("alg: drbg: Test %d failed for %s\n", i, driver);
			return -EINVAL;
		}
	}
	return 0;
}

/*
 * The ANSI-style generator: seeded with V, the key and DT in that order,
 * drawn from `loops` times; the last draw is the answer.
 */
int test_cprng(struct crypto_rng *tfm, const struct cprng_testvec *template_,
	       unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
	u8 result[32];
	unsigned int seedsize = crypto_rng_seedsize(tfm);
	auto *seed = (u8 *)kmalloc(seedsize, GFP_KERNEL);
	if (!seed) {
		pr_err("alg: cprng: Failed to allocate seed space for %s\n", algo);
		return -ENOMEM;
	}
	int err = 0;
	for (unsigned int i = 0; i < tcount; i++) {
		const struct cprng_testvec *t = &template_[i];
		memset(result, 0, sizeof(result));
		/* A vector longer than the generator's seed cannot be its seed. */
		if ((unsigned int)t->vlen + t->klen + t->dtlen > seedsize || t->rlen > sizeof(result)) {
			err = -EINVAL;
			break;
		}
		memcpy(seed, t->v, t->vlen);
		memcpy(seed + t->vlen, t->key, t->klen);
		memcpy(seed + t->vlen + t->klen, t->dt, t->dtlen);
		err = crypto_rng_reset(tfm, seed, seedsize);
		if (err) {
			pr_err("alg: cprng: Failed to reset rng for %s\n", algo);
			break;
		}
		for (unsigned int j = 0; j < t->loops; j++) {
			err = crypto_rng_get_bytes(tfm, result, t->rlen);
			if (err < 0) {
				pr_err("alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d)\n",
				       algo, t->rlen);
				goto out;
			}
		}
		err = memcmp(result, t->result, t->rlen);
		if (err) {
			pr_err("alg: cprng: Test %d failed for %s\n", i, algo);
			print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 16, 1, result, t->rlen, false);
			err = -EINVAL;
			goto out;
		}
	}
out:
	kfree(seed);
	return err;
}

int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_rng *rng = crypto_alloc_rng(driver, type, mask);
	if (IS_ERR(rng)) {
		if (PTR_ERR(rng) == -ENOENT)
			return 0;
		pr_err("alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
		return PTR_ERR(rng);
	}
	int err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
	crypto_free_rng(rng);
	return err;
}

/* An entry over directly mapped kernel memory, at whatever offset it lies. */
void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((unsigned long)buf % PAGE_SIZE));
}

/*
 * One public-key vector: the public operation (encrypt, or verify of the
 * signature followed by the digest), then unless the key is public the
 * private one (decrypt or sign), whose output may carry leading zeros.
 */
int test_akcipher_one(struct crypto_akcipher *tfm, const struct akcipher_testvec *vecs)
{
	u8 *xbuf[2] = {};
	u8 *key = nullptr, *outbuf_enc = nullptr, *outbuf_dec = nullptr;
	struct akcipher_request *req;
	struct crypto_wait wait;
	struct scatterlist src, dst, src_tab[3];
	const char *m, *c;
	unsigned int m_size, c_size, out_len_max, out_len;
	const char *op;
	int err = -ENOMEM;

	for (auto &b : xbuf) {
		b = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!b)
			goto free_xbuf;
	}
	req = akcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		goto free_xbuf;
	crypto_init_wait(&wait);

	key = (u8 *)kmalloc(vecs->key_len + sizeof(u32) * 2 + vecs->param_len, GFP_KERNEL);
	if (!key)
		goto free_req;
	{
		u8 *ptr = key;
		u32 algo = vecs->algo, param_len = vecs->param_len;
		memcpy(ptr, vecs->key, vecs->key_len);
		ptr += vecs->key_len;
		memcpy(ptr, &algo, sizeof(algo));
		ptr += sizeof(algo);
		memcpy(ptr, &param_len, sizeof(param_len));
		ptr += sizeof(param_len);
		if (vecs->param_len)
			memcpy(ptr, vecs->params, vecs->param_len);
	}
	err = vecs->public_key_vec ? crypto_akcipher_set_pub_key(tfm, key, vecs->key_len) :
				     crypto_akcipher_set_priv_key(tfm, key, vecs->key_len);
	if (err)
		goto free_key;

	err = -ENOMEM;
	out_len_max = crypto_akcipher_maxsize(tfm);
	outbuf_enc = (u8 *)kzalloc(out_len_max, GFP_KERNEL);
	if (!outbuf_enc)
		goto free_key;

	if (!vecs->siggen_sigver_test) {
		m = vecs->m;
		m_size = vecs->m_size;
		c = vecs->c;
		c_size = vecs->c_size;
		op = "encrypt";
	} else {
		/* A signature checks against the digest, which follows it. */
		m = vecs->c;
		m_size = vecs->c_size;
		c = vecs->m;
		c_size = vecs->m_size;
		op = "verify";
	}

	err = -E2BIG;
	if (WARN_ON(m_size > PAGE_SIZE) || WARN_ON(c_size > PAGE_SIZE))
		goto free_all;
	memcpy(xbuf[0], m, m_size);
	sg_init_table(src_tab, 3);
	sg_set_buf(&src_tab[0], xbuf[0], 8);
	sg_set_buf(&src_tab[1], xbuf[0] + 8, m_size - 8);
	if (vecs->siggen_sigver_test) {
		memcpy(xbuf[1], c, c_size);
		sg_set_buf(&src_tab[2], xbuf[1], c_size);
		akcipher_request_set_crypt(req, src_tab, nullptr, m_size, c_size);
	} else {
		sg_init_one(&dst, outbuf_enc, out_len_max);
		akcipher_request_set_crypt(req, src_tab, &dst, m_size, out_len_max);
	}
	akcipher_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);

	err = crypto_wait_req(vecs->siggen_sigver_test ? crypto_akcipher_verify(req) :
							 crypto_akcipher_encrypt(req),
			      &wait);
	if (err) {
		pr_err("alg: akcipher: %s test failed. err %d\n", op, err);
		goto free_all;
	}
	if (!vecs->siggen_sigver_test && c) {
		if (req->dst_len != c_size) {
			pr_err("alg: akcipher: %s test failed. Invalid output len\n", op);
			err = -EINVAL;
			goto free_all;
		}
		if (memcmp(c, outbuf_enc, c_size) != 0) {
			pr_err("alg: akcipher: %s test failed. Invalid output\n", op);
			print_hex_dump(KERN_ERR, "out: ", DUMP_PREFIX_OFFSET, 16, 1, outbuf_enc,
				       c_size, false);
			err = -EINVAL;
			goto free_all;
		}
	}

	/* A public key can do no more. */
	if (vecs->public_key_vec) {
		err = 0;
		goto free_all;
	}

	if (!vecs->siggen_sigver_test && !c) {
		c = (const char *)outbuf_enc;
		c_size = req->dst_len;
	}
	err = -E2BIG;
	op = vecs->siggen_sigver_test ? "sign" : "decrypt";
	if (WARN_ON(c_size > PAGE_SIZE))
		goto free_all;
	memcpy(xbuf[0], c, c_size);

	err = -ENOMEM;
	outbuf_dec = (u8 *)kzalloc(out_len_max, GFP_KERNEL);
	if (!outbuf_dec)
		goto free_all;
	crypto_init_wait(&wait);
	sg_init_one(&src, xbuf[0], c_size);
	sg_init_one(&dst, outbuf_dec, out_len_max);
	akcipher_request_set_crypt(req, &src, &dst, c_size, out_len_max);

	err = crypto_wait_req(vecs->siggen_sigver_test ? crypto_akcipher_sign(req) :
							 crypto_akcipher_decrypt(req),
			      &wait);
	if (err) {
		pr_err("alg: akcipher: %s test failed. err %d\n", op, err);
		goto free_all;
	}
	out_len = req->dst_len;
	if (out_len < m_size) {
		pr_err("alg: akcipher: %s test failed. Invalid output len %u\n", op, out_len);
		err = -EINVAL;
		goto free_all;
	}
	/* The expected bytes, after nothing but zeros. */
	if (memchr_inv(outbuf_dec, 0, out_len - m_size) ||
	    memcmp(m, outbuf_dec + out_len - m_size, m_size)) {
		pr_err("alg: akcipher: %s test failed. Invalid output\n", op);
		print_hex_dump(KERN_ERR, "out: ", DUMP_PREFIX_OFFSET, 16, 1, outbuf_dec, out_len,
			       false);
		err = -EINVAL;
	}
free_all:
	kfree(outbuf_dec);
	kfree(outbuf_enc);
free_key:
	kfree(key);
free_req:
	akcipher_request_free(req);
free_xbuf:
	for (auto b : xbuf)
		kfree(b);
	return err;
}

int alg_test_akcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_akcipher *tfm = crypto_alloc_akcipher(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: akcipher: Failed to load tfm for %s: %ld\n", driver, PTR_ERR(tfm));
		return PTR_ERR(tfm);
	}
	int err = 0;
	for (unsigned int i = 0; i < desc->suite.akcipher.count; i++) {
		err = test_akcipher_one(tfm, &desc->suite.akcipher.vecs[i]);
		if (err) {
			pr_err("alg: akcipher: test %d failed for %s, err=%d\n", i + 1, driver, err);
			break;
		}
	}
	crypto_free_akcipher(tfm);
	return err;
}

/*
 * One key-agreement vector: A's public key from A's secret (only compared
 * when A's key is not generated), A's shared secret from B's public key,
 * and for a generated key B's shared secret from A's public key instead of
 * a known answer.
 */
int do_test_kpp(struct crypto_kpp *tfm, const struct kpp_testvec *vec, const char *alg)
{
	struct kpp_request *req;
	void *input_buf = nullptr, *output_buf = nullptr, *a_public = nullptr, *a_ss = nullptr;
	void *shared_secret = nullptr;
	struct crypto_wait wait;
	unsigned int out_len_max;
	struct scatterlist src, dst;
	int err = -ENOMEM;

	req = kpp_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return err;
	crypto_init_wait(&wait);

	err = crypto_kpp_set_secret(tfm, vec->secret, vec->secret_size);
	if (err < 0)
		goto free_req;

	out_len_max = crypto_kpp_maxsize(tfm);
	err = -ENOMEM;
	output_buf = kzalloc(out_len_max, GFP_KERNEL);
	if (!output_buf)
		goto free_req;

	/* Party A's public key. */
	kpp_request_set_input(req, nullptr, 0);
	sg_init_one(&dst, output_buf, out_len_max);
	kpp_request_set_output(req, &dst, out_len_max);
	kpp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	err = crypto_wait_req(crypto_kpp_generate_public_key(req), &wait);
	if (err) {
		pr_err("alg: %s: Party A: generate public key test failed. err %d\n", alg, err);
		goto free_output;
	}
	if (vec->genkey) {
		a_public = kmemdup(output_buf, out_len_max, GFP_KERNEL);
		if (!a_public) {
			err = -ENOMEM;
			goto free_output;
		}
	} else if (memcmp(vec->expected_a_public, output_buf, vec->expected_a_public_size)) {
		pr_err("alg: %s: Party A: generate public key test failed. Invalid output\n", alg);
		err = -EINVAL;
		goto free_output;
	}

	/* Party A's shared secret from B's public key. */
	input_buf = kmemdup(vec->b_public, vec->b_public_size, GFP_KERNEL);
	if (!input_buf) {
		err = -ENOMEM;
		goto free_output;
	}
	sg_init_one(&src, input_buf, vec->b_public_size);
	sg_init_one(&dst, output_buf, out_len_max);
	kpp_request_set_input(req, &src, vec->b_public_size);
	kpp_request_set_output(req, &dst, out_len_max);
	kpp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	err = crypto_wait_req(crypto_kpp_compute_shared_secret(req), &wait);
	if (err) {
		pr_err("alg: %s: Party A: compute shared secret test failed. err %d\n", alg, err);
		goto free_all;
	}

	if (vec->genkey) {
		/* The agreement of both parties is the answer. */
		a_ss = kmemdup(output_buf, vec->expected_ss_size, GFP_KERNEL);
		if (!a_ss) {
			err = -ENOMEM;
			goto free_all;
		}
		err = crypto_kpp_set_secret(tfm, vec->b_secret, vec->b_secret_size);
		if (err < 0)
			goto free_all;
		sg_init_one(&src, a_public, vec->expected_a_public_size);
		sg_init_one(&dst, output_buf, out_len_max);
		kpp_request_set_input(req, &src, vec->expected_a_public_size);
		kpp_request_set_output(req, &dst, out_len_max);
		kpp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);
		err = crypto_wait_req(crypto_kpp_compute_shared_secret(req), &wait);
		if (err) {
			pr_err("alg: %s: Party B: compute shared secret failed. err %d\n", alg, err);
			goto free_all;
		}
		shared_secret = a_ss;
	} else {
		shared_secret = (void *)vec->expected_ss;
	}

	if (memcmp(shared_secret, output_buf, vec->expected_ss_size)) {
		pr_err("alg: %s: compute shared secret test failed. Invalid output\n", alg);
		err = -EINVAL;
	}
free_all:
	kfree_sensitive(a_ss);
	kfree(input_buf);
free_output:
	kfree(a_public);
	kfree_sensitive(output_buf);
free_req:
	kpp_request_free(req);
	return err;
}

int alg_test_kpp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_kpp *tfm = crypto_alloc_kpp(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: kpp: Failed to load tfm for %s: %ld\n", driver, PTR_ERR(tfm));
		return PTR_ERR(tfm);
	}
	int err = 0;
	for (unsigned int i = 0; i < desc->suite.kpp.count; i++) {
		err = do_test_kpp(tfm, &desc->suite.kpp.vecs[i], desc->alg);
		if (err) {
			pr_err("alg: %s: test failed on vector %d, err=%d\n", desc->alg, i + 1, err);
			break;
		}
	}
	crypto_free_kpp(tfm);
	return err;
}

/* ---- compression ---- */

constexpr unsigned int COMP_BUF_SIZE = 512;

/* Each runs one direction through the interface its row's transform has. */
struct legacy_comp_runner {
	struct crypto_comp *tfm;
	int run(bool compress, const u8 *src, unsigned int slen, u8 *dst,
		unsigned int *dlen)
	{
		return compress ? crypto_comp_compress(tfm, src, slen, dst, dlen) :
				  crypto_comp_decompress(tfm, src, slen, dst, dlen);
	}
};

struct acomp_runner {
	struct crypto_acomp *tfm;
	const char *driver;
	int run(bool compress, const u8 *src, unsigned int slen, u8 *dst,
		unsigned int *dlen)
	{
		/* The request reads its own copy, as a caller's scatterlist would hand it. */
		void *input_vec = kmemdup(src, slen, GFP_KERNEL);
		if (!input_vec)
			return -ENOMEM;
		struct acomp_req *req = acomp_request_alloc(tfm);
		if (!req) {
			pr_err("alg: acomp: request alloc failed for %s\n", driver);
			kfree(input_vec);
			return -ENOMEM;
		}
		struct scatterlist src_sg, dst_sg;
		struct crypto_wait wait;
		crypto_init_wait(&wait);
		sg_init_one(&src_sg, input_vec, slen);
		sg_init_one(&dst_sg, dst, *dlen);
		acomp_request_set_params(req, &src_sg, &dst_sg, slen, *dlen);
		acomp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);
		int ret = crypto_wait_req(compress ? crypto_acomp_compress(req) :
						     crypto_acomp_decompress(req),
					  &wait);
		if (!ret)
			*dlen = req->dlen;
		acomp_request_free(req);
		kfree(input_vec);
		return ret;
	}
};

template <typename Runner>
int test_comp(Runner &r, const char *tag, const char *driver,
	      const struct comp_testvec *ctemplate, const struct comp_testvec *dtemplate,
	      int ctcount, int dtcount)
{
	/* The legacy texts say "comp", the request interface's "acomp". */
	const bool legacy = tag[0] == 'c';
	int ret = -ENOMEM;
	auto *output = (u8 *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
	auto *decomp_output = (u8 *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
	if (!output || !decomp_output)
		goto out;

	for (int i = 0; i < ctcount; i++) {
		unsigned int dlen = COMP_BUF_SIZE;
		const struct comp_testvec *v = &ctemplate[i];
		memset(output, 0, COMP_BUF_SIZE);
		memset(decomp_output, 0, COMP_BUF_SIZE);
		ret = r.run(true, (const u8 *)v->input, v->inlen, output, &dlen);
		if (ret) {
			pr_err("alg: %s: compression failed on test %d for %s: ret=%d\n", tag, i + 1,
			       driver, -ret);
			goto out;
		}
		unsigned int clen = dlen;
		dlen = COMP_BUF_SIZE;
		ret = r.run(false, output, clen, decomp_output, &dlen);
		if (ret) {
			if (legacy)
				pr_err("alg: comp: compression failed: decompress: on test %d for %s failed: ret=%d\n",
				       i + 1, driver, -ret);
			else
				pr_err("alg: acomp: compression failed on test %d for %s: ret=%d\n",
				       i + 1, driver, -ret);
			goto out;
		}
		if (dlen != (unsigned int)v->inlen) {
			pr_err("alg: %s: Compression test %d failed for %s: output len = %d\n", tag,
			       i + 1, driver, dlen);
			ret = -EINVAL;
			goto out;
		}
		if (memcmp(decomp_output, v->input, v->inlen)) {
			if (legacy)
				pr_err("alg: comp: compression failed: output differs: on test %d for %s\n",
				       i + 1, driver);
			else
				pr_err("alg: acomp: Compression test %d failed for %s\n", i + 1,
				       driver);
			print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, decomp_output, dlen,
				       false);
			ret = -EINVAL;
			goto out;
		}
	}

	for (int i = 0; i < dtcount; i++) {
		unsigned int dlen = COMP_BUF_SIZE;
		const struct comp_testvec *v = &dtemplate[i];
		memset(decomp_output, 0, COMP_BUF_SIZE);
		ret = r.run(false, (const u8 *)v->input, v->inlen, decomp_output, &dlen);
		if (ret) {
			pr_err("alg: %s: decompression failed on test %d for %s: ret=%d\n", tag,
			       i + 1, driver, -ret);
			goto out;
		}
		if (dlen != (unsigned int)v->outlen) {
			pr_err("alg: %s: Decompression test %d failed for %s: output len = %d\n", tag,
			       i + 1, driver, dlen);
			ret = -EINVAL;
			goto out;
		}
		if (memcmp(decomp_output, v->output, dlen)) {
			pr_err("alg: %s: Decompression test %d failed for %s\n", tag, i + 1, driver);
			print_hex_dump(KERN_CONT, "", DUMP_PREFIX_OFFSET, 16, 1, decomp_output, dlen,
				       false);
			ret = -EINVAL;
			goto out;
		}
	}
	ret = 0;
out:
	kfree(decomp_output);
	kfree(output);
	return ret;
}

int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct comp_test_suite *s = &desc->suite.comp;
	int err;

	if ((type & CRA_TYPE_MASK & ~1U) == CRA_TYPE_ACOMPRESS) {
		struct crypto_acomp *acomp = crypto_alloc_acomp(driver, type, mask);
		if (IS_ERR(acomp)) {
			err = PTR_ERR(acomp);
			if (err == -ENOENT)
				return 0;
			pr_err("alg: acomp: Failed to load transform for %s: %d\n", driver, err);
			return err;
		}
		acomp_runner r;
		r.tfm = acomp;
		r.driver = driver;
		err = test_comp(r, "acomp", driver, s->comp.vecs, s->decomp.vecs, s->comp.count,
				s->decomp.count);
		crypto_free_acomp(acomp);
		return err;
	}
	struct crypto_comp *comp = crypto_alloc_comp(driver, type, mask);
	if (IS_ERR(comp)) {
		err = PTR_ERR(comp);
		if (err == -ENOENT)
			return 0;
		pr_err("alg: comp: Failed to load transform for %s: %d\n", driver, err);
		return err;
	}
	legacy_comp_runner r;
	r.tfm = comp;
	err = test_comp(r, "comp", driver, s->comp.vecs, s->decomp.vecs, s->comp.count,
			s->decomp.count);
	crypto_free_comp(comp);
	return err;
}

#define CIPHER_SUITE(v) { .cipher = { v, ARRAY_SIZE(v) } }

#define AEAD_SUITE(v) { .aead = { v, ARRAY_SIZE(v), 0, 0 } }

#define KPP_SUITE(v) { .kpp = { v, ARRAY_SIZE(v) } }

#define AKCIPHER_SUITE(v) { .akcipher = { v, ARRAY_SIZE(v) } }

#define CPRNG_SUITE(v) { .cprng = { v, ARRAY_SIZE(v) } }

#define DRBG_SUITE(v) { .drbg = { v, ARRAY_SIZE(v) } }

#define NO_SUITE { .hash = { nullptr, 0 } }

#define HASH_SUITE(v) { .hash = { v, ARRAY_SIZE(v) } }

#define COMP_SUITE(c, d) { .comp = { { c, ARRAY_SIZE(c) }, { d, ARRAY_SIZE(d) } } }

/* Sorted by algorithm name, byte order, no duplicates. */
const struct alg_test_desc alg_test_descs[] = {
	{ "ansi_cprng", nullptr, alg_test_cprng, 0, CPRNG_SUITE(ansi_cprng_aes_tv_template) },
	{ "cbc(aes)", nullptr, alg_test_skcipher, 1, CIPHER_SUITE(aes_cbc_tv_template) },
	{ "crc64-rocksoft", "crc64-rocksoft-generic", alg_test_hash, 1,
	  HASH_SUITE(crc64_rocksoft_tv_template) },
	{ "crct10dif", "crct10dif-generic", alg_test_hash, 1, HASH_SUITE(crct10dif_tv_template) },
	{ "ctr(aes)", nullptr, alg_test_skcipher, 1, CIPHER_SUITE(aes_ctr_tv_template) },
	{ "dh", "dh-generic", alg_test_kpp, 0, KPP_SUITE(dh_tv_template) },
	{ "drbg_nopr_ctr_aes128", nullptr, alg_test_drbg, 1,
	  DRBG_SUITE(drbg_nopr_ctr_aes128_tv_template) },
	{ "drbg_nopr_ctr_aes192", nullptr, alg_test_drbg, 1,
	  DRBG_SUITE(drbg_nopr_ctr_aes192_tv_template) },
	{ "drbg_nopr_ctr_aes256", nullptr, alg_test_drbg, 1,
	  DRBG_SUITE(drbg_nopr_ctr_aes256_tv_template) },
	{ "drbg_nopr_hmac_sha256", nullptr, alg_test_drbg, 1,
	  DRBG_SUITE(drbg_nopr_hmac_sha256_tv_template) },
	/* Covered by drbg_nopr_hmac_sha256, which shares the mechanism. */
	{ "drbg_nopr_hmac_sha384", nullptr, alg_test_null, 0, NO_SUITE },
	{ "drbg_nopr_hmac_sha512", nullptr, alg_test_drbg, 1,
	  DRBG_SUITE(drbg_nopr_hmac_sha512_tv_template) },
	{ "drbg_nopr_sha256", nullptr, alg_test_drbg, 1, DRBG_SUITE(drbg_nopr_sha256_tv_template) },
	{ "drbg_nopr_sha384", nullptr, alg_test_null, 0, NO_SUITE },
	{ "drbg_nopr_sha512", nullptr, alg_test_null, 1, NO_SUITE },
	{ "drbg_pr_ctr_aes128", nullptr, alg_test_drbg, 1, DRBG_SUITE(drbg_pr_ctr_aes128_tv_template) },
	{ "drbg_pr_ctr_aes192", nullptr, alg_test_null, 1, NO_SUITE },
	{ "drbg_pr_ctr_aes256", nullptr, alg_test_null, 1, NO_SUITE },
	{ "drbg_pr_hmac_sha256", nullptr, alg_test_drbg, 1,
	  DRBG_SUITE(drbg_pr_hmac_sha256_tv_template) },
	{ "drbg_pr_hmac_sha384", nullptr, alg_test_null, 0, NO_SUITE },
	{ "drbg_pr_hmac_sha512", nullptr, alg_test_null, 1, NO_SUITE },
	{ "drbg_pr_sha256", nullptr, alg_test_drbg, 1, DRBG_SUITE(drbg_pr_sha256_tv_template) },
	{ "drbg_pr_sha384", nullptr, alg_test_null, 0, NO_SUITE },
	{ "drbg_pr_sha512", nullptr, alg_test_null, 1, NO_SUITE },
	{ "ecb(aes)", nullptr, alg_test_skcipher, 1, CIPHER_SUITE(aes_ecb_tv_template) },
	{ "ecdsa-nist-p192", nullptr, alg_test_akcipher, 0,
	  AKCIPHER_SUITE(ecdsa_nist_p192_tv_template) },
	{ "ecdsa-nist-p256", nullptr, alg_test_akcipher, 1,
	  AKCIPHER_SUITE(ecdsa_nist_p256_tv_template) },
	{ "ecdsa-nist-p384", nullptr, alg_test_akcipher, 1,
	  AKCIPHER_SUITE(ecdsa_nist_p384_tv_template) },
	{ "ecdsa-nist-p521", nullptr, alg_test_akcipher, 1,
	  AKCIPHER_SUITE(ecdsa_nist_p521_tv_template) },
	{ "ffdhe2048(dh)", nullptr, alg_test_kpp, 1, KPP_SUITE(ffdhe2048_dh_tv_template) },
	{ "ffdhe3072(dh)", nullptr, alg_test_kpp, 1, KPP_SUITE(ffdhe3072_dh_tv_template) },
	{ "ffdhe4096(dh)", nullptr, alg_test_kpp, 1, KPP_SUITE(ffdhe4096_dh_tv_template) },
	{ "ffdhe6144(dh)", nullptr, alg_test_kpp, 1, KPP_SUITE(ffdhe6144_dh_tv_template) },
	{ "ffdhe8192(dh)", nullptr, alg_test_kpp, 1, KPP_SUITE(ffdhe8192_dh_tv_template) },
	{ "gcm(aes)", nullptr, alg_test_aead, 1, AEAD_SUITE(aes_gcm_tv_template) },
	{ "hmac(md5)", nullptr, alg_test_hash, 0, HASH_SUITE(hmac_md5_tv_template) },
	{ "hmac(sha1)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha1_tv_template) },
	{ "hmac(sha224)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha224_tv_template) },
	{ "hmac(sha256)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha256_tv_template) },
	{ "hmac(sha3-224)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha3_224_tv_template) },
	{ "hmac(sha3-256)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha3_256_tv_template) },
	{ "hmac(sha3-384)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha3_384_tv_template) },
	{ "hmac(sha3-512)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha3_512_tv_template) },
	{ "hmac(sha384)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha384_tv_template) },
	{ "hmac(sha512)", nullptr, alg_test_hash, 1, HASH_SUITE(hmac_sha512_tv_template) },
	{ "jitterentropy_rng", nullptr, alg_test_null, 1, NO_SUITE },
	{ "lzo", "lzo-generic", alg_test_comp, 1,
	  COMP_SUITE(lzo_comp_tv_template, lzo_decomp_tv_template) },
	{ "lzo-rle", "lzo-rle-generic", alg_test_comp, 1,
	  COMP_SUITE(lzo_comp_tv_template, lzo_decomp_tv_template) },
	{ "md5", "md5-generic", alg_test_hash, 0, HASH_SUITE(md5_tv_template) },
	{ "pkcs1pad(rsa,sha224)", nullptr, alg_test_null, 1, NO_SUITE },
	{ "pkcs1pad(rsa,sha256)", nullptr, alg_test_akcipher, 1,
	  AKCIPHER_SUITE(pkcs1pad_rsa_sha256_tv_template) },
	{ "pkcs1pad(rsa,sha3-256)", nullptr, alg_test_null, 1, NO_SUITE },
	{ "pkcs1pad(rsa,sha3-384)", nullptr, alg_test_null, 1, NO_SUITE },
	{ "pkcs1pad(rsa,sha3-512)", nullptr, alg_test_null, 1, NO_SUITE },
	{ "pkcs1pad(rsa,sha384)", nullptr, alg_test_null, 1, NO_SUITE },
	{ "pkcs1pad(rsa,sha512)", nullptr, alg_test_null, 1, NO_SUITE },
	{ "rfc3686(ctr(aes))", nullptr, alg_test_skcipher, 1,
	  CIPHER_SUITE(aes_ctr_rfc3686_tv_template) },
	{ "rsa", "rsa-generic", alg_test_akcipher, 1, AKCIPHER_SUITE(rsa_tv_template) },
	{ "sha1", "sha1-generic", alg_test_hash, 1, HASH_SUITE(sha1_tv_template) },
	{ "sha224", "sha224-generic", alg_test_hash, 1, HASH_SUITE(sha224_tv_template) },
	{ "sha256", "sha256-generic", alg_test_hash, 1, HASH_SUITE(sha256_tv_template) },
	{ "sha3-224", "sha3-224-generic", alg_test_hash, 1, HASH_SUITE(sha3_224_tv_template) },
	{ "sha3-256", "sha3-256-generic", alg_test_hash, 1, HASH_SUITE(sha3_256_tv_template) },
	{ "sha3-384", "sha3-384-generic", alg_test_hash, 1, HASH_SUITE(sha3_384_tv_template) },
	{ "sha3-512", "sha3-512-generic", alg_test_hash, 1, HASH_SUITE(sha3_512_tv_template) },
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
		int i = alg_find_test(nalg);
		if (i < 0)
			goto notest;
		if (fips_enabled && !alg_test_descs[i].fips_allowed)
			goto non_fips_alg;
		rc = alg_test_cipher(alg_test_descs + i, driver,
				     (type & ~CRA_TYPE_MASK) | CRA_TYPE_CIPHER, mask | CRA_TYPE_MASK);
		goto test_done;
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

test_done:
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

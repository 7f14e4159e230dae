// The crypto API: the registry and its lookups, the synchronous hash type,
// the hash algorithms and the "hmac" template, the self-test manager, the
// request queue and the counter increment. OpenSSL's libcrypto is the
// reference the hashes and HMACs are compared against over random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

static void mcpy(void *d, const void *s, size_t n)
{
	if (n)
		memcpy(d, s, n);
}

using Bytes = std::vector<unsigned char>;

static Bytes ossl_digest(const char *name, const Bytes &msg)
{
	Bytes out(EVP_MAX_MD_SIZE);
	unsigned int n = 0;
	EVP_Digest(msg.data(), msg.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
	out.resize(n);
	return out;
}

static Bytes ossl_cipher(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in,
			 bool enc)
{
	Bytes out(in.size() + 32);
	int n = 0, m = 0;
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	EVP_CipherInit_ex(c, EVP_get_cipherbyname(name), nullptr, key.data(),
			  iv.empty() ? nullptr : iv.data(), enc);
	EVP_CIPHER_CTX_set_padding(c, 0);
	EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
	EVP_CipherFinal_ex(c, out.data() + n, &m);
	EVP_CIPHER_CTX_free(c);
	out.resize(n + m);
	return out;
}

static Bytes ossl_hmac(const char *name, const Bytes &key, const Bytes &msg)
{
	Bytes out(EVP_MAX_MD_SIZE);
	unsigned int n = 0;
	static const unsigned char empty = 0;
	HMAC(EVP_get_digestbyname(name), key.empty() ? &empty : key.data(), (int)key.size(),
	     msg.data(), msg.size(), out.data(), &n);
	out.resize(n);
	return out;
}

#include "kavro_host.h"
#include "hosted_api.h"
#include "hosted_workqueue.h"
#include <kavro/crypto/algapi.h>
#include <kavro/kthread.h>
#include <kavro/jiffies.h>
#include <kavro/completion.h>
#include <kavro/crypto/kdf_sp800108.h>
#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/md5.h>
#include <kavro/crypto/sha1_base.h>
#include <kavro/crypto/sha2.h>
#include <kavro/crypto/sha512.h>
#include <kavro/err.h>
#include <kavro/string.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/sprintf.h>

#include "crypto_test_env.h"
#include "hosted_procfs.h"
#include <kavro/seq_file.h>

extern "C" int crypto_kdf108_init(void);

namespace {

struct HashCase {
	const char *name;    /* kernel algorithm name */
	const char *ossl;    /* OpenSSL digest name */
	const char *driver;  /* expected driver for the plain hash */
	unsigned int digestsize, blocksize;
};

const HashCase hashes[] = {
	{"md5", "MD5", "md5-generic", 16, 64},
	{"sha1", "SHA1", "sha1-generic", 20, 64},
	{"sha224", "SHA224", "sha224-generic", 28, 64},
	{"sha256", "SHA256", "sha256-generic", 32, 64},
	{"sha384", "SHA384", "sha384-generic", 48, 128},
	{"sha512", "SHA512", "sha512-generic", 64, 128},
	{"sha3-224", "SHA3-224", "sha3-224-generic", 28, 144},
	{"sha3-256", "SHA3-256", "sha3-256-generic", 32, 136},
	{"sha3-384", "SHA3-384", "sha3-384-generic", 48, 104},
	{"sha3-512", "SHA3-512", "sha3-512-generic", 64, 72},
};

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (unsigned char)rng();
	return b;
}

/* Hashes msg in random pieces, each from its own misaligned heap copy. */
Bytes kernel_hash_pieces(struct crypto_shash *tfm, const Bytes &msg, std::mt19937 &rng,
			 bool reimport)
{
	std::vector<unsigned char> descbuf(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *desc = (struct shash_desc *)descbuf.data();
	desc->tfm = tfm;
	Bytes out(crypto_shash_digestsize(tfm));
	Bytes state(crypto_shash_statesize(tfm));

	EXPECT_EQ(crypto_shash_init(desc), 0);
	size_t pos = 0;
	while (pos < msg.size()) {
		size_t len = std::min<size_t>(msg.size() - pos, rng() % 300);
		unsigned off = rng() % 8;
		/* Exactly sized, so ASan sees any read past the piece. */
		std::unique_ptr<unsigned char[]> piece(new unsigned char[off + len + 1]);
		mcpy(piece.get() + off, msg.data() + pos, len);
		EXPECT_EQ(crypto_shash_update(desc, piece.get() + off, (unsigned)len), 0);
		pos += len;
		if (reimport) {
			EXPECT_EQ(crypto_shash_export(desc, state.data()), 0);
			memset(shash_desc_ctx(desc), 0xa5, crypto_shash_descsize(tfm));
			EXPECT_EQ(crypto_shash_import(desc, state.data()), 0);
		}
	}
	EXPECT_EQ(crypto_shash_final(desc, out.data()), 0);
	return out;
}

TEST(CryptoHash, AllocatedByNameFromTheBestTestedImplementation)
{
	for (const auto &h : hashes) {
		struct crypto_shash *tfm = crypto_alloc_shash(h.name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << h.name << ": " << PTR_ERR(tfm);
		EXPECT_STREQ(crypto_shash_driver_name(tfm), h.driver);
		EXPECT_EQ(crypto_shash_digestsize(tfm), h.digestsize) << h.name;
		EXPECT_EQ(crypto_shash_blocksize(tfm), h.blocksize) << h.name;
		EXPECT_TRUE(tfm->base.__crt_alg->cra_flags & CRA_TESTED) << h.name;
		crypto_free_shash(tfm);

		tfm = crypto_alloc_shash(h.driver, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << h.driver;
		crypto_free_shash(tfm);
	}
	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("sha257", 0, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("nosuch(sha256)", 0, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(sha256", 0, 0)), -ENOENT);
	/* Read as "hmac(sha256)", which exists: the build clashes and the name stays unknown. */
	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(sha256)x", 0, 0)), -EEXIST);
}

TEST(CryptoHash, MatchesOpenSslOverRandomMessagesSplitsAndStateReimport)
{
	std::mt19937 rng(20261217);
	/* Lengths around the padding boundaries of both block sizes, then random ones. */
	std::vector<size_t> lens = {0,	 1,   55,  56,  63,	 64,  65,  71,	72,  73,  103, 104,
				    105, 111, 112, 119, 127, 128, 129, 135, 136, 137, 143, 144,
				    145, 1000};
	for (int i = 0; i < 20; i++)
		lens.push_back(rng() % 5000);
	for (const auto &h : hashes) {
		struct crypto_shash *tfm = crypto_alloc_shash(h.name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		for (size_t len : lens) {
			Bytes msg = random_bytes(rng, len);
			Bytes want = ossl_digest(h.ossl, msg);
			Bytes one(h.digestsize);
			ASSERT_EQ(crypto_shash_tfm_digest(tfm, msg.data(), (unsigned)len, one.data()), 0);
			EXPECT_EQ(one, want) << h.name << " one-shot, " << len << " bytes";
			EXPECT_EQ(kernel_hash_pieces(tfm, msg, rng, false), want)
				<< h.name << " in pieces, " << len << " bytes";
			EXPECT_EQ(kernel_hash_pieces(tfm, msg, rng, true), want)
				<< h.name << " in pieces with export/import, " << len << " bytes";
		}
		crypto_free_shash(tfm);
	}
}

TEST(CryptoHash, ZeroMessageDigestsAreTheStandardValues)
{
	struct {
		const char *name;
		const u8 *value;
		unsigned size;
	} cases[] = {
		{"MD5", md5_zero_message_hash, 16}, {"SHA1", sha1_zero_message_hash, 20},
		{"SHA224", sha224_zero_message_hash, 28}, {"SHA256", sha256_zero_message_hash, 32},
		{"SHA384", sha384_zero_message_hash, 48}, {"SHA512", sha512_zero_message_hash, 64},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Bytes(c.value, c.value + c.size), ossl_digest(c.name, Bytes())) << c.name;
}

/* The integrity checksums: the standard check values, chained updates and the empty message. */
TEST(CryptoHash, IntegrityCrcsCheckValuesAndChaining)
{
	struct {
		const char *name;
		Bytes check; /* of "123456789", in this machine's byte order */
	} cases[] = {
		{"crct10dif", {0xdb, 0xd0}},
		{"crc64-rocksoft", {0x88, 0x98, 0x79, 0x0a, 0x86, 0x14, 0x8b, 0xae}},
	};
	const Bytes msg = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	for (const auto &c : cases) {
		struct crypto_shash *tfm = crypto_alloc_shash(c.name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << c.name;
		unsigned int n = crypto_shash_digestsize(tfm);
		ASSERT_EQ(n, c.check.size());
		Bytes out(n);
		ASSERT_EQ(crypto_shash_tfm_digest(tfm, msg.data(), 9, out.data()), 0);
		EXPECT_EQ(out, c.check) << c.name;
		ASSERT_EQ(crypto_shash_tfm_digest(tfm, msg.data(), 0, out.data()), 0);
		EXPECT_EQ(out, Bytes(n, 0)) << c.name << " of nothing";

		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		Bytes fin(n), up(n);
		ASSERT_EQ(crypto_shash_init(desc), 0);
		ASSERT_EQ(crypto_shash_update(desc, msg.data(), 0), 0);
		ASSERT_EQ(crypto_shash_update(desc, msg.data(), 2), 0);
		ASSERT_EQ(crypto_shash_update(desc, msg.data() + 2, 5), 0);
		/* "12" and "34567" went in; finup adds "89" without touching the state. */
		ASSERT_EQ(crypto_shash_finup(desc, msg.data() + 7, 2, up.data()), 0);
		EXPECT_EQ(up, c.check) << c.name << " chained";
		ASSERT_EQ(crypto_shash_update(desc, msg.data() + 7, 2), 0);
		ASSERT_EQ(crypto_shash_final(desc, fin.data()), 0);
		EXPECT_EQ(fin, c.check) << c.name << " update then final";
		crypto_free_shash(tfm);
	}
}

TEST(CryptoHmac, MatchesOpenSslForKeysAroundTheBlockSize)
{
	std::mt19937 rng(7);
	for (const auto &h : hashes) {
		std::string name = std::string("hmac(") + h.name + ")";
		struct crypto_shash *tfm = crypto_alloc_shash(name.c_str(), 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
		EXPECT_EQ(std::string(crypto_shash_driver_name(tfm)),
			  std::string("hmac(") + h.driver + ")");
		for (size_t klen : {size_t(0), size_t(1), size_t(h.blocksize - 1), size_t(h.blocksize),
				    size_t(h.blocksize + 1), size_t(300)}) {
			Bytes key = random_bytes(rng, klen);
			Bytes msg = random_bytes(rng, rng() % 3000);
			ASSERT_EQ(crypto_shash_setkey(tfm, key.data(), (unsigned)klen), 0);
			Bytes want = ossl_hmac(h.ossl, key, msg);
			Bytes got(h.digestsize);
			ASSERT_EQ(crypto_shash_tfm_digest(tfm, msg.data(), (unsigned)msg.size(),
							  got.data()), 0);
			EXPECT_EQ(got, want) << name << " key " << klen << " one-shot";
			EXPECT_EQ(kernel_hash_pieces(tfm, msg, rng, true), want)
				<< name << " key " << klen << " in pieces with export/import";
		}
		crypto_free_shash(tfm);
	}
}

TEST(CryptoHmac, NeedsAKeyAndRefusesAKeyedInnerHash)
{
	struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	u8 out[32];
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"x", 1, out), -ENOKEY);
	EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
	EXPECT_EQ(crypto_shash_digest(desc, (const u8 *)"x", 1, out), -ENOKEY);
	ASSERT_EQ(crypto_shash_setkey(tfm, (const u8 *)"key", 3), 0);
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"x", 1, out), 0);
	crypto_free_shash(tfm);

	/* Unkeyed hashes have no setkey and stay usable after the attempt. */
	tfm = crypto_alloc_shash("sha256", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_shash_setkey(tfm, (const u8 *)"key", 3), -ENOSYS);
	EXPECT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"x", 1, out), 0);
	crypto_free_shash(tfm);

	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(hmac(sha256))", 0, 0)), -EINVAL);
	hosted_take_log();
}

TEST(CryptoHmac, CloneCarriesNoKeyAndUnkeyedCloneIsShared)
{
	struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha1)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_shash_setkey(tfm, (const u8 *)"secret", 6), 0);
	struct crypto_shash *clone = crypto_clone_shash(tfm);
	ASSERT_FALSE(IS_ERR(clone));
	ASSERT_NE(clone, tfm);
	u8 a[20], b[20];
	ASSERT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)"msg", 3, a), 0);
	/* Zeroed pads are no key: the clone refuses to MAC until its own setkey. */
	EXPECT_EQ(crypto_shash_tfm_digest(clone, (const u8 *)"msg", 3, b), -ENOKEY);
	ASSERT_EQ(crypto_shash_setkey(clone, (const u8 *)"secret", 6), 0);
	ASSERT_EQ(crypto_shash_tfm_digest(clone, (const u8 *)"msg", 3, b), 0);
	EXPECT_EQ(memcmp(a, b, 20), 0) << "clone with the same key gives another MAC";
	crypto_free_shash(clone);
	crypto_free_shash(tfm);

	struct crypto_shash *plain = crypto_alloc_shash("sha1", 0, 0);
	ASSERT_FALSE(IS_ERR(plain));
	EXPECT_EQ(crypto_clone_shash(plain), plain);
	crypto_free_shash(plain);
	crypto_free_shash(plain);
}

/* ---- registry ---- */

int dummy_init(struct shash_desc *) { return 0; }
int dummy_update(struct shash_desc *, const u8 *, unsigned int) { return 0; }
int dummy_final(struct shash_desc *desc, u8 *out)
{
	memset(out, 0x42, crypto_shash_digestsize(desc->tfm));
	return 0;
}

struct shash_alg dummy_alg(const char *name, const char *driver, int prio)
{
	struct shash_alg a = {};
	a.init = dummy_init;
	a.update = dummy_update;
	a.final = dummy_final;
	a.descsize = 8;
	a.digestsize = 32;
	crypto_alg_set_names(a.base, name, driver);
	a.base.cra_priority = prio;
	a.base.cra_blocksize = 64;
	return a;
}

TEST(CryptoRegistry, RegistrationChecksRefuseMalformedRecords)
{
	struct Case {
		const char *what;
		void (*edit)(struct shash_alg *);
		int want;
	} cases[] = {
		{"alignmask 1 (hashes take no alignment)", [](struct shash_alg *a) { a->base.cra_alignmask = 1; }, -EINVAL},
		{"descsize 368", [](struct shash_alg *a) { a->descsize = 368; }, 0},
		{"descsize 369", [](struct shash_alg *a) { a->descsize = 369; }, -EINVAL},
		{"digestsize 64", [](struct shash_alg *a) { a->digestsize = 64; }, 0},
		{"digestsize 65", [](struct shash_alg *a) { a->digestsize = 65; }, -EINVAL},
		{"export without import", [](struct shash_alg *a) { a->export_ = [](struct shash_desc *, void *) { return 0; }; }, -EINVAL},
		{"priority -1", [](struct shash_alg *a) { a->base.cra_priority = -1; }, -EINVAL},
		{"blocksize 161", [](struct shash_alg *a) { a->base.cra_blocksize = 161; }, -EINVAL},
		{"empty driver name", [](struct shash_alg *a) { a->base.cra_driver_name[0] = 0; }, -EINVAL},
		{"name equal to another's driver name", [](struct shash_alg *a) { strcpy(a->base.cra_name, "sha256-generic"); }, -EEXIST},
		{"driver name equal to another's name", [](struct shash_alg *a) { strcpy(a->base.cra_driver_name, "sha256"); }, -EEXIST},
		{"same name, new driver name", [](struct shash_alg *a) { strcpy(a->base.cra_name, "sha256"); a->base.cra_priority = 0; }, 0},
	};
	for (const auto &c : cases) {
		struct shash_alg a = dummy_alg("testhash", "testhash-check", 0);
		c.edit(&a);
		int err = crypto_register_shash(&a);
		crypto_test_settle();
		EXPECT_EQ(err, c.want) << c.what;
		if (!err) {
			/* The dummy's digest is wrong for any real name: no vectors for testhash. */
			crypto_unregister_shash(&a);
		}
		hosted_take_log();
	}
}

TEST(CryptoRegistry, GeneralAlignmaskRulesForTypelessCiphers)
{
	struct Case {
		unsigned alignmask, blocksize;
		int want;
	} cases[] = {{0, 16, 0}, {1, 16, 0}, {3, 16, 0}, {15, 16, 0}, {2, 16, -EINVAL},
		     {5, 16, -EINVAL}, {31, 16, -EINVAL}, {0, 17, -EINVAL}};
	for (const auto &c : cases) {
		struct crypto_alg alg = {};
		crypto_alg_set_names(alg, "testcipher", "testcipher-generic");
		alg.cra_flags = CRA_TYPE_CIPHER;
		alg.cra_alignmask = c.alignmask;
		alg.cra_blocksize = c.blocksize;
		EXPECT_EQ(crypto_check_alg(&alg), c.want)
			<< "alignmask " << c.alignmask << " blocksize " << c.blocksize;
	}
	struct crypto_alg alg = {};
	crypto_alg_set_names(alg, "x", "x-generic");
	alg.cra_flags = CRA_TYPE_SHASH;
	alg.cra_type = &crypto_shash_type;
	for (unsigned m : {127u, 128u}) {
		alg.cra_alignmask = m;
		EXPECT_EQ(crypto_check_alg(&alg), m == 127 ? 0 : -EINVAL) << "alignmask " << m;
	}
}

TEST(CryptoRegistry, FailedSelfTestIsReportedAndNeverHandedOut)
{
	/* A "sha256" that answers 0x42... whatever it is fed. */
	struct shash_alg bad = dummy_alg("sha256", "sha256-broken", 1000);
	ASSERT_EQ(crypto_register_shash(&bad), 0);
	crypto_test_settle();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("alg: shash: sha256-broken test failed (wrong result) on test vector 0, cfg=\"init+update+final aligned buffer\""),
		  std::string::npos) << log;
	EXPECT_NE(log.find("alg: self-tests for sha256 using sha256-broken failed (rc=-22)"),
		  std::string::npos) << log;
	EXPECT_FALSE(bad.base.cra_flags & CRA_TESTED);

	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("sha256-broken", 0, 0)), -ELIBBAD);
	struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_shash_driver_name(tfm), "sha256-generic")
		<< "the untested implementation won on priority";
	crypto_free_shash(tfm);
	crypto_unregister_shash(&bad);
	hosted_take_log();
}

/*
 * A self-test that never answers: the lookup waiting on it gives up after
 * 60 seconds (15000 ticks) with -ETIMEDOUT and takes the larval away, so
 * the result that comes later is unexpected and the algorithm stays
 * untested.
 */
volatile bool stuck_go;
void nap()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
int stuck_init(struct shash_desc *desc)
{
	while (!stuck_go)
		std::this_thread::yield();
	return 0;
}

struct stuck_waiter {
	struct completion done;
	long result;
};

int stuck_lookup(void *data)
{
	auto *w = (struct stuck_waiter *)data;
	struct crypto_alg *alg = crypto_alg_mod_lookup("sha256-stuck", 0, 0);
	w->result = PTR_ERR(alg);
	if (!IS_ERR(alg))
		crypto_mod_put(alg);
	complete(&w->done);
	return 0;
}

TEST(CryptoRegistry, SelfTestThatNeverAnswersTimesOutItsWaiters)
{
	struct shash_alg stuck = dummy_alg("sha256", "sha256-stuck", 0);
	stuck.init = stuck_init;
	stuck_go = false;
	ASSERT_EQ(crypto_register_shash(&stuck), 0) << "registration waited for the test";
	static struct stuck_waiter w;
	init_completion(&w.done);
	ASSERT_FALSE(IS_ERR(kthread_run(stuck_lookup, &w, "stuck_lookup")));
	for (int i = 0; i < 200 && !completion_done(&w.done); i++)
		nap();
	EXPECT_FALSE(completion_done(&w.done)) << "the lookup did not wait for the test";
	jiffies = jiffies + 14000;
	for (int i = 0; i < 200 && !completion_done(&w.done); i++)
		nap();
	EXPECT_FALSE(completion_done(&w.done)) << "gave up before 60 seconds";
	jiffies = jiffies + 1001;
	for (int i = 0; i < 5000 && !completion_done(&w.done); i++)
		nap();
	ASSERT_TRUE(completion_done(&w.done));
	EXPECT_EQ(w.result, -ETIMEDOUT);

	stuck_go = true;
	std::string log;
	for (int i = 0; i < 5000 && log.find("Unexpected test result") == std::string::npos; i++) {
		nap();
		log += hosted_take_log();
	}
	EXPECT_NE(log.find("alg: Unexpected test result for sha256-stuck: -22"), std::string::npos)
		<< log;
	EXPECT_FALSE(stuck.base.cra_flags & CRA_TESTED);
	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("sha256-stuck", 0, 0)), -ELIBBAD);
	for (int i = 0; i < 5000 && refcount_read(&stuck.base.cra_refcnt) != 1; i++)
		nap();
	crypto_unregister_shash(&stuck);
	hosted_take_log();
}

TEST(CryptoRegistry, BetterImplementationReplacesInstancesBuiltOnTheWeakerOne)
{
	struct crypto_shash *old = crypto_alloc_shash("hmac(sha512)", 0, 0);
	ASSERT_FALSE(IS_ERR(old));
	EXPECT_STREQ(crypto_shash_driver_name(old), "hmac(sha512-generic)");

	/* A correct, better "sha512": the generic code under another driver name. */
	struct crypto_shash *gen = crypto_alloc_shash("sha512-generic", 0, 0);
	ASSERT_FALSE(IS_ERR(gen));
	struct shash_alg better = *crypto_shash_alg(gen);
	crypto_free_shash(gen);
	better.base.cra_flags = 0;
	better.base.cra_refcnt = {};
	INIT_LIST_HEAD(&better.base.cra_list);
	crypto_alg_set_names(better.base, "sha512", "sha512-better");
	better.base.cra_priority = 200;
	ASSERT_EQ(crypto_register_shash(&better), 0);
	crypto_test_settle();
	EXPECT_TRUE(better.base.cra_flags & CRA_TESTED) << hosted_take_log();

	struct crypto_shash *fresh = crypto_alloc_shash("hmac(sha512)", 0, 0);
	ASSERT_FALSE(IS_ERR(fresh)) << PTR_ERR(fresh);
	EXPECT_STREQ(crypto_shash_driver_name(fresh), "hmac(sha512-better)");

	/* The old transform keeps working on its own references. */
	u8 a[64], b[64];
	ASSERT_EQ(crypto_shash_setkey(old, (const u8 *)"k", 1), 0);
	ASSERT_EQ(crypto_shash_setkey(fresh, (const u8 *)"k", 1), 0);
	ASSERT_EQ(crypto_shash_tfm_digest(old, (const u8 *)"m", 1, a), 0);
	ASSERT_EQ(crypto_shash_tfm_digest(fresh, (const u8 *)"m", 1, b), 0);
	EXPECT_EQ(memcmp(a, b, 64), 0);
	crypto_free_shash(old);
	crypto_free_shash(fresh);

	/* Unregistering the better one tears its instance down too. */
	crypto_unregister_shash(&better);
	hosted_run_work();
	fresh = crypto_alloc_shash("hmac(sha512)", 0, 0);
	ASSERT_FALSE(IS_ERR(fresh));
	EXPECT_STREQ(crypto_shash_driver_name(fresh), "hmac(sha512-generic)");
	crypto_free_shash(fresh);
	hosted_take_log();
}

TEST(CryptoTemplate, InstanceNamesUpTo127Characters)
{
	struct crypto_instance inst = {};
	struct crypto_alg alg = {};
	for (size_t len : {size_t(121), size_t(122)}) {
		/* "hmac(" + name + ")" is len + 6 characters. */
		std::string name(len, 'a');
		crypto_alg_set_names(alg, name.c_str(), name.c_str());
		int want = len + 6 <= 127 ? 0 : -ENAMETOOLONG;
		EXPECT_EQ(crypto_inst_setname(&inst, "hmac", &alg), want) << len + 6 << " characters";
	}
}

TEST(CryptoTemplate, AlgorithmNameAttributeLength)
{
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} a;
	memset(&a, 'x', sizeof(a));
	a.attr.rta_type = CRYPTOA_ALG;
	a.attr.rta_len = 131;
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&a.attr)), -EINVAL);
	a.attr.rta_len = 132;
	const char *name = crypto_attr_alg_name(&a.attr);
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_EQ(strlen(name), 127u);
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
}

/*
 * The manager splits a composed name into the template and its arguments:
 * a template that records what it was given and builds nothing shows the
 * split, and names it cannot parse never reach a template.
 */
std::vector<std::string> probed_args;
u32 probed_type;
int argrec_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	probed_args.clear();
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	probed_type = IS_ERR(algt) ? 0 : algt->type;
	for (int i = 1; tb[i]; i++)
		probed_args.push_back(crypto_attr_alg_name(tb[i]));
	return -EBADMSG;
}

TEST(CryptoTemplate, ManagerSplitsComposedNames)
{
	static struct crypto_template argrec = {
		.list = {}, .instances = {}, .module = nullptr, .create = argrec_create,
		.name = "argrec",
	};
	ASSERT_EQ(crypto_register_template(&argrec), 0);
	std::string many = "argrec(";
	for (int i = 0; i < 31; i++)
		many += i ? ",a" : "a";
	const struct {
		std::string name;
		std::vector<std::string> args; /* empty: not parsed, -ENOENT */
	} cases[] = {
		{"argrec(aes)", {"aes"}},
		{"argrec(hmac(sha256),cbc(aes))", {"hmac(sha256)", "cbc(aes)"}},
		{"argrec(a(b(c,d)),e)", {"a(b(c,d))", "e"}},
		{"argrec(aes)xyz", {"aes"}},
		{many + ")", std::vector<std::string>(31, "a")},
		{many + ",a)", {}},
		{"argrec", {}},
		{"(aes)", {}},
		{"argrec()", {}},
		{"argrec(aes", {}},
		{"argrec(aes;x)", {}},
		{"argrec(a(b)c)", {}},
		{"argrec(a(b)", {}},
		{"argrec(a,)", {}},
	};
	for (const auto &c : cases) {
		probed_args.clear();
		struct crypto_tfm *tfm = crypto_alloc_base(c.name.c_str(), 0, 0);
		EXPECT_EQ(PTR_ERR(tfm), c.args.empty() ? -ENOENT : -EBADMSG) << c.name;
		EXPECT_EQ(probed_args, c.args) << c.name;
	}
	/* The template sees the lookup's flags with the larval bit, never the tested bit. */
	crypto_alloc_base("argrec(aes)", CRA_TYPE_AEAD, CRA_TYPE_MASK);
	EXPECT_EQ(probed_type & (CRA_LARVAL | CRA_TESTED | CRA_TYPE_MASK),
		  (u32)(CRA_LARVAL | CRA_TYPE_AEAD));
	crypto_unregister_template(&argrec);
	hosted_take_log();
}

/* ---- queue and counter ---- */

TEST(CryptoQueue, BacklogWhenFull)
{
	struct crypto_queue q;
	crypto_init_queue(&q, 2);
	struct crypto_async_request r[5] = {};
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
	EXPECT_EQ(q.qlen, 0u);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[2]), -ENOSPC);
	EXPECT_EQ(q.qlen, 2u);
	r[3].flags = r[4].flags = CRT_REQ_MAY_BACKLOG;
	EXPECT_EQ(crypto_enqueue_request(&q, &r[3]), -EBUSY);
	EXPECT_EQ(q.backlog, &r[3].list);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[4]), -EBUSY);
	EXPECT_EQ(q.backlog, &r[3].list) << "a later backlogged request moved the backlog head";
	EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
	EXPECT_EQ(q.backlog, &r[4].list);
}

TEST(CryptoInc, BigEndianCarry)
{
	struct Case {
		std::vector<u8> in, out;
	} cases[] = {
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
		 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
		{{0, 0xff, 0xff}, {1, 0, 0}},
		{{0, 0, 0xff, 0xff, 0xff, 0xff}, {0, 1, 0, 0, 0, 0}},
		{{0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0}},
		{{0x12, 0x34, 0x56, 0x78, 0x9a}, {0x12, 0x34, 0x56, 0x78, 0x9b}},
		{{}, {}},
	};
	for (auto &c : cases) {
		/* Exactly sized and odd-aligned, for ASan. */
		std::unique_ptr<u8[]> buf(new u8[c.in.size() + 1]);
		mcpy(buf.get() + 1, c.in.data(), c.in.size());
		crypto_inc(buf.get() + 1, (unsigned)c.in.size());
		EXPECT_EQ(std::vector<u8>(buf.get() + 1, buf.get() + 1 + c.in.size()), c.out);
	}
}

/* ---- symmetric ciphers ---- */

/*
 * A message laid out over a scatterlist: random pieces (some empty), each
 * at a random offset in its own page-sized-plus buffer, some crossing a
 * page boundary; exactly sized so that ASan sees any access past a piece.
 */
struct SgLayout {
	std::vector<std::unique_ptr<u8[]>> bufs;
	std::vector<u8 *> pieces;
	std::vector<unsigned> lens;
	std::vector<struct scatterlist> sg;

	SgLayout(const Bytes &data, std::mt19937 &rng, bool crossing)
	{
		size_t pos = 0;
		do {
			unsigned len = std::min<size_t>(data.size() - pos, rng() % 3 == 0 ? 0 : rng() % 70);
			if (rng() % 8 == 0)
				len = std::min<size_t>(data.size() - pos, 5000);
			unsigned off = crossing ? 4096 - (rng() % 24) : rng() % 16;
			bufs.emplace_back(new u8[off + len + 1]);
			/* Page-aligned storage so that the offset really crosses. */
			u8 *base = bufs.back().get();
			pieces.push_back(base + off);
			lens.push_back(len);
			mcpy(base + off, data.data() + pos, len);
			pos += len;
		} while (pos < data.size());
		sg.resize(pieces.size());
		sg_init_table(sg.data(), (unsigned)sg.size());
		for (size_t i = 0; i < sg.size(); i++)
			sg_set_page(&sg[i], virt_to_page(pieces[i]), lens[i],
				    (unsigned)((unsigned long)pieces[i] & 4095));
	}
	Bytes gather() const
	{
		Bytes out;
		for (size_t i = 0; i < pieces.size(); i++)
			out.insert(out.end(), pieces[i], pieces[i] + lens[i]);
		return out;
	}
};

struct ModeCase {
	const char *kname;  /* kernel template name */
	const char *ossl;   /* OpenSSL cipher, %d for key bits */
	bool stream;        /* any length */
	unsigned ivsize;
};

const ModeCase modes[] = {
	{"ecb(aes)", "aes-%d-ecb", false, 0},
	{"cbc(aes)", "aes-%d-cbc", false, 16},
	{"ctr(aes)", "aes-%d-ctr", true, 16},
};

int skcipher_run(struct crypto_skcipher *tfm, struct scatterlist *src, struct scatterlist *dst,
		 unsigned len, u8 *iv, bool enc)
{
	struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
	EXPECT_NE(req, nullptr);
	skcipher_request_set_callback(req, CRT_REQ_MAY_SLEEP, nullptr, nullptr);
	skcipher_request_set_crypt(req, src, dst, len, iv);
	int err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
	skcipher_request_free(req);
	return err;
}

TEST(CryptoSkcipher, ModesMatchOpenSslOverOddScatterlistsInAndOutOfPlace)
{
	std::mt19937 rng(3686);
	for (const auto &m : modes) {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher(m.kname, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << m.kname << ": " << PTR_ERR(tfm) << hosted_take_log();
		EXPECT_EQ(crypto_skcipher_ivsize(tfm), m.ivsize) << m.kname;
		for (int round = 0; round < 60; round++) {
			unsigned keylen = 16 + 8 * (round % 3);
			char oname[32];
			snprintf(oname, sizeof(oname), m.ossl, keylen * 8);
			Bytes key = random_bytes(rng, keylen);
			Bytes iv = random_bytes(rng, m.ivsize);
			if (round == 5 && m.stream)
				iv.assign(16, 0xff); /* the counter wraps through every byte */
			size_t len = rng() % 9000;
			if (!m.stream)
				len -= len % 16;
			Bytes pt = random_bytes(rng, len);
			Bytes want = ossl_cipher(oname, key, iv, pt, true);
			ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), keylen), 0);

			bool inplace = round % 2;
			SgLayout src(pt, rng, round % 4 == 3);
			SgLayout dst(Bytes(len, 0xee), rng, round % 5 == 4);
			Bytes kiv = iv;
			ASSERT_EQ(skcipher_run(tfm, src.sg.data(), inplace ? src.sg.data() : dst.sg.data(),
					       (unsigned)len, kiv.data(), true), 0);
			Bytes got = inplace ? src.gather() : dst.gather();
			EXPECT_EQ(got, want) << m.kname << " encrypt, " << len << " bytes, key "
					     << keylen << (inplace ? " in place" : " out of place");
			if (!inplace)
				EXPECT_EQ(src.gather(), pt) << m.kname << ": the source was written";

			/* The returned IV continues the stream as one longer message would. */
			if (m.ivsize && len) {
				Bytes more = random_bytes(rng, 32);
				Bytes joined = pt;
				joined.insert(joined.end(), more.begin(), more.end());
				Bytes whole = ossl_cipher(oname, key, iv, joined, true);
				SgLayout tail(more, rng, false);
				ASSERT_EQ(skcipher_run(tfm, tail.sg.data(), tail.sg.data(), 32, kiv.data(),
						       true), 0);
				if (m.stream && len % 16)
					; /* a partial block's keystream is not carried over */
				else
					EXPECT_EQ(tail.gather(), Bytes(whole.end() - 32, whole.end()))
						<< m.kname << ": the output IV does not continue the stream";
			}

			/* And back. */
			SgLayout back(want, rng, round % 3 == 0);
			Bytes div = iv;
			ASSERT_EQ(skcipher_run(tfm, back.sg.data(), back.sg.data(), (unsigned)len,
					       div.data(), false), 0);
			EXPECT_EQ(back.gather(), pt) << m.kname << " decrypt, " << len << " bytes";
		}
		crypto_free_skcipher(tfm);
	}
}

TEST(CryptoSkcipher, Rfc3686MatchesCounterModeWithItsCounterBlock)
{
	std::mt19937 rng(5);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm) << hosted_take_log();
	EXPECT_EQ(crypto_skcipher_ivsize(tfm), 8u);
	for (unsigned keylen : {20u, 28u, 36u}) {
		Bytes key = random_bytes(rng, keylen);
		Bytes iv = random_bytes(rng, 8);
		Bytes pt = random_bytes(rng, 1 + rng() % 2000);
		Bytes block(key.end() - 4, key.end());
		block.insert(block.end(), iv.begin(), iv.end());
		block.insert(block.end(), {0, 0, 0, 1});
		char oname[32];
		snprintf(oname, sizeof(oname), "aes-%u-ctr", (keylen - 4) * 8);
		Bytes want = ossl_cipher(oname, Bytes(key.begin(), key.end() - 4), block, pt, true);
		ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), keylen), 0);
		SgLayout src(pt, rng, false);
		Bytes kiv = iv;
		ASSERT_EQ(skcipher_run(tfm, src.sg.data(), src.sg.data(), (unsigned)pt.size(), kiv.data(),
				       true), 0);
		EXPECT_EQ(src.gather(), want) << "key " << keylen;
		EXPECT_EQ(kiv, iv) << "the caller's 8-byte IV was changed";
	}
	EXPECT_EQ(crypto_skcipher_setkey(tfm, (const u8 *)"abc", 3), -EINVAL);
	crypto_free_skcipher(tfm);
	/* "aes" is a single-block cipher, not a symmetric key cipher of any IV size. */
	EXPECT_EQ(PTR_ERR(crypto_alloc_skcipher("rfc3686(aes)", 0, 0)), -ENOENT);
	hosted_take_log();
}

TEST(CryptoSkcipher, KeysLengthsAndShortData)
{
	u8 buf[20] = {}, iv[16] = {};
	struct scatterlist sg;
	sg_init_one(&sg, buf, sizeof(buf));
	Bytes key(16, 7);
	Bytes longkey(33, 7);

	/*
	 * A native algorithm refuses a key length outside its range before
	 * touching the key; a linear one ("cbc") hands every key to its own
	 * setkey, and any failure there leaves the transform without a key.
	 */
	const struct {
		const char *name;
		bool linear;
		bool stream;
	} algs[] = {{"ctr(aes)", false, true}, {"cbc(aes)", true, false}};
	for (const auto &a : algs) {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher(a.name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << a.name;
		EXPECT_EQ(skcipher_run(tfm, &sg, &sg, 16, iv, true), -ENOKEY) << a.name;
		ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
		EXPECT_EQ(crypto_skcipher_setkey(tfm, longkey.data(), 33), -EINVAL);
		EXPECT_EQ(skcipher_run(tfm, &sg, &sg, 16, iv, true), a.linear ? -ENOKEY : 0)
			<< a.name << ": key after a length outside the range";
		ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
		EXPECT_EQ(skcipher_run(tfm, &sg, &sg, 20, iv, true), a.stream ? 0 : -EINVAL)
			<< a.name << ": 20 bytes";
		EXPECT_EQ(skcipher_run(tfm, &sg, &sg, 0, iv, true), 0) << "empty request";
		/* A key the cipher itself refuses leaves the transform without one. */
		EXPECT_EQ(crypto_skcipher_setkey(tfm, longkey.data(), 17), -EINVAL);
		EXPECT_EQ(skcipher_run(tfm, &sg, &sg, 16, iv, true), -ENOKEY) << a.name;
		crypto_free_skcipher(tfm);
	}

	struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
	ASSERT_FALSE(IS_ERR(aes));
	EXPECT_EQ(crypto_cipher_setkey(aes, key.data(), 33), -EINVAL);
	/* A misaligned block in place gives the aligned result and touches nothing else. */
	ASSERT_EQ(crypto_cipher_setkey(aes, key.data(), 16), 0);
	u8 aligned[16] = {1, 2, 3}, out[16];
	u8 odd[18] = {0x55, 1, 2, 3};
	odd[17] = 0x55;
	crypto_cipher_encrypt_one(aes, out, aligned);
	crypto_cipher_encrypt_one(aes, odd + 1, odd + 1);
	EXPECT_EQ(memcmp(out, odd + 1, 16), 0);
	EXPECT_EQ(odd[0], 0x55);
	EXPECT_EQ(odd[17], 0x55);
	crypto_free_cipher(aes);
}

TEST(CryptoScatterwalk, FastForwardAndCopyAcrossEntries)
{
	u8 a[10], b[22], c[5];
	for (int i = 0; i < 37; i++)
		(i < 10 ? a[i] : i < 32 ? b[i - 10] : c[i - 32]) = (u8)i;
	struct scatterlist sg[3], tmp[2];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], virt_to_page(a), 10, (unsigned)((unsigned long)a & 4095));
	sg_set_page(&sg[1], virt_to_page(b), 22, (unsigned)((unsigned long)b & 4095));
	sg_set_page(&sg[2], virt_to_page(c), 5, (unsigned)((unsigned long)c & 4095));

	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 32), &sg[2]) << "an entry boundary gives the entry";
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 0), &sg[0]);
	struct scatterlist *mid = scatterwalk_ffwd(tmp, sg, 13);
	EXPECT_EQ(mid, tmp);
	EXPECT_EQ(mid->length, 19u);

	for (unsigned start = 0; start <= 37; start++) {
		for (unsigned n : {0u, 1u, 9u, 22u, 37u}) {
			if (start + n > 37)
				continue;
			u8 out[40] = {};
			scatterwalk_map_and_copy(out, sg, start, n, 0);
			for (unsigned i = 0; i < n; i++)
				ASSERT_EQ(out[i], start + i) << "start " << start << " n " << n;
		}
	}
	u8 in[5] = {90, 91, 92, 93, 94};
	scatterwalk_map_and_copy(in, sg, 8, 5, 1);
	EXPECT_EQ(a[8], 90);
	EXPECT_EQ(a[9], 91);
	EXPECT_EQ(b[0], 92);
	EXPECT_EQ(b[2], 94);
	EXPECT_EQ(b[3], 13) << "wrote past the copy";
}

} // namespace

/* SP 800-108 counter mode against OpenSSL's KBKDF, with the key and block edge cases. */
TEST(Kdf108, MatchesOpenSslAndRefusesBadKeys)
{
	std::mt19937 rng(108);
	struct crypto_shash *kmd = crypto_alloc_shash("hmac(sha256)", 0, 0);
	ASSERT_FALSE(IS_ERR(kmd));
	Bytes key = random_bytes(rng, 32);
	u8 ikm = 1;
	EXPECT_EQ(crypto_kdf108_setkey(kmd, key.data(), 31, nullptr, 0), -EINVAL);
	EXPECT_EQ(crypto_kdf108_setkey(kmd, key.data(), 32, &ikm, 1), -EINVAL);
	u8 out1[16];
	struct kvec none = {};
	EXPECT_EQ(crypto_kdf108_ctr_generate(kmd, &none, 0, out1, 16), -ENOKEY) << "no key yet";
	ASSERT_EQ(crypto_kdf108_setkey(kmd, key.data(), 32, nullptr, 0), 0);

	for (size_t dlen : {size_t(0), size_t(16), size_t(32), size_t(33), size_t(64), size_t(100)}) {
		Bytes label = random_bytes(rng, 7), context = random_bytes(rng, 21);
		struct kvec info[2] = {{label.data(), label.size()}, {context.data(), context.size()}};
		Bytes got(dlen + 1, 0xa5);
		ASSERT_EQ(crypto_kdf108_ctr_generate(kmd, info, 2, got.data(), (unsigned)dlen), 0);
		EXPECT_EQ(got[dlen], 0xa5) << "wrote past the output";
		got.resize(dlen);

		Bytes fixed = label;
		fixed.insert(fixed.end(), context.begin(), context.end());
		Bytes want(dlen);
		if (dlen) {
			EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
			EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
			int zero = 0;
			OSSL_PARAM p[] = {
				OSSL_PARAM_construct_utf8_string("mode", (char *)"counter", 0),
				OSSL_PARAM_construct_utf8_string("mac", (char *)"HMAC", 0),
				OSSL_PARAM_construct_utf8_string("digest", (char *)"SHA256", 0),
				OSSL_PARAM_construct_octet_string("key", key.data(), key.size()),
				/* The fixed input whole, with no separator or length of its own. */
				OSSL_PARAM_construct_octet_string("salt", fixed.data(), fixed.size()),
				OSSL_PARAM_construct_int("use-l", &zero),
				OSSL_PARAM_construct_int("use-separator", &zero),
				OSSL_PARAM_construct_end(),
			};
			ASSERT_EQ(EVP_KDF_derive(kctx, want.data(), dlen, p), 1);
			EVP_KDF_CTX_free(kctx);
			EVP_KDF_free(kdf);
		}
		EXPECT_EQ(got, want) << dlen << " bytes";
	}
	crypto_free_shash(kmd);
	EXPECT_EQ(crypto_kdf108_init(), 0) << "the start-up known answer";
}

/* /proc/crypto: one block per record, the kind's own lines from its show operation. */
TEST(CryptoProc, ListingHasABlockPerRecord)
{
	const struct seq_operations *ops = hosted_proc_seq_ops("crypto");
	ASSERT_NE(ops, nullptr) << "the late start-up made no /proc/crypto";
	std::vector<char> buf(1 << 20);
	struct seq_file m = {};
	m.buf = buf.data();
	m.size = buf.size();
	loff_t pos = 0;
	for (void *p = ops->start(&m, &pos); p; p = ops->next(&m, p, &pos))
		ASSERT_EQ(ops->show(&m, p), 0);
	ops->stop(&m, nullptr);
	ASSERT_LT(m.count, m.size) << "listing overflowed the test's buffer";
	std::string text(buf.data(), m.count);

	auto block_of = [&](const std::string &driver) {
		size_t at = text.find("driver       : " + driver + "\n");
		if (at == std::string::npos)
			return std::string();
		size_t start = text.rfind("name ", at);
		size_t end = text.find("\n\n", at);
		return text.substr(start, end - start + 2);
	};
	std::string sha = block_of("sha256-generic");
	std::string refcnt = sha.substr(sha.find("refcnt"), sha.find('\n', sha.find("refcnt")) -
								 sha.find("refcnt") + 1);
	EXPECT_EQ(sha, "name         : sha256\n"
		       "driver       : sha256-generic\n"
		       "module       : kernel\n"
		       "priority     : 100\n" +
			       refcnt +
			       "selftest     : passed\n"
			       "internal     : no\n"
			       "type         : shash\n"
			       "blocksize    : 64\n"
			       "digestsize   : 32\n\n");
	EXPECT_NE(block_of("aes-generic").find("type         : cipher\n"
					       "blocksize    : 16\n"
					       "min keysize  : 16\n"
					       "max keysize  : 32\n"),
		  std::string::npos);
	/* Linear ciphers: no async or walksize lines. */
	EXPECT_NE(block_of("cbc(ecb(aes-generic))").find("type         : lskcipher\n"
							  "blocksize    : 16\n"
							  "min keysize  : 16\n"
							  "max keysize  : 32\n"
							  "ivsize       : 16\n"
							  "chunksize    : 16\n"
							  "statesize    : 0\n\n"),
		  std::string::npos);
	EXPECT_NE(block_of("ctr(aes-generic)").find("type         : skcipher\n"
						     "async        : no\n"
						     "blocksize    : 1\n"),
		  std::string::npos);
	EXPECT_NE(block_of("lzo-generic").find("type         : compression\n"), std::string::npos);
	EXPECT_NE(block_of("lzo-rle-scomp").find("type         : scomp\n"), std::string::npos);
	EXPECT_EQ(text.find("fips         :"), std::string::npos) << "no fips line outside FIPS mode";
	EXPECT_EQ(text.find("type         : unknown"), std::string::npos);
}

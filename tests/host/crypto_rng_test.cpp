// Random number generators: the rng kind with its shared default generator,
// and the SP 800-90A generators compared with OpenSSL's over random
// entropy, nonces, personalisation strings and additional input, through
// instantiation, generation, reseeding and prediction resistance.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

/* OpenSSL's generator of one mechanism over a test source whose bytes we choose. */
class OsslDrbg {
public:
	OsslDrbg(const char *rand, const char *param, const char *value, unsigned int strength)
		: strength_(strength)
	{
		test_ = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
		parent_ = EVP_RAND_CTX_new(test_, nullptr);
		drbg_ = EVP_RAND_fetch(nullptr, rand, nullptr);
		ctx_ = EVP_RAND_CTX_new(drbg_, parent_);
		OSSL_PARAM q[3], *qq = q;
		if (std::string(rand) == "HMAC-DRBG")
			*qq++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, (char *)"HMAC", 0);
		*qq++ = OSSL_PARAM_construct_utf8_string(param, (char *)value, 0);
		*qq = OSSL_PARAM_construct_end();
		EXPECT_TRUE(EVP_RAND_CTX_set_params(ctx_, q));
	}
	~OsslDrbg()
	{
		EVP_RAND_CTX_free(ctx_);
		EVP_RAND_free(drbg_);
		EVP_RAND_CTX_free(parent_);
		EVP_RAND_free(test_);
	}

	void source(const Bytes &ent, const Bytes &nonce = Bytes())
	{
		unsigned int strength = 256;
		OSSL_PARAM p[4], *q = p;
		*q++ = OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength);
		*q++ = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
							 (void *)ent.data(), ent.size());
		if (!nonce.empty())
			*q++ = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
								 (void *)nonce.data(), nonce.size());
		*q = OSSL_PARAM_construct_end();
		ASSERT_TRUE(EVP_RAND_CTX_set_params(parent_, p));
		if (!parent_up_) {
			ASSERT_TRUE(EVP_RAND_instantiate(parent_, 256, 0, nullptr, 0, nullptr));
			parent_up_ = true;
		}
	}

	void instantiate(bool pr, const Bytes &pers)
	{
		/* An absent personalisation string would get OpenSSL's own default one. */
		static const unsigned char none = 0;
		ASSERT_TRUE(EVP_RAND_instantiate(ctx_, strength_, pr,
						 pers.empty() ? &none : pers.data(), pers.size(),
						 nullptr));
	}

	Bytes generate(size_t n, bool pr, const Bytes &addtl)
	{
		Bytes out(n);
		EXPECT_TRUE(EVP_RAND_generate(ctx_, out.data(), n, strength_, pr, addtl.data(),
					      addtl.size()));
		return out;
	}

	void reseed(const Bytes &addtl)
	{
		ASSERT_TRUE(EVP_RAND_reseed(ctx_, 0, nullptr, 0, addtl.data(), addtl.size()));
	}

private:
	unsigned int strength_;
	bool parent_up_ = false;
	EVP_RAND *test_, *drbg_;
	EVP_RAND_CTX *parent_, *ctx_;
};

} // namespace

#include "kavro_host.h"
#include "crypto_test_env.h"
#include "hosted_random.h"
#include <kavro/crypto/drbg.h>
#include <kavro/crypto/rng.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>

namespace {

struct Mech {
	const char *core; /* the kernel's core name */
	const char *rand, *param, *value;
	unsigned int strength, entropylen, noncelen;
};

const Mech mechs[] = {
	{"ctr_aes128", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-128-CTR", 128, 16, 8},
	{"ctr_aes192", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-192-CTR", 192, 24, 12},
	{"ctr_aes256", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-256-CTR", 256, 32, 16},
	{"sha384", "HASH-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA384", 256, 32, 16},
	{"sha512", "HASH-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA512", 256, 32, 16},
	{"sha256", "HASH-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA256", 256, 32, 16},
	{"hmac_sha384", "HMAC-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA384", 256, 32, 16},
	{"hmac_sha256", "HMAC-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA256", 256, 32, 16},
	{"hmac_sha512", "HMAC-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA512", 256, 32, 16},
};

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (unsigned char)rng();
	return b;
}

Bytes concat(const Bytes &a, const Bytes &b)
{
	Bytes r = a;
	r.insert(r.end(), b.begin(), b.end());
	return r;
}

struct crypto_rng *alloc_drbg(const Mech &m, bool pr)
{
	std::string name = std::string(pr ? "drbg_pr_" : "drbg_nopr_") + m.core;
	struct crypto_rng *tfm = crypto_alloc_rng(name.c_str(), 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
	return tfm;
}

struct drbg_state *state_of(struct crypto_rng *tfm)
{
	return (struct drbg_state *)crypto_rng_ctx(tfm);
}

/*
 * Test entropy stays referenced, not copied, by the generator: each
 * buffer handed over lives until the generator is freed.
 */
struct Kept {
	std::vector<Bytes> bufs;
	const Bytes &keep(Bytes b)
	{
		bufs.push_back(std::move(b));
		return bufs.back();
	}
	Kept() { bufs.reserve(64); }
};

} // namespace

TEST(Drbg, EveryMechanismMatchesOpenSslThroughGenerateReseedAndLongRequests)
{
	std::mt19937 rng(90);
	for (const auto &m : mechs) {
		for (int round = 0; round < 3; round++) {
			SCOPED_TRACE(std::string(m.core) + " round " + std::to_string(round));
			Kept kept;
			Bytes ent = random_bytes(rng, m.entropylen), nonce = random_bytes(rng, m.noncelen);
			/* Round 1 has no personalisation string, round 2 a long one. */
			Bytes pers = random_bytes(rng, round == 1 ? 0 : round == 2 ? 300 : 17);

			OsslDrbg ref(m.rand, m.param, m.value, m.strength);
			ref.source(ent, nonce);
			ref.instantiate(false, pers);

			struct crypto_rng *tfm = alloc_drbg(m, false);
			ASSERT_FALSE(IS_ERR(tfm));
			const Bytes &seed = kept.keep(concat(ent, nonce));
			crypto_rng_set_entropy(tfm, seed.data(), (unsigned)seed.size());
			ASSERT_EQ(crypto_rng_reset(tfm, pers.data(), (unsigned)pers.size()), 0);

			for (size_t len : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(64),
					   size_t(255), size_t(256), size_t(257), size_t(1000),
					   size_t(4099)}) {
				Bytes addtl = random_bytes(rng, (len & 1) ? 0 : 1 + rng() % 100);
				Bytes got(len);
				ASSERT_EQ(crypto_rng_generate(tfm, addtl.data(), (unsigned)addtl.size(),
							      got.data(), (unsigned)len), 0);
				EXPECT_EQ(got, ref.generate(len, false, addtl)) << len << " bytes";
			}

			/* A later seed call reseeds: test entropy plus the seed as additional input. */
			Bytes ent2 = random_bytes(rng, m.entropylen), addtl = random_bytes(rng, 40);
			const Bytes &seed2 = kept.keep(ent2);
			crypto_rng_set_entropy(tfm, seed2.data(), (unsigned)seed2.size());
			ASSERT_EQ(crypto_rng_reset(tfm, addtl.data(), (unsigned)addtl.size()), 0);
			ref.source(ent2);
			ref.reseed(addtl);
			Bytes got(333);
			ASSERT_EQ(crypto_rng_get_bytes(tfm, got.data(), 333), 0);
			EXPECT_EQ(got, ref.generate(333, false, Bytes())) << "after the reseed";

			/* Above 64 KiB a request is served in chunks, each a request of its own. */
			size_t ctr = state_of(tfm)->reseed_ctr;
			Bytes big(200000);
			ASSERT_EQ(crypto_rng_get_bytes(tfm, big.data(), (unsigned)big.size()), 0);
			EXPECT_EQ(state_of(tfm)->reseed_ctr, ctr + 4);
			Bytes want;
			for (size_t chunk : {65536, 65536, 65536, 3392}) {
				Bytes part = ref.generate(chunk, false, Bytes());
				want.insert(want.end(), part.begin(), part.end());
			}
			EXPECT_TRUE(big == want) << "chunked request";
			crypto_free_rng(tfm);
		}
	}
}

TEST(Drbg, PredictionResistanceReseedsBeforeEveryRequest)
{
	std::mt19937 rng(91);
	for (const auto &m : mechs) {
		SCOPED_TRACE(m.core);
		Kept kept;
		Bytes ent = random_bytes(rng, m.entropylen), nonce = random_bytes(rng, m.noncelen);
		Bytes pers = random_bytes(rng, 20);
		OsslDrbg ref(m.rand, m.param, m.value, m.strength);
		ref.source(ent, nonce);
		ref.instantiate(true, pers);

		struct crypto_rng *tfm = alloc_drbg(m, true);
		ASSERT_FALSE(IS_ERR(tfm));
		const Bytes &seed = kept.keep(concat(ent, nonce));
		crypto_rng_set_entropy(tfm, seed.data(), (unsigned)seed.size());
		ASSERT_EQ(crypto_rng_reset(tfm, pers.data(), (unsigned)pers.size()), 0);
		for (int i = 0; i < 4; i++) {
			const Bytes &fresh = kept.keep(random_bytes(rng, m.entropylen));
			Bytes addtl = random_bytes(rng, i == 2 ? 0 : 32);
			crypto_rng_set_entropy(tfm, fresh.data(), (unsigned)fresh.size());
			ref.source(fresh);
			Bytes got(100);
			ASSERT_EQ(crypto_rng_generate(tfm, addtl.data(), (unsigned)addtl.size(),
						      got.data(), 100), 0);
			EXPECT_EQ(got, ref.generate(100, true, addtl)) << "request " << i;
			EXPECT_EQ(state_of(tfm)->reseed_ctr, 2u) << "reseeded before the request";
		}
		crypto_free_rng(tfm);
	}
}

TEST(Drbg, RefusesUseBeforeSeedingAndEmptyRequests)
{
	struct crypto_rng *tfm = alloc_drbg(mechs[7], false);
	ASSERT_FALSE(IS_ERR(tfm));
	u8 out[16];
	EXPECT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), -EINVAL) << "never seeded";
	ASSERT_EQ(crypto_rng_reset(tfm, nullptr, 0), 0);
	EXPECT_EQ(crypto_rng_get_bytes(tfm, out, 0), -EINVAL) << "no bytes asked";
	EXPECT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	crypto_free_rng(tfm);
}

TEST(Drbg, SeededBeforeTheSystemGeneratorIsReadyReseedsOnceItIs)
{
	hosted_rng_ready = false;
	struct crypto_rng *tfm = alloc_drbg(mechs[8], false);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_rng_reset(tfm, nullptr, 0), 0);
	struct drbg_state *drbg = state_of(tfm);
	EXPECT_EQ(drbg->seeded, DRBG_SEED_STATE_PARTIAL);
	EXPECT_EQ(drbg->reseed_threshold, 50u);

	/* Still not ready: 50 requests on the partial seed, the 51st reseeds fully. */
	u8 out[8];
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	EXPECT_EQ(drbg->reseed_ctr, 51u);
	ASSERT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	EXPECT_EQ(drbg->reseed_ctr, 2u) << "the 51st request reseeded first";
	EXPECT_EQ(drbg->seeded, DRBG_SEED_STATE_PARTIAL);

	/* Ready: the next request reseeds from the system generator alone. */
	hosted_rng_ready = true;
	ASSERT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	EXPECT_EQ(drbg->seeded, DRBG_SEED_STATE_FULL);
	EXPECT_EQ(drbg->reseed_threshold, DRBG_MAX_REQUESTS);
	EXPECT_EQ(drbg->reseed_ctr, 2u);

	/* Five minutes after the last seeding a request reseeds again. */
	drbg->last_seed_time = jiffies - DRBG_NOPR_RESEED_INTERVAL_SECONDS * HZ - 1;
	ASSERT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	EXPECT_EQ(drbg->reseed_ctr, 2u);
	crypto_free_rng(tfm);
}

TEST(Drbg, DriverNamesAndPriorities)
{
	struct {
		const char *driver;
		int core;
		bool pr;
		int priority;
	} cases[] = {
		{"drbg_pr_ctr_aes128", 0, true, 200},
		{"drbg_pr_hmac_sha512", 8, true, 208},
		{"drbg_nopr_ctr_aes128", 0, false, 209},
		{"drbg_nopr_sha256", 5, false, 214},
		{"drbg_nopr_hmac_sha512", 8, false, 217},
	};
	for (const auto &c : cases) {
		int core = 0;
		bool pr = false;
		drbg_convert_tfm_core(c.driver, &core, &pr);
		EXPECT_EQ(core, c.core) << c.driver;
		EXPECT_EQ(pr, c.pr) << c.driver;
		struct crypto_alg *alg = crypto_alg_mod_lookup(c.driver, CRA_TESTED, CRA_TESTED);
		ASSERT_FALSE(IS_ERR(alg)) << c.driver;
		EXPECT_EQ(alg->cra_priority, c.priority) << c.driver;
		EXPECT_STREQ(alg->cra_name, "stdrng");
		crypto_mod_put(alg);
	}
	/* The plain name gives the strongest: no prediction resistance, HMAC-SHA512. */
	struct crypto_rng *tfm = crypto_alloc_rng("stdrng", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm)), "drbg_nopr_hmac_sha512");
	crypto_free_rng(tfm);
}

TEST(RngType, DefaultGeneratorIsSharedUntilDeleted)
{
	ASSERT_EQ(crypto_get_default_rng(), 0);
	struct crypto_rng *first = crypto_default_rng;
	ASSERT_NE(first, nullptr);
	ASSERT_EQ(crypto_get_default_rng(), 0);
	EXPECT_EQ(crypto_default_rng, first) << "created once";
	EXPECT_EQ(state_of(first)->seeded, DRBG_SEED_STATE_FULL) << "seeded on creation";

	u8 a[32], b[32];
	ASSERT_EQ(crypto_rng_get_bytes(crypto_default_rng, a, sizeof(a)), 0);
	ASSERT_EQ(crypto_rng_get_bytes(crypto_default_rng, b, sizeof(b)), 0);
	EXPECT_NE(memcmp(a, b, sizeof(a)), 0);

	crypto_put_default_rng();
	EXPECT_EQ(crypto_del_default_rng(), -EBUSY) << "one user left";
	EXPECT_EQ(crypto_default_rng, first);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_default_rng, first) << "kept at count 0";
	EXPECT_EQ(crypto_del_default_rng(), 0);
	EXPECT_EQ(crypto_default_rng, nullptr);

	ASSERT_EQ(crypto_get_default_rng(), 0);
	EXPECT_NE(crypto_default_rng, nullptr);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_del_default_rng(), 0);
}

TEST(RngType, RegistrationAndListing)
{
	struct rng_alg big = {};
	crypto_alg_set_names(big.base, "toolarge", "toolarge-test");
	big.seedsize = RNG_MAX_SEEDSIZE + 1;
	EXPECT_EQ(crypto_register_rng(&big), -EINVAL);

	struct crypto_alg *alg = crypto_alg_mod_lookup("drbg_nopr_sha256", CRA_TESTED, CRA_TESTED);
	ASSERT_FALSE(IS_ERR(alg));
	EXPECT_EQ(alg->cra_flags & CRA_TYPE_MASK, (u32)CRA_TYPE_RNG);
	char buf[256];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	alg->cra_type->show(&m, alg);
	EXPECT_EQ(std::string(buf, m.count), "type         : rng\nseedsize     : 0\n");
	crypto_mod_put(alg);
}

namespace {

/*
 * An ANSI X9.31 generator over AES-128 (OpenSSL's), seeded with V, the key
 * and DT; `dt_step` decides how DT counts, so a generator that counts it
 * the wrong way round can be registered beside the right one.
 */
struct x931_ctx {
	unsigned char v[16], key[16], dt[16];
};

bool x931_little_endian_dt;

void x931_block(struct x931_ctx *c, unsigned char *r)
{
	unsigned char i[16], t[16];
	int len = 0;
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, c->key, nullptr);
	EVP_CIPHER_CTX_set_padding(e, 0);
	EVP_EncryptUpdate(e, i, &len, c->dt, 16);
	for (int k = 0; k < 16; k++)
		t[k] = i[k] ^ c->v[k];
	EVP_EncryptUpdate(e, r, &len, t, 16);
	for (int k = 0; k < 16; k++)
		t[k] = r[k] ^ i[k];
	EVP_EncryptUpdate(e, c->v, &len, t, 16);
	EVP_CIPHER_CTX_free(e);
	for (int k = 0; k < 16; k++) {
		int at = x931_little_endian_dt ? k : 15 - k;
		if (++c->dt[at])
			break;
	}
}

int x931_generate(struct crypto_rng *tfm, const u8 *, unsigned int, u8 *dst, unsigned int dlen)
{
	auto *c = (struct x931_ctx *)crypto_rng_ctx(tfm);
	unsigned char r[16];
	for (unsigned int done = 0; done < dlen; done += 16) {
		x931_block(c, r);
		memcpy(dst + done, r, dlen - done < 16 ? dlen - done : 16);
	}
	return 0;
}

int x931_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	if (slen != 48)
		return -EINVAL;
	auto *c = (struct x931_ctx *)crypto_rng_ctx(tfm);
	memcpy(c->v, seed, 16);
	memcpy(c->key, seed + 16, 16);
	memcpy(c->dt, seed + 32, 16);
	return 0;
}

int x931_refuse_seed(struct crypto_rng *, const u8 *, unsigned int)
{
	return -EINVAL;
}

struct rng_alg x931_alg(const char *driver, unsigned int seedsize,
			int (*seed)(struct crypto_rng *, const u8 *, unsigned int))
{
	struct rng_alg a = {};
	a.generate = x931_generate;
	a.seed = seed;
	a.seedsize = seedsize;
	crypto_alg_set_names(a.base, "ansi_cprng", driver);
	a.base.cra_ctxsize = sizeof(struct x931_ctx);
	a.base.cra_priority = 100;
	return a;
}

} // namespace

/*
 * The generator self-test: the right generator passes and is usable; one
 * that counts DT the wrong way round matches the first vector (one draw,
 * no carry yet) but fails the second, whose DT wraps; one whose reset fails
 * and one whose seed is too short for a vector fail without drawing.
 */
TEST(RngType, GeneratorSelfTestPassesTheRightOneAndNamesTheBrokenOnes)
{
	struct Case {
		const char *driver;
		unsigned int seedsize;
		int (*seed)(struct crypto_rng *, const u8 *, unsigned int);
		bool little_endian_dt;
		const char *message; /* nullptr: passes */
	} cases[] = {
		{"ansi_cprng-good", 48, x931_seed, false, nullptr},
		{"ansi_cprng-le-dt", 48, x931_seed, true,
		 "alg: cprng: Test 1 failed for ansi_cprng-le-dt"},
		{"ansi_cprng-noreset", 48, x931_refuse_seed, false,
		 "alg: cprng: Failed to reset rng for ansi_cprng-noreset"},
		{"ansi_cprng-short", 32, x931_seed, false,
		 "alg: self-tests for ansi_cprng using ansi_cprng-short failed (rc=-22)"},
	};
	for (const auto &c : cases) {
		struct rng_alg alg = x931_alg(c.driver, c.seedsize, c.seed);
		x931_little_endian_dt = c.little_endian_dt;
		hosted_take_log();
		ASSERT_EQ(crypto_register_rng(&alg), 0) << c.driver;
		crypto_test_settle();
		std::string log = hosted_take_log();
		struct crypto_rng *rng = crypto_alloc_rng(c.driver, 0, 0);
		if (!c.message) {
			EXPECT_EQ(log.find("alg:"), std::string::npos) << log;
			ASSERT_FALSE(IS_ERR(rng)) << c.driver;
			crypto_free_rng(rng);
		} else {
			EXPECT_NE(log.find(c.message), std::string::npos) << c.driver << ": " << log;
			EXPECT_EQ(PTR_ERR(rng), -ELIBBAD) << c.driver;
		}
		crypto_unregister_rng(&alg);
		hosted_take_log();
	}
	x931_little_endian_dt = false;
}

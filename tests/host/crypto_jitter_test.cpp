// The jitter entropy collector and its rng algorithm: the start-up test on
// the host's own timer and on timers that cannot serve (played by the
// test), the two health tests and what they do in FIPS mode, and the
// algorithm's output, seeding and errors.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>

#include "kavro_host.h"
#include "crypto_test_env.h"
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/internal/jitterentropy.h>
#include <kavro/crypto/rng.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/string.h>

extern "C" {
u64 __real_jent_get_nstime(void);
int jent_mod_init(void);
}

namespace {

/* The time stamps the collector sees: the host's, or one the test plays. */
enum class Clock { real, coarse, backwards };
std::atomic<Clock> clock_mode{Clock::real};
u64 fake_now;
unsigned long fake_calls;

} // namespace

extern "C" u64 __wrap_jent_get_nstime(void)
{
	switch (clock_mode.load()) {
	case Clock::coarse:
		/* Advances only every tenth reading, by a fixed step. */
		if (++fake_calls % 10 == 0)
			fake_now += 1000;
		return fake_now;
	case Clock::backwards:
		/* Real jitter, but jumps back now and then. */
		fake_now += 100 + (__real_jent_get_nstime() & 0x3f);
		if (++fake_calls % 97 == 0)
			fake_now -= 100000;
		return fake_now;
	default:
		return __real_jent_get_nstime();
	}
}

namespace {

struct ClockScope {
	explicit ClockScope(Clock c)
	{
		fake_now = 1ULL << 40;
		fake_calls = 0;
		clock_mode = c;
	}
	~ClockScope() { clock_mode = Clock::real; }
};

struct FipsScope {
	FipsScope() { fips_enabled = 1; }
	~FipsScope() { fips_enabled = 0; }
};

/* A SHA3-256 pool as the algorithm builds one. */
struct Pool {
	struct crypto_shash *tfm;
	struct shash_desc *desc;
	Pool()
	{
		tfm = crypto_alloc_shash("sha3-256-generic", 0, 0);
		EXPECT_FALSE(IS_ERR(tfm));
		desc = (struct shash_desc *)calloc(1, sizeof(*desc) + crypto_shash_descsize(tfm));
		desc->tfm = tfm;
		EXPECT_EQ(crypto_shash_init(desc), 0);
	}
	~Pool()
	{
		free(desc);
		crypto_free_shash(tfm);
	}
};

} // namespace

TEST(JitterCollector, HostTimerPassesTheStartUpTest)
{
	Pool pool;
	EXPECT_EQ(jent_entropy_init(3, 0, pool.desc, nullptr), 0);
	EXPECT_EQ(jent_entropy_init(0, JENT_DISABLE_MEMORY_ACCESS, pool.desc, nullptr), 0);
}

TEST(JitterCollector, TimersThatCannotServeFailTheStartUpTest)
{
	Pool pool;
	{
		ClockScope c(Clock::coarse);
		EXPECT_EQ(jent_entropy_init(3, 0, pool.desc, nullptr), JENT_ECOARSETIME);
	}
	{
		ClockScope c(Clock::backwards);
		EXPECT_EQ(jent_entropy_init(3, 0, pool.desc, nullptr), JENT_ENOMONOTONIC);
	}
	/* The algorithm's start-up refuses such a host outside FIPS mode, saying why. */
	hosted_take_log();
	{
		ClockScope c(Clock::coarse);
		EXPECT_EQ(jent_mod_init(), -EFAULT);
	}
	EXPECT_NE(hosted_take_log().find("jitterentropy: Initialization failed with host not "
					 "compliant with requirements: 2\n"),
		  std::string::npos);
}

TEST(JitterCollector, RepetitionCountAndAdaptiveProportionCutOffs)
{
	struct {
		unsigned int osr;
		int rct_cutoff;
		unsigned int apt, apt_permanent;
	} cases[] = { { 0, 30, 325, 355 }, { 1, 30, 325, 355 }, { 3, 90, 459, 479 },
		      { 15, 450, 512, 512 }, { 20, 600, 512, 512 } };
	Pool pool;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.osr);
		struct rand_data *ec = jent_entropy_collector_alloc(c.osr, 0, pool.desc);
		ASSERT_NE(ec, nullptr);
		EXPECT_EQ(ec->apt_cutoff, c.apt);
		EXPECT_EQ(ec->apt_cutoff_permanent, c.apt_permanent);

		ec->health_failure = 0;
		ec->rct_count = 0;
		for (int i = 0; i < c.rct_cutoff - 1; i++)
			jent_rct_insert(ec, 1);
		EXPECT_EQ(ec->health_failure, 0u);
		jent_rct_insert(ec, 1);
		EXPECT_EQ(ec->health_failure, (unsigned)JENT_RCT_FAILURE);
		EXPECT_EQ(ec->rct_count, -1);
		jent_rct_insert(ec, 1);
		EXPECT_EQ(ec->rct_count, 0);
		jent_rct_insert(ec, 0);
		EXPECT_EQ(ec->rct_count, 0);

		/*
		 * A window whose base repeats: the intermittent bit at the
		 * cut-off's count of repeats, the permanent one at its own (which
		 * wins where both are equal); the window holds 512 observations.
		 */
		ec->health_failure = 0;
		ec->apt_base_set = 0;
		ec->apt_count = ec->apt_observations = 0;
		jent_apt_insert(ec, 77);
		unsigned int first_apt = 0, first_permanent = 0;
		for (unsigned int i = 1; i <= 512; i++) {
			jent_apt_insert(ec, 77);
			if (!first_apt && (ec->health_failure & JENT_APT_FAILURE))
				first_apt = i;
			if (!first_permanent && (ec->health_failure & JENT_APT_FAILURE_PERMANENT))
				first_permanent = i;
		}
		EXPECT_EQ(first_apt, c.apt < c.apt_permanent ? c.apt : 0u);
		EXPECT_EQ(first_permanent, c.apt_permanent);
		EXPECT_EQ(ec->apt_observations, 0u) << "the full window restarted";
		jent_entropy_collector_free(ec);
	}
}

TEST(JitterCollector, HealthFailuresStopReadsOnlyInFipsMode)
{
	Pool pool;
	struct rand_data *ec = jent_entropy_collector_alloc(3, 0, pool.desc);
	ASSERT_NE(ec, nullptr);
	unsigned char out[33];

	/* Outside FIPS mode a failure bit changes nothing. */
	ec->health_failure = JENT_RCT_FAILURE;
	EXPECT_EQ(jent_read_entropy(ec, out, sizeof(out)), 0);

	{
		FipsScope fips;
		/* Intermittent: the collector is tested again and the caller may retry. */
		ec->health_failure = JENT_RCT_FAILURE;
		EXPECT_EQ(jent_read_entropy(ec, out, sizeof(out)), -2);
		EXPECT_EQ(ec->health_failure, 0u);
		EXPECT_EQ(jent_read_entropy(ec, out, sizeof(out)), 0);

		ec->health_failure = JENT_APT_FAILURE_PERMANENT | JENT_APT_FAILURE;
		EXPECT_EQ(jent_read_entropy(ec, out, sizeof(out)), -3);
	}
	EXPECT_EQ(jent_read_entropy(nullptr, out, sizeof(out)), -1);
	jent_entropy_collector_free(ec);
}

TEST(JitterRng, GivesVaryingBytesAndIgnoresSeeds)
{
	struct crypto_rng *tfm = crypto_alloc_rng("jitterentropy_rng", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_TRUE(crypto_rng_tfm(tfm)->__crt_alg->cra_flags & CRA_TESTED);
	EXPECT_EQ(crypto_rng_tfm(tfm)->__crt_alg->cra_priority, 100);

	unsigned char a[33], b[33];
	EXPECT_EQ(crypto_rng_get_bytes(tfm, a, sizeof(a)), 0);
	EXPECT_EQ(crypto_rng_reset(tfm, a, sizeof(a)), 0);
	EXPECT_EQ(crypto_rng_get_bytes(tfm, b, sizeof(b)), 0);
	EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
	EXPECT_EQ(crypto_rng_get_bytes(tfm, b, 0), 0);
	crypto_free_rng(tfm);
}

TEST(JitterRng, DrbgSeedsFromItWithoutComplaint)
{
	hosted_take_log();
	struct crypto_rng *tfm = crypto_alloc_rng("drbg_nopr_sha256", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	ASSERT_EQ(crypto_rng_reset(tfm, nullptr, 0), 0);
	unsigned char out[64];
	EXPECT_EQ(crypto_rng_get_bytes(tfm, out, sizeof(out)), 0);
	EXPECT_EQ(hosted_take_log().find("Continuing without Jitter RNG"), std::string::npos);
	crypto_free_rng(tfm);
}

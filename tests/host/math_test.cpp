// Integer math helpers: identities against straightforward references,
// edge values and the fixed-point logarithms' accuracy.
#include <cmath>
#include <cstdint>
#include <random>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/gcd.h>
#include <kavro/int_log.h>
#include <kavro/lcm.h>
#include <kavro/math.h>
#include <kavro/math64.h>
#include <kavro/rational.h>
#include <kavro/reciprocal_div.h>

namespace {

unsigned long euclid(unsigned long a, unsigned long b)
{
	while (b) {
		unsigned long t = a % b;
		a = b;
		b = t;
	}
	return a;
}

TEST(Gcd, EdgeValues)
{
	struct {
		unsigned long a, b, want;
	} cases[] = {
		{12, 18, 6},
		{0, 7, 7},
		{7, 0, 7},
		{0, 0, 0},
		{1, 1, 1},
		{1UL << 63, 1UL << 62, 1UL << 62},
		{ULONG_MAX, ULONG_MAX, ULONG_MAX},
		{ULONG_MAX, 1, 1},
		{ULONG_MAX - 1, 2, 2},
		{48, 64, 16},
		{17, 34, 17},
	};
	for (auto &c : cases)
		EXPECT_EQ(gcd(c.a, c.b), c.want) << "gcd(" << c.a << ", " << c.b << ")";
}

TEST(Gcd, MatchesEuclidOnRandomValues)
{
	std::mt19937_64 rng(1);
	for (int i = 0; i < 20000; i++) {
		unsigned long a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
		// Give some pairs a large common power of two.
		if (i % 3 == 0) {
			a <<= i % 20;
			b <<= i % 17;
		}
		ASSERT_EQ(gcd(a, b), euclid(a, b)) << a << " " << b;
	}
}

TEST(Lcm, Values)
{
	EXPECT_EQ(lcm(4, 6), 12UL);
	EXPECT_EQ(lcm(0, 6), 0UL);
	EXPECT_EQ(lcm(6, 0), 0UL);
	EXPECT_EQ(lcm(7, 7), 7UL);
	EXPECT_EQ(lcm_not_zero(0, 5), 5UL);
	EXPECT_EQ(lcm_not_zero(5, 0), 5UL);
	EXPECT_EQ(lcm_not_zero(0, 0), 0UL);
	EXPECT_EQ(lcm_not_zero(4, 6), 12UL);
	EXPECT_EQ(lcm(1UL << 40, 3), 3UL << 40);
}

TEST(IntPow, Values)
{
	EXPECT_EQ(int_pow(0, 0), 1ULL);
	EXPECT_EQ(int_pow(12345, 0), 1ULL);
	EXPECT_EQ(int_pow(0, 5), 0ULL);
	EXPECT_EQ(int_pow(1, 1000000), 1ULL);
	EXPECT_EQ(int_pow(2, 63), 1ULL << 63);
	EXPECT_EQ(int_pow(2, 64), 0ULL) << "wraps modulo 2^64";
	EXPECT_EQ(int_pow(10, 19), 10000000000000000000ULL);
	EXPECT_EQ(int_pow(3, 5), 243ULL);
	// Modulo 2^64: (2^64 - 1)^2 = 1 and ^3 = 2^64 - 1.
	EXPECT_EQ(int_pow(UINT64_MAX, 2), 1ULL);
	EXPECT_EQ(int_pow(UINT64_MAX, 3), UINT64_MAX);
	std::mt19937_64 rng(2);
	for (int i = 0; i < 1000; i++) {
		uint64_t base = rng();
		unsigned int e = rng() % 100;
		uint64_t want = 1;
		for (unsigned int k = 0; k < e; k++)
			want *= base;
		ASSERT_EQ(int_pow(base, e), want) << base << "^" << e;
	}
}

TEST(IntSqrt, EdgeAndBoundaryValues)
{
	struct {
		unsigned long x, want;
	} cases[] = {
		{0, 0},
		{1, 1},
		{2, 1},
		{3, 1},
		{4, 2},
		{15, 3},
		{16, 4},
		{ULONG_MAX, 0xffffffffUL},
		{0xfffffffe00000001UL, 0xffffffffUL}, // (2^32 - 1)^2
		{0xfffffffe00000000UL, 0xfffffffeUL},
		{1UL << 62, 1UL << 31},
		{(1UL << 62) - 1, (1UL << 31) - 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(int_sqrt(c.x), c.want) << "int_sqrt(" << c.x << ")";
	EXPECT_EQ(int_sqrt64(UINT64_MAX), 0xffffffffU);
}

TEST(IntSqrt, IsFloorOfRootAroundSquares)
{
	std::mt19937_64 rng(3);
	for (int i = 0; i < 20000; i++) {
		unsigned long r = rng() >> 32;
		for (long d = -1; d <= 1; d++) {
			unsigned long x = r * r + d;
			if (r == 0 && d < 0)
				continue;
			unsigned long y = int_sqrt(x);
			ASSERT_LE((unsigned __int128)y * y, x) << x;
			ASSERT_GT((unsigned __int128)(y + 1) * (y + 1), x) << x;
		}
	}
}

TEST(IntLog, Log2AndLog10)
{
	EXPECT_EQ(intlog2(1), 0U);
	EXPECT_EQ(intlog2(2), 1U << 24);
	EXPECT_EQ(intlog2(1024), 10U << 24);
	EXPECT_EQ(intlog2(0x80000000U), 31U << 24);
	EXPECT_EQ(intlog10(1), 0U);
	EXPECT_NEAR((double)intlog10(1000), 3.0 * (1 << 24), 0.0002 * (1 << 24));
	// Against the floating-point logarithm, over the whole range including
	// values that interpolate past the table's last entry.
	std::mt19937 rng(4);
	for (int i = 0; i < 20000; i++) {
		uint32_t v = rng() | (i & 1 ? 0xff800000U : 0);
		if (!v)
			continue;
		double want2 = std::log2((double)v) * (1 << 24);
		ASSERT_NEAR((double)intlog2(v), want2, 0.0001 * (1 << 24)) << v;
		double want10 = std::log10((double)v) * (1 << 24);
		ASSERT_NEAR((double)intlog10(v), want10, 0.0001 * (1 << 24)) << v;
	}
	EXPECT_NEAR((double)intlog2(0xffffffffU), 32.0 * (1 << 24), 16) << "near 2^32";
}

TEST(IntLog, ZeroWarnsAndReturnsZero)
{
	hosted_take_log();
	EXPECT_EQ(intlog2(0), 0U);
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos);
	EXPECT_EQ(intlog10(0), 0U);
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos);
}

TEST(ReciprocalDiv, DividesExactly)
{
	struct reciprocal_value one = reciprocal_value(1);
	EXPECT_EQ(one.m, 1U);
	EXPECT_EQ(one.sh1, 0);
	EXPECT_EQ(one.sh2, 0);
	for (uint32_t a : {0U, 1U, 12345U, UINT32_MAX})
		EXPECT_EQ(reciprocal_divide(a, one), a);

	std::mt19937 rng(5);
	uint32_t divisors[] = {2, 3, 7, 10, 641, 0x7fffffff, 0x80000000U, 0x80000001U, UINT32_MAX};
	for (uint32_t d : divisors) {
		struct reciprocal_value r = reciprocal_value(d);
		for (uint32_t a : {0U, 1U, d - 1, d, d + 1, UINT32_MAX, UINT32_MAX - 1})
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
		for (int i = 0; i < 2000; i++) {
			uint32_t a = rng();
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
		}
	}
	for (int i = 0; i < 2000; i++) {
		uint32_t d = rng() >> (rng() % 32);
		if (!d)
			continue;
		struct reciprocal_value r = reciprocal_value(d);
		uint32_t a = rng();
		ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
	}
}

// With a full-precision request, a * multiplier >> (32 + sh) must be the
// exact quotient.
TEST(ReciprocalDiv, AdvancedFormDividesExactly)
{
	std::mt19937 rng(6);
	for (uint32_t d : {1U, 3U, 5U, 7U, 12U, 1000U, 0x12345U, 0x7fffffffU}) {
		struct reciprocal_value_adv r = reciprocal_value_adv(d, 32);
		EXPECT_EQ(r.exp, (uint8_t)(d == 1 ? 0 : 32 - __builtin_clz(d - 1)));
		for (int i = 0; i < 2000; i++) {
			uint32_t a = rng();
			// The multiplier is m plus 2^32 when it is wide.
			unsigned __int128 m = r.m + (r.is_wide_m ? 1ULL << 32 : 0);
			uint64_t q = (uint64_t)((a * m) >> (32 + r.sh));
			ASSERT_EQ(q, a / d) << a << " / " << d;
		}
	}
	// Divisor 0x80000000 exactly: ceil(log2) is 31, still supported.
	struct reciprocal_value_adv big = reciprocal_value_adv(0x80000000U, 32);
	EXPECT_EQ(big.exp, 31);
	hosted_take_log();
	(void)reciprocal_value_adv(0x80000001U, 32);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"),
		  std::string::npos) << log;
}

TEST(Rational, BestApproximation)
{
	struct {
		unsigned long n, d, maxn, maxd, wn, wd;
	} cases[] = {
		{314159, 100000, 1000, 1000, 355, 113},
		{1000, 1, 100, 10, 100, 1},
		{1, 1000, 10, 100, 0, 1}, // 0/1 is closer than 1/100
		{1, 150, 10, 100, 1, 100},
		{3, 4, 10, 10, 3, 4},
		{6, 8, 10, 10, 3, 4},
		{0, 5, 10, 10, 0, 1},
		{31415, 10000, 10, 10, 3, 1},
		{314159265, 100000000, 400, 200, 355, 113},
		// 333/106 is over the denominator bound: the semi-convergent
		// 311/99 lies closer than the last convergent 22/7.
		{314159265, 100000000, 400, 100, 311, 99},
	};
	for (auto &c : cases) {
		unsigned long bn = 12345, bd = 12345;
		rational_best_approximation(c.n, c.d, c.maxn, c.maxd, &bn, &bd);
		EXPECT_EQ(bn, c.wn) << c.n << "/" << c.d;
		EXPECT_EQ(bd, c.wd) << c.n << "/" << c.d;
	}
}

// No fraction within the maxima lies closer than the chosen one (for
// small maxima, checked exhaustively).
TEST(Rational, NothingCloserWithinBounds)
{
	std::mt19937 rng(7);
	for (int i = 0; i < 300; i++) {
		unsigned long n = rng() % 100000 + 1, d = rng() % 100000 + 1;
		unsigned long maxn = rng() % 60 + 1, maxd = rng() % 60 + 1;
		unsigned long bn, bd;
		rational_best_approximation(n, d, maxn, maxd, &bn, &bd);
		ASSERT_LE(bn, maxn);
		ASSERT_LE(bd, maxd);
		if (bd == 0)
			continue;
		double x = (double)n / d, best = std::fabs((double)bn / bd - x);
		for (unsigned long q = 1; q <= maxd; q++)
			for (unsigned long p = 0; p <= maxn; p++)
				ASSERT_GE(std::fabs((double)p / q - x) + 1e-12, best)
					<< n << "/" << d << " max " << maxn << "/" << maxd << ": got "
					<< bn << "/" << bd << ", " << p << "/" << q << " is closer";
	}
}

TEST(Div64, IterDivAndHelpers)
{
	u64 rem = 99;
	EXPECT_EQ(iter_div_u64_rem(10, 3, &rem), 3U);
	EXPECT_EQ(rem, 1U);
	EXPECT_EQ(iter_div_u64_rem(2, 3, &rem), 0U);
	EXPECT_EQ(rem, 2U);
	EXPECT_EQ(iter_div_u64_rem(1000000007ULL * 5 + 4, 1000000007U, &rem), 5U);
	EXPECT_EQ(rem, 4U);
	EXPECT_EQ(iter_div_u64_rem(3ULL * UINT32_MAX + 7, UINT32_MAX, &rem), 3U);
	EXPECT_EQ(rem, 7U);

	uint32_t r32;
	EXPECT_EQ(div_u64_rem(UINT64_MAX, 10, &r32), UINT64_MAX / 10);
	EXPECT_EQ(r32, 5U);
	EXPECT_EQ(div64_u64(UINT64_MAX, UINT64_MAX), 1ULL);
	EXPECT_EQ(mul_u64_u32_shr(UINT64_MAX, 2, 1), UINT64_MAX);
	EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 63, 6, 3), 0ULL) << "quotient 2^64 wraps";
	EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 62, 6, 3), 1ULL << 63);
	EXPECT_EQ(DIV64_U64_ROUND_UP(10ULL, 3ULL), 4ULL);
	EXPECT_EQ(DIV_ROUND_CLOSEST(7, 2), 4);
	EXPECT_EQ(DIV_ROUND_CLOSEST(-7, 2), -4);
	EXPECT_EQ(DIV_ROUND_CLOSEST(5u, 3u), 2u);
	EXPECT_EQ(DIV_ROUND_UP_ULL(UINT32_MAX + 1ULL, 2), 0x80000000ULL);
	EXPECT_EQ(mult_frac(UINT64_MAX, 3ULL, 4ULL), UINT64_MAX / 4 * 3 + 2);
	EXPECT_EQ(roundup(7, 5), 10);
	EXPECT_EQ(rounddown(7, 5), 5);
	EXPECT_EQ(abs_diff(3u, 10u), 7u);
}

} // namespace

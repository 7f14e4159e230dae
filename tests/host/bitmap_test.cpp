// Bitmap operations and bit searches against a naive bit-vector model.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "kavro_host.h"

#include <kavro/bitmap.h>

namespace {

using Bits = std::vector<bool>;

struct Map {
	explicit Map(unsigned n) : nbits(n), w(BITS_TO_LONGS(n) + 1, 0) {}
	unsigned nbits;
	std::vector<unsigned long> w;
	unsigned long *p() { return w.data(); }
};

Map from(const std::set<unsigned> &members, unsigned nbits)
{
	Map m(nbits);
	for (unsigned b : members)
		__set_bit(b, m.p());
	return m;
}

std::set<unsigned> members(const unsigned long *map, unsigned nbits)
{
	std::set<unsigned> s;
	for (unsigned i = 0; i < nbits; i++)
		if (test_bit(i, map))
			s.insert(i);
	return s;
}

Bits model(const Map &m)
{
	Bits b(m.nbits);
	for (unsigned i = 0; i < m.nbits; i++)
		b[i] = (m.w[i / 64] >> (i % 64)) & 1;
	return b;
}

// Fills a map randomly, tail bits included: every reader must ignore them.
Map random_map(std::mt19937_64 &rng, unsigned nbits, int density)
{
	Map m(nbits);
	for (auto &x : m.w) {
		x = rng();
		for (int i = 0; i < density; i++)
			x &= rng();
	}
	return m;
}

unsigned long naive_next(const Bits &b, unsigned long start, bool want)
{
	for (unsigned long i = start; i < b.size(); i++)
		if (b[i] == want)
			return i;
	return b.size();
}

TEST(Bitmap, RandomisedOpsMatchNaiveModel)
{
	std::mt19937_64 rng(12345);
	const unsigned sizes[] = {0, 1, 7, 63, 64, 65, 127, 128, 129, 200, 511, 1000};
	for (int iter = 0; iter < 400; iter++) {
		unsigned n = sizes[iter % std::size(sizes)];
		int density = (int)(rng() % 4);
		Map a = random_map(rng, n, density), b = random_map(rng, n, density),
		    c = random_map(rng, n, density);
		Bits ma = model(a), mb = model(b), mc = model(c);

		unsigned weight = 0, wand = 0, wandnot = 0;
		bool equal = true, subset = true, inter = false, orequal = true;
		for (unsigned i = 0; i < n; i++) {
			weight += ma[i];
			wand += ma[i] && mb[i];
			wandnot += ma[i] && !mb[i];
			equal &= ma[i] == mb[i];
			subset &= !ma[i] || mb[i];
			inter |= ma[i] && mb[i];
			orequal &= (ma[i] || mb[i]) == mc[i];
		}
		ASSERT_EQ(__bitmap_weight(a.p(), n), weight) << "n=" << n;
		ASSERT_EQ(__bitmap_weight_and(a.p(), b.p(), n), wand);
		ASSERT_EQ(__bitmap_weight_andnot(a.p(), b.p(), n), wandnot);
		ASSERT_EQ(__bitmap_equal(a.p(), b.p(), n), equal);
		ASSERT_TRUE(__bitmap_equal(a.p(), a.p(), n));
		ASSERT_EQ(__bitmap_subset(a.p(), b.p(), n), subset);
		ASSERT_EQ(__bitmap_intersects(a.p(), b.p(), n), inter);
		ASSERT_EQ(__bitmap_or_equal(a.p(), b.p(), c.p(), n), orequal);

		Map d(n);
		bool nonempty = __bitmap_and(d.p(), a.p(), b.p(), n);
		ASSERT_EQ(nonempty, wand != 0);
		ASSERT_EQ(__bitmap_weight(d.p(), n), wand);
		if (n % 64)
			ASSERT_EQ(d.w[n / 64] & ~BITMAP_LAST_WORD_MASK(n), 0UL) << "and leaves tail bits";
		nonempty = __bitmap_andnot(d.p(), a.p(), b.p(), n);
		ASSERT_EQ(nonempty, wandnot != 0);
		__bitmap_or(d.p(), a.p(), b.p(), n);
		__bitmap_xor(d.p(), d.p(), a.p(), n); // (a|b)^a = b & ~a
		for (unsigned i = 0; i < n; i++)
			ASSERT_EQ(test_bit(i, d.p()), mb[i] && !ma[i]);
		__bitmap_replace(d.p(), a.p(), b.p(), c.p(), n);
		for (unsigned i = 0; i < n; i++)
			ASSERT_EQ(test_bit(i, d.p()), mc[i] ? mb[i] : ma[i]);

		// Searches.
		for (unsigned long s = 0; s <= n + 1; s += 1 + rng() % 17) {
			ASSERT_EQ(_find_next_bit(a.p(), n, s), naive_next(ma, s, true)) << n << " " << s;
			ASSERT_EQ(_find_next_zero_bit(a.p(), n, s), naive_next(ma, s, false));
			Bits both(n), orb(n), andnot(n);
			for (unsigned i = 0; i < n; i++) {
				both[i] = ma[i] && mb[i];
				orb[i] = ma[i] || mb[i];
				andnot[i] = ma[i] && !mb[i];
			}
			ASSERT_EQ(_find_next_and_bit(a.p(), b.p(), n, s), naive_next(both, s, true));
			ASSERT_EQ(_find_next_or_bit(a.p(), b.p(), n, s), naive_next(orb, s, true));
			ASSERT_EQ(_find_next_andnot_bit(a.p(), b.p(), n, s), naive_next(andnot, s, true));
		}
		ASSERT_EQ(_find_first_bit(a.p(), n), naive_next(ma, 0, true));
		ASSERT_EQ(_find_first_zero_bit(a.p(), n), naive_next(ma, 0, false));
		unsigned long last = n;
		for (unsigned i = 0; i < n; i++)
			if (ma[i])
				last = i;
		ASSERT_EQ(_find_last_bit(a.p(), n), last);
		for (unsigned long k = 0; k <= weight; k++) {
			unsigned long got = __find_nth_bit(a.p(), n, k);
			if (k == weight) {
				ASSERT_GE(got, n);
			} else {
				ASSERT_LT(got, n);
				ASSERT_TRUE(ma[got]);
				ASSERT_EQ(__bitmap_weight(a.p(), got), k);
			}
		}

		// Shifts, dst == src included.
		unsigned sh = n ? rng() % (n + 70) : 0;
		Map r(n), l(n);
		__bitmap_shift_right(r.p(), a.p(), sh, n);
		__bitmap_shift_left(l.p(), a.p(), sh, n);
		for (unsigned i = 0; i < n; i++) {
			ASSERT_EQ(test_bit(i, r.p()), i + sh < n && ma[i + sh]) << "right n=" << n << " sh=" << sh;
			ASSERT_EQ(test_bit(i, l.p()), i >= sh && ma[i - sh]) << "left n=" << n << " sh=" << sh;
		}
		Map inplace = a;
		__bitmap_shift_right(inplace.p(), inplace.p(), sh, n);
		ASSERT_TRUE(__bitmap_equal(inplace.p(), r.p(), n));
		inplace = a;
		__bitmap_shift_left(inplace.p(), inplace.p(), sh, n);
		ASSERT_TRUE(__bitmap_equal(inplace.p(), l.p(), n));

		// Set and clear ranges.
		if (n) {
			unsigned start = rng() % n, len = rng() % (n - start + 1);
			Map s = a;
			__bitmap_set(s.p(), start, (int)len);
			Map cl = a;
			__bitmap_clear(cl.p(), start, (int)len);
			for (unsigned i = 0; i < n; i++) {
				bool in = i >= start && i < start + len;
				ASSERT_EQ(test_bit(i, s.p()), in || ma[i]);
				ASSERT_EQ(test_bit(i, cl.p()), !in && ma[i]);
			}
		}

		// 32-bit array round trip.
		std::vector<u32> arr(BITS_TO_U32(n) + 1, 0xdeadbeef);
		bitmap_to_arr32(arr.data(), a.p(), n);
		Map back(n);
		bitmap_from_arr32(back.p(), arr.data(), n);
		ASSERT_TRUE(__bitmap_equal(back.p(), a.p(), n));
	}
}

TEST(Bitmap, StrayTailBitIsIgnored)
{
	Map a(65), b(65);
	a.w[1] = 1UL << 1; // bit 65: past the end
	EXPECT_EQ(__bitmap_weight(a.p(), 65), 0u);
	EXPECT_TRUE(__bitmap_equal(a.p(), b.p(), 65));
	b.w[1] = 1UL << 1;
	EXPECT_FALSE(__bitmap_intersects(a.p(), b.p(), 65));
	EXPECT_TRUE(__bitmap_subset(a.p(), Map(65).p(), 65));
	EXPECT_EQ(_find_first_bit(a.p(), 65), 65u);
	EXPECT_EQ(_find_next_bit(a.p(), 65, 3), 65u);
	EXPECT_EQ(_find_last_bit(a.p(), 65), 65u);
	Map d(65);
	EXPECT_FALSE(__bitmap_and(d.p(), a.p(), b.p(), 65));
	EXPECT_EQ(d.w[1], 0UL);
}

TEST(Bitmap, ZeroBits)
{
	unsigned long w = ~0UL, v = 0;
	EXPECT_EQ(__bitmap_weight(&w, 0), 0u);
	EXPECT_TRUE(__bitmap_equal(&w, &v, 0));
	EXPECT_TRUE(__bitmap_subset(&w, &v, 0));
	EXPECT_FALSE(__bitmap_intersects(&w, &w, 0));
	EXPECT_EQ(_find_first_bit(&w, 0), 0u);
	EXPECT_EQ(_find_last_bit(&w, 0), 0u);
	// A start at or past the size returns before reading memory.
	EXPECT_EQ(_find_next_bit(nullptr, 10, 10), 10u);
	EXPECT_EQ(_find_next_zero_bit(nullptr, 10, 12), 10u);
}

TEST(Bitmap, SpecialOperations)
{
	{
		Map m = from({1, 3, 4, 5, 70}, 100), d(100);
		bitmap_cut(d.p(), m.p(), 3, 2, 100);
		EXPECT_EQ(members(d.p(), 100), (std::set<unsigned>{1, 3, 68}));
	}
	{
		Map m = from({0, 1, 5}, 16);
		EXPECT_EQ(bitmap_find_next_zero_area_off(m.p(), 16, 0, 3, 3, 0), 8u);
		EXPECT_GT(bitmap_find_next_zero_area_off(m.p(), 16, 0, 11, 0, 0), 16u) << "no area fits";
		EXPECT_EQ(bitmap_find_next_zero_area_off(m.p(), 16, 0, 3, 0, 0), 2u);
	}
	{
		Map old = from({4, 5, 6}, 32), nw = from({0, 10}, 32);
		EXPECT_EQ(bitmap_bitremap(4, old.p(), nw.p(), 32), 0);
		EXPECT_EQ(bitmap_bitremap(5, old.p(), nw.p(), 32), 10);
		EXPECT_EQ(bitmap_bitremap(6, old.p(), nw.p(), 32), 0);
		EXPECT_EQ(bitmap_bitremap(7, old.p(), nw.p(), 32), 7);
		Map src = from({4, 5, 7}, 32), d(32);
		bitmap_remap(d.p(), src.p(), old.p(), nw.p(), 32);
		EXPECT_EQ(members(d.p(), 32), (std::set<unsigned>{0, 10, 7}));
	}
	{
		Map orig = from({1, 2}, 64), rel = from({10, 20, 30}, 64), d(64);
		bitmap_onto(d.p(), orig.p(), rel.p(), 64);
		EXPECT_EQ(members(d.p(), 64), (std::set<unsigned>{20, 30}));
	}
	{
		Map orig = from({3, 17}, 64), d(64);
		bitmap_fold(d.p(), orig.p(), 8, 64);
		EXPECT_EQ(members(d.p(), 64), (std::set<unsigned>{1, 3}));
	}
	{
		u32 arr[2] = {0xffffffff, 0xffffffff};
		Map d(40);
		bitmap_from_arr32(d.p(), arr, 40);
		EXPECT_EQ(d.w[0], 0xffffffffffUL) << "only the low 8 bits of element 1 are kept";
	}
	{
		Map m = from({2, 9}, 64);
		EXPECT_EQ(bitmap_pos_to_ord(m.p(), 9, 64), 1);
		EXPECT_EQ(bitmap_pos_to_ord(m.p(), 3, 64), -1);
		EXPECT_EQ(bitmap_pos_to_ord(m.p(), 70, 64), -1);
	}
	{
		Map m = from({3, 17, 100}, 128);
		unsigned long clump = 0;
		EXPECT_EQ(find_next_clump8(&clump, m.p(), 128, 0), 0u);
		EXPECT_EQ(clump, 0x8UL);
		EXPECT_EQ(find_next_clump8(&clump, m.p(), 128, 8), 16u);
		EXPECT_EQ(clump, 0x2UL);
		EXPECT_EQ(find_next_clump8(&clump, m.p(), 128, 101), 128u);
	}
	{
		Map m = from({5, 60}, 64);
		EXPECT_EQ(find_next_bit_wrap(m.p(), 64, 61), 5u);
		EXPECT_EQ(find_next_bit_wrap(m.p(), 64, 6), 60u);
		Map e(64);
		EXPECT_EQ(find_next_bit_wrap(e.p(), 64, 6), 64u);
	}
}

TEST(Bitmap, CountHelpers)
{
	EXPECT_EQ(__clzsi2(1), 31);
	EXPECT_EQ(__clzsi2(0), 32);
	EXPECT_EQ(__clzdi2(0), 64);
	EXPECT_EQ(__clzdi2(1LL << 40), 23);
	EXPECT_EQ(__ctzsi2(8), 3);
	EXPECT_EQ(__ctzdi2(1LL << 50), 50);
	unsigned char buf[37];
	size_t expect = 0;
	for (unsigned i = 0; i < sizeof(buf); i++) {
		buf[i] = (unsigned char)(i * 37 + 11);
		expect += __builtin_popcount(buf[i]);
	}
	for (unsigned off = 0; off < 8; off++) {
		size_t e = 0;
		for (unsigned i = off; i < sizeof(buf); i++)
			e += __builtin_popcount(buf[i]);
		EXPECT_EQ(memweight(buf + off, sizeof(buf) - off), e) << "offset " << off;
	}
	(void)expect;
}

TEST(Bitmap, AllocationHonoursFailure)
{
	unsigned long *m = bitmap_zalloc(200, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(__bitmap_weight(m, 200), 0u);
	bitmap_free(m);
	hosted_fail_allocations_after(0);
	EXPECT_EQ(bitmap_alloc(10, GFP_KERNEL), nullptr);
	hosted_fail_allocations_after(-1);
}

} // namespace

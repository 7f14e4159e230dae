// Heap sort and binary search against std::sort on random and adversarial
// inputs, the built-in swap chosen by element size, and the callback
// contracts (no call for trivial arrays, the caller's swap with the size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

// The C++ library's sort under its own name, before the kernel's renaming.
static std::vector<int> sorted_copy(std::vector<int> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

#include "kavro_host.h"

#include <kavro/bsearch.h>
#include <kavro/sort.h>

namespace {

int calls;

int cmp_int(const void *a, const void *b)
{
	calls++;
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return x < y ? -1 : x > y;
}

TEST(SortTest, matches_std_sort_on_random_and_adversarial_inputs)
{
	std::mt19937 rng(42);
	std::vector<std::vector<int>> inputs;
	for (size_t n : {2, 3, 4, 5, 7, 8, 9, 16, 17, 100, 1000, 4097}) {
		std::vector<int> v(n);
		for (auto &x : v)
			x = (int)rng();
		inputs.push_back(v);
		for (auto &x : v)
			x = (int)(rng() % 4); // many equal keys
		inputs.push_back(v);
		std::vector<int> asc(n), desc(n), organ(n), same(n, 7), saw(n);
		for (size_t i = 0; i < n; i++) {
			asc[i] = (int)i;
			desc[i] = (int)(n - i);
			organ[i] = (int)(i < n / 2 ? i : n - i);
			saw[i] = (int)(i % 5);
		}
		for (auto *w : {&asc, &desc, &organ, &same, &saw})
			inputs.push_back(*w);
		std::vector<int> extremes(n);
		for (size_t i = 0; i < n; i++)
			extremes[i] = i % 2 ? INT32_MIN : INT32_MAX;
		inputs.push_back(extremes);
	}
	for (auto &in : inputs) {
		std::vector<int> v = in;
		calls = 0;
		sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
		ASSERT_EQ(v, sorted_copy(in)) << "n=" << in.size();
		// O(n log n) comparisons whatever the input.
		double n = (double)in.size();
		EXPECT_LE(calls, 3 * n * std::max(1.0, std::log2(n)) + 4) << "n=" << in.size();
	}
}

TEST(SortTest, trivial_arrays_call_nothing_and_two_elements_one_compare)
{
	int v[2] = {5, 3};
	calls = 0;
	sort(v, 0, sizeof(int), cmp_int, nullptr);
	sort(v, 1, sizeof(int), cmp_int, nullptr);
	sort(v, 2, 0, cmp_int, nullptr);
	EXPECT_EQ(calls, 0);
	sort(v, 2, sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(v[0], 3);
	EXPECT_EQ(v[1], 5);
}

// Elements whose key is the first byte; the rest of each element is a
// payload derived from the key, so a swap that moves part of an element
// shows up as a torn payload.
template <size_t N> struct Elem {
	unsigned char b[N];
};

template <size_t N> void check_element_size()
{
	std::mt19937 rng(N);
	std::vector<Elem<N>> v(300);
	for (auto &e : v) {
		e.b[0] = (unsigned char)rng();
		for (size_t i = 1; i < N; i++)
			e.b[i] = (unsigned char)(e.b[0] * 31 + i);
	}
	sort(v.data(), v.size(), N,
	     [](const void *a, const void *b) {
		     return (int)static_cast<const unsigned char *>(a)[0] - (int)static_cast<const unsigned char *>(b)[0];
	     },
	     nullptr);
	for (size_t k = 0; k < v.size(); k++) {
		if (k)
			ASSERT_LE(v[k - 1].b[0], v[k].b[0]) << "size " << N;
		for (size_t i = 1; i < N; i++)
			ASSERT_EQ(v[k].b[i], (unsigned char)(v[k].b[0] * 31 + i)) << "size " << N << " torn element";
	}
}

TEST(SortTest, builtin_swaps_move_whole_elements_of_every_size)
{
	check_element_size<1>();
	check_element_size<6>();
	check_element_size<12>();
	check_element_size<16>();
	check_element_size<24>();
	check_element_size<13>();
}

TEST(SortTest, caller_swap_and_private_data_are_used)
{
	static int swaps, last_size;
	std::vector<int> v = {4, 1, 3, 2, 5, 0};
	swaps = 0;
	sort(v.data(), v.size(), sizeof(int), cmp_int, [](void *a, void *b, int size) {
		swaps++;
		last_size = size;
		std::swap(*static_cast<int *>(a), *static_cast<int *>(b));
	});
	EXPECT_GT(swaps, 0);
	EXPECT_EQ(last_size, (int)sizeof(int));
	EXPECT_EQ(v, (std::vector<int>{0, 1, 2, 3, 4, 5}));

	// Descending through priv.
	int dir = -1;
	sort_r(v.data(), v.size(), sizeof(int),
	       [](const void *a, const void *b, const void *priv) {
		       return *static_cast<const int *>(priv) * (*static_cast<const int *>(a) - *static_cast<const int *>(b));
	       },
	       nullptr, &dir);
	EXPECT_EQ(v, (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

TEST(BsearchTest, finds_every_element_and_rejects_gaps)
{
	std::vector<int> v;
	for (int i = 0; i < 257; i++)
		v.push_back(2 * i + 1);
	for (size_t n = 0; n <= v.size(); n++) {
		for (int key = 0; key <= 2 * (int)n + 1; key++) {
			auto *p = static_cast<int *>(bsearch(&key, v.data(), n, sizeof(int), cmp_int));
			if (key % 2 == 1 && key < 2 * (int)n + 1) {
				ASSERT_NE(p, nullptr) << "n=" << n << " key=" << key;
				ASSERT_EQ(*p, key);
			} else {
				ASSERT_EQ(p, nullptr) << "n=" << n << " key=" << key;
			}
		}
	}
	calls = 0;
	int key = 1;
	EXPECT_EQ(bsearch(&key, v.data(), 0, sizeof(int), cmp_int), nullptr);
	EXPECT_EQ(calls, 0) << "empty array: no comparison";
}

TEST(BsearchTest, probes_the_middle_first)
{
	static std::vector<int> probes;
	int a[3] = {1, 3, 5};
	int key = 5;
	probes.clear();
	int *p = static_cast<int *>(bsearch(&key, a, 3, sizeof(int), [](const void *k, const void *e) {
		probes.push_back(*static_cast<const int *>(e));
		return *static_cast<const int *>(k) - *static_cast<const int *>(e);
	}));
	ASSERT_EQ(p, &a[2]);
	EXPECT_EQ(probes, (std::vector<int>{3, 5}));
}

} // namespace

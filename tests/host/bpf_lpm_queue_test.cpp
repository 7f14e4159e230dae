// Queue, stack and LPM trie maps: the stated edge cases, and the trie
// against a model prefix table over random operation sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf.h>
#include <kavro/rcupdate.h>
#include <kavro/string.h>

namespace {

bpf_map *create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max_entries,
		uint32_t flags)
{
	bpf_attr attr = {};
	attr.map_type = type;
	attr.key_size = key_size;
	attr.value_size = value_size;
	attr.max_entries = max_entries;
	attr.map_flags = flags;
	return bpf_map_create_kernel(&attr);
}

struct Owned {
	bpf_map *m;
	explicit Owned(bpf_map *map) : m(map) {}
	~Owned()
	{
		if (!IS_ERR(m))
			bpf_map_free_kernel(m);
		rcu_barrier();
	}
};

TEST(BpfQueueStack, queue_drops_oldest_only_when_asked)
{
	Owned q(create(BPF_MAP_TYPE_QUEUE, 0, 4, 2, 0));
	ASSERT_FALSE(IS_ERR(q.m));
	uint32_t a = 1, b = 2, c = 3, v;
	EXPECT_EQ(q.m->ops->map_push_elem(q.m, &a, 0), 0);
	EXPECT_EQ(q.m->ops->map_push_elem(q.m, &b, 0), 0);
	EXPECT_EQ(q.m->ops->map_push_elem(q.m, &c, 0), -E2BIG);
	EXPECT_EQ(q.m->ops->map_push_elem(q.m, &c, BPF_EXIST), 0);
	EXPECT_EQ(q.m->ops->map_peek_elem(q.m, &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(q.m->ops->map_pop_elem(q.m, &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(q.m->ops->map_pop_elem(q.m, &v), 0);
	EXPECT_EQ(v, 3u);
	v = 99;
	EXPECT_EQ(q.m->ops->map_pop_elem(q.m, &v), -ENOENT);
	EXPECT_EQ(v, 0u) << "an empty pop zeroes the buffer";
	EXPECT_EQ(q.m->ops->map_push_elem(q.m, &a, BPF_NOEXIST), -EINVAL);
	EXPECT_EQ(q.m->ops->map_push_elem(q.m, &a, 4), -EINVAL);
	EXPECT_EQ(q.m->ops->map_lookup_elem(q.m, nullptr), nullptr);
	EXPECT_EQ(q.m->ops->map_delete_elem(q.m, nullptr), -EINVAL);
	EXPECT_EQ(q.m->ops->map_get_next_key(q.m, nullptr, &v), -EINVAL);
}

TEST(BpfQueueStack, stack_is_last_in_first_out)
{
	Owned s(create(BPF_MAP_TYPE_STACK, 0, 4, 2, 0));
	uint32_t a = 1, b = 2, c = 3, v = 0;
	s.m->ops->map_push_elem(s.m, &a, 0);
	s.m->ops->map_push_elem(s.m, &b, 0);
	EXPECT_EQ(s.m->ops->map_pop_elem(s.m, &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(s.m->ops->map_pop_elem(s.m, &v), 0);
	EXPECT_EQ(v, 1u);
	EXPECT_EQ(s.m->ops->map_pop_elem(s.m, &v), -ENOENT);
	// A full stack pushed with BPF_EXIST loses its bottom element.
	s.m->ops->map_push_elem(s.m, &a, 0);
	s.m->ops->map_push_elem(s.m, &b, 0);
	EXPECT_EQ(s.m->ops->map_push_elem(s.m, &c, BPF_EXIST), 0);
	EXPECT_EQ(s.m->ops->map_pop_elem(s.m, &v), 0);
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(s.m->ops->map_pop_elem(s.m, &v), 0);
	EXPECT_EQ(v, 2u);
	EXPECT_EQ(s.m->ops->map_pop_elem(s.m, &v), -ENOENT);
}

TEST(BpfQueueStack, ring_against_deque_model)
{
	for (uint32_t type : { BPF_MAP_TYPE_QUEUE, BPF_MAP_TYPE_STACK }) {
		Owned m(create(type, 0, 8, 7, 0));
		std::deque<uint64_t> model;
		std::mt19937_64 rng(type);
		for (int i = 0; i < 5000; i++) {
			uint64_t v = rng(), got = 1;
			switch (rng() % 3) {
			case 0: {
				uint64_t flags = rng() % 2 ? BPF_EXIST : BPF_ANY;
				long want = model.size() == 7 && flags != BPF_EXIST ? -E2BIG : 0;
				ASSERT_EQ(m.m->ops->map_push_elem(m.m, &v, flags), want);
				if (!want) {
					if (model.size() == 7)
						model.pop_front();
					model.push_back(v);
				}
				break;
			}
			case 1:
			case 2: {
				bool pop = rng() % 2;
				long r = pop ? m.m->ops->map_pop_elem(m.m, &got)
					     : m.m->ops->map_peek_elem(m.m, &got);
				if (model.empty()) {
					ASSERT_EQ(r, -ENOENT);
					break;
				}
				ASSERT_EQ(r, 0);
				uint64_t want = type == BPF_MAP_TYPE_QUEUE ? model.front() : model.back();
				ASSERT_EQ(got, want);
				if (pop) {
					if (type == BPF_MAP_TYPE_QUEUE)
						model.pop_front();
					else
						model.pop_back();
				}
			}
			}
		}
	}
}

TEST(BpfQueueStack, creation_checks)
{
	struct {
		uint32_t ks, vs, max, flags;
		long err;
	} cases[] = {
		{ 4, 4, 2, 0, -EINVAL }, { 0, 0, 2, 0, -EINVAL },	{ 0, 4, 0, 0, -EINVAL },
		{ 0, 4, 2, BPF_F_NO_PREALLOC, -EINVAL },		{ 0, (4u << 20) + 1, 2, 0, -E2BIG },
		{ 0, 4, 2, BPF_F_RDONLY_PROG, 0 },
	};
	for (auto &c : cases) {
		bpf_map *m = create(BPF_MAP_TYPE_QUEUE, c.ks, c.vs, c.max, c.flags);
		EXPECT_EQ(IS_ERR(m) ? PTR_ERR(m) : 0, c.err) << c.ks << " " << c.vs << " " << c.flags;
		if (!IS_ERR(m))
			bpf_map_free_kernel(m);
	}
}

// ---- LPM trie ----

template <size_t N> struct Key {
	uint32_t prefixlen;
	uint8_t data[N];
};

using Key4 = Key<4>;

// Values follow the prefix bytes, so they need not be aligned.
int64_t load_u64(const void *p)
{
	int64_t v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

Key4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t len)
{
	return { len, { a, b, c, d } };
}

TEST(BpfLpmTrie, longest_match_and_intermediate_nodes)
{
	Owned t(create(BPF_MAP_TYPE_LPM_TRIE, 8, 8, 16, BPF_F_NO_PREALLOC));
	ASSERT_FALSE(IS_ERR(t.m));
	auto upd = [&](Key4 k, uint64_t v, uint64_t f = BPF_ANY) {
		return t.m->ops->map_update_elem(t.m, &k, &v, f);
	};
	auto look = [&](Key4 k) -> int64_t {
		void *p = t.m->ops->map_lookup_elem(t.m, &k);
		return p ? load_u64(p) : -1;
	};
	ASSERT_EQ(upd(ip(192, 168, 0, 0, 16), 16), 0);
	ASSERT_EQ(upd(ip(192, 168, 1, 0, 24), 24), 0);
	EXPECT_EQ(look(ip(192, 168, 1, 1, 32)), 24);
	EXPECT_EQ(look(ip(192, 168, 2, 1, 32)), 16);
	EXPECT_EQ(look(ip(10, 0, 0, 1, 32)), -1);
	// A sibling /24 makes an intermediate /23 that holds no value.
	ASSERT_EQ(upd(ip(192, 168, 0, 0, 24), 240), 0);
	EXPECT_EQ(look(ip(192, 168, 0, 9, 32)), 240);
	EXPECT_EQ(look(ip(192, 168, 1, 9, 32)), 24);
	EXPECT_EQ(look(ip(192, 168, 1, 9, 23)), 16) << "the /23 joint is not an entry";
	Key4 k = ip(192, 168, 0, 0, 23);
	EXPECT_EQ(t.m->ops->map_delete_elem(t.m, &k), -ENOENT);
	k = ip(192, 168, 0, 0, 24);
	EXPECT_EQ(t.m->ops->map_delete_elem(t.m, &k), 0);
	EXPECT_EQ(look(ip(192, 168, 0, 9, 32)), 16);
	EXPECT_EQ(upd(ip(192, 168, 1, 0, 24), 1, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(upd(ip(192, 168, 7, 0, 24), 1, BPF_EXIST), -ENOENT);
	EXPECT_EQ(upd(ip(192, 168, 7, 0, 33), 1), -EINVAL);
	EXPECT_EQ(upd(ip(192, 168, 7, 0, 24), 1, 3), -EINVAL);
}

TEST(BpfLpmTrie, next_key_is_post_order)
{
	Owned t(create(BPF_MAP_TYPE_LPM_TRIE, 8, 8, 16, BPF_F_NO_PREALLOC));
	uint64_t v = 0;
	for (Key4 k : { ip(192, 168, 0, 0, 16), ip(192, 168, 0, 0, 24), ip(192, 168, 1, 0, 24),
			ip(192, 168, 128, 0, 24) })
		ASSERT_EQ(t.m->ops->map_update_elem(t.m, &k, &v, 0), 0);
	std::vector<std::pair<uint32_t, uint32_t>> order;
	Key4 cur, next;
	void *prev = nullptr;
	while (t.m->ops->map_get_next_key(t.m, prev, &next) == 0) {
		order.push_back({ next.data[2], next.prefixlen });
		cur = next;
		prev = &cur;
		ASSERT_LT(order.size(), 10u);
	}
	std::vector<std::pair<uint32_t, uint32_t>> want = { { 0, 24 }, { 1, 24 }, { 128, 24 }, { 0, 16 } };
	EXPECT_EQ(order, want);
}

TEST(BpfLpmTrie, creation_and_capacity)
{
	EXPECT_EQ(PTR_ERR(create(BPF_MAP_TYPE_LPM_TRIE, 8, 8, 16, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(create(BPF_MAP_TYPE_LPM_TRIE, 4, 8, 16, BPF_F_NO_PREALLOC)), -EINVAL);
	EXPECT_EQ(PTR_ERR(create(BPF_MAP_TYPE_LPM_TRIE, 261, 8, 16, BPF_F_NO_PREALLOC)), -EINVAL);
	EXPECT_EQ(PTR_ERR(create(BPF_MAP_TYPE_LPM_TRIE, 8, 0, 16, BPF_F_NO_PREALLOC)), -EINVAL);
	Owned t(create(BPF_MAP_TYPE_LPM_TRIE, 8, 8, 2, BPF_F_NO_PREALLOC));
	uint64_t v = 0;
	Key4 a = ip(1, 0, 0, 0, 8), b = ip(2, 0, 0, 0, 8), c = ip(3, 0, 0, 0, 8);
	EXPECT_EQ(t.m->ops->map_update_elem(t.m, &a, &v, 0), 0);
	EXPECT_EQ(t.m->ops->map_update_elem(t.m, &b, &v, 0), 0);
	EXPECT_EQ(t.m->ops->map_update_elem(t.m, &c, &v, 0), -ENOSPC);
	EXPECT_EQ(t.m->ops->map_update_elem(t.m, &a, &v, 0), 0) << "replacing is not a new entry";
}

// The model: a table of (prefix, length) -> value; a lookup is the longest
// stored prefix that covers the key.
template <size_t N> struct Model {
	std::map<std::pair<std::vector<uint8_t>, uint32_t>, uint64_t> entries;

	static std::vector<uint8_t> masked(const uint8_t *d, uint32_t len)
	{
		std::vector<uint8_t> out(d, d + N);
		for (uint32_t bit = len; bit < N * 8; bit++)
			out[bit / 8] &= ~(1 << (7 - bit % 8));
		return out;
	}
	int64_t lookup(const Key<N> &k) const
	{
		for (int len = k.prefixlen; len >= 0; len--) {
			auto it = entries.find({ masked(k.data, len), len });
			if (it != entries.end())
				return it->second;
		}
		return -1;
	}
};

template <size_t N> void differential_lpm(uint32_t seed, uint32_t max_entries)
{
	Owned t(create(BPF_MAP_TYPE_LPM_TRIE, 4 + N, 8, max_entries, BPF_F_NO_PREALLOC));
	ASSERT_FALSE(IS_ERR(t.m));
	Model<N> model;
	std::mt19937_64 rng(seed);
	// Few distinct prefixes, so inserts, replacements and deletes meet.
	auto random_key = [&] {
		Key<N> k;
		k.prefixlen = rng() % (N * 8 + 1);
		for (size_t i = 0; i < N; i++)
			k.data[i] = (rng() % 4) ? 0xc0 | (rng() & 1) : rng();
		auto m = Model<N>::masked(k.data, k.prefixlen);
		std::copy(m.begin(), m.end(), k.data);
		return k;
	};
	for (int i = 0; i < 6000; i++) {
		Key<N> k = random_key();
		auto id = std::make_pair(Model<N>::masked(k.data, k.prefixlen), k.prefixlen);
		bool present = model.entries.count(id);
		switch (rng() % 4) {
		case 0:
		case 1: {
			uint64_t v = rng(), f = rng() % 3;
			long want = 0;
			if (f == BPF_NOEXIST && present)
				want = -EEXIST;
			else if (f == BPF_EXIST && !present)
				want = -ENOENT;
			else if (!present && model.entries.size() == max_entries)
				want = -ENOSPC;
			ASSERT_EQ(t.m->ops->map_update_elem(t.m, &k, &v, f), want);
			if (!want)
				model.entries[id] = v;
			break;
		}
		case 2:
			ASSERT_EQ(t.m->ops->map_delete_elem(t.m, &k), present ? 0 : -ENOENT);
			model.entries.erase(id);
			break;
		default: {
			Key<N> probe = k;
			probe.prefixlen = N * 8;
			for (size_t b = 0; b < N; b++)
				probe.data[b] ^= (uint8_t)(rng() & rng() & 0x0f);
			void *p = t.m->ops->map_lookup_elem(t.m, &probe);
			int64_t want = model.lookup(probe);
			ASSERT_EQ(p ? load_u64(p) : -1, want);
		}
		}
		if (i % 500 == 0) {
			// A full walk visits every entry exactly once.
			size_t n = 0;
			Key<N> cur, next;
			void *prev = nullptr;
			while (t.m->ops->map_get_next_key(t.m, prev, &next) == 0) {
				auto nid = std::make_pair(std::vector<uint8_t>(next.data, next.data + N),
							  next.prefixlen);
				ASSERT_TRUE(model.entries.count(nid));
				cur = next;
				prev = &cur;
				ASSERT_LE(++n, model.entries.size());
			}
			ASSERT_EQ(n, model.entries.size());
		}
	}
}

TEST(BpfLpmTrie, matches_model_with_one_byte_keys)
{
	differential_lpm<1>(1, 64);
}

TEST(BpfLpmTrie, matches_model_with_ipv4_keys)
{
	differential_lpm<4>(2, 40);
}

TEST(BpfLpmTrie, matches_model_with_ipv6_keys)
{
	differential_lpm<16>(3, 200);
}

} // namespace

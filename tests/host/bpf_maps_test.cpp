// BPF maps against models: std::unordered_map for the hash types, plain
// vectors for arrays, over random operation sequences including full maps,
// LRU eviction, per-CPU values and the batch commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf.h>
#include <kavro/cpumask.h>
#include <kavro/jhash.h>
#include <kavro/string.h>
#include <kavro/rcupdate.h>

namespace {

// Four possible CPUs: the test's threads take CPU numbers from 0 up.
struct FourCpus : testing::Environment {
	void SetUp() override
	{
		for (int cpu = 0; cpu < 4; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_online(cpu, true);
		}
	}
};
testing::Environment *const four_cpus = testing::AddGlobalTestEnvironment(new FourCpus);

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

struct Map {
	bpf_map *m;
	Map(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max_entries,
	    uint32_t flags = 0)
		: m(create(type, key_size, value_size, max_entries, flags))
	{
	}
	~Map()
	{
		if (!IS_ERR(m))
			bpf_map_free_kernel(m);
	}
	bool ok() const { return !IS_ERR(m); }
	long update(uint64_t k, uint64_t v, uint64_t flags = BPF_ANY)
	{
		return m->ops->map_update_elem(m, &k, &v, flags);
	}
	bool lookup(uint64_t k, uint64_t *v)
	{
		void *p = m->ops->map_lookup_elem(m, &k);
		if (!p)
			return false;
		memcpy(v, p, sizeof(*v));
		return true;
	}
	long del(uint64_t k) { return m->ops->map_delete_elem(m, &k); }
	// All keys by walking get_next_key from the start.
	std::vector<uint64_t> keys()
	{
		std::vector<uint64_t> out;
		uint64_t k, next;
		void *prev = nullptr;
		while (m->ops->map_get_next_key(m, prev, &next) == 0) {
			out.push_back(next);
			k = next;
			prev = &k;
			if (out.size() > 1000000)
				break;
		}
		return out;
	}
};

int map_create_err(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max_entries,
		   uint32_t flags = 0)
{
	bpf_map *m = create(type, key_size, value_size, max_entries, flags);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	bpf_map_free_kernel(m);
	return 0;
}

// Random update/delete/lookup against std::unordered_map, with the map's
// error codes predicted from the model.
void differential_hash(uint32_t flags, uint32_t max_entries, int ops, uint32_t seed)
{
	Map map(BPF_MAP_TYPE_HASH, 8, 8, max_entries, flags);
	ASSERT_TRUE(map.ok());
	std::unordered_map<uint64_t, uint64_t> model;
	std::mt19937_64 rng(seed);
	for (int i = 0; i < ops; i++) {
		uint64_t k = rng() % (max_entries * 2), v = rng();
		int op = rng() % 10;
		bool present = model.count(k);
		if (op < 5) {
			uint64_t f = rng() % 3;
			long want = 0;
			if (f == BPF_NOEXIST && present)
				want = -EEXIST;
			else if (f == BPF_EXIST && !present)
				want = -ENOENT;
			else if (!present && model.size() >= max_entries)
				want = -E2BIG;
			ASSERT_EQ(map.update(k, v, f), want) << "update " << k << " flags " << f;
			if (!want)
				model[k] = v;
		} else if (op < 7) {
			ASSERT_EQ(map.del(k), present ? 0 : -ENOENT) << "delete " << k;
			model.erase(k);
		} else {
			uint64_t got = 0;
			ASSERT_EQ(map.lookup(k, &got), present) << "lookup " << k;
			if (present)
				ASSERT_EQ(got, model[k]);
		}
	}
	std::vector<uint64_t> walked = map.keys();
	std::map<uint64_t, int> seen;
	for (uint64_t k : walked)
		seen[k]++;
	ASSERT_EQ(walked.size(), model.size());
	for (auto &[k, v] : model)
		ASSERT_EQ(seen[k], 1) << "key " << k << " walked once";
}

TEST(BpfHashMap, preallocated_matches_model)
{
	differential_hash(0, 64, 20000, 1);
}

TEST(BpfHashMap, allocated_on_demand_matches_model)
{
	differential_hash(BPF_F_NO_PREALLOC, 64, 20000, 2);
	rcu_barrier();
}

TEST(BpfHashMap, full_map_refuses_new_keys_and_replaces_existing)
{
	for (uint32_t flags : { 0u, (uint32_t)BPF_F_NO_PREALLOC }) {
		Map map(BPF_MAP_TYPE_HASH, 8, 8, 1000, flags);
		ASSERT_TRUE(map.ok());
		for (uint64_t k = 0; k < 1000; k++)
			ASSERT_EQ(map.update(k, k), 0);
		EXPECT_EQ(map.update(1000, 1), -E2BIG);
		EXPECT_EQ(map.update(999, 7), 0);
		uint64_t v;
		EXPECT_TRUE(map.lookup(999, &v));
		EXPECT_EQ(v, 7u);
		EXPECT_EQ(map.del(3), 0);
		EXPECT_EQ(map.update(1000, 1), 0);
	}
	rcu_barrier();
}

TEST(BpfHashMap, creation_checks)
{
	struct {
		uint32_t type, ks, vs, max, flags;
		int err;
	} cases[] = {
		{ BPF_MAP_TYPE_HASH, 0, 8, 10, 0, -EINVAL },
		{ BPF_MAP_TYPE_HASH, 8, 0, 10, 0, -EINVAL },
		{ BPF_MAP_TYPE_HASH, 8, 8, 0, 0, -EINVAL },
		{ BPF_MAP_TYPE_HASH, 8, 8, 10, BPF_F_NO_COMMON_LRU, -EINVAL },
		{ BPF_MAP_TYPE_HASH, 8, 8, 10, BPF_F_MMAPABLE, -EINVAL },
		{ BPF_MAP_TYPE_HASH, 8, 8, 10, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL },
		{ BPF_MAP_TYPE_LRU_HASH, 8, 8, 10, BPF_F_NO_PREALLOC, -ENOTSUPP },
		{ BPF_MAP_TYPE_PERCPU_HASH, 8, 32769, 10, 0, -E2BIG },
		{ BPF_MAP_TYPE_HASH, 8, 4u << 20, 10, 0, -E2BIG },
		{ BPF_MAP_TYPE_HASH, 6, 8, 1000, BPF_F_ZERO_SEED, 0 },
		{ BPF_MAP_TYPE_ARRAY, 4, 8, 0, 0, -EINVAL },
		{ BPF_MAP_TYPE_ARRAY, 8, 8, 4, 0, -EINVAL },
		{ BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32769, 4, 0, -E2BIG },
		{ BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32768, 4, 0, 0 },
		{ BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 4, BPF_F_MMAPABLE, -EINVAL },
		{ BPF_MAP_TYPE_ARRAY, 4, 8, 4, BPF_F_PRESERVE_ELEMS, -EINVAL },
		{ BPF_MAP_TYPE_ARRAY, 4, 8, 0x80000001u, 0, -E2BIG },
		{ 0, 4, 8, 4, 0, -EINVAL },
		{ __MAX_BPF_MAP_TYPE, 4, 8, 4, 0, -EINVAL },
	};
	for (auto &c : cases)
		EXPECT_EQ(map_create_err(c.type, c.ks, c.vs, c.max, c.flags), c.err)
			<< "type " << c.type << " key " << c.ks << " value " << c.vs << " max " << c.max
			<< " flags " << std::hex << c.flags;
}

TEST(BpfHashMap, zero_seed_maps_hash_alike_and_odd_keys_work)
{
	Map a(BPF_MAP_TYPE_HASH, 6, 8, 64, BPF_F_ZERO_SEED), b(BPF_MAP_TYPE_HASH, 6, 8, 64, BPF_F_ZERO_SEED);
	for (uint64_t k = 0; k < 40; k++) {
		uint64_t key = k * 0x10001;
		uint64_t v = k;
		ASSERT_EQ(a.m->ops->map_update_elem(a.m, &key, &v, 0), 0);
		ASSERT_EQ(b.m->ops->map_update_elem(b.m, &key, &v, 0), 0);
	}
	EXPECT_EQ(a.keys(), b.keys()) << "same seed, same bucket order";
	EXPECT_EQ(a.keys().size(), 40u);
}

TEST(BpfHashMap, next_key_of_missing_key_is_the_first_key)
{
	Map map(BPF_MAP_TYPE_HASH, 8, 8, 16);
	for (uint64_t k = 1; k <= 5; k++)
		map.update(k, k);
	uint64_t missing = 99, next, first;
	ASSERT_EQ(map.m->ops->map_get_next_key(map.m, nullptr, &first), 0);
	ASSERT_EQ(map.m->ops->map_get_next_key(map.m, &missing, &next), 0);
	EXPECT_EQ(next, first);
}

TEST(BpfHashMap, lookup_and_delete)
{
	for (uint32_t type : { BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_LRU_HASH }) {
		Map map(type, 8, 8, 8);
		map.update(4, 40);
		uint64_t k = 4, v = 0;
		EXPECT_EQ(map.m->ops->map_lookup_and_delete_elem(map.m, &k, &v, 0), 0);
		EXPECT_EQ(v, 40u);
		EXPECT_EQ(map.m->ops->map_lookup_and_delete_elem(map.m, &k, &v, 0), -ENOENT);
		EXPECT_EQ(map.m->ops->map_lookup_and_delete_elem(map.m, &k, &v, BPF_F_LOCK), -EINVAL);
		EXPECT_EQ(map.update(4, 1, BPF_F_LOCK), -EINVAL);
		EXPECT_EQ(map.update(4, 1, 3), -EINVAL);
	}
}

// LRU: the map never holds more than max_entries keys, every key it holds
// has the value last written, and an insert into a full map succeeds.
void differential_lru(uint32_t flags, uint32_t max_entries, uint32_t seed)
{
	Map map(BPF_MAP_TYPE_LRU_HASH, 8, 8, max_entries, flags);
	ASSERT_TRUE(map.ok());
	max_entries = map.m->max_entries;
	std::unordered_map<uint64_t, uint64_t> written;
	std::mt19937_64 rng(seed);
	for (int i = 0; i < 20000; i++) {
		uint64_t k = rng() % (max_entries * 3), v = rng();
		int op = rng() % 10;
		if (op < 6) {
			ASSERT_EQ(map.update(k, v), 0) << "an LRU insert evicts instead of failing";
			written[k] = v;
		} else if (op < 7) {
			long r = map.del(k);
			ASSERT_TRUE(r == 0 || r == -ENOENT);
			written.erase(k);
		} else {
			uint64_t got;
			if (map.lookup(k, &got)) {
				ASSERT_TRUE(written.count(k)) << "deleted key " << k << " came back";
				ASSERT_EQ(got, written[k]);
			}
		}
		if (i % 1000 == 0) {
			std::vector<uint64_t> ks = map.keys();
			ASSERT_LE(ks.size(), max_entries);
			for (uint64_t key : ks) {
				uint64_t got;
				ASSERT_TRUE(map.lookup(key, &got));
				ASSERT_EQ(got, written[key]);
			}
		}
	}
}

TEST(BpfLruHash, common_lru_matches_model)
{
	differential_lru(0, 64, 3);
}

TEST(BpfLruHash, per_cpu_lru_matches_model)
{
	differential_lru(BPF_F_NO_COMMON_LRU, 64, 4);
}

TEST(BpfLruHash, referenced_keys_survive_eviction)
{
	// Four slots: keys 0..3 in; key 0 is looked up by a program (marked),
	// then a new key comes in; an unreferenced key is evicted before key 0.
	Map map(BPF_MAP_TYPE_LRU_HASH, 8, 8, 4);
	ASSERT_TRUE(map.ok());
	uint32_t n = map.m->max_entries;
	for (uint64_t k = 0; k < n; k++)
		ASSERT_EQ(map.update(k, k), 0);
	uint64_t v;
	ASSERT_TRUE(map.lookup(0, &v));
	ASSERT_EQ(map.update(100, 1), 0);
	EXPECT_TRUE(map.lookup(0, &v)) << "the referenced key was evicted first";
	EXPECT_LE(map.keys().size(), n);
}

TEST(BpfLruHash, user_lookup_does_not_mark_referenced)
{
	Map map(BPF_MAP_TYPE_LRU_HASH, 8, 8, 4);
	uint32_t n = map.m->max_entries;
	for (uint64_t k = 0; k < n; k++)
		ASSERT_EQ(map.update(k, k), 0);
	uint64_t k0 = 0;
	ASSERT_NE(map.m->ops->map_lookup_elem_sys_only(map.m, &k0), nullptr);
	// Enough new keys to cycle the whole map: key 0 had no protection.
	for (uint64_t k = 100; k < 100 + n; k++)
		ASSERT_EQ(map.update(k, k), 0);
	uint64_t v;
	EXPECT_FALSE(map.lookup(0, &v));
}

std::vector<uint64_t> percpu_value(uint64_t base)
{
	std::vector<uint64_t> v(num_possible_cpus());
	for (size_t i = 0; i < v.size(); i++)
		v[i] = base + i;
	return v;
}

TEST(BpfPercpuMaps, user_space_sees_every_cpu_copy)
{
	for (uint32_t type : { BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_LRU_PERCPU_HASH,
			       BPF_MAP_TYPE_PERCPU_ARRAY }) {
		Map map(type, type == BPF_MAP_TYPE_PERCPU_ARRAY ? 4 : 8, 4, 16);
		ASSERT_TRUE(map.ok()) << type;
		ASSERT_EQ(bpf_map_value_size(map.m), 8 * num_possible_cpus());
		std::mt19937_64 rng(type);
		std::unordered_map<uint64_t, std::vector<uint64_t>> model;
		for (int i = 0; i < 2000; i++) {
			uint64_t k = rng() % 16;
			if (rng() % 2) {
				std::vector<uint64_t> v = percpu_value(rng() & 0xffffffff);
				for (auto &x : v)
					x &= 0xffffffff; // value_size 4: the padding is not stored
				ASSERT_EQ(bpf_map_update_value(map.m, nullptr, &k, v.data(), BPF_ANY), 0);
				model[k] = v;
			} else {
				std::vector<uint64_t> got(num_possible_cpus(), 0xdead);
				int r = bpf_map_copy_value(map.m, &k, got.data(), 0);
				// A full LRU map may evict to make room even for an update
				// of a key it holds: it takes a free element first.
				if (r == -ENOENT && type == BPF_MAP_TYPE_LRU_PERCPU_HASH)
					model.erase(k);
				if (model.count(k)) {
					ASSERT_EQ(r, 0);
					for (size_t c = 0; c < got.size(); c++)
						ASSERT_EQ(got[c] & 0xffffffff, model[k][c]) << "cpu " << c;
				} else if (type != BPF_MAP_TYPE_PERCPU_ARRAY) {
					ASSERT_EQ(r, -ENOENT);
				}
			}
		}
	}
}

TEST(BpfPercpuMaps, program_update_of_new_key_zeroes_other_cpus)
{
	Map map(BPF_MAP_TYPE_PERCPU_HASH, 8, 8, 16);
	// Fill the other CPUs' copies first, then delete, so stale data would show.
	uint64_t k = 5;
	std::vector<uint64_t> all = percpu_value(100);
	ASSERT_EQ(bpf_map_update_value(map.m, nullptr, &k, all.data(), BPF_ANY), 0);
	ASSERT_EQ(map.del(5), 0);
	int cpu = -1;
	std::thread t([&] {
		cpu = smp_processor_id();
		uint64_t v = 77;
		EXPECT_EQ(map.m->ops->map_update_elem(map.m, &k, &v, BPF_ANY), 0);
		uint64_t *mine = (uint64_t *)map.m->ops->map_lookup_elem(map.m, &k);
		ASSERT_NE(mine, nullptr);
		EXPECT_EQ(*mine, 77u);
	});
	t.join();
	std::vector<uint64_t> got(num_possible_cpus());
	ASSERT_EQ(bpf_map_copy_value(map.m, &k, got.data(), 0), 0);
	for (size_t c = 0; c < got.size(); c++)
		EXPECT_EQ(got[c], (int)c == cpu ? 77u : 0u) << "cpu " << c;
	uint64_t *on_cpu = (uint64_t *)map.m->ops->map_lookup_percpu_elem(map.m, &k, cpu);
	ASSERT_NE(on_cpu, nullptr);
	EXPECT_EQ(*on_cpu, 77u);
	EXPECT_EQ(map.m->ops->map_lookup_percpu_elem(map.m, &k, nr_cpu_ids), nullptr);
}

TEST(BpfArrayMap, masked_slots_and_element_rules)
{
	Map map(BPF_MAP_TYPE_ARRAY, 4, 12, 5);
	ASSERT_TRUE(map.ok());
	bpf_array *array = container_of(map.m, bpf_array, map);
	EXPECT_EQ(array->index_mask, 7u);
	EXPECT_EQ(array->elem_size, 16u);
	EXPECT_EQ(map.m->max_entries, 5u);
	uint32_t k = 5;
	uint8_t val[12] = { 1, 2, 3 };
	EXPECT_EQ(map.m->ops->map_lookup_elem(map.m, &k), nullptr);
	EXPECT_EQ(map.m->ops->map_update_elem(map.m, &k, val, 0), -E2BIG);
	k = 4;
	EXPECT_EQ(map.m->ops->map_update_elem(map.m, &k, val, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(map.m->ops->map_update_elem(map.m, &k, val, BPF_EXIST), 0);
	EXPECT_EQ(memcmp(map.m->ops->map_lookup_elem(map.m, &k), val, 12), 0);
	EXPECT_EQ(map.m->ops->map_delete_elem(map.m, &k), -EINVAL);
	uint32_t next = 99;
	EXPECT_EQ(map.m->ops->map_get_next_key(map.m, &k, &next), -ENOENT);
	k = 77;
	EXPECT_EQ(map.m->ops->map_get_next_key(map.m, &k, &next), 0);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(map.m->ops->map_get_next_key(map.m, nullptr, &next), 0);
	EXPECT_EQ(next, 0u);
	u64 addr;
	EXPECT_EQ(map.m->ops->map_direct_value_addr(map.m, &addr, 0), -ENOTSUPP);
	Map one(BPF_MAP_TYPE_ARRAY, 4, 12, 1);
	ASSERT_EQ(one.m->ops->map_direct_value_addr(one.m, &addr, 11), 0);
	EXPECT_EQ(one.m->ops->map_direct_value_addr(one.m, &addr, 12), -EINVAL);
	u32 off;
	EXPECT_EQ(one.m->ops->map_direct_value_meta(one.m, addr + 3, &off), 0);
	EXPECT_EQ(off, 3u);
}

// The inline lookup the verifier puts in place of the helper call, run in
// the interpreter against the map's own lookup.
TEST(BpfArrayMap, inline_lookup_matches_helper)
{
	for (uint32_t vs : { 8u, 12u }) {
		Map map(BPF_MAP_TYPE_ARRAY, 4, vs, 5);
		bpf_insn buf[16];
		int n = map.m->ops->map_gen_lookup(map.m, buf);
		ASSERT_GT(n, 0);
		std::vector<bpf_insn> prog;
		prog.push_back(BPF_RAW_INSN(BPF_LD | BPF_DW | BPF_IMM, 1, 0, 0, (uint32_t)(uintptr_t)map.m));
		prog.push_back(BPF_RAW_INSN(0, 0, 0, 0, (uint32_t)((uintptr_t)map.m >> 32)));
		prog.push_back(BPF_MOV64_REG(2, 10));
		prog.push_back(BPF_ALU64_IMM(BPF_ADD, 2, -8));
		prog.insert(prog.end(), buf, buf + n);
		prog.push_back(BPF_EXIT_INSN());
		for (uint32_t idx : { 0u, 3u, 4u, 5u, 7u, 8u, 0xffffffffu }) {
			uint64_t regs[MAX_BPF_EXT_REG] = {};
			alignas(8) uint8_t stack[64] = {};
			memcpy(stack + 56, &idx, 4);
			regs[10] = (uint64_t)(stack + 64);
			uint64_t got = ___bpf_prog_run((u64 *)regs, prog.data());
			EXPECT_EQ((void *)got, map.m->ops->map_lookup_elem(map.m, &idx)) << "index " << idx;
		}
	}
}

TEST(BpfHashMap, inline_lookup_matches_helper)
{
	for (uint32_t type : { BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_LRU_HASH }) {
		Map map(type, 8, 8, 16);
		map.update(3, 33);
		bpf_insn buf[16];
		int n = map.m->ops->map_gen_lookup(map.m, buf);
		std::vector<bpf_insn> prog = { BPF_LD_IMM64(1, (uint64_t)map.m), BPF_MOV64_REG(2, 10),
					       BPF_ALU64_IMM(BPF_ADD, 2, -8) };
		prog.insert(prog.end(), buf, buf + n);
		prog.push_back(BPF_EXIT_INSN());
		for (uint64_t key : { 3ull, 4ull }) {
			uint64_t regs[MAX_BPF_EXT_REG] = {};
			alignas(8) uint8_t stack[64] = {};
			memcpy(stack + 56, &key, 8);
			regs[10] = (uint64_t)(stack + 64);
			uint64_t got = ___bpf_prog_run((u64 *)regs, prog.data());
			EXPECT_EQ((void *)got, map.m->ops->map_lookup_elem(map.m, &key)) << "key " << key;
		}
	}
}

long count_cb(uint64_t, uint64_t key, uint64_t value, uint64_t ctx, uint64_t)
{
	auto *n = (uint64_t *)ctx;
	return ++*n == 3;
}

TEST(BpfMaps, for_each_stops_when_the_callback_says_so)
{
	Map hash(BPF_MAP_TYPE_HASH, 8, 8, 16), array(BPF_MAP_TYPE_ARRAY, 4, 8, 10);
	for (uint64_t k = 0; k < 6; k++)
		hash.update(k, k);
	for (bpf_map *m : { hash.m, array.m }) {
		uint64_t n = 0;
		EXPECT_EQ(m->ops->map_for_each_callback(m, (void *)count_cb, &n, 0), 3);
		EXPECT_EQ(m->ops->map_for_each_callback(m, (void *)count_cb, &n, 1), -EINVAL);
	}
}

struct BatchAttr {
	bpf_attr attr = {};
	BatchAttr(uint64_t in, uint64_t out, void *keys, void *values, uint32_t count)
	{
		attr.batch.in_batch = in;
		attr.batch.out_batch = out;
		attr.batch.keys = (uint64_t)keys;
		attr.batch.values = (uint64_t)values;
		attr.batch.count = count;
	}
	UserPtr<bpf_attr> user() { return UserPtr<bpf_attr>::from_addr((unsigned long)&attr); }
};

TEST(BpfMaps, hash_batch_lookup_walks_everything_once)
{
	for (bool del : { false, true }) {
		Map map(BPF_MAP_TYPE_HASH, 8, 8, 256);
		std::unordered_map<uint64_t, uint64_t> model;
		for (uint64_t k = 0; k < 200; k++) {
			map.update(k * 7, k);
			model[k * 7] = k;
		}
		std::unordered_map<uint64_t, uint64_t> seen;
		uint32_t cursor = 0, out = 0;
		bool first = true;
		int err = 0;
		while (err == 0) {
			uint64_t keys[32], values[32];
			BatchAttr b(first ? 0 : (uint64_t)&cursor, (uint64_t)&out, keys, values, 32);
			err = del ? map.m->ops->map_lookup_and_delete_batch(map.m, &b.attr, b.user())
				  : map.m->ops->map_lookup_batch(map.m, &b.attr, b.user());
			ASSERT_TRUE(err == 0 || err == -ENOENT) << err;
			for (uint32_t i = 0; i < b.attr.batch.count; i++) {
				ASSERT_FALSE(seen.count(keys[i])) << "key twice";
				seen[keys[i]] = values[i];
			}
			cursor = out;
			first = false;
		}
		EXPECT_EQ(seen, model);
		EXPECT_EQ(map.keys().size(), del ? 0u : 200u);
	}
}

TEST(BpfMaps, hash_batch_edges)
{
	Map empty(BPF_MAP_TYPE_HASH, 8, 8, 8);
	uint64_t keys[8], values[8];
	uint32_t out = 99;
	BatchAttr b(0, (uint64_t)&out, keys, values, 4);
	EXPECT_EQ(empty.m->ops->map_lookup_batch(empty.m, &b.attr, b.user()), -ENOENT);
	EXPECT_EQ(b.attr.batch.count, 0u);
	EXPECT_EQ(out, 8u);
	// Count 0 does nothing at all.
	BatchAttr z(0, (uint64_t)&out, keys, values, 0);
	z.attr.batch.count = 0;
	EXPECT_EQ(empty.m->ops->map_lookup_batch(empty.m, &z.attr, z.user()), 0);
	// A bucket of three elements does not fit a batch of two: with seed 0
	// the keys whose hash lands in bucket 0 of 4 are known in advance.
	Map three(BPF_MAP_TYPE_HASH, 8, 8, 4, BPF_F_ZERO_SEED);
	int put = 0;
	for (uint64_t k = 0; put < 3; k++) {
		if ((jhash2((const u32 *)&k, 2, 0) & 3) == 0) {
			ASSERT_EQ(three.update(k, k), 0);
			put++;
		}
	}
	BatchAttr small(0, (uint64_t)&out, keys, values, 2);
	EXPECT_EQ(three.m->ops->map_lookup_batch(three.m, &small.attr, small.user()), -ENOSPC);
	EXPECT_EQ(small.attr.batch.count, 0u);
	BatchAttr fits(0, (uint64_t)&out, keys, values, 3);
	EXPECT_EQ(three.m->ops->map_lookup_batch(three.m, &fits.attr, fits.user()), -ENOENT);
	EXPECT_EQ(fits.attr.batch.count, 3u);
	b = BatchAttr(0, (uint64_t)&out, keys, values, 4);
	b.attr.batch.flags = 1;
	EXPECT_EQ(empty.m->ops->map_lookup_batch(empty.m, &b.attr, b.user()), -EINVAL);
}

TEST(BpfMaps, generic_batch_update_stops_at_first_error)
{
	Map array(BPF_MAP_TYPE_ARRAY, 4, 8, 4);
	uint32_t keys[] = { 0, 1, 9, 2 };
	uint64_t values[] = { 10, 11, 19, 12 };
	BatchAttr b(0, 0, keys, values, 4);
	EXPECT_EQ(generic_map_update_batch(array.m, nullptr, &b.attr, b.user()), -E2BIG);
	EXPECT_EQ(b.attr.batch.count, 2u);
	// And the generic lookup batch over the array's keys: four elements, count 10.
	uint32_t out_keys[10];
	uint64_t out_values[10];
	uint32_t out = 0;
	BatchAttr l(0, (uint64_t)&out, out_keys, out_values, 10);
	EXPECT_EQ(generic_map_lookup_batch(array.m, &l.attr, l.user()), -ENOENT);
	EXPECT_EQ(l.attr.batch.count, 4u);
	EXPECT_EQ(out, 3u);
	EXPECT_EQ(out_values[1], 11u);
	// Batch delete on a hash map.
	Map hash(BPF_MAP_TYPE_HASH, 8, 8, 8);
	hash.update(1, 1);
	hash.update(2, 2);
	uint64_t dkeys[] = { 1, 5, 2 };
	BatchAttr d(0, 0, dkeys, nullptr, 3);
	EXPECT_EQ(generic_map_delete_batch(hash.m, &d.attr, d.user()), -ENOENT);
	EXPECT_EQ(d.attr.batch.count, 1u);
	EXPECT_EQ(hash.keys().size(), 1u);
}

} // namespace

// Map values with special fields: copies step over the fields, copies
// handed out read them as empty, BPF_F_LOCK copies run under the value's
// own lock, and every map kind releases what a field holds when its value
// is overwritten, deleted or freed with the map.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf.h>
#include <kavro/btf.h>
#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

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

struct FieldSpec {
	uint32_t offset, size;
	btf_field_type type;
};

// A record as map creation builds it from BTF: zero-filled, sorted by offset.
btf_record *make_record(std::initializer_list<FieldSpec> specs, void (*dtor)(void *) = nullptr)
{
	auto *rec = (btf_record *)kzalloc(sizeof(btf_record) + specs.size() * sizeof(btf_field),
					  GFP_KERNEL);
	rec->spin_lock_off = rec->timer_off = rec->wq_off = rec->refcount_off = -1;
	for (const FieldSpec &s : specs) {
		btf_field *f = &rec->fields[rec->cnt++];
		f->offset = s.offset;
		f->size = s.size;
		f->type = s.type;
		if (s.type & BPF_KPTR)
			f->kptr.dtor = dtor;
		rec->field_mask |= s.type;
		if (s.type == BPF_SPIN_LOCK)
			rec->spin_lock_off = (int)s.offset;
		if (s.type == BPF_TIMER)
			rec->timer_off = (int)s.offset;
		if (s.type == BPF_REFCOUNT)
			rec->refcount_off = (int)s.offset;
	}
	return rec;
}

struct FieldMap {
	bpf_map *m;
	FieldMap(uint32_t type, uint32_t value_size, btf_record *rec, uint32_t flags = 0)
	{
		bpf_attr attr = {};
		attr.map_type = type;
		attr.key_size = 4;
		attr.value_size = value_size;
		attr.max_entries = 4;
		attr.map_flags = flags;
		m = bpf_map_create_kernel(&attr);
		EXPECT_FALSE(IS_ERR(m));
		m->record = rec;
	}
	~FieldMap() { release(); }
	// The map goes as the last reference does: its type frees it, then its record.
	void release()
	{
		if (!m)
			return;
		btf_record *rec = m->record;
		bpf_map_free_kernel(m);
		btf_record_free(rec);
		rcu_barrier();
		m = nullptr;
	}
	bool percpu() const
	{
		return m->map_type == BPF_MAP_TYPE_PERCPU_ARRAY ||
		       m->map_type == BPF_MAP_TYPE_PERCPU_HASH ||
		       m->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	}
	// The value in the map as a program on that CPU sees it.
	uint8_t *slot(uint32_t key, unsigned cpu = 0)
	{
		RcuReadGuard rcu;
		if (percpu())
			return (uint8_t *)m->ops->map_lookup_percpu_elem(m, &key, cpu);
		return (uint8_t *)m->ops->map_lookup_elem(m, &key);
	}
	int user_update(uint32_t key, const std::vector<uint8_t> &v, uint64_t flags = BPF_ANY)
	{
		return bpf_map_update_value(m, nullptr, &key, (void *)v.data(), flags);
	}
	std::vector<uint8_t> user_lookup(uint32_t key, uint64_t flags = 0, int *err = nullptr)
	{
		std::vector<uint8_t> v(bpf_map_value_size(m), 0xee);
		int e = bpf_map_copy_value(m, &key, v.data(), flags);
		if (err)
			*err = e;
		return v;
	}
};

uint64_t load64(const uint8_t *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

void store64(uint8_t *p, uint64_t v)
{
	memcpy(p, &v, 8);
}

uint32_t load32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

TEST(MapValueCopy, locked_copy_moves_only_the_bytes_between_fields)
{
	// A lock at 0 and a timer at 8 in a 40-byte value.
	btf_record *rec = make_record({ { 0, 4, BPF_SPIN_LOCK }, { 8, 16, BPF_TIMER } });
	bpf_map map = {};
	map.value_size = 40;
	map.record = rec;
	for (bool lock_src : { true, false }) {
		uint8_t src[40], dst[40];
		memset(src, 0xaa, sizeof(src));
		memset(dst, 0x11, sizeof(dst));
		// The lock taken is the free one of the side named.
		memset(lock_src ? src : dst, 0, 4);
		copy_map_value_locked(&map, dst, src, lock_src);
		for (int i = 0; i < 40; i++) {
			bool moved = (i >= 4 && i < 8) || i >= 24;
			uint8_t before = i < 4 && !lock_src ? 0 : 0x11;
			EXPECT_EQ(dst[i], moved ? 0xaa : before) << "byte " << i << " lock_src " << lock_src;
		}
		EXPECT_EQ(load32(lock_src ? src : dst), 0u) << "the lock is released";
	}
	// zero_map_value and the copy handed out treat the same bytes.
	uint8_t v[40];
	memset(v, 0x33, sizeof(v));
	zero_map_value(&map, v);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(v[i], (i < 4 || (i >= 8 && i < 24)) ? 0x33 : 0) << "byte " << i;
	check_and_init_map_value(&map, v);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(v[i], 0) << "byte " << i;
	btf_record_free(rec);

	// Without fields a value is copied whole.
	bpf_map plain = {};
	plain.value_size = 13;
	uint8_t a[13], b[13];
	memset(a, 0x5c, sizeof(a));
	memset(b, 0, sizeof(b));
	copy_map_value(&plain, b, a);
	EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
}

TEST(MapValueCopy, fields_start_empty_and_a_copy_out_shows_no_kernel_state)
{
	btf_record *rec = make_record({ { 0, 16, BPF_LIST_HEAD },
					{ 16, 24, BPF_LIST_NODE },
					{ 40, 32, BPF_RB_NODE },
					{ 72, 4, BPF_REFCOUNT },
					{ 80, 8, BPF_KPTR_UNREF } });
	uint8_t obj[96];
	memset(obj, 0x77, sizeof(obj));
	bpf_obj_init(rec, obj);
	auto *head = (list_head *)obj, *node = (list_head *)(obj + 16);
	EXPECT_TRUE(list_empty(head));
	EXPECT_TRUE(list_empty(node));
	EXPECT_EQ(load64(obj + 40), (uint64_t)(uintptr_t)(obj + 40)) << "a tree node out of any tree";
	EXPECT_EQ(load32(obj + 72), 1u);
	EXPECT_EQ(load64(obj + 80), 0u);
	EXPECT_EQ(obj[76], 0x77) << "bytes between fields are left alone";

	bpf_map map = {};
	map.value_size = 96;
	map.record = rec;
	uint8_t out[96];
	memcpy(out, obj, sizeof(out));
	check_and_init_map_value(&map, out);
	for (int i = 0; i < 72; i++)
		ASSERT_EQ(out[i], 0) << "no kernel address in byte " << i;
	EXPECT_EQ(load32(out + 72), 1u);
	btf_record_free(rec);
}

// Kernel pointers taken out of values, in the order their destructor saw them.
std::vector<uintptr_t> dropped;
void record_drop(void *p)
{
	dropped.push_back((uintptr_t)p);
}

struct KindCase {
	const char *name;
	uint32_t type;
	uint32_t flags;
};

// Value: 8 data bytes, a referenced kernel pointer at 8, a reference count at
// 16, then 20 data bytes: fields every kind that takes kernel pointers accepts.
constexpr uint32_t KPTR_OFF = 8, REFCOUNT_OFF = 16, VALUE_SIZE = 40;

TEST(MapValueFields, every_kind_releases_what_an_overwritten_deleted_or_freed_value_held)
{
	const KindCase kinds[] = {
		{ "array", BPF_MAP_TYPE_ARRAY, 0 },
		{ "percpu array", BPF_MAP_TYPE_PERCPU_ARRAY, 0 },
		{ "hash", BPF_MAP_TYPE_HASH, 0 },
		{ "hash without preallocation", BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC },
		{ "percpu hash", BPF_MAP_TYPE_PERCPU_HASH, 0 },
		{ "percpu hash without preallocation", BPF_MAP_TYPE_PERCPU_HASH, BPF_F_NO_PREALLOC },
		{ "lru hash", BPF_MAP_TYPE_LRU_HASH, 0 },
		{ "lru percpu hash", BPF_MAP_TYPE_LRU_PERCPU_HASH, 0 },
	};
	for (const KindCase &k : kinds) {
		SCOPED_TRACE(k.name);
		dropped.clear();
		FieldMap map(k.type, VALUE_SIZE,
			     make_record({ { KPTR_OFF, 8, BPF_KPTR_REF }, { REFCOUNT_OFF, 4, BPF_REFCOUNT } },
					 record_drop),
			     k.flags);
		bool array = k.type == BPF_MAP_TYPE_ARRAY || k.type == BPF_MAP_TYPE_PERCPU_ARRAY;
		unsigned cpu = map.percpu() ? 2 : 0;
		uint32_t stride = bpf_round8(VALUE_SIZE);
		std::vector<uint8_t> user(bpf_map_value_size(map.m), 0x5a);

		// A copy in never writes the pointer.
		ASSERT_EQ(map.user_update(1, user), 0);
		uint8_t *v = map.slot(1, cpu);
		ASSERT_NE(v, nullptr);
		EXPECT_EQ(load64(v + KPTR_OFF), 0u);
		EXPECT_EQ(v[0], 0x5a);
		EXPECT_EQ(v[REFCOUNT_OFF + 4], 0x5a);

		// A copy out reads the pointer as empty and the count as 1.
		store64(v + KPTR_OFF, 0x1000);
		int err;
		std::vector<uint8_t> out = map.user_lookup(1, 0, &err);
		ASSERT_EQ(err, 0);
		// Per-CPU kinds hand out every CPU's copy, each the same way.
		for (size_t off = 0; off < out.size(); off += map.percpu() ? stride : out.size()) {
			EXPECT_EQ(load64(&out[off + KPTR_OFF]), 0u) << "copy at " << off;
			EXPECT_EQ(load32(&out[off + REFCOUNT_OFF]), 1u) << "copy at " << off;
			EXPECT_EQ(out[off], 0x5a) << "copy at " << off;
		}

		// Overwriting the value drops what the old one held, once.
		ASSERT_EQ(map.user_update(1, user), 0);
		ASSERT_EQ(dropped, std::vector<uintptr_t>{ 0x1000 });
		v = map.slot(1, cpu);
		EXPECT_EQ(load64(v + KPTR_OFF), 0u);

		// An empty pointer calls no destructor.
		ASSERT_EQ(map.user_update(1, user), 0);
		EXPECT_EQ(dropped.size(), 1u);

		if (!array) {
			store64(map.slot(1, cpu) + KPTR_OFF, 0x2000);
			uint32_t key = 1;
			{
				RcuReadGuard rcu;
				ASSERT_EQ(map.m->ops->map_delete_elem(map.m, &key), 0);
			}
			EXPECT_EQ(dropped, (std::vector<uintptr_t>{ 0x1000, 0x2000 }));
			// A key that reuses the element starts with an empty pointer.
			ASSERT_EQ(map.user_update(2, user), 0);
			EXPECT_EQ(load64(map.slot(2, cpu) + KPTR_OFF), 0u);
		}
		// The map's free releases every value still holding something.
		ASSERT_EQ(map.user_update(3, user), 0);
		store64(map.slot(3, cpu) + KPTR_OFF, 0x3000);
		size_t before = dropped.size();
		map.release();
		ASSERT_EQ(dropped.size(), before + 1);
		EXPECT_EQ(dropped.back(), 0x3000u);
	}
}

TEST(MapValueFields, lru_eviction_releases_the_evicted_value)
{
	dropped.clear();
	FieldMap map(BPF_MAP_TYPE_LRU_HASH, VALUE_SIZE,
		     make_record({ { KPTR_OFF, 8, BPF_KPTR_REF } }, record_drop));
	std::vector<uint8_t> user(VALUE_SIZE, 1);
	// Far more keys than the map holds: each eviction hands a pointer back.
	for (uint32_t key = 0; key < 64; key++) {
		ASSERT_EQ(map.user_update(key, user), 0);
		store64(map.slot(key) + KPTR_OFF, 0x100 + key);
	}
	// Four are still in the map; every other one was dropped exactly once.
	EXPECT_EQ(std::set<uintptr_t>(dropped.begin(), dropped.end()).size(), dropped.size());
	uint32_t present = 0;
	for (uint32_t key = 0; key < 64; key++)
		present += map.slot(key) != nullptr;
	EXPECT_EQ(dropped.size() + present, 64u);
	map.release();
	EXPECT_EQ(dropped.size(), 64u);
}

// Value with a lock: lock at 0, then two 8-byte counters at 8 and 16.
constexpr uint32_t LOCKED_SIZE = 24;

TEST(MapValueLock, lock_flag_needs_a_lock_and_never_writes_the_lock_word)
{
	for (uint32_t type : { BPF_MAP_TYPE_ARRAY, BPF_MAP_TYPE_HASH }) {
		SCOPED_TRACE(type);
		FieldMap plain(type, LOCKED_SIZE, nullptr);
		std::vector<uint8_t> user(LOCKED_SIZE, 0);
		EXPECT_EQ(plain.user_update(0, user, BPF_F_LOCK), -EINVAL);

		FieldMap map(type, LOCKED_SIZE, make_record({ { 0, 4, BPF_SPIN_LOCK } }));
		// A value from user space whose lock word says "held".
		store64(&user[0], 1);
		store64(&user[8], 7);
		store64(&user[16], 7);
		ASSERT_EQ(map.user_update(0, user), 0);
		uint8_t *v = map.slot(0);
		ASSERT_EQ(load32(v), 0u) << "a copied lock word would leave the lock held";
		// So the locked paths do not wait for ever.
		store64(&user[8], 9);
		ASSERT_EQ(map.user_update(0, user, BPF_F_LOCK), 0);
		int err;
		std::vector<uint8_t> out = map.user_lookup(0, BPF_F_LOCK, &err);
		ASSERT_EQ(err, 0);
		EXPECT_EQ(load32(&out[0]), 0u);
		EXPECT_EQ(load64(&out[8]), 9u);
		EXPECT_EQ(load64(&out[16]), 7u);
	}
}

TEST(MapValueLock, hash_lock_flag_updates_in_place_and_keeps_the_mode_rules)
{
	FieldMap map(BPF_MAP_TYPE_HASH, LOCKED_SIZE, make_record({ { 0, 4, BPF_SPIN_LOCK } }));
	std::vector<uint8_t> user(LOCKED_SIZE, 0);
	EXPECT_EQ(map.user_update(5, user, BPF_EXIST | BPF_F_LOCK), -ENOENT);
	ASSERT_EQ(map.user_update(5, user, BPF_NOEXIST | BPF_F_LOCK), 0);
	EXPECT_EQ(map.user_update(5, user, BPF_NOEXIST | BPF_F_LOCK), -EEXIST);
	uint8_t *v = map.slot(5);
	store64(&user[8], 42);
	ASSERT_EQ(map.user_update(5, user, BPF_EXIST | BPF_F_LOCK), 0);
	EXPECT_EQ(map.slot(5), v) << "the element is written where it is";
	EXPECT_EQ(load64(v + 8), 42u);
	// Without the flag an update replaces the element.
	ASSERT_EQ(map.user_update(5, user), 0);
	EXPECT_NE(map.slot(5), v);

	// Lookup-and-delete copies under the lock when asked, and only with a lock.
	uint32_t key = 5;
	std::vector<uint8_t> out(LOCKED_SIZE, 0xee);
	{
		RcuReadGuard rcu;
		ASSERT_EQ(map.m->ops->map_lookup_and_delete_elem(map.m, &key, out.data(), BPF_F_LOCK), 0);
	}
	EXPECT_EQ(load32(&out[0]), 0u);
	EXPECT_EQ(load64(&out[8]), 42u);
	FieldMap plain(BPF_MAP_TYPE_HASH, LOCKED_SIZE, nullptr);
	ASSERT_EQ(plain.user_update(5, user), 0);
	{
		RcuReadGuard rcu;
		EXPECT_EQ(plain.m->ops->map_lookup_and_delete_elem(plain.m, &key, out.data(),
								   BPF_F_LOCK),
			  -EINVAL);
	}
}

TEST(MapValueLock, locked_readers_never_see_half_of_a_locked_write)
{
	for (uint32_t type : { BPF_MAP_TYPE_ARRAY, BPF_MAP_TYPE_HASH }) {
		SCOPED_TRACE(type);
		FieldMap map(type, 64, make_record({ { 0, 4, BPF_SPIN_LOCK } }));
		std::vector<uint8_t> user(64, 0);
		ASSERT_EQ(map.user_update(0, user), 0);
		std::atomic<bool> stop{ false };
		std::thread writer([&] {
			std::vector<uint8_t> w(64, 0);
			for (uint64_t i = 1; !stop.load(std::memory_order_relaxed); i++) {
				for (uint32_t off = 8; off < 64; off += 8)
					store64(&w[off], i);
				if (map.user_update(0, w, BPF_F_LOCK)) {
					ADD_FAILURE() << "locked update failed";
					return;
				}
			}
		});
		uint64_t torn = 0;
		for (int n = 0; n < 100000; n++) {
			int err;
			std::vector<uint8_t> out = map.user_lookup(0, BPF_F_LOCK, &err);
			ASSERT_EQ(err, 0);
			for (uint32_t off = 16; off < 64; off += 8)
				torn += load64(&out[off]) != load64(&out[8]);
		}
		stop = true;
		writer.join();
		EXPECT_EQ(torn, 0u);
	}
}

} // namespace

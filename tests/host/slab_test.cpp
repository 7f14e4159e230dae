// The slab allocator over the real page allocator: kmalloc size classes,
// alignment, object reuse, freeing, cache merging and concurrent CPUs.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mm_test_support.h"
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/rcutree.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

// The allocator's internals: slab shapes, per-CPU and node lists.
#include "../../mm/slab.h"

namespace {

constexpr unsigned long MiB = 1ul << 20;

struct Boot {
	SimulatedPhysicalMemory mem{512 * MiB};
	std::string log;
	Boot()
	{
		boot_simulated_page_allocator(512 * MiB);
		hosted_take_log();
		kmem_cache_init();
		log = hosted_take_log();
		// Destroying a cache first waits for deferred frees.
		rcu_init();
		hosted_take_log();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

unsigned long free_pages_now()
{
	drain_all_pages(nullptr);
	return global_zone_page_state(NR_FREE_PAGES);
}

class Slab : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		hosted_take_log();
	}
};

TEST_F(Slab, boot_reports_and_kmalloc_works)
{
	std::string line = "SLUB: HWalign=" + std::to_string(cache_line_size()) +
			   ", Order=0-3, MinObjects=0, CPUs=" + std::to_string(nr_cpu_ids) +
			   ", Nodes=" + std::to_string(nr_node_ids) + "\n";
	EXPECT_NE(boot().log.find(line), std::string::npos)
		<< "the line reports the CPU and node ids in use, not the build limits:\n"
		<< boot().log;
	EXPECT_TRUE(slab_is_available());
}

TEST_F(Slab, size_classes_follow_the_ladder)
{
	struct {
		size_t request;
		size_t usable;
	} cases[] = {
		{1, 8}, {8, 8}, {9, 16}, {33, 64}, {65, 96}, {97, 128}, {129, 192},
		{193, 256}, {1000, 1024}, {4097, 8192}, {8192, 8192}, {8193, 16384},
		{100000, 131072},
	};
	for (auto &c : cases) {
		void *p = kmalloc(c.request, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.request;
		EXPECT_EQ(ksize(p), c.usable) << "request " << c.request;
		if (c.request <= 8192)
			EXPECT_EQ(kmalloc_size_roundup(c.request), c.usable) << c.request;
		__builtin_memset(p, 0xab, c.request);
		kfree(p);
	}
	EXPECT_EQ(kmalloc_size_roundup(0), 0u);
	EXPECT_EQ(kmalloc_size_roundup(5 * MiB), 5 * MiB);
}

TEST_F(Slab, zero_size_and_null_are_accepted_everywhere)
{
	void *z = kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(z, ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(z), 0u);
	kfree(z);
	kfree(nullptr);
	kfree_sensitive(z);
	void *p = kmalloc(40, GFP_KERNEL);
	EXPECT_EQ(krealloc(p, 0, GFP_KERNEL), ZERO_SIZE_PTR);
}

TEST_F(Slab, objects_are_aligned_to_their_class)
{
	for (size_t size : {8ul, 16ul, 32ul, 64ul, 128ul, 256ul, 512ul, 1024ul, 2048ul, 4096ul,
			    8192ul}) {
		std::vector<void *> v;
		for (int i = 0; i < 40; i++) {
			void *p = kmalloc(size, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_EQ((unsigned long)p % size, 0u) << size;
			v.push_back(p);
		}
		for (void *p : v)
			kfree(p);
	}
	// 96 and 192 are aligned to their largest power-of-two divisor.
	void *p = kmalloc(96, GFP_KERNEL);
	EXPECT_EQ((unsigned long)p % 32, 0u);
	kfree(p);
}

TEST_F(Slab, kind_follows_the_flags)
{
	void *dma = kmalloc(64, GFP_KERNEL | __GFP_DMA | __GFP_RECLAIMABLE);
	ASSERT_NE(dma, nullptr);
	EXPECT_EQ(page_zonenum(virt_to_page(dma)), ZONE_DMA) << "the DMA kind wins";
	kfree(dma);
	void *rcl = kmalloc(64, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT);
	ASSERT_NE(rcl, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(virt_to_page(rcl)), MIGRATE_RECLAIMABLE);
	kfree(rcl);
}

TEST_F(Slab, zeroing_realloc_and_sensitive_free)
{
	auto *p = static_cast<unsigned char *>(kmalloc(200, GFP_KERNEL));
	__builtin_memset(p, 0x77, 200);
	kfree(p);
	auto *z = static_cast<unsigned char *>(kzalloc(200, GFP_KERNEL));
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(z[i], 0) << i;
	z[10] = 42;
	auto *same = static_cast<unsigned char *>(krealloc(z, 150, GFP_KERNEL));
	EXPECT_EQ(same, z) << "shrinking keeps the block";
	auto *grown = static_cast<unsigned char *>(krealloc(same, 5000, GFP_KERNEL));
	ASSERT_NE(grown, nullptr);
	EXPECT_EQ(grown[10], 42);
	EXPECT_EQ(ksize(grown), 8192u);
	kfree_sensitive(grown);
}

TEST_F(Slab, freed_objects_are_reused_and_never_handed_out_twice)
{
	struct kmem_cache *c = kmem_cache_create("test_obj", 72, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	std::set<void *> live;
	std::vector<void *> order;
	for (int i = 0; i < 5000; i++) {
		void *p = kmem_cache_alloc(c, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		ASSERT_TRUE(live.insert(p).second) << "object handed out twice";
		order.push_back(p);
	}
	void *last = order.back();
	kmem_cache_free(c, last);
	live.erase(last);
	EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), last) << "the CPU slab reuses hot objects first";
	for (void *p : order)
		kmem_cache_free(c, p);
	kmem_cache_destroy(c);
}

TEST_F(Slab, compatible_caches_merge_and_debug_flags_refuse)
{
	struct kmem_cache *a = kmem_cache_create("merge_a", 104, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("merge_b", 100, 0, 0, nullptr);
	struct kmem_cache *c = kmem_cache_create("merge_c", 96, 0, 0, nullptr);
	EXPECT_EQ(a, b) << "100 bytes fit a 104-byte cache with less than 8 wasted";
	EXPECT_NE(a, c);
	EXPECT_EQ(kmem_cache_create("bad", 64, 0, SLAB_SKIP_KFENCE, nullptr), nullptr);
	EXPECT_NE(hosted_take_log().find("failed with error -22"), std::string::npos);
	kmem_cache_destroy(b);
	kmem_cache_destroy(a);
	kmem_cache_destroy(c);
}

TEST_F(Slab, constructor_runs_once_per_object_and_contents_survive_free)
{
	static int ctor_calls;
	ctor_calls = 0;
	struct kmem_cache *c = kmem_cache_create("ctor_obj", 48, 0, 0, [](void *p) {
		ctor_calls++;
		*static_cast<long *>(p) = 0x1234;
	});
	ASSERT_NE(c, nullptr);
	long *p = static_cast<long *>(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_EQ(*p, 0x1234);
	int calls = ctor_calls;
	EXPECT_GE(calls, 1);
	kmem_cache_free(c, p);
	long *q = static_cast<long *>(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_EQ(q, p);
	EXPECT_EQ(*q, 0x1234) << "the free pointer must not overwrite a constructed object";
	EXPECT_EQ(ctor_calls, calls);
	kmem_cache_free(c, q);
	kmem_cache_destroy(c);
}

TEST_F(Slab, destroying_an_empty_cache_returns_its_pages)
{
	unsigned long before = free_pages_now();
	struct kmem_cache *c = kmem_cache_create("pages_back", 256, 0, SLAB_NO_MERGE, nullptr);
	std::vector<void *> v;
	for (int i = 0; i < 3000; i++)
		v.push_back(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_LT(free_pages_now(), before - 100);
	for (void *p : v)
		kmem_cache_free(c, p);
	kmem_cache_destroy(c);
	// The cache's own descriptor and per-CPU area are small; the slabs are back.
	EXPECT_GE(free_pages_now() + 16, before);
}

TEST_F(Slab, large_kmalloc_goes_to_the_page_allocator_and_back)
{
	unsigned long before = free_pages_now();
	void *p = kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(free_pages_now(), before - 4);
	EXPECT_EQ((unsigned long)p % PAGE_SIZE, 0u);
	kfree(p);
	EXPECT_EQ(free_pages_now(), before);
}

TEST_F(Slab, concurrent_alloc_and_cross_cpu_free)
{
	struct kmem_cache *c = kmem_cache_create("xcpu", 40, 0, SLAB_NO_MERGE, nullptr);
	std::vector<void *> handoff[4];
	std::mutex mu;
	std::set<void *> live;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			std::vector<void *> mine;
			for (int i = 0; i < 20000; i++) {
				if (mine.empty() || rng() % 3) {
					void *p = i % 2 ? kmem_cache_alloc(c, GFP_KERNEL)
							: kmalloc(1 + rng() % 300, GFP_KERNEL);
					ASSERT_NE(p, nullptr);
					{
						std::lock_guard<std::mutex> g(mu);
						ASSERT_TRUE(live.insert(p).second)
							<< "object live twice";
					}
					mine.push_back(p);
				} else {
					void *p = mine.back();
					mine.pop_back();
					{
						std::lock_guard<std::mutex> g(mu);
						live.erase(p);
					}
					// Objects allocated here are freed by the next thread.
					std::lock_guard<std::mutex> g(mu);
					handoff[(t + 1) % 4].push_back(p);
				}
				if (i % 64 == 0) {
					std::vector<void *> take;
					{
						std::lock_guard<std::mutex> g(mu);
						take.swap(handoff[t]);
					}
					for (void *p : take)
						kfree(p);
				}
			}
			std::lock_guard<std::mutex> g(mu);
			for (void *p : mine) {
				live.erase(p);
				handoff[t].push_back(p);
			}
		});
	for (auto &t : threads)
		t.join();
	for (auto &h : handoff)
		for (void *p : h)
			kfree(p);
	kmem_cache_destroy(c);
	EXPECT_EQ(hosted_take_log().find("still has objects"), std::string::npos);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Internals seen through the allocator's own structures

unsigned int oo_order(struct kmem_cache_order_objects x)
{
	return x.x >> 16;
}
unsigned int oo_objects(struct kmem_cache_order_objects x)
{
	return x.x & 0xffff;
}

// The shape a slot of `size` bytes gets with the CPUs given, without
// creating a cache (the CPU count sizes every cache's per-CPU area).
struct Shape {
	unsigned int order, objects;
};
Shape shape_for(unsigned int size, unsigned int present, unsigned int cpu_ids)
{
	static struct kmem_cache scratch;
	struct cpumask saved_present = __cpu_present_mask;
	unsigned int saved_ids = nr_cpu_ids;

	cpumask_clear(&__cpu_present_mask);
	for (unsigned int cpu = 0; cpu < present; cpu++)
		cpumask_set_cpu(cpu, &__cpu_present_mask);
	nr_cpu_ids = cpu_ids;

	scratch = {};
	scratch.object_size = scratch.size = size;
	scratch.align = 8;
	struct kmem_cache_args args = {};
	bool ok = calculate_sizes(&args, &scratch);

	nr_cpu_ids = saved_ids;
	__cpu_present_mask = saved_present;
	EXPECT_TRUE(ok) << size;
	return {oo_order(scratch.oo), oo_objects(scratch.oo)};
}

TEST_F(Slab, slab_order_favours_enough_objects_with_little_waste)
{
	struct {
		unsigned int size, present, cpu_ids, order, objects;
	} cases[] = {
		// 4 x (fls(8) + 1) = 20 objects wanted, 8 fit in order 3, 768 bytes left over.
		{4000, 8, 8, 3, 8},
		// One CPU: 8 objects wanted, a page holds 512 with nothing left over.
		{8, 1, 1, 0, 512},
		// Fewer than 2 present CPUs: the possible CPU ids count instead.
		{256, 1, 64, 1, 32},
		{256, 2, 64, 0, 16},
	};
	for (auto &c : cases) {
		Shape got = shape_for(c.size, c.present, c.cpu_ids);
		EXPECT_EQ(got.order, c.order) << "size " << c.size << " present " << c.present;
		EXPECT_EQ(got.objects, c.objects) << "size " << c.size << " present " << c.present;
	}
}

int run_setup(const char *name, const char *value)
{
	for (const obs_kernel_param *p = __start_init_setup; p < __stop_init_setup; p++)
		if (!strcmp(p->str, name)) {
			std::string v = value;
			return p->setup_func(v.data());
		}
	ADD_FAILURE() << "no handler for " << name;
	return 0;
}

TEST_F(Slab, order_options_keep_minimum_and_maximum_consistent)
{
	unsigned int saved_min = slub_min_order, saved_max = slub_max_order;

	EXPECT_EQ(run_setup("slab_max_order=", "20"), 1);
	EXPECT_EQ(slub_max_order, 10u) << "the maximum is capped at the largest page order";
	slub_max_order = 3;
	EXPECT_EQ(run_setup("slab_min_order=", "5"), 1);
	EXPECT_EQ(slub_min_order, 5u);
	EXPECT_EQ(slub_max_order, 5u) << "a larger minimum raises the maximum";
	EXPECT_EQ(run_setup("slub_max_order=", "2"), 1);
	EXPECT_EQ(slub_min_order, 2u) << "a smaller maximum lowers the minimum";
	EXPECT_EQ(run_setup("slub_min_objects=", "17"), 1);
	EXPECT_EQ(slub_min_objects, 17u);

	slub_min_objects = 0;
	slub_min_order = saved_min;
	slub_max_order = saved_max;
}

TEST_F(Slab, free_pointer_placement_follows_the_cache_kind)
{
	struct {
		const char *what;
		unsigned int size;
		slab_flags_t flags;
		bool ctor, use_freeptr;
		bool outside;
		unsigned int offset;
	} cases[] = {
		{"plain: middle of the object", 100, SLAB_NO_MERGE, false, false, false, 48},
		{"constructor: after the object", 100, 0, true, false, true, 104},
		{"rcu: after the object", 100, SLAB_TYPESAFE_BY_RCU, false, false, true, 104},
		{"rcu with a chosen place", 100, SLAB_TYPESAFE_BY_RCU, false, true, false, 16},
	};
	for (auto &c : cases) {
		struct kmem_cache_args args = {};
		args.ctor = c.ctor ? +[](void *) {} : nullptr;
		args.use_freeptr_offset = c.use_freeptr;
		args.freeptr_offset = 16;
		struct kmem_cache *s = __kmem_cache_create_args("freeptr", c.size, &args, c.flags);
		ASSERT_NE(s, nullptr) << c.what;
		EXPECT_EQ(s->offset >= s->inuse, c.outside) << c.what;
		EXPECT_EQ(s->offset, c.offset) << c.what;
		EXPECT_EQ(s->size % 8, 0u) << c.what;
		kmem_cache_destroy(s);
	}
}

TEST_F(Slab, creation_refuses_bad_arguments)
{
	struct kmem_cache_args args = {};
	args.use_freeptr_offset = true;
	args.freeptr_offset = 12;
	EXPECT_EQ(__kmem_cache_create_args("misaligned", 64, &args, SLAB_TYPESAFE_BY_RCU), nullptr);
	args.freeptr_offset = 64;
	EXPECT_EQ(__kmem_cache_create_args("outside", 64, &args, SLAB_TYPESAFE_BY_RCU), nullptr);
	args.freeptr_offset = 8;
	EXPECT_EQ(__kmem_cache_create_args("not_rcu", 64, &args, 0), nullptr);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("__kmem_cache_create_args(misaligned) failed with error -22"),
		  std::string::npos)
		<< log;
	for (slab_flags_t internal : {SLAB_SKIP_KFENCE, SLAB_OBJECT_POISON, SLAB_CMPXCHG_DOUBLE,
				      SLAB_NO_OBJ_EXT})
		EXPECT_EQ(kmem_cache_create("internal", 64, 0, internal, nullptr), nullptr) << internal;

	// A user-copy window outside the object is dropped with a warning.
	struct kmem_cache *s = kmem_cache_create_usercopy("window", 64, 0, 0, 60, 16, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->usersize, 0u);
	EXPECT_EQ(s->useroffset, 0u);
	kmem_cache_destroy(s);
}

TEST_F(Slab, merging_needs_compatible_caches)
{
	struct kmem_cache *base = kmem_cache_create("m_base", 200, 0, 0, nullptr);
	ASSERT_NE(base, nullptr);
	struct {
		const char *what;
		unsigned int size;
		slab_flags_t flags;
		bool ctor;
		unsigned int usersize;
		bool merges;
	} cases[] = {
		{"same size", 200, 0, false, 0, true},
		{"less than 8 bytes smaller", 193, 0, false, 0, true},
		{"a constructor", 200, 0, true, 0, false},
		{"a user window", 200, 0, false, 16, false},
		{"a different accounting flag", 200, SLAB_RECLAIM_ACCOUNT, false, 0, false},
		{"grace-period freeing", 200, SLAB_TYPESAFE_BY_RCU, false, 0, false},
		{"no-merge", 200, SLAB_NO_MERGE, false, 0, false},
	};
	for (auto &c : cases) {
		struct kmem_cache *s = kmem_cache_create_usercopy(
			"m_other", c.size, 0, c.flags, 0, c.usersize, c.ctor ? +[](void *) {} : nullptr);
		ASSERT_NE(s, nullptr) << c.what;
		EXPECT_EQ(s == base, c.merges) << c.what;
		kmem_cache_destroy(s);
	}
	EXPECT_EQ(base->refcount, 1) << "every alias was dropped again";

	slab_nomerge = true;
	struct kmem_cache *s = kmem_cache_create("m_nomerge", 200, 0, 0, nullptr);
	EXPECT_NE(s, base) << "slab_nomerge turns merging off";
	slab_nomerge = false;
	kmem_cache_destroy(s);
	kmem_cache_destroy(base);
}

// A cache whose objects all stay in this test, with list state to inspect.
struct OwnCache {
	struct kmem_cache *s;
	unsigned int per_slab;
	explicit OwnCache(const char *name, unsigned int size = 256)
	{
		s = kmem_cache_create(name, size, 0, SLAB_NO_MERGE, nullptr);
		per_slab = oo_objects(s->oo);
	}
	~OwnCache() { kmem_cache_destroy(s); }
	struct kmem_cache_node *node() { return s->node[0]; }
	long slabs() { return atomic_long_read(&node()->nr_slabs); }
	// Fills whole slabs and leaves none as a CPU slab.
	std::vector<void *> fill(unsigned int nr_slabs)
	{
		std::vector<void *> v;
		for (unsigned int i = 0; i < nr_slabs * per_slab; i++)
			v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
		kmem_cache_shrink(s);
		return v;
	}
	std::vector<unsigned int> partial_free_counts()
	{
		std::vector<unsigned int> out;
		struct slab *slab;
		list_for_each_entry(slab, &node()->partial, slab_list)
			out.push_back(slab->objects - slab->inuse);
		return out;
	}
};

template <typename F> void on_other_cpu(F f)
{
	std::thread t(f);
	t.join();
}

TEST_F(Slab, first_free_to_a_full_slab_goes_to_the_freeing_cpus_partial_list)
{
	OwnCache c("cpu_partial");
	std::vector<void *> v = c.fill(1);
	struct slab *slab = virt_to_slab(v[0]);
	ASSERT_EQ(c.node()->nr_partial, 0u) << "a full slab is on no list";

	int cpu = -1;
	on_other_cpu([&] {
		cpu = smp_processor_id();
		kmem_cache_free(c.s, v[0]);
		EXPECT_EQ(per_cpu_ptr(c.s->cpu_slab, cpu)->partial, slab) << "on the freeing CPU's list";
		EXPECT_EQ(per_cpu_ptr(c.s->cpu_slab, cpu)->partial->slabs, 1);
	});
	EXPECT_EQ(c.node()->nr_partial, 0u) << "not on the node list";

	kmem_cache_shrink(c.s);
	EXPECT_EQ(per_cpu_ptr(c.s->cpu_slab, cpu)->partial, nullptr) << "flushing empties per-CPU lists";
	EXPECT_EQ(c.node()->nr_partial, 1u);
	for (size_t i = 1; i < v.size(); i++)
		kmem_cache_free(c.s, v[i]);
}

TEST_F(Slab, without_cpu_partial_lists_slabs_go_to_the_node)
{
	OwnCache c("no_cpu_partial");
	c.s->cpu_partial = 0;
	c.s->cpu_partial_slabs = 0;
	std::vector<void *> v = c.fill(1);
	on_other_cpu([&] {
		kmem_cache_free(c.s, v[0]);
		EXPECT_EQ(per_cpu_ptr(c.s->cpu_slab, smp_processor_id())->partial, nullptr);
	});
	EXPECT_EQ(c.node()->nr_partial, 1u);

	// Below min_partial partial slabs an empty slab is kept for reuse.
	ASSERT_GT(c.s->min_partial, 1u);
	for (size_t i = 1; i < v.size(); i++)
		kmem_cache_free(c.s, v[i]);
	EXPECT_EQ(c.node()->nr_partial, 1u);
	EXPECT_EQ(c.slabs(), 1);
	EXPECT_EQ(c.partial_free_counts(), std::vector<unsigned int>{c.per_slab});
}

TEST_F(Slab, shrinking_sorts_fullest_slabs_first_and_frees_empty_ones)
{
	OwnCache c("shrink_sort", 64);
	ASSERT_GT(c.per_slab, 41u);
	c.s->cpu_partial = 0;
	c.s->cpu_partial_slabs = 0;
	std::vector<void *> v = c.fill(4);
	std::map<struct slab *, std::vector<void *>> by_slab;
	std::vector<struct slab *> order;
	for (void *p : v) {
		struct slab *slab = virt_to_slab(p);
		if (by_slab[slab].empty())
			order.push_back(slab);
		by_slab[slab].push_back(p);
	}
	ASSERT_EQ(order.size(), 4u);
	// Free 1, 40, 2 and all objects of the four slabs, in that order.
	unsigned int frees[] = {1, 40, 2, c.per_slab};
	for (int i = 0; i < 4; i++)
		for (unsigned int k = 0; k < frees[i]; k++) {
			kmem_cache_free(c.s, by_slab[order[i]].back());
			by_slab[order[i]].pop_back();
		}
	EXPECT_EQ(c.partial_free_counts(),
		  (std::vector<unsigned int>{1, 40, 2, c.per_slab}));
	EXPECT_EQ(kmem_cache_shrink(c.s), 1) << "slabs remain";
	EXPECT_EQ(c.partial_free_counts(), (std::vector<unsigned int>{1, 2, 40}));
	EXPECT_EQ(c.slabs(), 3) << "the empty slab went back to the page allocator";
	for (auto &e : by_slab)
		for (void *p : e.second)
			kmem_cache_free(c.s, p);
	EXPECT_EQ(kmem_cache_shrink(c.s), 0) << "an unused cache shrinks to nothing";
	EXPECT_EQ(c.slabs(), 0);
}

TEST_F(Slab, new_slabs_hand_out_objects_in_random_order)
{
	OwnCache c("random_order");
	ASSERT_NE(c.s->random_seq, nullptr);
	std::vector<void *> v;
	for (unsigned int i = 0; i < c.per_slab; i++)
		v.push_back(kmem_cache_alloc(c.s, GFP_KERNEL));
	std::set<void *> unique(v.begin(), v.end());
	EXPECT_EQ(unique.size(), v.size());
	EXPECT_FALSE(std::is_sorted(v.begin(), v.end())) << "chained in address order";
	for (void *p : v) {
		EXPECT_EQ(((char *)p - (char *)slab_address(virt_to_slab(p))) % c.s->size, 0u);
		kmem_cache_free(c.s, p);
	}
}

TEST_F(Slab, double_free_to_the_cpu_slab_is_fatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			void *p = kmalloc(64, GFP_KERNEL);
			kfree(p);
			kfree(p);
		},
		"BUG trap");
}

TEST_F(Slab, bulk_allocation_and_mixed_bulk_free)
{
	OwnCache a("bulk_a", 96), b("bulk_b", 512);
	void *objs[300];
	ASSERT_EQ(kmem_cache_alloc_bulk(a.s, GFP_KERNEL, 300, objs), 300);
	std::set<void *> unique(objs, objs + 300);
	EXPECT_EQ(unique.size(), 300u);
	kmem_cache_free_bulk(a.s, 300, objs);
	kmem_cache_shrink(a.s);
	kmem_cache_shrink(b.s);

	unsigned long before = free_pages_now();
	std::vector<void *> mixed;
	for (int i = 0; i < 50; i++) {
		mixed.push_back(kmem_cache_alloc(a.s, GFP_KERNEL));
		mixed.push_back(kmem_cache_alloc(b.s, GFP_KERNEL));
		if (i % 10 == 0)
			mixed.push_back(kmalloc(20000, GFP_KERNEL));
	}
	kmem_cache_free_bulk(nullptr, mixed.size(), mixed.data());
	kmem_cache_shrink(a.s);
	kmem_cache_shrink(b.s);
	EXPECT_EQ(free_pages_now(), before) << "every object and large block went back";
	EXPECT_EQ(kmem_cache_alloc_bulk(a.s, GFP_KERNEL, 0, objs), 0);
}

TEST_F(Slab, bucket_sets_are_private_ladders)
{
	kmem_buckets *b = kmem_buckets_create("priv", 0, 0, 64, nullptr);
	ASSERT_NE(b, nullptr);
	struct {
		size_t size;
		const char *cache;
	} cases[] = {{8, "priv-8"}, {70, "priv-96"}, {150, "priv-192"}, {3000, "priv-4k"}};
	for (auto &c : cases) {
		void *p = __kmalloc_node_noprof(c.size, b, GFP_KERNEL | __GFP_RECLAIMABLE, NUMA_NO_NODE);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(virt_to_slab(p)->slab_cache->name, c.cache)
			<< "the set wins over the flags";
		kfree(p);
	}
	EXPECT_EQ((*b)[4]->usersize, 16u) << "the window is cut to the object";
	EXPECT_EQ((*b)[9]->usersize, 64u);
}

TEST_F(Slab, destroying_a_cache_with_objects_reports_and_leaks_it)
{
	struct kmem_cache *s = kmem_cache_create("leaky", 128, 0, SLAB_NO_MERGE, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, q);
	hosted_take_log();
	kmem_cache_destroy(s);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Objects remaining on __kmem_cache_shutdown()"), std::string::npos) << log;
	char line[64];
	snprintf(line, sizeof(line), "@offset=%lu\n",
		 (unsigned long)((char *)p - (char *)slab_address(virt_to_slab(p))));
	EXPECT_NE(log.find(line), std::string::npos) << "the live object is listed:\n" << log;
	EXPECT_NE(log.find("objects=" + std::to_string(oo_objects(s->oo)) + " used=1"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("kmem_cache_destroy leaky: Slab cache still has objects"),
		  std::string::npos)
		<< log;
	// The object stays valid.
	memset(p, 1, 128);
}

TEST_F(Slab, unreclaimable_slab_dump_lists_caches_in_use)
{
	struct kmem_cache *s = kmem_cache_create("dump_me", 1000, 0, SLAB_NO_MERGE, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	// Objects of a CPU slab count as used; flushing shows the real use.
	kmem_cache_shrink(s);
	hosted_take_log();
	dump_unreclaimable_slab();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Unreclaimable slab info:\n"), std::string::npos) << log;
	EXPECT_NE(log.find("Name                      Used          Total\n"), std::string::npos);
	char line[80];
	unsigned long total = oo_objects(s->oo) * (unsigned long)s->size / 1024;
	snprintf(line, sizeof(line), "%-17s %10luKB %10luKB\n", "dump_me",
		 (unsigned long)s->size / 1024, total);
	EXPECT_NE(log.find(line), std::string::npos) << line << log;
	EXPECT_EQ(log.find("kmalloc-rcl-"), std::string::npos) << "reclaimable caches are left out";
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

TEST_F(Slab, dump_obj_describes_slab_objects_only)
{
	auto *p = static_cast<char *>(kmalloc(100, GFP_KERNEL));
	hosted_take_log();
	EXPECT_TRUE(kmem_dump_obj(p + 10));
	std::string log = hosted_take_log();
	EXPECT_NE(log.find(" slab kmalloc-128 start "), std::string::npos) << log;
	EXPECT_NE(log.find(" pointer offset 10 size 128\n"), std::string::npos) << log;
	EXPECT_FALSE(kmem_dump_obj((void *)100)) << "small addresses are not objects";
	kfree(p);
}

TEST_F(Slab, memory_coming_online_gives_caches_missing_a_node_structure_one)
{
	// The only node stands in for one coming online: a cache created while
	// it was away has no structure for it.
	OwnCache c("hotplug");
	struct kmem_cache_node *saved = c.s->node[0];
	c.s->node[0] = nullptr;
	struct kmem_cache_node *other = kmalloc_caches[KMALLOC_NORMAL][6]->node[0];

	struct memory_notify arg = {};
	arg.status_change_nid_normal = 0;
	arg.status_change_nid = 0;
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_OFFLINE, &arg), NOTIFY_OK);
	EXPECT_FALSE(node_isset(0, &slab_nodes));
	EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][6]->node[0], other)
		<< "node structures are never freed";

	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg), NOTIFY_OK);
	EXPECT_TRUE(node_isset(0, &slab_nodes));
	struct kmem_cache_node *fresh = c.s->node[0];
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(fresh->nr_partial, 0u);
	EXPECT_TRUE(list_empty(&fresh->partial));
	EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][6]->node[0], other) << "existing ones are kept";

	arg.status_change_nid_normal = -1;
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg), NOTIFY_OK)
		<< "a node without normal memory changes nothing";

	c.s->node[0] = saved;
	kfree(fresh);
}

} // namespace

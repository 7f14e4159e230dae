// Stack depot: deduplication and handle round trips, reference-counted
// records and the reuse of their slots, pool filling, trimming of traces,
// bad handles, and saving from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mm_test_support.h"

#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/stackdepot.h>
#include <kavro/stacktrace.h>

// Pools come from the kernel's page allocator on simulated memory; the
// hash table (kvcalloc) from the hosted kmalloc.
namespace {
constexpr unsigned long kIrqEntryStart = 0xffffffff81e00000UL, kIrqEntryEnd = kIrqEntryStart + 0x1000;
constexpr unsigned long MiB = 1ul << 20;
} // namespace

// Return addresses in [kIrqEntryStart, kIrqEntryEnd) stand for the
// interrupt-entry code.
extern "C" unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	for (unsigned int i = 0; i < nr_entries; i++)
		if (entries[i] >= kIrqEntryStart && entries[i] < kIrqEntryEnd)
			return i + 1;
	return nr_entries;
}

namespace {

std::vector<unsigned long> trace(unsigned long seed, unsigned int n)
{
	std::vector<unsigned long> v(n);
	for (unsigned int i = 0; i < n; i++)
		v[i] = 0xffffffff81000000UL + seed * 0x10000 + i * 0x40;
	return v;
}

depot_stack_handle_t save(std::vector<unsigned long> v, depot_flags_t flags = STACK_DEPOT_FLAG_CAN_ALLOC)
{
	return stack_depot_save_flags(v.data(), (unsigned int)v.size(), GFP_KERNEL, flags);
}

std::vector<unsigned long> fetch(depot_stack_handle_t h)
{
	unsigned long *entries;
	unsigned int n = stack_depot_fetch(h, &entries);
	return n ? std::vector<unsigned long>(entries, entries + n) : std::vector<unsigned long>{};
}

long stat(const char *name)
{
	char buf[512];
	stack_depot_format_stats(buf, sizeof(buf));
	std::string s(buf), key = std::string(name) + ": ";
	size_t p = s.find(key);
	return p == std::string::npos ? -1 : std::atol(s.c_str() + p + key.size());
}

unsigned int pool_of(depot_stack_handle_t h)
{
	union handle_parts p = {.handle = h};
	return p.pool_index_plus_1;
}

class StackDepot : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static SimulatedPhysicalMemory mem(256 * MiB);
		boot_simulated_page_allocator(256 * MiB);
		hosted_take_log();
		// Without a request the early set-up does nothing; it runs once.
		EXPECT_EQ(stack_depot_early_init(), 0);
		EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
		EXPECT_EQ(stack_depot_early_init(), 0);
		EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "second early init";
		stack_depot_request_early_init();
		EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "request too late";

		ASSERT_EQ(stack_depot_init(), 0);
		std::string log = hosted_take_log();
		// One bucket per 16 KiB of buffer memory, rounded to a power of two.
		unsigned long pages = nr_free_buffer_pages(), buckets = 1;
		while (buckets < pages)
			buckets <<= 1;
		buckets /= 4;
		if (buckets < 4096)
			buckets = 4096;
		if (buckets > (1ul << 20))
			buckets = 1ul << 20;
		EXPECT_NE(log.find("stackdepot: allocating hash table of " + std::to_string(buckets) +
				   " entries via kvcalloc"),
			  std::string::npos)
			<< log;
		ASSERT_EQ(stack_depot_init(), 0);
		EXPECT_EQ(hosted_take_log(), "") << "the table is made once";
	}
	void SetUp() override { hosted_take_log(); }
};

TEST_F(StackDepot, same_trace_saved_twice_is_stored_once)
{
	long before = stat("persistent_count");
	auto t = trace(1, 10);
	depot_stack_handle_t h = save(t);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(save(t), h);
	EXPECT_EQ(stat("persistent_count"), before + 1);
	EXPECT_EQ(fetch(h), t) << "handle round trip";
	EXPECT_NE(save(trace(2, 10)), h) << "another trace, another record";

	struct stack_record *rec = __stack_depot_get_stack_record(h);
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(refcount_read(&rec->count), (unsigned)REFCOUNT_SATURATED) << "persistent";
	EXPECT_EQ(rec->handle.handle, h);
	EXPECT_GE(stat("persistent_bytes"), 32 + 80);
	EXPECT_EQ(__stack_depot_get_stack_record(0), nullptr);

	// A trace that differs only in its last frame is a different stack.
	auto u = t;
	u.back() += 8;
	EXPECT_NE(save(u), h);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(StackDepot, refcounted_saves_count_holders)
{
	auto t = trace(10, 10);
	depot_stack_handle_t h = save(t, STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(save(t, STACK_DEPOT_FLAG_GET), h);
	EXPECT_EQ(refcount_read(&__stack_depot_get_stack_record(h)->count), 2u);
	stack_depot_put(h);
	stack_depot_put(h);
}

TEST_F(StackDepot, extra_bits_ride_along_without_changing_the_stack)
{
	depot_stack_handle_t h = save(trace(20, 4));
	depot_stack_handle_t x = stack_depot_set_extra_bits(h, 0x25);
	EXPECT_EQ(stack_depot_get_extra_bits(x), 5u);
	EXPECT_EQ(x & ~(0x1fU << 27), h);
	EXPECT_EQ(fetch(x), trace(20, 4));
	EXPECT_EQ(stack_depot_set_extra_bits(0, 7), 0u) << "no stack stays no stack";
}

TEST_F(StackDepot, traces_are_cut_at_the_interrupt_entry_and_at_64_frames)
{
	auto irq = trace(30, 8);
	irq[0] = kIrqEntryStart + 0x10;
	depot_stack_handle_t h = save(irq);
	EXPECT_EQ(fetch(h), std::vector<unsigned long>{irq[0]});

	auto mid = trace(31, 8);
	mid[3] = kIrqEntryStart + 0x20;
	EXPECT_EQ(fetch(save(mid)).size(), 4u) << "kept up to and including the entry frame";

	auto longt = trace(32, 100);
	depot_stack_handle_t l = save(longt);
	ASSERT_NE(l, 0u);
	EXPECT_EQ(fetch(l), std::vector<unsigned long>(longt.begin(), longt.begin() + 64));
	EXPECT_EQ(save(longt), l) << "the same long trace is found again";
	EXPECT_EQ(save(std::vector<unsigned long>(longt.begin(), longt.begin() + 64)), l);

	EXPECT_EQ(save({}), 0u) << "nothing to store";
}

TEST_F(StackDepot, bad_handles_and_flags_warn_and_give_nothing)
{
	struct {
		depot_stack_handle_t h;
		const char *text;
	} cases[] = {
		{1U << 17, "pool index -1 out of bounds"},
		{(u32)DEPOT_MAX_POOLS, "out of bounds"},
	};
	for (auto &c : cases) {
		unsigned long *entries = (unsigned long *)1;
		EXPECT_EQ(stack_depot_fetch(c.h, &entries), 0u);
		EXPECT_EQ(entries, nullptr);
		std::string log = hosted_take_log();
		EXPECT_NE(log.find(c.text), std::string::npos) << log;
		EXPECT_NE(log.find("corrupt handle or use after stack_depot_put()"), std::string::npos);
	}
	unsigned long *entries = (unsigned long *)1;
	EXPECT_EQ(stack_depot_fetch(0, &entries), 0u);
	EXPECT_EQ(entries, nullptr);
	EXPECT_EQ(hosted_take_log(), "") << "handle 0 is no error";

	auto t = trace(40, 3);
	EXPECT_EQ(stack_depot_save_flags(t.data(), 3, GFP_KERNEL, 4), 0u);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "unknown flag";
}

TEST_F(StackDepot, refcounted_records_fill_a_pool_thirty_at_a_time)
{
	constexpr depot_flags_t get = STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET;
	unsigned long seed = 1000;
	std::vector<depot_stack_handle_t> held;
	// Freed slots would be taken first: let their grace periods end, then use them up.
	rcu_barrier();
	while (stat("freelist_size") > 0)
		held.push_back(save(trace(seed++, 2), get));
	// Save until a record opens a new pool: it is then the pool's first.
	depot_stack_handle_t first;
	unsigned int start_pool = pool_of(save(trace(seed++, 64), get));
	do {
		first = save(trace(seed++, 2), STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
		ASSERT_NE(first, 0u);
		held.push_back(first);
	} while (pool_of(first) == start_pool);

	long pools = stat("pools");
	for (int i = 1; i < 30; i++) {
		depot_stack_handle_t h = save(trace(seed++, 1), STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
		EXPECT_EQ(pool_of(h), pool_of(first)) << "record " << i + 1 << " of 544 bytes";
		held.push_back(h);
	}
	EXPECT_EQ(stat("pools"), pools);
	depot_stack_handle_t next = save(trace(seed++, 1), STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
	EXPECT_EQ(pool_of(next), pool_of(first) + 1) << "the 31st needs a new pool";
	held.push_back(next);
	for (depot_stack_handle_t h : held)
		stack_depot_put(h);
	rcu_barrier();
}

TEST_F(StackDepot, last_put_frees_the_record_for_reuse_after_a_grace_period)
{
	rcu_barrier();
	auto t = trace(50, 12);
	depot_stack_handle_t h = save(t, STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
	ASSERT_NE(h, 0u);
	long frees = stat("refcounted_frees"), in_use = stat("refcounted_in_use");
	stack_depot_put(h);
	EXPECT_EQ(stat("refcounted_frees"), frees + 1);
	EXPECT_EQ(stat("refcounted_in_use"), in_use - 1);

	EXPECT_TRUE(fetch(h).empty());
	EXPECT_NE(hosted_take_log().find("corrupt handle or use after stack_depot_put()"),
		  std::string::npos);
	stack_depot_put(h);
	EXPECT_NE(hosted_take_log().find("corrupt handle or unbalanced stack_depot_put()"),
		  std::string::npos);

	// Before a grace period the slot is not reused.
	depot_stack_handle_t again = save(t, STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
	ASSERT_NE(again, 0u);
	EXPECT_NE(again, h) << "slot reused before its grace period";
	EXPECT_EQ(fetch(again), t);
	stack_depot_put(again);

	rcu_barrier();
	long freelist = stat("freelist_size");
	EXPECT_GE(freelist, 1);
	depot_stack_handle_t reused = save(trace(51, 3), STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET);
	EXPECT_EQ(stat("freelist_size"), freelist - 1) << "a freed slot was taken";
	EXPECT_EQ(fetch(reused), trace(51, 3));
	stack_depot_put(reused);
	rcu_barrier();
}

TEST_F(StackDepot, without_allocation_a_full_pool_gives_nothing)
{
	// Saves that may not allocate use up the spare pool and the current one.
	unsigned long seed = 5000;
	depot_stack_handle_t h;
	int saved = 0;
	do {
		h = stack_depot_save_flags(trace(seed, 64).data(), 64, GFP_KERNEL, 0);
		seed++;
		saved++;
	} while (h && saved < 200);
	EXPECT_EQ(h, 0u) << "no pool could be opened";
	EXPECT_LE(saved, 61) << "a pool and a spare hold 60 such records at most";
	EXPECT_NE(save(trace(1, 10)), 0u) << "known stacks are still found";
	EXPECT_EQ(save(trace(1, 10)), save(trace(1, 10)));
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

// Right after the test above: no spare pool and no room, so only an
// allocation could store a new stack.
TEST_F(StackDepot, nmi_saves_never_allocate)
{
	*preempt_count_ptr() += NMI_OFFSET;
	depot_stack_handle_t h = save(trace(6000, 5));
	*preempt_count_ptr() -= NMI_OFFSET;
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "an NMI asked to allocate";
	EXPECT_EQ(h, 0u) << "a pool was allocated in NMI context";

	h = save(trace(6000, 5));
	EXPECT_NE(h, 0u) << "outside NMI context the same save allocates";
	*preempt_count_ptr() += NMI_OFFSET;
	EXPECT_EQ(stack_depot_save_flags(trace(6000, 5).data(), 5, GFP_KERNEL, 0), h)
		<< "lookups work in NMI context";
	*preempt_count_ptr() -= NMI_OFFSET;
}

TEST_F(StackDepot, printing_and_formatting_one_frame_per_line)
{
	depot_stack_handle_t h = save(trace(7000, 3));
	char buf[512];
	int len = stack_depot_snprint(h, buf, sizeof(buf), 2);
	ASSERT_GT(len, 0);
	std::string s(buf, (size_t)len);
	EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3) << s;
	EXPECT_EQ(s.rfind("   ", 0), 0u) << "indented by spaces + 1: " << s;
	EXPECT_EQ(stack_depot_snprint(0, buf, sizeof(buf), 0), 0);

	stack_depot_print(h);
	std::string log = hosted_take_log();
	EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;

	char stats[512];
	stack_depot_format_stats(stats, sizeof(stats));
	std::string st(stats);
	const char *order[] = {"pools: ",	    "refcounted_allocations: ", "refcounted_frees: ",
			       "refcounted_in_use: ", "freelist_size: ",	"persistent_count: ",
			       "persistent_bytes: "};
	size_t at = 0;
	for (const char *k : order) {
		size_t p = st.find(k);
		ASSERT_NE(p, std::string::npos) << k;
		EXPECT_GE(p, at) << k << " out of order";
		at = p;
	}
}

TEST_F(StackDepot, concurrent_savers_agree_on_handles)
{
	constexpr int kThreads = 8, kStacks = 300;
	std::vector<std::vector<depot_stack_handle_t>> got(kThreads, std::vector<depot_stack_handle_t>(kStacks));
	long before = stat("persistent_count");
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int k = 0; k < kStacks; k++) {
				int s = (k * 7 + t * 13) % kStacks;
				got[t][s] = save(trace(8000 + s, 1 + s % 20));
			}
		});
	for (auto &th : threads)
		th.join();
	for (int s = 0; s < kStacks; s++) {
		ASSERT_NE(got[0][s], 0u);
		for (int t = 1; t < kThreads; t++)
			EXPECT_EQ(got[t][s], got[0][s]) << "stack " << s;
		EXPECT_EQ(fetch(got[0][s]), trace(8000 + s, 1 + s % 20));
	}
	EXPECT_EQ(stat("persistent_count"), before + kStacks) << "each stack stored once";
}

// Last: the boot parameter disables the depot for good.
TEST_F(StackDepot, disabled_depot_stores_and_returns_nothing)
{
	depot_stack_handle_t h = save(trace(9000, 5));
	ASSERT_NE(h, 0u);
	char cmdline[] = "stack_depot_disable=1";
	parse_early_options(cmdline);
	EXPECT_EQ(save(trace(9001, 5)), 0u);
	EXPECT_EQ(save(trace(9000, 5)), 0u);
	unsigned long *entries;
	EXPECT_EQ(stack_depot_fetch(h, &entries), 0u);
	EXPECT_EQ(entries, nullptr);
}

} // namespace

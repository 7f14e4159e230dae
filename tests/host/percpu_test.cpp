// The per-CPU allocator: per-CPU copies, sizes and alignment, warnings and
// their budget, the this_cpu operations from real threads, and the
// in-chunk maps and hints. Chunks beyond the first are exercised with the
// page-built first chunk (percpu_page_test).
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "mm_test_support.h"
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include "../../mm/percpu-internal.h"

namespace {

constexpr unsigned long MiB = 1ul << 20;

// The first chunk is built on the first allocation, from boot memory:
// before slab is up, as in the kernel.
struct FirstChunk {
	FirstChunk() { free_percpu(__alloc_percpu(4, 4)); }
};

struct Boot {
	FirstChunk first;
	SimulatedPhysicalMemory mem{512 * MiB};
	Boot()
	{
		reserve_simulated_vmalloc_area();
		boot_simulated_page_allocator(512 * MiB);
		kmem_cache_init();
		vmalloc_init();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

class Percpu : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		hosted_take_log();
	}
};

TEST_F(Percpu, every_cpu_gets_its_own_zeroed_copy)
{
	auto *a = alloc_percpu(unsigned long);
	auto *b = alloc_percpu(unsigned long);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		ASSERT_EQ(*per_cpu_ptr(a, cpu), 0ul) << "cpu " << cpu;
		*per_cpu_ptr(a, cpu) = cpu + 1;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		EXPECT_EQ(*per_cpu_ptr(a, cpu), cpu + 1) << "copies overlap at cpu " << cpu;
		EXPECT_EQ(*per_cpu_ptr(b, cpu), 0ul) << "another allocation was written";
	}
	free_percpu(a);
	// Freed memory comes back zeroed.
	auto *c = alloc_percpu(unsigned long);
	ASSERT_NE(c, nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		ASSERT_EQ(*per_cpu_ptr(c, cpu), 0ul);
	free_percpu(b);
	free_percpu(c);
	free_percpu(nullptr);
}

TEST_F(Percpu, illegal_size_or_alignment_warns_and_fails)
{
	struct {
		size_t size, align;
		const char *text;
	} cases[] = {
		{0, 4, "illegal size (0) or align (4) for percpu allocation"},
		{32772, 4, "illegal size (32772) or align (4) for percpu allocation"},
		{8, 8192, "illegal size (8) or align (8192) for percpu allocation"},
		{8, 12, "illegal size (8) or align (12) for percpu allocation"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr) << c.size << "/" << c.align;
		EXPECT_NE(hosted_take_log().find(c.text), std::string::npos) << c.text;
		EXPECT_EQ(__alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
		EXPECT_EQ(hosted_take_log().find("illegal"), std::string::npos) << "NOWARN still warned";
	}
}

// No other test here makes an allocation fail, so the whole budget of
// warnings is this test's.
TEST_F(Percpu, failure_warnings_stop_after_ten_with_a_notice)
{
	const std::string text = "percpu: allocation failed, size=16384 align=4 atomic=0, "
				 "alloc from reserved chunk failed\n";
	// Silent failures do not use up the budget.
	EXPECT_EQ(pcpu_alloc_noprof(16384, 4, true, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(hosted_take_log().find("percpu:"), std::string::npos);
	for (int i = 1; i <= 11; i++) {
		// Larger than the whole reserved chunk.
		EXPECT_EQ(__alloc_reserved_percpu(16384, 4), nullptr);
		std::string log = hosted_take_log();
		if (i <= 10) {
			EXPECT_NE(log.find(text), std::string::npos) << "failure " << i << ": " << log;
			EXPECT_NE(log.find("<stack dump>"), std::string::npos) << "failure " << i;
		} else {
			EXPECT_EQ(log.find("percpu:"), std::string::npos) << "failure " << i << ": " << log;
		}
		EXPECT_EQ(log.find("percpu: limit reached, disable warning\n") != std::string::npos, i == 10)
			<< "failure " << i;
	}
	// The reserved chunk still serves what fits.
	void *r = __alloc_reserved_percpu(64, 8);
	EXPECT_NE(r, nullptr);
	free_percpu(r);
}

TEST_F(Percpu, small_requests_round_up_to_four_bytes)
{
	char *a = static_cast<char *>(__alloc_percpu(3, 1));
	char *b = static_cast<char *>(__alloc_percpu(3, 1));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ((unsigned long)a % 4, 0ul);
	EXPECT_EQ(b - a, 4) << "3 bytes occupy one 4-byte granule";
	free_percpu(a);
	free_percpu(b);
}

TEST_F(Percpu, this_cpu_operations_from_threads_sum_exactly)
{
	auto *counter = alloc_percpu(long);
	ASSERT_NE(counter, nullptr);
	constexpr int kThreads = 8, kIters = 20000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < kIters; i++) {
				this_cpu_inc(*counter);
				this_cpu_add(*counter, 2);
				this_cpu_sub(*counter, 2);
			}
		});
	for (auto &t : threads)
		t.join();
	long sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += *per_cpu_ptr(counter, cpu);
	EXPECT_EQ(sum, (long)kThreads * kIters);
	free_percpu(counter);
}

TEST_F(Percpu, alignment_is_honoured_and_allocations_do_not_overlap)
{
	std::vector<std::pair<char *, size_t>> got;
	const size_t sizes[] = {4, 8, 12, 64, 100, 256, 4096, 8000};
	const size_t aligns[] = {4, 8, 16, 64, 256, 4096};
	for (size_t s : sizes)
		for (size_t a : aligns) {
			char *p = static_cast<char *>(__alloc_percpu(s, a));
			ASSERT_NE(p, nullptr) << s << "/" << a;
			EXPECT_EQ((unsigned long)per_cpu_ptr(p, 0) % a, 0ul) << s << "/" << a;
			got.push_back({p, s});
		}
	std::stable_sort(got.begin(), got.end());
	for (size_t i = 1; i < got.size(); i++)
		EXPECT_LE(got[i - 1].first + got[i - 1].second, got[i].first) << "overlap";
	for (auto &g : got)
		free_percpu(g.first);
}

DEFINE_PER_CPU(long, static_counter) = 42;
DEFINE_PER_CPU(unsigned __int128, static_pair);

// Static per-CPU variables: every CPU's copy starts from the variable's
// initial value, and each CPU (a host thread here) changes its own copy.
TEST_F(Percpu, static_variables_start_from_their_initial_value_on_every_cpu)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		ASSERT_EQ(per_cpu(static_counter, cpu), 42) << "cpu " << cpu;
	EXPECT_NE(&per_cpu(static_counter, 0), &per_cpu(static_counter, 1)) << "two CPUs share a copy";

	constexpr int kThreads = 8, kIters = 10000;
	std::vector<std::thread> threads;
	std::atomic<int> mismatches{0};
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			long *mine = this_cpu_ptr(&static_counter);
			if (mine != &per_cpu(static_counter, smp_processor_id()))
				mismatches++;
			for (int i = 0; i < kIters; i++)
				this_cpu_inc(static_counter);
			if (this_cpu_add_return(static_counter, 0) != *mine)
				mismatches++;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(mismatches.load(), 0) << "this_cpu_ptr and the operations disagree on the copy";
	long sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += per_cpu(static_counter, cpu) - 42;
	EXPECT_EQ(sum, (long)kThreads * kIters);
}

// The operations' results, as on the kernel: what each returns and stores.
TEST_F(Percpu, operations_return_what_they_promise)
{
	long *mine = this_cpu_ptr(&static_counter);
	this_cpu_write(static_counter, 10);
	EXPECT_EQ(this_cpu_xchg(static_counter, 3), 10) << "xchg returns the old value";
	EXPECT_EQ(this_cpu_cmpxchg(static_counter, 4, 5), 3) << "failed cmpxchg returns the value";
	EXPECT_EQ(*mine, 3) << "failed cmpxchg stored";
	long expect = 3;
	EXPECT_TRUE(this_cpu_try_cmpxchg(static_counter, &expect, 6));
	EXPECT_EQ(*mine, 6);
	expect = 1;
	EXPECT_FALSE(this_cpu_try_cmpxchg(static_counter, &expect, 7));
	EXPECT_EQ(expect, 6) << "try_cmpxchg does not report the value found";
	this_cpu_or(static_counter, 0x10);
	this_cpu_and(static_counter, 0x14);
	EXPECT_EQ(*mine, 0x14);
	EXPECT_EQ(this_cpu_sub_return(static_counter, 4), 0x10);

	unsigned __int128 *pair = this_cpu_ptr(&static_pair);
	*pair = ((unsigned __int128)2 << 64) | 1;
	unsigned __int128 wrong = ((unsigned __int128)3 << 64) | 1;
	EXPECT_FALSE(this_cpu_try_cmpxchg128(static_pair, &wrong, 0)) << "high halves differ";
	EXPECT_TRUE(wrong == *pair) << "the value found is not reported";
	EXPECT_TRUE(this_cpu_cmpxchg128(static_pair, *pair, 9) == (((unsigned __int128)2 << 64) | 1));
	EXPECT_TRUE(*pair == 9) << "the pair was not stored";
	this_cpu_write(static_counter, 42);
}

TEST_F(Percpu, static_section_copies_are_recognised)
{
	unsigned long can = 0;
	void *p = per_cpu_ptr((void *)(__per_cpu_start + 16), 3);
	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)p, &can));
	void *dyn = __alloc_percpu(8, 8);
	EXPECT_FALSE(is_kernel_percpu_address((unsigned long)per_cpu_ptr(dyn, 0)));
	free_percpu(dyn);
}

} // namespace

// The in-chunk maps and hints, on a private chunk that is isolated so the
// allocator's lists and global counts never see it. The map code checks
// that its caller holds pcpu_lock, so the test holds it as the allocator
// does, for the chunk's whole life.
namespace {

struct TestChunk {
	struct pcpu_chunk *c;
	int saved_global;
	explicit TestChunk(int nr_pages)
	{
		spin_lock(&pcpu_lock);
		saved_global = pcpu_nr_empty_pop_pages;
		size_t bytes = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(long);
		c = static_cast<struct pcpu_chunk *>(::calloc(1, bytes));
		c->nr_pages = nr_pages;
		int bits = nr_pages * PCPU_BITMAP_BLOCK_BITS;
		c->alloc_map = static_cast<unsigned long *>(::calloc(BITS_TO_LONGS(bits), sizeof(long)));
		c->bound_map = static_cast<unsigned long *>(::calloc(BITS_TO_LONGS(bits + 1), sizeof(long)));
		c->md_blocks = static_cast<struct pcpu_block_md *>(::calloc(nr_pages, sizeof(struct pcpu_block_md)));
		c->list.next = c->list.prev = &c->list;
		c->isolated = true;
		pcpu_init_md_blocks(c);
		c->free_bytes = nr_pages * 4096;
		for (int i = 0; i < nr_pages; i++)
			__set_bit(i, c->populated);
		c->nr_populated = c->nr_empty_pop_pages = nr_pages;
	}
	~TestChunk()
	{
		::free(c->alloc_map);
		::free(c->bound_map);
		::free(c->md_blocks);
		::free(c);
		pcpu_nr_empty_pop_pages = saved_global;
		spin_unlock(&pcpu_lock);
	}
	int alloc(int bytes, int align)
	{
		int bits = bytes / 4, balign = align / 4;
		int start = pcpu_find_block_fit(c, bits, balign, false);
		if (start < 0)
			return -1;
		return pcpu_alloc_area(c, bits, balign, start);
	}
	// Longest free run of the bitmap in [from, to).
	int longest_free(int from, int to) const
	{
		int best = 0, run = 0;
		for (int b = from; b < to; b++) {
			run = test_bit(b, c->alloc_map) ? 0 : run + 1;
			if (run > best)
				best = run;
		}
		return best;
	}
};

struct pcpu_block_md empty_block()
{
	struct pcpu_block_md b = {};
	b.nr_bits = PCPU_BITMAP_BLOCK_BITS;
	return b;
}

TEST(PercpuMap, equal_runs_prefer_the_better_aligned_start)
{
	// 16 has more trailing zero bits than 5.
	struct pcpu_block_md b = empty_block();
	pcpu_block_update(&b, 5, 15);
	pcpu_block_update(&b, 16, 26);
	EXPECT_EQ(b.contig_hint_start, 16);
	EXPECT_EQ(b.contig_hint, 10);
	EXPECT_EQ(b.scan_hint, 0);

	b = empty_block();
	pcpu_block_update(&b, 16, 26);
	pcpu_block_update(&b, 5, 15);
	EXPECT_EQ(b.contig_hint_start, 16);
	EXPECT_EQ(b.scan_hint_start, 5) << "the earlier run becomes the scan hint";
	EXPECT_EQ(b.scan_hint, 10);
}

TEST(PercpuMap, eight_aligned_bytes_in_an_empty_block)
{
	TestChunk t(1);
	EXPECT_EQ(t.alloc(8, 8), 0);
	const struct pcpu_block_md &b = t.c->md_blocks[0];
	EXPECT_EQ(b.first_free, 2);
	EXPECT_EQ(b.left_free, 0);
	EXPECT_EQ(b.contig_hint, 1022);
	EXPECT_EQ(b.contig_hint_start, 2);
	EXPECT_EQ(t.c->nr_empty_pop_pages, 0);
}

TEST(PercpuMap, freeing_between_two_free_runs_restores_one_run)
{
	TestChunk t(1);
	int a = t.alloc(400, 4), b = t.alloc(400, 4), c = t.alloc(400, 4);
	ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
	EXPECT_EQ(pcpu_free_area(t.c, a), 400);
	EXPECT_EQ(pcpu_free_area(t.c, c), 400);
	EXPECT_EQ(pcpu_free_area(t.c, b), 400);
	EXPECT_EQ(t.c->chunk_md.contig_hint, PCPU_BITMAP_BLOCK_BITS);
	EXPECT_EQ(t.c->md_blocks[0].contig_hint, PCPU_BITMAP_BLOCK_BITS);
	EXPECT_EQ(t.c->nr_empty_pop_pages, 1) << "the page is wholly free again";
	EXPECT_EQ(t.c->free_bytes, 4096);
}

TEST(PercpuMap, empty_pages_are_counted_per_wholly_free_page_touched)
{
	TestChunk t(4);
	// Bits [512, 2560): the second half of page 0, all of page 1, the
	// first half of page 2.
	int start = 512;
	ASSERT_EQ(pcpu_alloc_area(t.c, 2048, 1, start), 2048);
	EXPECT_EQ(t.c->nr_empty_pop_pages, 1);
	EXPECT_EQ(pcpu_free_area(t.c, 2048), 8192);
	EXPECT_EQ(t.c->nr_empty_pop_pages, 4);
	EXPECT_EQ(t.c->chunk_md.contig_hint, 4 * PCPU_BITMAP_BLOCK_BITS);
}

TEST(PercpuMap, allocation_ending_at_a_block_boundary_leaves_the_next_block_alone)
{
	TestChunk t(3);
	ASSERT_EQ(pcpu_alloc_area(t.c, 1536, 1, 512), 2048);
	const struct pcpu_block_md &next = t.c->md_blocks[2];
	EXPECT_EQ(next.contig_hint, PCPU_BITMAP_BLOCK_BITS);
	EXPECT_EQ(next.left_free, PCPU_BITMAP_BLOCK_BITS);
	EXPECT_EQ(next.first_free, 0);
	EXPECT_EQ(t.c->md_blocks[1].contig_hint, 0);
	EXPECT_EQ(t.c->nr_empty_pop_pages, 1);
}

TEST(PercpuMap, hopeless_chunk_is_rejected_from_the_summary)
{
	TestChunk t(1);
	ASSERT_EQ(t.alloc(2048, 4), 0);
	// Now only 2048 bytes are free: a 4096-byte request cannot fit, and
	// aligned to 4096 not even 8 bytes can.
	EXPECT_EQ(pcpu_find_block_fit(t.c, 1024, 1, false), -1);
	EXPECT_EQ(pcpu_find_block_fit(t.c, 2, 1024, false), -1);
	EXPECT_EQ(pcpu_find_block_fit(t.c, 512, 1, false), 512);
}

TEST(PercpuMap, populated_only_fit_skips_unbacked_pages)
{
	TestChunk t(3);
	__clear_bit(0, t.c->populated);
	EXPECT_EQ(pcpu_find_block_fit(t.c, 8, 1, true), PCPU_BITMAP_BLOCK_BITS);
	EXPECT_EQ(pcpu_find_block_fit(t.c, 8, 1, false), 0);
}

// Random allocations and frees against the bitmap itself: areas never
// overlap, keep their alignment, and no summary ever claims a longer free
// run than the map has.
TEST(PercpuMap, random_workload_keeps_hints_conservative)
{
	TestChunk t(8);
	const int kBits = 8 * PCPU_BITMAP_BLOCK_BITS;
	std::vector<std::pair<int, int>> live; // offset, bytes
	unsigned long seed = 12345;
	auto rnd = [&](unsigned long n) {
		seed = seed * 6364136223846793005ul + 1442695040888963407ul;
		return (seed >> 33) % n;
	};
	for (int step = 0; step < 20000; step++) {
		if (live.empty() || rnd(100) < 55) {
			int bytes = 4 * (1 + rnd(rnd(4) == 0 ? 2048 : 64));
			int align = 4 << rnd(6);
			int off = t.alloc(bytes, align);
			if (off < 0)
				continue;
			ASSERT_EQ(off % align, 0) << "misaligned at step " << step;
			for (auto &l : live)
				ASSERT_TRUE(off + bytes <= l.first || l.first + l.second <= off)
					<< "overlap at step " << step;
			live.push_back({off, bytes});
		} else {
			size_t i = rnd(live.size());
			ASSERT_EQ(pcpu_free_area(t.c, live[i].first), live[i].second) << "step " << step;
			live.erase(live.begin() + i);
		}
		if (step % 97)
			continue;
		ASSERT_LE(t.c->chunk_md.contig_hint, t.longest_free(0, kBits)) << "step " << step;
		for (int p = 0; p < 8; p++)
			ASSERT_LE(t.c->md_blocks[p].contig_hint,
				  t.longest_free(p * PCPU_BITMAP_BLOCK_BITS, (p + 1) * PCPU_BITMAP_BLOCK_BITS))
				<< "page " << p << " step " << step;
	}
	for (auto &l : live)
		pcpu_free_area(t.c, l.first);
	EXPECT_EQ(t.c->free_bytes, 8 * 4096);
	EXPECT_EQ(t.c->chunk_md.contig_hint, kBits) << "everything free is one run again";
	EXPECT_EQ(t.c->nr_empty_pop_pages, 8);
}

} // namespace

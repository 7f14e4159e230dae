// Allocation and copy utilities over the real page, slab and vmalloc
// allocators: the duplication helpers, kvmalloc's fallback to vmalloc and
// its size checks, copies of user memory, and the overcommit policy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "mm_test_support.h"
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/mm_types.h>
#include <kavro/percpu_counter.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>
#include "user_addr.h"

extern "C" void hosted_user_fault_range(const void *start, size_t len);
extern "C" void *__real___kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node);
extern "C" void *__real_krealloc_noprof(const void *p, size_t size, gfp_t flags);

// kmalloc as the utilities see it: the test can make requests of at least
// some size fail (vmalloc's own small allocations still succeed), and sees
// the flags kmalloc was asked with.
namespace {
std::atomic<size_t> kmalloc_fails_from{SIZE_MAX};
std::atomic<gfp_t> kmalloc_last_flags{0};
} // namespace

extern "C" void *__wrap___kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	kmalloc_last_flags = flags;
	if (size >= kmalloc_fails_from)
		return nullptr;
	return __real___kmalloc_node_noprof(size, b, flags, node);
}

extern "C" void *__wrap_krealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	kmalloc_last_flags = flags;
	if (size >= kmalloc_fails_from)
		return nullptr;
	return __real_krealloc_noprof(p, size, flags);
}

namespace {

constexpr unsigned long MiB = 1ul << 20;
enum Served { NUL, SLAB, VMALLOC };

struct Boot {
	SimulatedPhysicalMemory mem{256 * MiB};
	Boot()
	{
		reserve_simulated_vmalloc_area();
		boot_simulated_page_allocator(256 * MiB);
		kmem_cache_init();
		vmalloc_init();
		// What the address-space code does at boot.
		if (percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL))
			std::abort();
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			cpumask_set_cpu(cpu, &__cpu_present_mask);
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

class Util : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		kmalloc_fails_from = SIZE_MAX;
		hosted_take_log();
	}
	void TearDown() override { kmalloc_fails_from = SIZE_MAX; }
};

TEST_F(Util, string_and_buffer_duplicates)
{
	char *s = kstrdup("hello", GFP_KERNEL);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "hello");
	kfree(s);

	struct {
		const char *src;
		size_t max;
		const char *want;
	} ndup[] = {{"hello", 3, "hel"}, {"hello", 5, "hello"}, {"hello", 99, "hello"}, {"", 4, ""}};
	for (auto &c : ndup) {
		char *d = kstrndup(c.src, c.max, GFP_KERNEL);
		ASSERT_NE(d, nullptr);
		EXPECT_STREQ(d, c.want) << "kstrndup(\"" << c.src << "\", " << c.max << ")";
		kfree(d);
	}

	// kmemdup_nul stops at len, whatever the bytes, and terminates.
	char *n = kmemdup_nul("ab\0cd", 5, GFP_KERNEL);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(std::string(n, 6), std::string("ab\0cd\0", 6));
	kfree(n);

	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(kstrndup(nullptr, 4, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmemdup_nul(nullptr, 4, GFP_KERNEL), nullptr);

	const int arr[] = {1, 2, 3, 4};
	int *copy = static_cast<int *>(kmemdup_array(arr, 4, sizeof(int), GFP_KERNEL));
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(memcmp(copy, arr, sizeof(arr)), 0);
	kfree(copy);
	EXPECT_EQ(kmemdup_array(arr, SIZE_MAX / 2, 4, GFP_KERNEL | __GFP_NOWARN), nullptr)
		<< "an overflowing count x size must not wrap to a small allocation";

	// Outside read-only data kstrdup_const copies, and kfree_const frees.
	char local[] = "on the stack";
	const char *c = kstrdup_const(local, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, local);
	EXPECT_STREQ(c, local);
	kfree_const(c);

	kmalloc_fails_from = 1;
	EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
	EXPECT_EQ(kmemdup(arr, sizeof(arr), GFP_KERNEL), nullptr);
}

TEST_F(Util, kvmalloc_falls_back_to_vmalloc_only_when_it_may)
{
	struct {
		size_t size;
		gfp_t flags;
		bool kmalloc_fails;
		Served want;
	} cases[] = {
		{4096, GFP_KERNEL, false, SLAB},
		{4096, GFP_KERNEL, true, NUL},	  // sub-page requests never fall back
		{4096, GFP_NOWAIT, true, NUL},
		{8192, GFP_KERNEL, false, SLAB},
		{8192, GFP_KERNEL, true, VMALLOC},
		{8192, GFP_NOWAIT, true, NUL},	  // vmalloc may sleep
		{8192, GFP_ATOMIC, true, NUL},
		{16 * MiB, GFP_KERNEL, false, VMALLOC}, // beyond any kmalloc size
	};
	for (auto &c : cases) {
		kmalloc_fails_from = c.kmalloc_fails ? PAGE_SIZE : SIZE_MAX;
		void *p = kvmalloc(c.size, c.flags);
		kmalloc_fails_from = SIZE_MAX;
		const char *what = c.want == NUL ? "null" : c.want == SLAB ? "slab" : "vmalloc";
		if (c.want == NUL) {
			EXPECT_EQ(p, nullptr) << c.size << " flags " << c.flags << " want " << what;
			continue;
		}
		ASSERT_NE(p, nullptr) << c.size << " flags " << c.flags << " want " << what;
		EXPECT_EQ(is_vmalloc_addr(p), c.want == VMALLOC)
			<< c.size << " flags " << c.flags << " want " << what;
		memset(p, 0x5a, c.size);
		kvfree(p);
	}
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(Util, kvmalloc_asks_kmalloc_quietly_for_large_blocks)
{
	struct {
		size_t size;
		gfp_t flags;
		gfp_t must_have, must_lack;
	} cases[] = {
		{4096, GFP_KERNEL | __GFP_NOFAIL, __GFP_NOFAIL, __GFP_NOWARN | __GFP_NORETRY},
		{8192, GFP_KERNEL, __GFP_NOWARN | __GFP_NORETRY, 0},
		{8192, GFP_KERNEL | __GFP_NOFAIL, __GFP_NOWARN | __GFP_NORETRY, __GFP_NOFAIL},
		{8192, GFP_KERNEL | __GFP_RETRY_MAYFAIL, __GFP_NOWARN | __GFP_RETRY_MAYFAIL,
		 __GFP_NORETRY},
	};
	for (auto &c : cases) {
		void *p = kvmalloc(c.size, c.flags);
		gfp_t seen = kmalloc_last_flags;
		EXPECT_EQ(seen & c.must_have, c.must_have) << c.size << " flags " << c.flags;
		EXPECT_EQ(seen & c.must_lack, 0u) << c.size << " flags " << c.flags;
		kvfree(p);
	}
}

TEST_F(Util, kvmalloc_refuses_sizes_beyond_int_max)
{
	EXPECT_EQ(kvmalloc(1ul << 31, GFP_KERNEL), nullptr);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos)
		<< "a size above INT_MAX is a caller's bug and warns";
	EXPECT_EQ(kvmalloc(1ul << 31, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_EQ(kvmalloc_array(SIZE_MAX / 8, 16, GFP_KERNEL), nullptr);
	EXPECT_EQ(vmalloc_array(SIZE_MAX / 8, 16), nullptr);
	EXPECT_EQ(vcalloc(SIZE_MAX / 8, 16), nullptr);

	unsigned char *z = static_cast<unsigned char *>(vcalloc(1000, 10));
	ASSERT_NE(z, nullptr);
	for (int i = 0; i < 10000; i++)
		ASSERT_EQ(z[i], 0) << "vcalloc memory is zeroed";
	vfree(z);
}

TEST_F(Util, kvrealloc_keeps_contents_across_allocators)
{
	char *p = static_cast<char *>(kvrealloc(nullptr, 100, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	memset(p, 'a', 100);
	size_t usable = ksize(p);
	ASSERT_GE(usable, 100u);
	EXPECT_EQ(kvrealloc(p, usable, GFP_KERNEL), p) << "a block that already fits is kept";

	// Past the largest kmalloc size krealloc fails and vmalloc takes over.
	char *v = static_cast<char *>(kvrealloc(p, 8 * MiB, GFP_KERNEL));
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(v));
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(v[i], 'a');
	v[8 * MiB - 1] = 'z';

	char *w = static_cast<char *>(kvrealloc(v, 12 * MiB, GFP_KERNEL));
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w[0], 'a');
	EXPECT_EQ(w[8 * MiB - 1], 'z');

	// Without memory for the new block the old one stays valid.
	char *k = static_cast<char *>(kvrealloc(nullptr, 64, GFP_KERNEL));
	ASSERT_NE(k, nullptr);
	k[0] = 'k';
	kmalloc_fails_from = 1;
	EXPECT_EQ(kvrealloc(k, 128, GFP_NOWAIT), nullptr);
	kmalloc_fails_from = SIZE_MAX;
	EXPECT_EQ(k[0], 'k');
	kvfree(k);
	kvfree(w);
	kvfree_sensitive(kvmalloc(64, GFP_KERNEL), 64);
	kvfree_sensitive(nullptr, 64);
	kvfree_sensitive(ZERO_SIZE_PTR, 64);
}

TEST_F(Util, user_copies_report_faults_and_bad_lengths)
{
	char user[64] = "user string";

	char *p = static_cast<char *>(memdup_user(as_user(user), 12));
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ(p, "user string");
	kfree(p);

	p = static_cast<char *>(memdup_user_nul(as_user(user), 4));
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ(p, "user");
	kfree(p);

	std::vector<char> big(64 * 1024, 'b');
	p = static_cast<char *>(vmemdup_user(as_user(big.data()), big.size()));
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p[big.size() - 1], 'b');
	kvfree(p);

	hosted_user_fault_range(user + 5, 1);
	EXPECT_EQ(PTR_ERR(memdup_user(as_user(user), 12)), -EFAULT);
	EXPECT_EQ(PTR_ERR(memdup_user_nul(as_user(user), 12)), -EFAULT);
	EXPECT_EQ(PTR_ERR(vmemdup_user(as_user(user), 12)), -EFAULT);
	hosted_user_fault_range(nullptr, 0);

	kmalloc_fails_from = 1;
	EXPECT_EQ(PTR_ERR(memdup_user(as_user(user), 12)), -ENOMEM);
	EXPECT_EQ(PTR_ERR(memdup_user_nul(as_user(user), 12)), -ENOMEM);
	kmalloc_fails_from = SIZE_MAX;

	// len + 1 wraps to a zero-size block: the copy must be refused, not run.
	EXPECT_EQ(PTR_ERR(memdup_user_nul(as_user(user), SIZE_MAX)), -EFAULT);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(Util, strndup_user_measures_with_the_terminator)
{
	// 10 characters, 11 bytes; room behind them for word-sized reads.
	alignas(8) char ten[32] = "0123456789";
	struct {
		long n;
		long want_err;
	} cases[] = {{10, -EINVAL}, {11, 0}, {64, 0}, {1, -EINVAL}};
	for (auto &c : cases) {
		char *s = strndup_user(as_user(ten), c.n);
		if (c.want_err) {
			EXPECT_EQ(PTR_ERR(s), c.want_err) << "n = " << c.n;
			continue;
		}
		ASSERT_FALSE(IS_ERR(s)) << "n = " << c.n;
		EXPECT_STREQ(s, ten);
		kfree(s);
	}
	hosted_user_fault_range(ten, sizeof(ten));
	EXPECT_EQ(PTR_ERR(strndup_user(as_user(ten), 64)), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
}

// ---------------------------------------------------------------------------
// Overcommit

int write_sysctl(int (*handler)(const struct ctl_table *, int, void *, size_t *, loff_t *),
		 const char *text)
{
	std::string buf(text);
	size_t len = buf.size();
	loff_t pos = 0;
	return handler(nullptr, 1, buf.data(), &len, &pos);
}

std::string read_sysctl(int (*handler)(const struct ctl_table *, int, void *, size_t *, loff_t *))
{
	char buf[64];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	EXPECT_EQ(handler(nullptr, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

class Overcommit : public Util {
protected:
	void SetUp() override
	{
		Util::SetUp();
		saved_policy = sysctl_overcommit_memory;
		saved_ratio = sysctl_overcommit_ratio;
		saved_kbytes = sysctl_overcommit_kbytes;
		ASSERT_EQ(vm_memory_committed(), 0ul);
	}
	void TearDown() override
	{
		sysctl_overcommit_memory = saved_policy;
		sysctl_overcommit_ratio = saved_ratio;
		sysctl_overcommit_kbytes = saved_kbytes;
		EXPECT_EQ(vm_memory_committed(), 0ul) << "a test left pages committed";
		Util::TearDown();
	}
	int saved_policy, saved_ratio;
	unsigned long saved_kbytes;
};

TEST_F(Overcommit, policy_cases)
{
	const long ram = (long)totalram_pages();
	const long admin = 8192 / 4, user = 131072 / 4;
	const long half = ram / 2;
	ASSERT_GT(ram, user + admin + 1000) << "the simulated RAM is too small for the table";
	struct {
		int policy;
		int ratio;
		unsigned long kbytes;
		long committed; // already charged
		long pages;
		int cap_sys_admin;
		long total_vm; // -1: no mm
		int want;
	} cases[] = {
		{OVERCOMMIT_ALWAYS, 50, 0, 0, 100 * ram, 0, -1, 0},
		{OVERCOMMIT_GUESS, 50, 0, 0, ram, 0, -1, 0},
		{OVERCOMMIT_GUESS, 50, 0, 0, ram + 1, 0, -1, -ENOMEM},
		{OVERCOMMIT_GUESS, 50, 0, 10 * ram, ram, 0, -1, 0}, // only the request counts
		{OVERCOMMIT_NEVER, 50, 0, 0, half - 1, 1, -1, 0},
		{OVERCOMMIT_NEVER, 50, 0, 0, half, 1, -1, -ENOMEM},
		{OVERCOMMIT_NEVER, 50, 0, 1000, half - 1000 - 1, 1, -1, 0},
		{OVERCOMMIT_NEVER, 50, 0, 1000, half - 1000, 1, -1, -ENOMEM},
		{OVERCOMMIT_NEVER, 50, 0, 0, half - admin - 1, 0, -1, 0},
		{OVERCOMMIT_NEVER, 50, 0, 0, half - admin, 0, -1, -ENOMEM},
		// The user reserve: the smaller of total_vm / 32 and the setting.
		{OVERCOMMIT_NEVER, 50, 0, 0, half - 100 - 1, 1, 3200, 0},
		{OVERCOMMIT_NEVER, 50, 0, 0, half - 100, 1, 3200, -ENOMEM},
		{OVERCOMMIT_NEVER, 100, 0, 0, ram - user - 1, 1, 1l << 40, 0},
		{OVERCOMMIT_NEVER, 100, 0, 0, ram - user, 1, 1l << 40, -ENOMEM},
		{OVERCOMMIT_NEVER, 100, 0, 0, ram - 1, 1, -1, 0},
		// An absolute limit replaces the ratio.
		{OVERCOMMIT_NEVER, 0, 40000, 0, 10000 - 1, 1, -1, 0},
		{OVERCOMMIT_NEVER, 0, 40000, 0, 10000, 1, -1, -ENOMEM},
		// Reserves above the limit leave nothing, not a huge unsigned number.
		{OVERCOMMIT_NEVER, 0, 4, 0, 1, 0, -1, -ENOMEM},
	};
	for (auto &c : cases) {
		// Through the handler, so the counter is folded for strict mode.
		ASSERT_EQ(write_sysctl(overcommit_policy_handler, std::to_string(c.policy).c_str()), 0);
		sysctl_overcommit_ratio = c.ratio;
		sysctl_overcommit_kbytes = c.kbytes;
		percpu_counter_add(&vm_committed_as, c.committed);
		percpu_counter_sync(&vm_committed_as);
		struct mm_struct mm = {};
		mm.total_vm = (unsigned long)c.total_vm;
		int got = __vm_enough_memory(c.total_vm < 0 ? nullptr : &mm, c.pages, c.cap_sys_admin);
		EXPECT_EQ(got, c.want) << "policy " << c.policy << " ratio " << c.ratio << " kbytes "
				       << c.kbytes << " committed " << c.committed << " pages "
				       << c.pages << " cap " << c.cap_sys_admin << " total_vm "
				       << c.total_vm;
		long expect_committed = c.committed + (got ? 0 : c.pages);
		EXPECT_EQ((long)vm_memory_committed(), expect_committed)
			<< "a refused request must be uncharged, an accepted one kept";
		percpu_counter_add(&vm_committed_as, -expect_committed);
	}
	percpu_counter_sync(&vm_committed_as);
}

TEST_F(Overcommit, refusals_are_logged_at_most_ten_times_per_five_seconds)
{
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	// Start a fresh rate-limit interval.
	__atomic_fetch_add(const_cast<unsigned long *>(&jiffies), 6 * HZ, __ATOMIC_RELAXED);
	hosted_take_log();
	long pages = (long)totalram_pages() + 1;
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(__vm_enough_memory(nullptr, pages, 1), -ENOMEM);
	std::string log = hosted_take_log();
	std::string want = "__vm_enough_memory: pid: " + std::to_string(current->pid) +
			   ", comm: " + current->comm + ", bytes: " +
			   std::to_string((unsigned long)pages * 4096) +
			   " not enough memory for the allocation\n";
	int count = 0;
	for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1))
		count++;
	EXPECT_EQ(count, 10) << log;
}

TEST_F(Overcommit, sysctl_handlers)
{
	ASSERT_EQ(write_sysctl(overcommit_policy_handler, "1\n"), 0);
	EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_ALWAYS);
	EXPECT_EQ(read_sysctl(overcommit_policy_handler), "1\n");
	int loose_batch = vm_committed_as_batch;

	for (const char *bad : {"3", "-1", "x", "", "1 2"})
		EXPECT_EQ(write_sysctl(overcommit_policy_handler, bad), -EINVAL) << '"' << bad << '"';
	EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_ALWAYS);

	// Strict mode shrinks the batch and folds what the CPUs held back.
	percpu_counter_add(&vm_committed_as, 5);
	EXPECT_EQ(percpu_counter_read(&vm_committed_as), 0) << "a small charge stays per CPU";
	ASSERT_EQ(write_sysctl(overcommit_policy_handler, "2"), 0);
	EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_NEVER);
	EXPECT_LT(vm_committed_as_batch, loose_batch);
	EXPECT_EQ(percpu_counter_read(&vm_committed_as), 5);
	percpu_counter_add(&vm_committed_as, -5);
	percpu_counter_sync(&vm_committed_as);

	const unsigned long ram = totalram_pages();
	ASSERT_EQ(write_sysctl(overcommit_ratio_handler, "30"), 0);
	EXPECT_EQ(vm_commit_limit(), ram * 30 / 100);
	ASSERT_EQ(write_sysctl(overcommit_kbytes_handler, "65536\n"), 0);
	EXPECT_EQ(sysctl_overcommit_ratio, 0) << "writing kbytes resets the ratio";
	EXPECT_EQ(vm_commit_limit(), 65536ul / 4);
	EXPECT_EQ(read_sysctl(overcommit_kbytes_handler), "65536\n");
	EXPECT_EQ(write_sysctl(overcommit_kbytes_handler, "-4"), -EINVAL);
	ASSERT_EQ(write_sysctl(overcommit_ratio_handler, "50"), 0);
	EXPECT_EQ(sysctl_overcommit_kbytes, 0ul) << "writing the ratio resets kbytes";
	EXPECT_EQ(vm_commit_limit(), ram * 50 / 100);
	EXPECT_EQ(read_sysctl(overcommit_ratio_handler), "50\n");
}

TEST_F(Util, committed_batch_follows_the_policy)
{
	const long ram = (long)totalram_pages();
	const int nr = (int)num_present_cpus();
	mm_compute_batch(OVERCOMMIT_GUESS);
	EXPECT_EQ(vm_committed_as_batch, kmax<long>(ram / nr / 4, kmax(2 * nr, 32)));
	mm_compute_batch(OVERCOMMIT_NEVER);
	EXPECT_EQ(vm_committed_as_batch, kmax<long>(ram / nr / 256, kmax(2 * nr, 32)));
}

TEST_F(Util, page_compare_and_folio_copy)
{
	struct page *a = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	struct page *b = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	ASSERT_TRUE(a && b);
	for (int i = 0; i < 4; i++)
		memset(page_address(a + i), 'a' + i, PAGE_SIZE);
	memset(page_address(b), 0, 4 * PAGE_SIZE);
	EXPECT_NE(memcmp_pages(a, b), 0);
	folio_copy(page_folio(b), page_folio(a));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(memcmp_pages(a + i, b + i), 0) << "page " << i;
	memset(page_address(b), 0, 4 * PAGE_SIZE);
	EXPECT_EQ(folio_mc_copy(page_folio(b), page_folio(a)), 0);
	EXPECT_EQ(memcmp_pages(a + 3, b + 3), 0);

	// Poison in the third source page: the copy stops with -EHWPOISON.
	memset(page_address(b), 0, 4 * PAGE_SIZE);
	hosted_user_fault_range((char *)page_address(a + 2) + 100, 1);
	EXPECT_EQ(folio_mc_copy(page_folio(b), page_folio(a)), -EHWPOISON);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(memcmp_pages(a + 1, b + 1), 0);
	EXPECT_NE(memcmp_pages(a + 3, b + 3), 0) << "nothing is copied past the poisoned page";

	// The mapping word's low bits tell an anon_vma from a file mapping.
	struct folio *f = page_folio(a);
	alignas(8) static char anon_vma_stand_in[8];
	void *saved = f->mapping;
	f->mapping = anon_vma_stand_in + 1;
	EXPECT_EQ((void *)folio_anon_vma(f), (void *)anon_vma_stand_in);
	for (unsigned long low : {0ul, 2ul, 3ul}) {
		f->mapping = anon_vma_stand_in + low;
		EXPECT_EQ(folio_anon_vma(f), nullptr) << "low bits " << low;
	}
	f->mapping = saved;

	page_offline_begin();
	page_offline_end();
	page_offline_freeze();
	page_offline_freeze();
	page_offline_thaw();
	page_offline_thaw();
	__free_pages(a, 2);
	__free_pages(b, 2);
}

} // namespace

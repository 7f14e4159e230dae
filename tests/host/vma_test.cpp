// The shape of a user address space under the mapping calls: where mmap
// puts mappings, how mprotect and mremap split and merge areas, and the
// exact errors of the calls. No page is touched, so the page tables stay
// empty and only the area tree and the counters are looked at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include "hosted_api.h"
#include "kavro_host.h"

// What the address-space code calls that the host tests do not provide.
extern "C" {
pgd_t *pgd_alloc(struct mm_struct *mm)
{
	return static_cast<pgd_t *>(aligned_alloc(4096, 4096));
}
void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	free(pgd);
}
void init_new_context(struct task_struct *tsk, struct mm_struct *mm) {}
void destroy_context(struct mm_struct *mm) {}
int arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm) { return 0; }
unsigned long vma_test_flushes;
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	vma_test_flushes++;
}
void flush_tlb_mm(struct mm_struct *mm)
{
	vma_test_flushes++;
}
void flush_tlb_page(struct vm_area_struct *vma, unsigned long a)
{
	vma_test_flushes++;
}
struct file *get_file(struct file *f)
{
	return f;
}
void fput(struct file *file) {}
struct file *fget(unsigned int fd)
{
	return nullptr;
}
int shmem_zero_setup(struct vm_area_struct *vma)
{
	return -ENODEV;
}
u64 get_random_u64(void)
{
	return 0;
}
void folio_unlock(struct folio *folio) {}
bool folio_mark_dirty(struct folio *folio)
{
	return false;
}
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	return 0;
}
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *locked)
{
	return 0;
}
}

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x7f0000000000UL;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

struct Area {
	unsigned long start, end;
	unsigned long prot;
	bool operator==(const Area &o) const
	{
		return start == o.start && end == o.end && prot == o.prot;
	}
};

std::ostream &operator<<(std::ostream &os, const Area &a)
{
	return os << std::hex << "[" << a.start << "-" << a.end << " " << a.prot << "]";
}

class VmaTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool counter_ready = [] { mmap_init(); return true; }();
		(void)counter_ready;
		saved_policy_ = sysctl_overcommit_memory;
		sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
		mm_ = mm_alloc();
		ASSERT_NE(mm_, nullptr);
		__builtin_memset(mm_->pgd, 0, 4096);
		set_bit(MMF_TOPDOWN, &mm_->flags);
		mm_->mmap_base = BASE;
		mm_->mmap_legacy_base = TASK_MMAP_BASE;
		current->mm = mm_;
	}
	void TearDown() override
	{
		current->mm = nullptr;
		mmput(mm_);
		sysctl_overcommit_memory = saved_policy_;
	}

	long map(unsigned long addr, unsigned long len, unsigned long prot = RW,
		 unsigned long flags = ANON)
	{
		return (long)vm_mmap(nullptr, addr, len, prot, flags, 0);
	}

	std::vector<Area> areas()
	{
		std::vector<Area> out;
		MA_STATE(mas, &mm_->mm_mt, 0, 0);
		void *e;
		while ((e = mas_find(&mas, ULONG_MAX))) {
			auto *v = static_cast<struct vm_area_struct *>(e);
			out.push_back({v->vm_start, v->vm_end, v->vm_flags & VM_ACCESS_FLAGS});
		}
		return out;
	}

	struct mm_struct *mm_ = nullptr;
	int saved_policy_ = 0;
};

TEST_F(VmaTest, top_down_mappings_stack_below_the_base_and_merge)
{
	long a = map(0, 4 * P);
	ASSERT_EQ(a, (long)(BASE - 4 * P));
	long b = map(0, 2 * P);
	EXPECT_EQ(b, (long)(BASE - 6 * P)) << "the next mapping goes right below";
	EXPECT_EQ(areas(), (std::vector<Area>{{BASE - 6 * P, BASE, RW}}))
		<< "adjacent anonymous mappings with equal rights are one area";
	EXPECT_EQ(mm_->map_count, 1);
	EXPECT_EQ(mm_->total_vm, 6ul);
	EXPECT_EQ(mm_->data_vm, 6ul);
	long c = map(0, P, PROT_READ);
	EXPECT_EQ(c, (long)(BASE - 7 * P));
	EXPECT_EQ(mm_->map_count, 2) << "different rights do not merge";
}

TEST_F(VmaTest, hints_are_taken_when_free)
{
	EXPECT_EQ(map(0x100000000UL, P), 0x100000000L);
	EXPECT_EQ(map(0x100000000UL, P), (long)(BASE - P)) << "an occupied hint is not used";
	EXPECT_EQ(map(0x1000, P), (long)mmap_min_addr) << "a hint below the minimum is raised";
	EXPECT_EQ(map(0x200000123UL, P), 0x200000000L) << "a hint is aligned down";
}

TEST_F(VmaTest, fixed_mapping_replaces_the_middle_of_an_area)
{
	long a = map(0x10000000, 6 * P);
	ASSERT_EQ(a, 0x10000000L);
	EXPECT_EQ(map(a + 2 * P, 2 * P, PROT_READ, ANON | MAP_FIXED), a + 2 * (long)P);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10002000, RW},
					      {0x10002000, 0x10004000, PROT_READ},
					      {0x10004000, 0x10006000, RW}}));
	EXPECT_EQ(mm_->total_vm, 6ul);
	EXPECT_EQ(map(a + P, P, RW, ANON | MAP_FIXED_NOREPLACE), (long)-EEXIST);
	EXPECT_EQ(vm_munmap(a + 2 * P, 2 * P), 0);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10002000, RW},
					      {0x10004000, 0x10006000, RW}}));
	EXPECT_EQ(mm_->total_vm, 4ul);
	// Unmapping across a hole and both neighbours' edges.
	EXPECT_EQ(vm_munmap(a + P, 4 * P), 0);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10001000, RW},
					      {0x10005000, 0x10006000, RW}}));
	EXPECT_EQ(mm_->map_count, 2);
}

TEST_F(VmaTest, mapping_and_unmapping_errors)
{
	struct Case {
		const char *what;
		long got;
		long want;
	};
	long a = map(0x10000000, P);
	Case cases[] = {
		{"zero-length mmap", map(0, 0), -EINVAL},
		{"no mapping type", map(0, P, RW, MAP_ANONYMOUS), -EINVAL},
		{"unknown mapping type", map(0, P, RW, MAP_ANONYMOUS | 0x0f), -EINVAL},
		{"length that wraps when rounded", map(0, ~0UL - 10), -ENOMEM},
		{"length beyond the address space", map(0, TASK_SIZE_MAX + P), -ENOMEM},
		{"fixed mapping beyond the top", map(TASK_SIZE_MAX - P, 2 * P, RW, ANON | MAP_FIXED),
		 -ENOMEM},
		{"unaligned munmap", vm_munmap(a + 1, P), -EINVAL},
		{"zero-length munmap", vm_munmap(a, 0), -EINVAL},
		{"munmap beyond the top", vm_munmap(TASK_SIZE_MAX, P), -EINVAL},
		{"munmap of a hole", vm_munmap(0x20000000, P), 0},
		{"shared anonymous without shmem", map(0, P, RW, MAP_SHARED | MAP_ANONYMOUS), -ENODEV},
		{"file mapping of a bad descriptor", (long)ksys_mmap_pgoff(0, P, RW, MAP_PRIVATE, 99, 0), -EBADF},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(VmaTest, mprotect_splits_and_merges_areas)
{
	long a = map(0x10000000, 3 * P);
	EXPECT_EQ(do_mprotect_pkey(a + P, P, PROT_READ, -1), 0);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10001000, RW},
					      {0x10001000, 0x10002000, PROT_READ},
					      {0x10002000, 0x10003000, RW}}));
	EXPECT_EQ(do_mprotect_pkey(a + P, P, RW, -1), 0);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10003000, RW}}))
		<< "equal neighbours merge again";
	EXPECT_EQ(do_mprotect_pkey(a, 3 * P, PROT_NONE, -1), 0);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10003000, 0}}));

	struct Case {
		const char *what;
		int got;
		int want;
	} cases[] = {
		{"unaligned start", do_mprotect_pkey(a + 1, P, PROT_READ, -1), -EINVAL},
		{"unknown rights", do_mprotect_pkey(a, P, 0x10, -1), -EINVAL},
		{"both grow directions", do_mprotect_pkey(a, P, PROT_GROWSDOWN | PROT_GROWSUP, -1),
		 -EINVAL},
		{"range into a hole", do_mprotect_pkey(a, 4 * P, PROT_READ, -1), -ENOMEM},
		{"range in a hole", do_mprotect_pkey(0x20000000, P, PROT_READ, -1), -ENOMEM},
		{"wrapping range", do_mprotect_pkey(a, ~0UL - P, PROT_READ, -1), -ENOMEM},
		{"zero length", do_mprotect_pkey(0x20000000, 0, PROT_READ, -1), 0},
		{"grows-down on a plain area", do_mprotect_pkey(a, P, PROT_READ | PROT_GROWSDOWN, -1),
		 -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// The range into a hole changed the part before the hole, as it went.
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10003000, PROT_READ}}));
}

TEST_F(VmaTest, mremap_shrinks_grows_in_place_and_moves)
{
	long a = map(0x10000000, 4 * P);
	EXPECT_EQ((long)do_mremap(a, 4 * P, 2 * P, 0, 0), a) << "shrinking keeps the address";
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10002000, RW}}));
	EXPECT_EQ((long)do_mremap(a, 2 * P, 3 * P, 0, 0), a) << "room after it: grows in place";
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10000000, 0x10003000, RW}}));
	EXPECT_EQ(mm_->total_vm, 3ul);

	// Block the room after it.
	EXPECT_EQ(map(a + 3 * P, P, PROT_READ, ANON | MAP_FIXED), a + 3 * (long)P);
	EXPECT_EQ((long)do_mremap(a, 3 * P, 4 * P, 0, 0), (long)-ENOMEM);
	long b = (long)do_mremap(a, 3 * P, 4 * P, MREMAP_MAYMOVE, 0);
	EXPECT_EQ(b, (long)(BASE - 4 * P)) << "moved to a new range";
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10003000, 0x10004000, PROT_READ},
					      {BASE - 4 * P, BASE, RW}}));
	EXPECT_EQ(mm_->total_vm, 5ul);

	struct Case {
		const char *what;
		long got;
		long want;
	} cases[] = {
		{"unknown flag", (long)do_mremap(b, P, P, 0x80, 0), -EINVAL},
		{"fixed without may-move", (long)do_mremap(b, P, P, MREMAP_FIXED, 0x30000000), -EINVAL},
		{"keep-old with a new size",
		 (long)do_mremap(b, P, 2 * P, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0), -EINVAL},
		{"unaligned address", (long)do_mremap(b + 1, P, P, 0, 0), -EINVAL},
		{"zero new length", (long)do_mremap(b, P, 0, 0, 0), -EINVAL},
		{"nothing mapped", (long)do_mremap(0x20000000, P, 2 * P, MREMAP_MAYMOVE, 0), -EFAULT},
		{"old range crosses the end", (long)do_mremap(b, 5 * P, 6 * P, MREMAP_MAYMOVE, 0),
		 -EFAULT},
		{"duplicate of a private mapping", (long)do_mremap(b, 0, P, MREMAP_MAYMOVE, 0), -EINVAL},
		{"fixed onto itself",
		 (long)do_mremap(b, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, b + P), -EINVAL},
		{"fixed unaligned",
		 (long)do_mremap(b, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000001), -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	EXPECT_NE(hosted_take_log().find("attempted to duplicate a private mapping with mremap.  This is not supported."),
		  std::string::npos);

	// A fixed move replaces what is at the target.
	EXPECT_EQ((long)do_mremap(b, 4 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, 0x10002000),
		  0x10002000L);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x10002000, 0x10004000, RW}}));
	EXPECT_EQ(mm_->total_vm, 2ul);
}

TEST_F(VmaTest, search_keeps_the_guard_gap_below_a_stack)
{
	long s = map(0x40000000, 16 * P, RW, ANON | MAP_FIXED | MAP_GROWSDOWN);
	ASSERT_EQ(s, 0x40000000L);
	// A hint inside the guard gap is not taken.
	long h = map(0x40000000 - 2 * P, P);
	EXPECT_NE(h, (long)(0x40000000 - 2 * P));
	// A hint right below the gap is.
	EXPECT_EQ(map(0x40000000 - stack_guard_gap - P, P), (long)(0x40000000 - stack_guard_gap - P));
	// Searching downwards from just above the stack skips the gap too.
	mm_->mmap_base = 0x40000000 + 16 * P;
	long g = map(0, 2 * P);
	EXPECT_LE(g + 2 * (long)P, (long)(0x40000000 - stack_guard_gap));
}

TEST_F(VmaTest, brk_grows_and_shrinks_the_heap)
{
	mm_->start_brk = mm_->brk = 0x600000;
	EXPECT_EQ(do_brk_syscall(0x600000 + 3 * P + 10), 0x600000 + 3 * P + 10);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x600000, 0x604000, RW}}));
	EXPECT_EQ(do_brk_syscall(0x600000 + P), 0x600000 + P);
	EXPECT_EQ(areas(), (std::vector<Area>{{0x600000, 0x601000, RW}}));
	EXPECT_EQ(do_brk_syscall(0x100000), 0x600000 + P) << "below the start: unchanged";
	// A mapping in the way (with the gap) stops growth.
	EXPECT_EQ(map(0x610000, P, PROT_READ, ANON | MAP_FIXED), 0x610000L);
	EXPECT_EQ(do_brk_syscall(0x610000 + P), 0x600000 + P);
	EXPECT_EQ(do_brk_syscall(0x600000 + 8 * P), 0x600000 + 8 * P);
	EXPECT_EQ(mm_->map_count, 2);
}

} // namespace

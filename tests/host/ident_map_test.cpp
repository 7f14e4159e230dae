#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mm_test_support.h"

#include <kavro/errno.h>
#include <asm/init.h>
#include <asm/pgtable.h>

// The paging mode the start-up code owns in the kernel; the masks come
// from the hosted paging state.
extern "C" {
unsigned int ptrs_per_p4d = 1;
}

namespace {

constexpr unsigned long GiB = 1UL << 30;
constexpr unsigned long MiB = 1UL << 20;
constexpr u64 LEAF = 0x1e3; // present, writable, accessed, dirty, large, global
constexpr u64 BIT58 = 1UL << 58;

SimulatedPhysicalMemory ram(64 * MiB);

// Table pages come from simulated RAM; every page handed out must come
// back through the free callback exactly once.
struct PagePool {
	unsigned long next = 1 * MiB;
	long fail_after = -1; // pages left before allocation fails; -1 = never
	std::set<void *> live;
	std::string errors;

	static void *alloc(void *ctx)
	{
		auto *pool = static_cast<PagePool *>(ctx);
		if (pool->fail_after == 0)
			return nullptr;
		if (pool->fail_after > 0)
			pool->fail_after--;
		void *page = __va(pool->next);
		pool->next += PAGE_SIZE;
		__builtin_memset(page, 0, PAGE_SIZE);
		pool->live.insert(page);
		return page;
	}
	static void free(void *page, void *ctx)
	{
		auto *pool = static_cast<PagePool *>(ctx);
		if (!pool->live.erase(page))
			pool->errors += "freed a page that is not a live table; ";
	}
};

class IdentMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		info.alloc_pgt_page = PagePool::alloc;
		info.free_pgt_page = PagePool::free;
		info.context = &pool;
		info.page_flag = LEAF;
		pgd = static_cast<pgd_t *>(PagePool::alloc(&pool));
	}
	void TearDown() override
	{
		__pgtable_l5_enabled = 0;
		pgdir_shift = 39;
		ptrs_per_p4d = 1;
	}

	// The next-level table an entry links to.
	template <typename T> static u64 *below(T entry)
	{
		return static_cast<u64 *>(__va(entry & PTE_PFN_MASK));
	}
	u64 *pud_table(unsigned long vaddr)
	{
		u64 top = pgd[pgd_index(vaddr)].pgd;
		return top ? below(top) : nullptr;
	}

	PagePool pool;
	x86_mapping_info info{};
	pgd_t *pgd = nullptr;
};

TEST_F(IdentMap, whole_gigabyte_becomes_one_gigabyte_leaf)
{
	info.direct_gbpages = true;
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 1 * GiB, 2 * GiB), 0);

	u64 *pud = pud_table(1 * GiB);
	ASSERT_NE(pud, nullptr);
	EXPECT_EQ(pud[1], 1 * GiB | LEAF);
	EXPECT_EQ(pool.live.size(), 2u) << "top level and one PUD table, no PMD table";
	EXPECT_EQ(pgd[0].pgd & ~PTE_PFN_MASK, 0x63 | BIT58) << "default link flags plus no-shadow bit";
	EXPECT_EQ(info.kernpg_flag, 0x63u) << "the default is stored back";
}

TEST_F(IdentMap, gigabyte_plus_two_megabytes_adds_one_pmd_table)
{
	info.direct_gbpages = true;
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 1 * GiB, 2 * GiB + 2 * MiB), 0);

	u64 *pud = pud_table(1 * GiB);
	EXPECT_EQ(pud[1], 1 * GiB | LEAF);
	ASSERT_TRUE(pud[2] & _PAGE_PRESENT);
	EXPECT_EQ(pud[2] & ~PTE_PFN_MASK, 0x63u) << "PMD links carry no no-shadow bit";
	u64 *pmd = below(pud[2]);
	EXPECT_EQ(pmd[0], 2 * GiB | LEAF);
	EXPECT_EQ(pmd[1], 0u);
	EXPECT_EQ(pool.live.size(), 3u);
}

TEST_F(IdentMap, existing_gigabyte_leaf_is_never_overwritten)
{
	info.direct_gbpages = true;
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 1 * GiB, 2 * GiB), 0);
	u64 *pud = pud_table(1 * GiB);
	pud[1] |= _PAGE_PCD; // mark it, so a rewrite would show

	info.direct_gbpages = false;
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 1 * GiB + GiB / 2, 2 * GiB + GiB / 2), 0);
	EXPECT_EQ(pud[1], 1 * GiB | LEAF | _PAGE_PCD);
	u64 *pmd = below(pud[2]);
	EXPECT_EQ(pmd[255], (2 * GiB + 255 * 2 * MiB) | LEAF);
	EXPECT_EQ(pmd[256], 0u);

	// An existing 2 MiB leaf is kept the same way.
	pmd[0] |= _PAGE_PCD;
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 2 * GiB, 2 * GiB + 4 * MiB), 0);
	EXPECT_EQ(pmd[0], 2 * GiB | LEAF | _PAGE_PCD);
}

TEST_F(IdentMap, unaligned_start_maps_from_the_two_megabyte_boundary)
{
	info.direct_gbpages = true; // unaligned: no 1 GiB leaf anyway
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 1 * GiB + MiB, 1 * GiB + 5 * MiB), 0);
	u64 *pmd = below(pud_table(1 * GiB)[1]);
	EXPECT_EQ(pmd[0], 1 * GiB | LEAF);
	EXPECT_EQ(pmd[1], (1 * GiB + 2 * MiB) | LEAF);
	EXPECT_EQ(pmd[2], (1 * GiB + 4 * MiB) | LEAF) << "the end is rounded up too";
	EXPECT_EQ(pmd[3], 0u);
}

TEST_F(IdentMap, offset_places_the_range_and_caller_flags_are_masked)
{
	const unsigned long offset = 0xffff888000000000UL;
	info.offset = offset;
	info.kernpg_flag = 0x63 | _PAGE_NX;
	__default_kernel_pte_mask = ~(pteval_t)_PAGE_NX;
	int ret = kernel_ident_mapping_init(&info, pgd, 0, 4 * MiB);
	__default_kernel_pte_mask = ~0ULL;
	ASSERT_EQ(ret, 0);

	EXPECT_EQ(pgd[0].pgd, 0u);
	EXPECT_EQ(pgd[pgd_index(offset)].pgd & ~PTE_PFN_MASK, 0x63 | BIT58);
	u64 *pmd = below(pud_table(offset)[pud_index(offset)]);
	EXPECT_EQ(pmd[0], 0 | LEAF) << "leaves hold the physical address";
	EXPECT_EQ(pmd[1], 2 * MiB | LEAF);
}

TEST_F(IdentMap, free_returns_every_table_page)
{
	info.direct_gbpages = true;
	// Two top-level slots, 1 GiB leaves, and PMD tables at both ends.
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 511 * GiB + 2 * MiB, 513 * GiB + 6 * MiB), 0);
	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 0, 3 * GiB), 0);
	EXPECT_GT(pool.live.size(), 4u);
	kernel_ident_mapping_free(&info, pgd);
	EXPECT_TRUE(pool.live.empty()) << pool.live.size() << " table pages leaked";
	EXPECT_EQ(pool.errors, "");
}

TEST_F(IdentMap, allocation_failure_returns_enomem_and_free_reclaims_partial_tables)
{
	// Besides the top level, 4 table pages are needed: a PUD table in each
	// of two top-level slots and a PMD table at each end. Fail at each.
	for (long budget = 0; budget < 4; budget++) {
		SCOPED_TRACE("pages available: " + std::to_string(budget));
		PagePool p;
		info.context = &p;
		info.kernpg_flag = 0;
		auto *top = static_cast<pgd_t *>(PagePool::alloc(&p));
		p.fail_after = budget;
		EXPECT_EQ(kernel_ident_mapping_init(&info, top, 511 * GiB + 2 * MiB, 512 * GiB + 4 * MiB),
			  -ENOMEM);
		kernel_ident_mapping_free(&info, top);
		EXPECT_TRUE(p.live.empty()) << p.live.size() << " table pages leaked";
		EXPECT_EQ(p.errors, "");
	}
}

TEST_F(IdentMap, five_level_tables_link_p4d_pages_and_free_them)
{
	__pgtable_l5_enabled = 1;
	pgdir_shift = 48;
	ptrs_per_p4d = 512;
	info.direct_gbpages = true;

	ASSERT_EQ(kernel_ident_mapping_init(&info, pgd, 1 * GiB, 2 * GiB), 0);
	ASSERT_TRUE(pgd[0].pgd & _PAGE_PRESENT);
	EXPECT_EQ(pgd[0].pgd & ~PTE_PFN_MASK, 0x63 | BIT58);
	u64 *p4d = below(pgd[0].pgd);
	EXPECT_EQ(p4d[0] & ~PTE_PFN_MASK, 0x63 | BIT58);
	EXPECT_EQ(below(p4d[0])[1], 1 * GiB | LEAF);
	EXPECT_EQ(pool.live.size(), 3u);

	kernel_ident_mapping_free(&info, pgd);
	EXPECT_TRUE(pool.live.empty());
	EXPECT_EQ(pool.errors, "");
}

} // namespace

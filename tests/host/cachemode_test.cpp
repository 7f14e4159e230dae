#include <gtest/gtest.h>

#include <algorithm>

#include "kavro_host.h"

#include <asm/page_cache_mode.h>

namespace {

// Restores the power-on tables after a test that programs them.
class CacheMode : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::copy(std::begin(__cachemode2pte_tbl), std::end(__cachemode2pte_tbl), saved_pte_);
		std::copy(std::begin(__pte2cachemode_tbl), std::end(__pte2cachemode_tbl), saved_cm_);
	}
	void TearDown() override
	{
		std::copy(std::begin(saved_pte_), std::end(saved_pte_), __cachemode2pte_tbl);
		std::copy(std::begin(saved_cm_), std::end(saved_cm_), __pte2cachemode_tbl);
	}

private:
	u16 saved_pte_[_PAGE_CACHE_MODE_NUM];
	u8 saved_cm_[8];
};

TEST_F(CacheMode, before_pat_setup_only_pcd_and_pwt_encode_anything)
{
	struct {
		enum page_cache_mode mode;
		unsigned long bits;
	} cases[] = {
		{_PAGE_CACHE_MODE_WB, 0},
		{_PAGE_CACHE_MODE_WC, _PAGE_PCD},
		{_PAGE_CACHE_MODE_UC_MINUS, _PAGE_PCD},
		{_PAGE_CACHE_MODE_UC, _PAGE_PCD | _PAGE_PWT},
		{_PAGE_CACHE_MODE_WT, _PAGE_PCD},
		{_PAGE_CACHE_MODE_WP, _PAGE_PCD},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cachemode2protval(c.mode), c.bits) << "cache mode " << c.mode;
	EXPECT_FALSE(x86_has_pat_wp()) << "WP falls back to uncached-minus without PAT";
}

TEST_F(CacheMode, entry_bits_decode_through_the_pat_slot_table)
{
	struct {
		unsigned long prot;
		enum page_cache_mode mode;
	} cases[] = {
		{0, _PAGE_CACHE_MODE_WB},
		{_PAGE_PWT, _PAGE_CACHE_MODE_UC_MINUS},
		{_PAGE_PCD, _PAGE_CACHE_MODE_UC_MINUS},
		{_PAGE_PCD | _PAGE_PWT, _PAGE_CACHE_MODE_UC},
		{_PAGE_PAT, _PAGE_CACHE_MODE_WB},
		{_PAGE_PAT | _PAGE_PCD | _PAGE_PWT, _PAGE_CACHE_MODE_UC},
		// Everything outside PWT, PCD and bit 7 is ignored...
		{_PAGE_PRESENT | _PAGE_RW | _PAGE_NX | _PAGE_GLOBAL | _PAGE_PAT_LARGE, _PAGE_CACHE_MODE_WB},
		{_PAGE_PRESENT | _PAGE_PCD | (1UL << 58), _PAGE_CACHE_MODE_UC_MINUS},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pgprot2cachemode(__pgprot(c.prot)), c.mode) << std::hex << "prot 0x" << c.prot;
}

TEST_F(CacheMode, programmed_wp_slot_round_trips)
{
	update_cache_mode_entry(5, _PAGE_CACHE_MODE_WP);
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WP), 0x88UL) << "slot 5 is PAT | PWT";
	EXPECT_EQ(pgprot2cachemode(__pgprot(0x88)), _PAGE_CACHE_MODE_WP);
	// ...and bit 7 counts as the PAT bit even in a large entry, where it
	// is the page-size bit: callers convert large entries first.
	EXPECT_EQ(pgprot2cachemode(__pgprot(_PAGE_PSE | _PAGE_PWT)), _PAGE_CACHE_MODE_WP);
	EXPECT_TRUE(x86_has_pat_wp());

	update_cache_mode_entry(1, _PAGE_CACHE_MODE_WC);
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WC), (unsigned long)_PAGE_PWT);
	EXPECT_EQ(pgprot2cachemode(__pgprot(_PAGE_PWT)), _PAGE_CACHE_MODE_WC);
}

TEST_F(CacheMode, large_entries_move_the_pat_bit_to_bit_12)
{
	EXPECT_EQ(protval_4k_2_large(_PAGE_PAT | _PAGE_PWT), (pgprotval_t)(_PAGE_PAT_LARGE | _PAGE_PWT));
	EXPECT_EQ(protval_large_2_4k(_PAGE_PAT_LARGE | _PAGE_PCD), (pgprotval_t)(_PAGE_PAT | _PAGE_PCD));
	EXPECT_EQ(protval_4k_2_large(_PAGE_PCD), (pgprotval_t)_PAGE_PCD);
}

TEST_F(CacheMode, slot_zero_cannot_hold_anything_but_write_back)
{
	EXPECT_DEATH(update_cache_mode_entry(0, _PAGE_CACHE_MODE_UC), "");
}

} // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bitmap.h>
#include <kavro/gfp_types.h>
#include <kavro/iommu-helper.h>
#include <kavro/memregion.h>

namespace {

// A bitmap written as a string of '0' and '1', slot 0 first.
std::vector<unsigned long> map_of(const std::string &bits)
{
	std::vector<unsigned long> map(BITS_TO_LONGS(bits.size() ? bits.size() : 1) + 1, 0);
	for (size_t i = 0; i < bits.size(); i++)
		if (bits[i] == '1')
			map[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
	return map;
}

std::string bits_of(const std::vector<unsigned long> &map, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += (map[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & 1 ? '1' : '0';
	return s;
}

TEST(IommuArea, RunsHonourBoundariesAlignmentAndTheLastSlot)
{
	struct {
		const char *what;
		std::string map;
		unsigned long start;
		unsigned int nr;
		unsigned long shift, boundary, align_mask;
		unsigned long want;
		std::string after;
	} cases[] = {
		{"first fit", "0000000000000000", 0, 4, 0, 16, 0, 0, "1111000000000000"},
		{"a run crossing 8 moves to 8", "0000000000000000", 6, 4, 0, 8, 0, 8,
		 "0000000011110000"},
		{"shift moves the grid", "0000000000000000", 4, 4, 2, 8, 0, 6, "0000001111000000"},
		{"the last slot is never used", "00000000", 0, 8, 0, 8, 0, -1UL, "00000000"},
		{"seven of eight fit", "00000000", 0, 7, 0, 8, 0, 0, "11111110"},
		{"skips taken slots", "1101000000000000", 0, 2, 0, 16, 0, 4, "1101110000000000"},
		{"alignment", "1000000000000000", 0, 2, 0, 16, 3, 4, "1000110000000000"},
		{"full", "1111111111111110", 0, 1, 0, 16, 0, -1UL, "1111111111111110"},
		{"run longer than a boundary never fits", "0000000000000000", 0, 5, 0, 4, 0, -1UL,
		 "0000000000000000"},
		{"empty bitmap", "", 0, 1, 0, 8, 0, -1UL, ""},
	};
	for (const auto &c : cases) {
		auto map = map_of(c.map);
		unsigned long got = iommu_area_alloc(map.data(), c.map.size(), c.start, c.nr, c.shift,
						     c.boundary, c.align_mask);
		EXPECT_EQ(got, c.want) << c.what;
		EXPECT_EQ(bits_of(map, c.map.size()), c.after) << c.what;
	}
}

TEST(MemRegion, IdsAreReused)
{
	int a = memregion_alloc(GFP_KERNEL);
	int b = memregion_alloc(GFP_KERNEL);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(b, 1);
	memregion_free(a);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 0);
	memregion_free(0);
	memregion_free(b);
}

} // namespace

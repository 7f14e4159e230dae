// The e820 map: sanitising overlapping and unordered firmware maps, the
// retype and remove operations, and the "mem=" and "memmap=" options.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kavro_host.h"
#include <asm/e820/api.h>

namespace {

struct Range {
	u64 start, end; // [start, end)
	u32 type;
	bool operator==(const Range &o) const
	{
		return start == o.start && end == o.end && type == o.type;
	}
};

std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << std::hex << "[" << r.start << "," << r.end << ") type " << std::dec << r.type;
}

constexpr u64 K = 1024, M = 1024 * K, G = 1024 * M;

void load(const std::vector<Range> &ranges)
{
	e820_table->nr_entries = 0;
	for (const auto &r : ranges)
		e820__range_add(r.start, r.end - r.start, (enum e820_type)r.type);
}

std::vector<Range> table()
{
	std::vector<Range> out;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const auto &e = e820_table->entries[i];
		out.push_back({e.addr, e.addr + e.size, (u32)e.type});
	}
	return out;
}

std::vector<Range> sanitised(const std::vector<Range> &in)
{
	load(in);
	EXPECT_EQ(e820__update_table(e820_table), 0);
	return table();
}

TEST(E820Sanitise, overlapping_reserved_splits_ram)
{
	auto out = sanitised({{0, 1 * M, E820_TYPE_RAM}, {640 * K, 768 * K, E820_TYPE_RESERVED}});
	std::vector<Range> want = {{0, 640 * K, E820_TYPE_RAM},
				   {640 * K, 768 * K, E820_TYPE_RESERVED},
				   {768 * K, 1 * M, E820_TYPE_RAM}};
	EXPECT_EQ(out, want);
}

TEST(E820Sanitise, adjacent_ram_merges_but_legacy_pmem_does_not)
{
	EXPECT_EQ(sanitised({{1 * M, 2 * M, E820_TYPE_RAM}, {0, 1 * M, E820_TYPE_RAM}}),
		  (std::vector<Range>{{0, 2 * M, E820_TYPE_RAM}}));
	EXPECT_EQ(sanitised({{0, 1 * M, E820_TYPE_PRAM}, {1 * M, 2 * M, E820_TYPE_PRAM}}),
		  (std::vector<Range>{{0, 1 * M, E820_TYPE_PRAM}, {1 * M, 2 * M, E820_TYPE_PRAM}}));
}

TEST(E820Sanitise, higher_type_code_wins_overlaps)
{
	// Soft-reserved (the highest code) over RAM; NVS over ACPI.
	auto out = sanitised({{0, 4 * M, E820_TYPE_RAM},
			      {1 * M, 2 * M, E820_TYPE_SOFT_RESERVED},
			      {8 * M, 10 * M, E820_TYPE_ACPI},
			      {9 * M, 12 * M, E820_TYPE_NVS}});
	std::vector<Range> want = {{0, 1 * M, E820_TYPE_RAM},
				   {1 * M, 2 * M, E820_TYPE_SOFT_RESERVED},
				   {2 * M, 4 * M, E820_TYPE_RAM},
				   {8 * M, 9 * M, E820_TYPE_ACPI},
				   {9 * M, 12 * M, E820_TYPE_NVS}};
	EXPECT_EQ(out, want);
}

TEST(E820Sanitise, zero_sized_entries_vanish_and_short_tables_are_left_alone)
{
	EXPECT_EQ(sanitised({{0, 1 * M, E820_TYPE_RAM}, {5 * M, 5 * M, E820_TYPE_RESERVED}}),
		  (std::vector<Range>{{0, 1 * M, E820_TYPE_RAM}}));

	load({{4 * M, 8 * M, E820_TYPE_RAM}});
	EXPECT_EQ(e820__update_table(e820_table), -1);
	EXPECT_EQ(table(), (std::vector<Range>{{4 * M, 8 * M, E820_TYPE_RAM}}));
}

TEST(E820Sanitise, overflowing_entry_leaves_table_unchanged)
{
	e820_table->nr_entries = 0;
	e820__range_add(0, 1 * M, E820_TYPE_RAM);
	e820__range_add(~0ULL - 10, 100, E820_TYPE_RAM);
	EXPECT_EQ(e820__update_table(e820_table), -1);
	EXPECT_EQ(e820_table->nr_entries, 2u);
}

// A randomised comparison against a per-page model of "highest type wins".
TEST(E820Sanitise, matches_page_model_on_random_maps)
{
	unsigned seed = 12345;
	auto rnd = [&seed](unsigned n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 16) % n;
	};
	const u32 types[] = {1, 2, 3, 4, 5, 7, 128};
	for (int round = 0; round < 300; round++) {
		const unsigned pages = 64;
		std::vector<u32> model(pages, 0);
		std::vector<Range> in;
		unsigned n = 2 + rnd(10);
		for (unsigned i = 0; i < n; i++) {
			unsigned a = rnd(pages), b = a + rnd(pages - a + 1);
			u32 t = types[rnd(7)];
			in.push_back({a * 4 * K, b * 4 * K, t});
			for (unsigned p = a; p < b; p++)
				model[p] = std::max(model[p], t);
		}
		auto out = sanitised(in);
		std::vector<u32> got(pages, 0);
		u64 prev_end = 0;
		u32 prev_type = 0;
		for (const auto &r : out) {
			ASSERT_LT(r.start, r.end) << "empty output entry " << r;
			ASSERT_GE(r.start, prev_end) << "unsorted or overlapping output";
			ASSERT_FALSE(r.start == prev_end && r.type == prev_type)
				<< "adjacent entries of one type not merged at " << r;
			for (u64 p = r.start / (4 * K); p < r.end / (4 * K); p++)
				got[p] = r.type;
			prev_end = r.end;
			prev_type = r.type;
		}
		ASSERT_EQ(got, model) << "round " << round;
	}
}

TEST(E820Edit, update_splits_containing_entry)
{
	load({{0, 16 * M, E820_TYPE_RAM}});
	EXPECT_EQ(e820__range_update(4 * M, 4 * M, E820_TYPE_RAM, E820_TYPE_RESERVED), 4 * M);
	e820__update_table(e820_table);
	std::vector<Range> want = {{0, 4 * M, E820_TYPE_RAM},
				   {4 * M, 8 * M, E820_TYPE_RESERVED},
				   {8 * M, 16 * M, E820_TYPE_RAM}};
	EXPECT_EQ(table(), want);
}

TEST(E820Edit, update_counts_only_parts_of_the_old_type)
{
	load({{0, 2 * M, E820_TYPE_RAM}, {2 * M, 3 * M, E820_TYPE_ACPI}, {3 * M, 6 * M, E820_TYPE_RAM}});
	EXPECT_EQ(e820__range_update(1 * M, 4 * M, E820_TYPE_RAM, E820_TYPE_UNUSABLE), 3 * M);
	e820__update_table(e820_table);
	std::vector<Range> want = {{0, 1 * M, E820_TYPE_RAM},
				   {1 * M, 2 * M, E820_TYPE_UNUSABLE},
				   {2 * M, 3 * M, E820_TYPE_ACPI},
				   {3 * M, 5 * M, E820_TYPE_UNUSABLE},
				   {5 * M, 6 * M, E820_TYPE_RAM}};
	EXPECT_EQ(table(), want);
}

TEST(E820Edit, remove_with_and_without_type_check)
{
	load({{0, 4 * M, E820_TYPE_RAM}, {4 * M, 8 * M, E820_TYPE_RESERVED}});
	EXPECT_EQ(e820__range_remove(2 * M, 4 * M, E820_TYPE_RAM, true), 2 * M);
	e820__update_table(e820_table);
	EXPECT_EQ(table(), (std::vector<Range>{{0, 2 * M, E820_TYPE_RAM},
					       {4 * M, 8 * M, E820_TYPE_RESERVED}}));

	// [1M, 2M) of RAM and [4M, 7M) of the reserved range.
	EXPECT_EQ(e820__range_remove(1 * M, 6 * M, (enum e820_type)0, false), 4 * M);
	e820__update_table(e820_table);
	EXPECT_EQ(table(), (std::vector<Range>{{0, 1 * M, E820_TYPE_RAM},
					       {7 * M, 8 * M, E820_TYPE_RESERVED}}));
}

TEST(E820Query, mapped_all_and_entry_type)
{
	load({{0, 4 * M, E820_TYPE_RAM}, {4 * M, 8 * M, E820_TYPE_RAM}, {8 * M, 9 * M, E820_TYPE_ACPI}});
	EXPECT_TRUE(e820__mapped_all(1 * M, 7 * M, E820_TYPE_RAM));
	EXPECT_FALSE(e820__mapped_all(1 * M, 9 * M, E820_TYPE_RAM));
	EXPECT_TRUE(e820__mapped_all(1 * M, 9 * M, (enum e820_type)0));
	EXPECT_TRUE(e820__mapped_any(8 * M + 1, 8 * M + 2, E820_TYPE_ACPI));
	EXPECT_EQ(e820__get_entry_type(8 * M, 9 * M), (int)E820_TYPE_ACPI);
	EXPECT_EQ(e820__get_entry_type(8 * M, 10 * M), -EINVAL);
}

std::vector<Range> after_option(int (*opt)(char *), const char *value,
				 const std::vector<Range> &firmware)
{
	load(firmware);
	std::string copy = value;
	opt(copy.data());
	e820__update_table(e820_table);
	return table();
}

TEST(E820Options, mem_limits_ram)
{
	std::vector<Range> fw = {{0, 640 * K, E820_TYPE_RAM},
				 {1 * M, 6 * G, E820_TYPE_RAM},
				 {6 * G, 7 * G, E820_TYPE_RESERVED}};
	auto out = after_option(parse_memopt, "4G", fw);
	EXPECT_EQ(out, (std::vector<Range>{{0, 640 * K, E820_TYPE_RAM},
					   {1 * M, 4 * G, E820_TYPE_RAM},
					   {6 * G, 7 * G, E820_TYPE_RESERVED}}));
	EXPECT_EQ(max_mem_size, 4 * G);

	load(fw);
	std::string zero = "0", nopentium = "nopentium";
	EXPECT_EQ(parse_memopt(zero.data()), -EINVAL);
	EXPECT_EQ(parse_memopt(nopentium.data()), -EINVAL);
	EXPECT_EQ(parse_memopt(nullptr), -EINVAL);
	e820__update_table(e820_table);
	EXPECT_EQ(table(), fw) << "mem=0 and mem=nopentium change nothing";
}

TEST(E820Options, memmap_forms)
{
	std::vector<Range> fw = {{0, 640 * K, E820_TYPE_RAM}, {1 * M, 64 * M, E820_TYPE_RAM}};

	EXPECT_EQ(after_option(parse_memmap_opt, "exactmap,640K@0,1G@1M", fw),
		  (std::vector<Range>{{0, 640 * K, E820_TYPE_RAM}, {1 * M, 1 * G + 1 * M, E820_TYPE_RAM}}));

	EXPECT_EQ(after_option(parse_memmap_opt, "4M$16M", fw),
		  (std::vector<Range>{{0, 640 * K, E820_TYPE_RAM},
				      {1 * M, 16 * M, E820_TYPE_RAM},
				      {16 * M, 20 * M, E820_TYPE_RESERVED},
				      {20 * M, 64 * M, E820_TYPE_RAM}}));

	EXPECT_EQ(after_option(parse_memmap_opt, "32M", fw),
		  (std::vector<Range>{{0, 640 * K, E820_TYPE_RAM}, {1 * M, 32 * M, E820_TYPE_RAM}}));

	// "#" adds ACPI and "!" legacy persistent memory; both outrank RAM.
	EXPECT_EQ(after_option(parse_memmap_opt, "1M#2M,1M!8M", fw),
		  (std::vector<Range>{{0, 640 * K, E820_TYPE_RAM},
				      {1 * M, 2 * M, E820_TYPE_RAM},
				      {2 * M, 3 * M, E820_TYPE_ACPI},
				      {3 * M, 8 * M, E820_TYPE_RAM},
				      {8 * M, 9 * M, E820_TYPE_PRAM},
				      {9 * M, 64 * M, E820_TYPE_RAM}}));
}

TEST(E820Options, memmap_retype_and_typed_remove)
{
	// Only the type-12 parts of [4K, 8K) go.
	std::vector<Range> fw = {{0, 4 * K, E820_TYPE_RAM},
				 {4 * K, 6 * K, E820_TYPE_PRAM},
				 {6 * K, 16 * K, E820_TYPE_RAM}};
	EXPECT_EQ(after_option(parse_memmap_opt, "4K%0x1000-12", fw),
		  (std::vector<Range>{{0, 4 * K, E820_TYPE_RAM}, {6 * K, 16 * K, E820_TYPE_RAM}}));

	std::vector<Range> ram = {{0, 64 * M, E820_TYPE_RAM}, {64 * M, 65 * M, E820_TYPE_ACPI}};
	EXPECT_EQ(after_option(parse_memmap_opt, "16M%16M-1+2", ram),
		  (std::vector<Range>{{0, 16 * M, E820_TYPE_RAM},
				      {16 * M, 32 * M, E820_TYPE_RESERVED},
				      {32 * M, 64 * M, E820_TYPE_RAM},
				      {64 * M, 65 * M, E820_TYPE_ACPI}}));

	// Trailing garbage makes a part do nothing; equal types are a no-op.
	EXPECT_EQ(after_option(parse_memmap_opt, "16M%16M-1+2x", ram), ram);
	EXPECT_EQ(after_option(parse_memmap_opt, "16M%16M-1+1", ram), ram);
}

} // namespace

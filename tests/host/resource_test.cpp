// The resource trees: requests, insertion with adoption, removal, region
// claims, space allocation, adjustment, the memory queries and walkers,
// hot-remove splitting, boot reservations and the range helpers.
#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "kavro_host.h"
#include <kavro/ioport.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/list.h>

namespace {

resource make(u64 start, u64 end, const char *name, unsigned long flags = IORESOURCE_MEM,
	      unsigned long desc = IORES_DESC_NONE)
{
	return resource{start, end, name, flags, desc, nullptr, nullptr, nullptr};
}

// The tree below root as "name[start-end]" in pre-order, depth by indent.
std::string dump(const resource *root)
{
	std::ostringstream out;
	struct Walk {
		static void go(const resource *r, int depth, std::ostringstream &out)
		{
			for (const resource *c = r->child; c; c = c->sibling) {
				out << std::string(2 * depth, ' ') << c->name << "[" << std::hex
				    << c->start << "-" << c->end << "]\n";
				EXPECT_EQ(c->parent, r) << c->name << " has the wrong parent";
				go(c, depth + 1, out);
			}
		}
	};
	Walk::go(root, 0, out);
	return out.str();
}

// Runs the boot option handler registered for `name` on `value`.
bool run_setup(const char *name, char *value)
{
	for (const obs_kernel_param *p = __start_init_setup; p < __stop_init_setup; p++)
		if (std::string(p->str) == name)
			return p->setup_func(value) == 1;
	ADD_FAILURE() << "no handler for " << name;
	return false;
}

// Empty roots for each test; the global roots are restored afterwards.
class ResourceTree : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_mem = iomem_resource.child;
		saved_io = ioport_resource.child;
		iomem_resource.child = nullptr;
		ioport_resource.child = nullptr;
		hosted_take_log();
	}
	void TearDown() override
	{
		iomem_resource.child = saved_mem;
		ioport_resource.child = saved_io;
	}
	resource *saved_mem, *saved_io;
};

TEST_F(ResourceTree, request_resource_places_or_refuses)
{
	resource root = make(0, 0xffff, "root");
	resource held = make(0x1800, 0x27ff, "held");
	ASSERT_EQ(request_resource(&root, &held), 0);

	struct {
		u64 start, end;
		int want;
		const resource *conflict;
	} cases[] = {
		{0x1000, 0x1fff, -EBUSY, &held}, // overlaps the start of held
		{0x2000, 0x2fff, -EBUSY, &held}, // overlaps its end
		{0x1900, 0x1a00, -EBUSY, &held}, // inside it: requests never nest
		{0x2000, 0x1fff, -EBUSY, &root}, // end before start
		{0xff00, 0x10000, -EBUSY, &root}, // outside the root
	};
	for (auto &c : cases) {
		resource r = make(c.start, c.end, "new");
		EXPECT_EQ(request_resource_conflict(&root, &r), c.conflict)
			<< std::hex << c.start << "-" << c.end;
		EXPECT_EQ(r.parent, nullptr) << "a refused request stays out of the tree";
	}

	resource after = make(0x2800, 0x2fff, "after");
	resource before = make(0x0, 0xfff, "before");
	EXPECT_EQ(request_resource(&root, &after), 0);
	EXPECT_EQ(request_resource(&root, &before), 0);
	EXPECT_EQ(dump(&root), "before[0-fff]\nheld[1800-27ff]\nafter[2800-2fff]\n")
		<< "siblings are kept sorted by start";
}

TEST_F(ResourceTree, insert_descends_and_adopts)
{
	resource root = make(0, 0xffff, "root");
	resource a = make(0x1000, 0x1fff, "a");
	resource b = make(0x3000, 0x3fff, "b");
	ASSERT_EQ(insert_resource(&root, &a), 0);
	ASSERT_EQ(insert_resource(&root, &b), 0);

	resource inner = make(0x1100, 0x11ff, "inner");
	EXPECT_EQ(insert_resource(&root, &inner), 0);
	EXPECT_EQ(inner.parent, &a) << "a range inside a node goes below it";

	resource twin = make(0x3000, 0x3fff, "twin");
	EXPECT_EQ(insert_resource(&root, &twin), 0);
	EXPECT_EQ(b.parent, &twin) << "an identical range adopts the existing node";

	resource wide = make(0x0800, 0x4fff, "wide");
	EXPECT_EQ(insert_resource(&root, &wide), 0);
	EXPECT_EQ(dump(&root), "wide[800-4fff]\n"
			       "  a[1000-1fff]\n"
			       "    inner[1100-11ff]\n"
			       "  twin[3000-3fff]\n"
			       "    b[3000-3fff]\n");

	resource partial = make(0x4000, 0x5fff, "partial");
	EXPECT_EQ(insert_resource_conflict(&root, &partial), &wide)
		<< "a partial overlap names the sibling in the way";
}

TEST_F(ResourceTree, remove_keeps_children_release_takes_them)
{
	resource root = make(0, 0xffff, "root");
	resource parent = make(0x1000, 0x4fff, "parent");
	resource c1 = make(0x1000, 0x1fff, "c1");
	resource c2 = make(0x3000, 0x3fff, "c2");
	resource next = make(0x8000, 0x8fff, "next");
	ASSERT_EQ(insert_resource(&root, &parent), 0);
	ASSERT_EQ(insert_resource(&root, &c1), 0);
	ASSERT_EQ(insert_resource(&root, &c2), 0);
	ASSERT_EQ(insert_resource(&root, &next), 0);

	EXPECT_EQ(remove_resource(&parent), 0);
	EXPECT_EQ(dump(&root), "c1[1000-1fff]\nc2[3000-3fff]\nnext[8000-8fff]\n");
	EXPECT_EQ(parent.parent, nullptr);
	EXPECT_EQ(remove_resource(&parent), -EINVAL) << "a node not in a tree cannot be removed";

	parent.child = nullptr;
	ASSERT_EQ(insert_resource(&root, &parent), 0);
	EXPECT_EQ(release_resource(&parent), 0);
	EXPECT_EQ(dump(&root), "next[8000-8fff]\n") << "release takes the subtree with it";
}

TEST_F(ResourceTree, release_child_resources_resets_to_zero_based)
{
	resource root = make(0, 0xffff, "root");
	resource bridge = make(0x1000, 0x4fff, "bridge");
	resource dev = make(0x2000, 0x2fff, "dev");
	resource bar = make(0x2100, 0x21ff, "bar");
	ASSERT_EQ(insert_resource(&root, &bridge), 0);
	ASSERT_EQ(insert_resource(&root, &dev), 0);
	ASSERT_EQ(insert_resource(&root, &bar), 0);

	release_child_resources(&bridge);
	EXPECT_EQ(bridge.child, nullptr);
	EXPECT_EQ(dev.parent, nullptr);
	EXPECT_EQ(dev.child, nullptr);
	EXPECT_EQ(dev.start, 0u);
	EXPECT_EQ(dev.end, 0xfffu) << "the size is kept";
	EXPECT_EQ(bar.start, 0u);
	EXPECT_EQ(bar.end, 0xffu);
}

TEST_F(ResourceTree, regions_nest_under_non_busy_nodes)
{
	resource uart = make(0x3f8, 0x3ff, "serial", IORESOURCE_IO);
	ASSERT_EQ(request_resource(&ioport_resource, &uart), 0);

	resource *r = request_region(0x3f8, 8, "driver");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &uart) << "the busy node goes under the covering node";
	EXPECT_EQ(r->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
	EXPECT_EQ(request_region(0x3f8, 8, "again"), nullptr) << "a busy region is exclusive";
	EXPECT_EQ(request_region(0x3fc, 2, "inside"), nullptr) << "nothing nests under a busy node";

	release_region(0x3f8, 4);
	EXPECT_NE(hosted_take_log().find("Trying to free nonexistent resource"), std::string::npos)
		<< "releasing with a different size only warns";
	EXPECT_EQ(uart.child, r) << "and leaves the region in place";

	release_region(0x3f8, 8);
	EXPECT_EQ(uart.child, nullptr);
	EXPECT_EQ(hosted_take_log().find("nonexistent"), std::string::npos);
	r = request_region(0x3f8, 8, "driver");
	EXPECT_NE(r, nullptr) << "free again after release";
	release_region(0x3f8, 8);
	release_resource(&uart);
}

TEST_F(ResourceTree, system_ram_region_keeps_the_ram_bit)
{
	resource ram = make(0x100000, 0x1ffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	resource window = make(0x100000, 0x3ffffff, "window", IORESOURCE_SYSTEM_RAM);
	ASSERT_EQ(request_resource(&iomem_resource, &window), 0);
	resource *r = request_mem_region(0x200000, 0x1000, "claim");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->flags, (unsigned long)(IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY));
	release_mem_region(0x200000, 0x1000);
	(void)ram;
	release_resource(&window);
}

TEST_F(ResourceTree, find_resource_space_uses_the_gaps)
{
	resource root = make(0x1000, 0xffff, "root");
	resource first = make(0x1000, 0x1fff, "first");
	resource mid = make(0x4000, 0x4fff, "mid");
	ASSERT_EQ(request_resource(&root, &first), 0);
	ASSERT_EQ(request_resource(&root, &mid), 0);

	struct {
		u64 size, min, max, align;
		int want;
		u64 start;
	} cases[] = {
		{0x1000, 0, ~0ULL, 0x1000, 0, 0x2000},  // first gap after a child at the root's start
		{0x2000, 0, ~0ULL, 0x1000, 0, 0x2000},  // exactly fills the gap
		{0x3000, 0, ~0ULL, 0x1000, 0, 0x5000},  // too big for the first gap
		{0x100, 0x2080, ~0ULL, 0x100, 0, 0x2100}, // clipped by min, then aligned
		{0x2000, 0, 0x3fff, 0x1000, 0, 0x2000},
		{0x3000, 0, 0x3fff, 0x1000, -EBUSY, 0},  // max leaves no room
		{0x10000, 0, ~0ULL, 1, -EBUSY, 0},       // larger than the root
		{~0ULL, 0, ~0ULL, 1, -EBUSY, 0},         // an end that wraps never fits
	};
	for (auto &c : cases) {
		resource r = make(0, 0, "new");
		resource_constraint con = {c.min, c.max, c.align, nullptr, nullptr};
		EXPECT_EQ(find_resource_space(&root, &r, c.size, &con), c.want)
			<< std::hex << "size " << c.size << " min " << c.min << " max " << c.max;
		if (!c.want) {
			EXPECT_EQ(r.start, c.start) << std::hex << "size " << c.size;
			EXPECT_EQ(r.end, c.start + c.size - 1);
		}
	}

	resource alloc = make(0, 0, "alloc");
	EXPECT_EQ(allocate_resource(&root, &alloc, 0x800, 0, ~0ULL, 0x800, nullptr, nullptr), 0);
	EXPECT_EQ(alloc.start, 0x2000u);
	EXPECT_EQ(alloc.parent, &root);
	// Growing an allocated node moves it where the new size fits.
	EXPECT_EQ(allocate_resource(&root, &alloc, 0x3000, 0, ~0ULL, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(alloc.start, 0x5000u);
	EXPECT_EQ(alloc.end, 0x7fffu);
	EXPECT_EQ(dump(&root), "first[1000-1fff]\nmid[4000-4fff]\nalloc[5000-7fff]\n");
}

TEST_F(ResourceTree, adjust_respects_parent_siblings_and_children)
{
	resource root = make(0, 0xffff, "root");
	resource a = make(0x1000, 0x1fff, "a");
	resource b = make(0x3000, 0x3fff, "b");
	resource c = make(0x6000, 0x6fff, "c");
	resource child = make(0x3800, 0x38ff, "child");
	ASSERT_EQ(insert_resource(&root, &a), 0);
	ASSERT_EQ(insert_resource(&root, &b), 0);
	ASSERT_EQ(insert_resource(&root, &c), 0);
	ASSERT_EQ(insert_resource(&root, &child), 0);

	struct {
		u64 start, size;
		int want;
	} cases[] = {
		{0x1fff, 0x2000, -EBUSY}, // reaches back into a
		{0x3000, 0x3001, -EBUSY}, // reaches into c
		{0x3900, 0x100, -EBUSY},  // drops the child
		{0xf000, 0x2000, -EBUSY}, // leaves the parent
		{0x2000, 0x4000, 0},      // grows into both gaps
		{0x3800, 0x100, 0},       // shrinks onto the child exactly
	};
	for (auto &t : cases) {
		EXPECT_EQ(adjust_resource(&b, t.start, t.size), t.want)
			<< std::hex << t.start << "+" << t.size;
		if (!t.want)
			EXPECT_EQ(b.end, t.start + t.size - 1);
	}
}

// A small machine: RAM below 640K, a PCI window holding RAM and a device,
// and top-level RAM above 1M.
class MemoryMap : public ResourceTree {
protected:
	void SetUp() override
	{
		ResourceTree::SetUp();
		for (auto *r : {&low, &window, &high})
			ASSERT_EQ(insert_resource(&iomem_resource, r), 0);
		ASSERT_EQ(insert_resource(&iomem_resource, &ram_in_window), 0);
		ASSERT_EQ(insert_resource(&iomem_resource, &dev_in_window), 0);
	}
	static constexpr unsigned long RAM = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	resource low = make(0x0, 0x9ffff, "System RAM", RAM);
	resource window = make(0xa0000, 0xfffff, "window", IORESOURCE_MEM);
	resource ram_in_window = make(0xa0000, 0xbffff, "System RAM", RAM);
	resource dev_in_window = make(0xc0000, 0xc7fff, "rom", IORESOURCE_MEM | IORESOURCE_BUSY);
	resource high = make(0x100000, 0x7ffffff, "System RAM", RAM);
};

TEST_F(MemoryMap, region_intersects_classifies)
{
	struct {
		u64 start, size;
		int want;
		const char *what;
	} cases[] = {
		{0x1000, 0x1000, REGION_INTERSECTS, "plain RAM"},
		{0x90000, 0x38000, REGION_MIXED, "RAM, then a window whose RAM child does not cover it"},
		{0x90000, 0x20000, REGION_INTERSECTS, "RAM, then the part of a window its RAM child covers"},
		{0xa0000, 0x10000, REGION_INTERSECTS, "covered by the window's RAM child"},
		{0xc0000, 0x1000, REGION_DISJOINT, "a device range only"},
		{0x8000000, 0x1000, REGION_DISJOINT, "beyond everything"},
	};
	for (auto &c : cases)
		EXPECT_EQ(region_intersects(c.start, c.size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE),
			  c.want)
			<< c.what;
}

TEST_F(MemoryMap, walkers_deliver_clipped_copies)
{
	std::vector<std::pair<u64, u64>> seen;
	auto collect = [](resource *r, void *arg) {
		static_cast<std::vector<std::pair<u64, u64>> *>(arg)->push_back({r->start, r->end});
		return 0;
	};
	EXPECT_EQ(walk_system_ram_res(0x80000, 0x200fff, &seen, collect), 0);
	std::vector<std::pair<u64, u64>> want = {
		{0x80000, 0x9ffff}, {0xa0000, 0xbffff}, {0x100000, 0x200fff}};
	EXPECT_EQ(seen, want) << "RAM at any depth, clipped to the query";

	seen.clear();
	EXPECT_EQ(walk_system_ram_res_rev(0x80000, 0x200fff, &seen, collect), 0);
	std::reverse(want.begin(), want.end());
	EXPECT_EQ(seen, want) << "the same pieces from the top down";

	seen.clear();
	EXPECT_EQ(walk_system_ram_res(0x8000000, 0x9000000, &seen, collect), -EINVAL)
		<< "nothing found";
	EXPECT_TRUE(seen.empty());

	seen.clear();
	EXPECT_EQ(walk_mem_res(0xb0000, 0xc0fff, &seen, collect), 0);
	want = {{0xb0000, 0xbffff}, {0xc0000, 0xc0fff}};
	EXPECT_EQ(seen, want) << "busy memory of any kind";

	auto stop = [](resource *r, void *arg) { return 7; };
	EXPECT_EQ(walk_system_ram_res(0, ~0ULL, nullptr, stop), 7) << "a non-zero result ends the walk";
}

TEST_F(MemoryMap, page_walks_whole_pages_only)
{
	resource tiny = make(0x8000100, 0x80007ff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	ASSERT_EQ(insert_resource(&iomem_resource, &tiny), 0);
	int calls = 0;
	auto count = [](unsigned long pfn, unsigned long n, void *arg) {
		++*static_cast<int *>(arg);
		return 0;
	};
	EXPECT_EQ(walk_system_ram_range(0x8000, 1, &calls, count), -EINVAL);
	EXPECT_EQ(calls, 0) << "less than a page of RAM calls nothing";

	EXPECT_EQ(page_is_ram(0x10), 1);
	EXPECT_EQ(page_is_ram(0xc0), 0) << "the device range is not RAM";
	EXPECT_EQ(page_is_ram(0x8000), 0) << "a partial page is not RAM";
	EXPECT_EQ(page_is_ram(0xa5), 1) << "RAM inside a window counts";
	release_resource(&tiny);
}

TEST_F(MemoryMap, exclusivity_follows_busy_and_the_iomem_option)
{
	EXPECT_TRUE(iomem_is_exclusive(0xc1000)) << "a busy device range";
	EXPECT_FALSE(iomem_is_exclusive(0xd0000)) << "a window with nothing claimed";
	strict_iomem_checks = 0;
	EXPECT_FALSE(iomem_is_exclusive(0xc1000)) << "iomem=relaxed lets busy ranges be mapped";
	high.flags |= IORESOURCE_EXCLUSIVE;
	EXPECT_TRUE(iomem_is_exclusive(0x200000)) << "exclusive System RAM stays exclusive";
	high.flags &= ~IORESOURCE_EXCLUSIVE;
	strict_iomem_checks = 1;
}

TEST_F(MemoryMap, find_next_iomem_res_filters_by_desc)
{
	resource acpi = make(0x9000000, 0x900ffff, "ACPI Tables", IORESOURCE_MEM | IORESOURCE_BUSY,
			     IORES_DESC_ACPI_TABLES);
	ASSERT_EQ(insert_resource(&iomem_resource, &acpi), 0);
	resource out;
	EXPECT_EQ(find_next_iomem_res(0, ~0ULL, IORESOURCE_MEM, IORES_DESC_ACPI_TABLES, &out), 0);
	EXPECT_EQ(out.start, 0x9000000u);
	EXPECT_EQ(find_next_iomem_res(5, 5, IORESOURCE_MEM, IORES_DESC_NONE, &out), -EINVAL);
	EXPECT_EQ(find_next_iomem_res(0xa000000, ~0ULL, IORESOURCE_MEM, IORES_DESC_NONE, &out), -ENODEV);
	release_resource(&acpi);
}

TEST_F(MemoryMap, hot_remove_splits_the_middle)
{
	resource *ram = request_mem_region(0x10000000, 0x1000000, "System RAM");
	ASSERT_NE(ram, nullptr);
	ram->flags |= IORESOURCE_SYSRAM;
	release_mem_region_adjustable(0x10400000, 0x100000);
	ASSERT_NE(ram->sibling, nullptr);
	resource *upper = ram->sibling;
	EXPECT_EQ(ram->end, 0x103fffffu);
	EXPECT_EQ(upper->start, 0x10500000u);
	EXPECT_EQ(upper->end, 0x10ffffffu);
	EXPECT_STREQ(upper->name, ram->name);
	EXPECT_EQ(upper->flags, ram->flags);

	release_mem_region_adjustable(0x10000000, 0x100000);
	EXPECT_EQ(ram->start, 0x10100000u) << "removal at the start moves the start";
	release_mem_region_adjustable(0x10f00000, 0x100000);
	EXPECT_EQ(upper->end, 0x10efffffu) << "removal at the end moves the end";
	release_mem_region_adjustable(0x10100000, 0x300000);
	EXPECT_EQ(iomem_resource.child->sibling->sibling->sibling, upper) << "an exact match is freed";
	release_mem_region(0x10500000, 0xa00000);
}

TEST_F(ResourceTree, merge_joins_same_name_neighbours)
{
	static const char name[] = "System RAM (hot)";
	static const char other[] = "System RAM (hot)";
	unsigned long f = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	auto *a = static_cast<resource *>(kzalloc(sizeof(resource), GFP_KERNEL));
	auto *b = static_cast<resource *>(kzalloc(sizeof(resource), GFP_KERNEL));
	auto *c = static_cast<resource *>(kzalloc(sizeof(resource), GFP_KERNEL));
	*a = make(0x1000000, 0x1ffffff, name, f);
	*b = make(0x2000000, 0x2ffffff, name, f);
	*c = make(0x3000000, 0x3ffffff, other, f);
	ASSERT_EQ(insert_resource(&iomem_resource, a), 0);
	ASSERT_EQ(insert_resource(&iomem_resource, c), 0);
	merge_system_ram_resource(a);
	merge_system_ram_resource(c);
	ASSERT_EQ(insert_resource(&iomem_resource, b), 0);
	merge_system_ram_resource(b);
	EXPECT_EQ(dump(&iomem_resource), "System RAM (hot)[1000000-2ffffff]\n"
					 "System RAM (hot)[3000000-3ffffff]\n")
		<< "equal name pointers merge; a different pointer stays apart";
	resource *first = iomem_resource.child, *second = first->sibling;
	release_resource(first);
	release_resource(second);
	kfree(first);
	kfree(second);
}

TEST_F(ResourceTree, reserve_with_split_fills_around_taken_ranges)
{
	resource held = make(0x3000, 0x3fff, "held", IORESOURCE_MEM | IORESOURCE_BUSY);
	resource root = make(0, 0xffff, "root");
	ASSERT_EQ(request_resource(&root, &held), 0);
	reserve_region_with_split(&root, 0x1000, 0x5fff, "reserved");
	EXPECT_EQ(dump(&root), "reserved[1000-2fff]\nheld[3000-3fff]\nreserved[4000-5fff]\n");

	reserve_region_with_split(&root, 0xf000, 0x1ffff, "clipped");
	EXPECT_NE(hosted_take_log().find("fixing request to [0xf000-0xffff]"), std::string::npos);
	EXPECT_NE(dump(&root).find("clipped[f000-ffff]"), std::string::npos);

	for (resource *r = root.child, *n; r; r = n) {
		n = r->sibling;
		if (r != &held) {
			release_resource(r);
			kfree(r);
		}
	}
}

TEST_F(ResourceTree, reserve_option_takes_at_most_four)
{
	char opt[] = "0x300,32,0x10000000,4096,0x310,16,0x400,8,0x480,8,0x500,8";
	ASSERT_TRUE(run_setup("reserve=", opt));
	std::string d = dump(&ioport_resource);
	EXPECT_NE(d.find("reserved[300-31f]"), std::string::npos) << d;
	EXPECT_EQ(d.find("reserved[310-31f]"), std::string::npos) << "an overlapping pair fails and uses no slot";
	EXPECT_NE(d.find("reserved[400-407]"), std::string::npos) << d;
	EXPECT_NE(d.find("reserved[480-487]"), std::string::npos) << d;
	EXPECT_EQ(d.find("reserved[500-507]"), std::string::npos) << "a fifth reservation is ignored";
	EXPECT_NE(dump(&iomem_resource).find("reserved[10000000-10000fff]"), std::string::npos);
}

TEST(ResourceHelpers, alignment_from_flags)
{
	struct {
		unsigned long flags;
		u64 want;
	} cases[] = {
		{IORESOURCE_SIZEALIGN, 0x1000},
		{IORESOURCE_STARTALIGN, 0x4000},
		{IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN, 0},
		{0, 0},
	};
	for (auto &c : cases) {
		resource r = make(0x4000, 0x4fff, "r", IORESOURCE_MEM | c.flags);
		EXPECT_EQ(resource_alignment(&r), c.want) << std::hex << c.flags;
	}
}

TEST(ResourceHelpers, subtract_and_sort_ranges)
{
	range r[4] = {{0x1000, 0x5000}, {0x8000, 0x9000}, {0, 0}, {0, 0}};
	subtract_range(r, 4, 0x2000, 0x3000);
	EXPECT_EQ(r[0].end, 0x2000u);
	EXPECT_EQ(r[2].start, 0x3000u) << "the upper part goes to the first empty slot";
	EXPECT_EQ(r[2].end, 0x5000u);
	subtract_range(r, 4, 0x8000, 0x9000);
	EXPECT_EQ(r[1].end, 0u) << "a covered slot is emptied";
	subtract_range(r, 4, 0x4000, 0x6000);
	EXPECT_EQ(r[2].end, 0x4000u) << "overlap at the end trims the end";

	range full[2] = {{0x1000, 0x5000}, {0x6000, 0x7000}};
	hosted_take_log();
	subtract_range(full, 2, 0x2000, 0x3000);
	EXPECT_EQ(full[0].end, 0x2000u) << "only the lower part is kept";
	EXPECT_NE(hosted_take_log().find("subtract_range: run out of slot in ranges"), std::string::npos);

	range s[3] = {{0x9000, 0xa000}, {0x1000, 0x2000}, {0x5000, 0x6000}};
	sort_range(s, 3);
	EXPECT_EQ(s[0].start, 0x1000u);
	EXPECT_EQ(s[1].start, 0x5000u);
	EXPECT_EQ(s[2].start, 0x9000u);
}

TEST(ResourceHelpers, resource_list_entries)
{
	LIST_HEAD(head);
	resource mine = make(1, 2, "mine");
	resource_entry *a = resource_list_create_entry(&mine, 0);
	resource_entry *b = resource_list_create_entry(nullptr, 32);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->res, &mine);
	EXPECT_EQ(b->res, &b->__res) << "no resource given: the embedded one";
	list_add_tail(&a->node, &head);
	list_add_tail(&b->node, &head);
	resource_list_free(&head);
	EXPECT_TRUE(list_empty(&head));
}

} // namespace

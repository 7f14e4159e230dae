// The vmalloc area: interval allocation with alignment and gaps, lazy
// release and merging, and vmalloc/vmap/vfree over the real allocators.
#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "mm_test_support.h"
#include <kavro/jiffies.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

namespace {

constexpr unsigned long MiB = 1ul << 20;

struct Boot {
	SimulatedPhysicalMemory mem{256 * MiB};
	Boot()
	{
		reserve_simulated_vmalloc_area();
		boot_simulated_page_allocator(256 * MiB);
		kmem_cache_init();
		EXPECT_EQ(PTR_ERR(alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
						  NUMA_NO_NODE, GFP_KERNEL, 0, nullptr)),
			  -EBUSY)
			<< "before vmalloc_init";
		vmalloc_init();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

class Vmalloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		hosted_take_log();
	}
};

struct vmap_area *area(unsigned long size, unsigned long align, unsigned long start,
		       unsigned long end)
{
	return alloc_vmap_area(size, align, start, end, NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
}

void release(struct vmap_area *va)
{
	// What vfree does after unmapping: unlink from the busy tree, then lazy free.
	struct vmap_area *found = find_unlink_vmap_area(va->va_start);
	ASSERT_EQ(found, va);
	free_vmap_area_noflush(va);
}

TEST_F(Vmalloc, bad_arguments_are_refused)
{
	struct {
		unsigned long size, align;
	} cases[] = {{0, PAGE_SIZE}, {100, PAGE_SIZE}, {PAGE_SIZE, 0}, {PAGE_SIZE, 3 * PAGE_SIZE}};
	for (auto &c : cases)
		EXPECT_EQ(PTR_ERR(area(c.size, c.align, VMALLOC_START, VMALLOC_END)), -EINVAL)
			<< c.size << " " << c.align;
}

TEST_F(Vmalloc, lowest_fit_with_alignment_fills_gaps_then_fails_when_full)
{
	// A private window keeps this test independent of other allocations.
	unsigned long base = VMALLOC_START + (1ul << 30);
	unsigned long end = base + 64 * PAGE_SIZE;
	auto *a = area(4 * PAGE_SIZE, PAGE_SIZE, base, end);
	auto *b = area(4 * PAGE_SIZE, PAGE_SIZE, base, end);
	auto *c = area(4 * PAGE_SIZE, PAGE_SIZE, base, end);
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
	EXPECT_EQ(a->va_start, base);
	EXPECT_EQ(b->va_start, base + 4 * PAGE_SIZE);
	EXPECT_EQ(c->va_start, base + 8 * PAGE_SIZE);

	// Free the middle one: after a purge the hole is reused by a fitting request.
	release(b);
	vm_unmap_aliases();
	auto *d = area(2 * PAGE_SIZE, PAGE_SIZE, base, end);
	EXPECT_EQ(d->va_start, base + 4 * PAGE_SIZE) << "lowest fit takes the hole's start";
	auto *e = area(2 * PAGE_SIZE, PAGE_SIZE, base, end);
	EXPECT_EQ(e->va_start, base + 6 * PAGE_SIZE) << "then the rest of the hole (full fit)";

	// Alignment skips ahead: 16-page alignment from base + 12 pages lands at 16.
	auto *f = area(PAGE_SIZE, 16 * PAGE_SIZE, base, end);
	EXPECT_EQ(f->va_start, base + 16 * PAGE_SIZE);
	// The gap [12, 16) left behind is still usable.
	auto *g = area(4 * PAGE_SIZE, PAGE_SIZE, base, end);
	EXPECT_EQ(g->va_start, base + 12 * PAGE_SIZE);

	// A window exactly as long as the request needs no slack for alignment.
	auto *h = area(16 * PAGE_SIZE, 16 * PAGE_SIZE, base + 32 * PAGE_SIZE, base + 48 * PAGE_SIZE);
	ASSERT_FALSE(IS_ERR(h));
	EXPECT_EQ(h->va_start, base + 32 * PAGE_SIZE);

	EXPECT_EQ(PTR_ERR(alloc_vmap_area(64 * PAGE_SIZE, PAGE_SIZE, base, end, NUMA_NO_NODE,
					  GFP_KERNEL | __GFP_NOWARN, 0, nullptr)),
		  -EBUSY);
	EXPECT_EQ(PTR_ERR(area(64 * PAGE_SIZE, PAGE_SIZE, base, end)), -EBUSY);
	EXPECT_NE(hosted_take_log().find("vmalloc_node_range for size 262144 failed"),
		  std::string::npos);

	for (auto *va : {a, c, d, e, f, g, h})
		release(va);
	vm_unmap_aliases();
	// Everything merged back: the whole window is one free area again.
	auto *all = area(64 * PAGE_SIZE, PAGE_SIZE, base, end);
	ASSERT_FALSE(IS_ERR(all)) << "freed neighbours must merge";
	EXPECT_EQ(all->va_start, base);
	release(all);
	vm_unmap_aliases();
}

TEST_F(Vmalloc, vmalloc_maps_pages_that_read_back_and_vfree_returns_them)
{
	// A first round leaves the descriptors' slabs in place.
	vfree(vmalloc(10 * PAGE_SIZE + 123));
	vm_unmap_aliases();
	drain_all_pages(nullptr);
	unsigned long before = global_zone_page_state(NR_FREE_PAGES);
	auto *p = static_cast<unsigned char *>(vmalloc(10 * PAGE_SIZE + 123));
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(p));
	for (unsigned long i = 0; i < 10 * PAGE_SIZE + 123; i++)
		p[i] = (unsigned char)i;
	// The same bytes are visible through the direct map of each page.
	for (int pg = 0; pg < 11; pg++) {
		struct page *page = vmalloc_to_page(p + pg * PAGE_SIZE);
		ASSERT_NE(page, nullptr);
		EXPECT_EQ(static_cast<unsigned char *>(page_address(page))[7],
			  (unsigned char)(pg * PAGE_SIZE + 7));
	}
	struct vm_struct *vm = find_vm_area(p);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->nr_pages, 11u);
	EXPECT_EQ(vm->size, 12 * PAGE_SIZE) << "with the guard page";
	EXPECT_EQ(vmalloc_to_page(p + 11 * PAGE_SIZE), nullptr) << "the guard page is unmapped";
	EXPECT_EQ(vmalloc_nr_pages(), 11u);
	vfree(p);
	vm_unmap_aliases();
	drain_all_pages(nullptr);
	EXPECT_EQ(vmalloc_nr_pages(), 0u);
	// Descriptor slabs may grow by a page as the free space fragments.
	EXPECT_LE(before - global_zone_page_state(NR_FREE_PAGES), 2u);

	auto *z = static_cast<unsigned char *>(vzalloc(3 * PAGE_SIZE));
	for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
		ASSERT_EQ(z[i], 0);
	vfree(z);
	vfree(nullptr);
}

TEST_F(Vmalloc, vmap_maps_caller_pages_and_large_arrays_work)
{
	struct page *pages[3];
	for (auto &pg : pages)
		pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	auto *v = static_cast<unsigned char *>(vmap(pages, 3, 0, arch_vmalloc_prot()));
	ASSERT_NE(v, nullptr);
	v[2 * PAGE_SIZE + 5] = 0x42;
	EXPECT_EQ(static_cast<unsigned char *>(page_address(pages[2]))[5], 0x42);
	vunmap(v);
	for (auto *pg : pages)
		__free_page(pg);

	// 2048 pages need a page array larger than a page: it is vmalloc'ed too.
	void *big = vmalloc(2048 * PAGE_SIZE);
	ASSERT_NE(big, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(find_vm_area(big)->pages));
	vfree(big);
}

unsigned long free_pages_now()
{
	vm_unmap_aliases();
	drain_all_pages(nullptr);
	return global_zone_page_state(NR_FREE_PAGES);
}

bool logged(const std::string &log, const std::string &text)
{
	return log.find(text) != std::string::npos;
}

// Allocation failure reports are rate-limited system-wide; let the next one through.
static void next_report_allowed()
{
	jiffies += 11 * HZ;
}

TEST_F(Vmalloc, failures_warn_with_their_reason_and_leave_nothing_behind)
{
	EXPECT_EQ(vmalloc(0), nullptr);
	EXPECT_TRUE(logged(hosted_take_log(), "WARNING")) << "a zero size warns";

	unsigned long too_big = (totalram_pages() + 1) * PAGE_SIZE;
	next_report_allowed();
	EXPECT_EQ(vmalloc(too_big), nullptr);
	EXPECT_TRUE(logged(hosted_take_log(),
			   "vmalloc error: size " + std::to_string(too_big) + ", exceeds total pages"));

	// No room in the range: the reservation fails first.
	unsigned long base = VMALLOC_START + (3ul << 30);
	next_report_allowed();
	EXPECT_EQ(__vmalloc_node_range(4 * PAGE_SIZE, 1, base, base + 2 * PAGE_SIZE, GFP_KERNEL,
				       arch_vmalloc_prot(), 0, NUMA_NO_NODE, nullptr),
		  nullptr);
	std::string log = hosted_take_log();
	EXPECT_TRUE(logged(log, "vmalloc error: size 16384, vm_struct allocation failed,")) << log;
	EXPECT_TRUE(logged(log, "vmalloc_node_range for size 20480 failed")) << "guard page included";

	// More DMA pages than the DMA zone has: the pages run out part way,
	// and what was obtained goes back.
	unsigned long before = free_pages_now();
	next_report_allowed();
	EXPECT_EQ(__vmalloc(20ul << 20, GFP_KERNEL | __GFP_DMA), nullptr);
	log = hosted_take_log();
	EXPECT_TRUE(logged(log, "vmalloc error: size ")) << log;
	EXPECT_TRUE(logged(log, ", failed to allocate pages")) << log;
	EXPECT_EQ(vmalloc_nr_pages(), 0u);
	EXPECT_LE(before - free_pages_now(), 2u) << "pages of the failed request were kept";

	// __GFP_NOWARN silences the reports, not the failure.
	next_report_allowed();
	EXPECT_EQ(__vmalloc(too_big, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_FALSE(logged(hosted_take_log(), "vmalloc error"));
}

TEST_F(Vmalloc, freeing_what_is_not_an_area_warns_and_changes_nothing)
{
	void *p = vmalloc(2 * PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	struct {
		void (*fn)(const void *);
		const void *addr;
		const char *text;
	} cases[] = {
		{vfree, static_cast<char *>(p) + 8, "Trying to vfree() bad address"},
		{vfree, reinterpret_cast<void *>(VMALLOC_START + (5ul << 30)),
		 "Trying to vfree() nonexistent vm area"},
		{vunmap, reinterpret_cast<void *>(VMALLOC_START + (5ul << 30)),
		 "Trying to vunmap() nonexistent vm area"},
	};
	for (auto &c : cases) {
		c.fn(c.addr);
		EXPECT_TRUE(logged(hosted_take_log(), c.text)) << c.text;
		EXPECT_NE(find_vm_area(p), nullptr) << "the real area went away after: " << c.text;
	}
	vfree(nullptr);
	vunmap(nullptr);
	EXPECT_EQ(hosted_take_log(), "");
	static_cast<char *>(p)[2 * PAGE_SIZE - 1] = 1;
	vfree(p);
}

TEST_F(Vmalloc, vrealloc_shrinks_and_grows_in_place_then_moves)
{
	const unsigned long req = 3 * PAGE_SIZE - 100;
	auto *p = static_cast<unsigned char *>(vrealloc(nullptr, req, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	memset(p, 0xab, req);

	EXPECT_EQ(vrealloc(p, PAGE_SIZE, GFP_KERNEL), p) << "shrinking stays in place";
	EXPECT_EQ(find_vm_area(p)->requested_size, PAGE_SIZE);
	bool zeroed = init_on_alloc || init_on_free;
	for (unsigned long i = PAGE_SIZE; i < req; i += 512)
		ASSERT_EQ(p[i], zeroed ? 0 : 0xab) << "the tail is zeroed only when memory is initialised";
	EXPECT_EQ(vrealloc(p, 3 * PAGE_SIZE, GFP_KERNEL), p) << "growing within the area";
	EXPECT_EQ(find_vm_area(p)->requested_size, 3 * PAGE_SIZE);

	auto *q = static_cast<unsigned char *>(vrealloc(p, 5 * PAGE_SIZE, GFP_KERNEL));
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_EQ(q[0], 0xab);
	EXPECT_EQ(q[PAGE_SIZE - 1], 0xab);
	EXPECT_EQ(find_vm_area(p), nullptr) << "the old area was freed";

	EXPECT_EQ(vrealloc(reinterpret_cast<void *>(VMALLOC_START + (5ul << 30)), 10, GFP_KERNEL),
		  nullptr);
	EXPECT_TRUE(logged(hosted_take_log(), "Trying to vrealloc() nonexistent vm area"));
	EXPECT_EQ(vrealloc(q, 0, GFP_KERNEL), nullptr);
	EXPECT_EQ(find_vm_area(q), nullptr);
}

TEST_F(Vmalloc, huge_requests_map_2mib_pages_split_into_small_ones)
{
	unsigned long before = free_pages_now();
	auto *p = static_cast<unsigned char *>(vmalloc_huge(4ul << 20, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	struct vm_struct *vm = find_vm_area(p);
	EXPECT_EQ(vm->page_order, 9u);
	EXPECT_EQ(vm->nr_pages, 1024u);
	EXPECT_EQ((unsigned long)p % (2ul << 20), 0u);
	for (unsigned long i = 0; i < 1024; i++) {
		ASSERT_EQ(vmalloc_to_page(p + i * PAGE_SIZE), vm->pages[i]);
		if (i % 512)
			ASSERT_EQ(vm->pages[i], vm->pages[i - 1] + 1) << "a 2 MiB page is contiguous";
	}
	p[(4ul << 20) - 1] = 7;
	EXPECT_EQ(static_cast<unsigned char *>(page_address(vm->pages[1023]))[PAGE_SIZE - 1], 7);
	vfree(p);
	EXPECT_LE(before - free_pages_now(), 2u);

	// With huge mappings switched off the same request uses small pages.
	vmap_allow_huge = false;
	p = static_cast<unsigned char *>(vmalloc_huge(4ul << 20, GFP_KERNEL));
	vmap_allow_huge = true;
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(find_vm_area(p)->page_order, 0u);
	vfree(p);
}

TEST_F(Vmalloc, vmap_checks_its_flags_and_owned_pages_go_with_the_area)
{
	unsigned long before = free_pages_now();
	auto **pages = static_cast<struct page **>(kmalloc(2 * sizeof(struct page *), GFP_KERNEL));
	for (int i = 0; i < 2; i++)
		pages[i] = alloc_page(GFP_KERNEL);

	EXPECT_EQ(vmap(pages, 2, VM_RESET_PERMS_ON_FREE, arch_vmalloc_prot()), nullptr);
	EXPECT_TRUE(logged(hosted_take_log(), "WARNING"));

	void *v = vmap(pages, 2, VM_OWNS_PAGES, arch_vmalloc_prot());
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(vmalloc_to_page(static_cast<char *>(v) + PAGE_SIZE), pages[1]);

	// Mapping over a present entry fails the call instead of replacing it.
	unsigned long addr = (unsigned long)v;
	EXPECT_EQ(vmap_pages_range_noflush(addr, addr + PAGE_SIZE, arch_vmalloc_prot(), &pages[1],
					   PAGE_SHIFT),
		  -ENOMEM);
	EXPECT_TRUE(logged(hosted_take_log(), "WARNING"));
	EXPECT_EQ(vmalloc_to_page(v), pages[0]) << "the existing mapping was replaced";

	// The area took over the pages and their array: vfree returns both.
	vfree(v);
	EXPECT_LE(before - free_pages_now(), 2u);
	EXPECT_EQ(vmalloc_nr_pages(), 0u) << "owned pages are not vmalloc's to count";
}

TEST_F(Vmalloc, io_and_sparse_areas_check_their_ranges)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	static_cast<unsigned char *>(page_address(page))[9] = 0x5a;
	phys_addr_t phys = page_to_phys(page);

	struct vm_struct *io = get_vm_area(2 * PAGE_SIZE, VM_IOREMAP);
	ASSERT_NE(io, nullptr);
	unsigned long a = (unsigned long)io->addr;
	EXPECT_EQ(ioremap_page_range(a, a + PAGE_SIZE, phys, arch_vmalloc_prot()), -ERANGE);
	EXPECT_TRUE(logged(hosted_take_log(), "ioremap request ["));
	EXPECT_EQ(ioremap_page_range(a, a + 2 * PAGE_SIZE, phys, arch_vmalloc_prot()), 0);
	EXPECT_EQ(static_cast<unsigned char *>(io->addr)[9], 0x5a);
	free_vm_area(io);

	struct vm_struct *plain = get_vm_area(PAGE_SIZE, 0);
	unsigned long b = (unsigned long)plain->addr;
	EXPECT_EQ(ioremap_page_range(b, b + PAGE_SIZE, phys, arch_vmalloc_prot()), -EINVAL);
	EXPECT_TRUE(logged(hosted_take_log(), "is not marked as VM_IOREMAP"));
	EXPECT_EQ(vm_area_map_pages(plain, b, b + PAGE_SIZE, &page), -EINVAL) << "not sparse";
	free_vm_area(plain);

	unsigned long pfn = page_to_pfn(page);
	EXPECT_EQ(vmap_pfn(&pfn, 1, arch_vmalloc_prot()), nullptr) << "frames with pages go to vmap";
	EXPECT_TRUE(logged(hosted_take_log(), "WARNING"));

	struct vm_struct *sparse = get_vm_area(4 * PAGE_SIZE, VM_SPARSE);
	unsigned long c = (unsigned long)sparse->addr;
	EXPECT_EQ(vm_area_map_pages(sparse, c + 3 * PAGE_SIZE, c + 5 * PAGE_SIZE, &page), -ERANGE);
	EXPECT_EQ(vm_area_map_pages(sparse, c + PAGE_SIZE, c + 2 * PAGE_SIZE, &page), 0);
	EXPECT_EQ(vmalloc_to_page(sparse->addr), nullptr);
	EXPECT_EQ(vmalloc_to_page((void *)(c + PAGE_SIZE)), page);
	vm_area_unmap_pages(sparse, c + PAGE_SIZE, c + 2 * PAGE_SIZE);
	EXPECT_EQ(vmalloc_to_page((void *)(c + PAGE_SIZE)), nullptr);
	free_vm_area(sparse);
	__free_page(page);
}

TEST_F(Vmalloc, congruent_areas_keep_their_offsets_from_one_base)
{
	const unsigned long offsets[] = {0, 64 * PAGE_SIZE, 32 * PAGE_SIZE};
	const size_t sizes[] = {16 * PAGE_SIZE, 16 * PAGE_SIZE, 32 * PAGE_SIZE};
	// An ordinary area, placed lowest first, stays clear of the top-down search.
	struct vm_struct *top = get_vm_area(PAGE_SIZE, 0);
	ASSERT_NE(top, nullptr);

	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 3, 16 * PAGE_SIZE);
	ASSERT_NE(vms, nullptr);
	unsigned long base = (unsigned long)vms[0]->addr;
	EXPECT_EQ(base % (16 * PAGE_SIZE), 0u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ((unsigned long)vms[i]->addr, base + offsets[i]) << "area " << i;
		EXPECT_EQ(vms[i]->size, sizes[i]);
		EXPECT_EQ(find_vm_area((char *)vms[i]->addr + sizes[i] - 1), vms[i]);
		EXPECT_LE(base + offsets[i] + sizes[i], VMALLOC_END);
	}
	// Top-down: the areas sit near the end of the range.
	EXPECT_GT(base, VMALLOC_START + VMALLOC_SIZE / 2);
	pcpu_free_vm_areas(vms, 3);
	EXPECT_EQ(find_vm_area((void *)base), nullptr);
	free_vm_area(top);
}

// The search for one common base runs from the top of the range down: an
// area that meets a busy range moves the base below it, and every area is
// checked again at the new base until all fit.
TEST_F(Vmalloc, congruent_areas_step_down_below_an_obstacle_to_one_common_base)
{
	const unsigned long align = 16 * PAGE_SIZE;
	const unsigned long offsets[] = {0, 64 * PAGE_SIZE, 32 * PAGE_SIZE};
	const size_t sizes[] = {16 * PAGE_SIZE, 16 * PAGE_SIZE, 32 * PAGE_SIZE};
	// Lazily freed areas near the top would split the free space.
	vm_unmap_aliases();

	// Unobstructed, the highest aligned base that holds them all.
	const unsigned long top_base = (VMALLOC_END & ~(align - 1)) - 80 * PAGE_SIZE;
	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 3, align);
	ASSERT_NE(vms, nullptr);
	EXPECT_EQ((unsigned long)vms[0]->addr, top_base);
	pcpu_free_vm_areas(vms, 3);
	vm_unmap_aliases();

	// One busy page inside the third area's place at that base: the base
	// steps down until all three areas lie below it.
	unsigned long obstacle = top_base + 40 * PAGE_SIZE;
	struct vm_struct *busy = __get_vm_area_caller(PAGE_SIZE, VM_NO_GUARD_PAGE, obstacle,
						      obstacle + PAGE_SIZE, nullptr);
	ASSERT_NE(busy, nullptr);
	ASSERT_EQ((unsigned long)busy->addr, obstacle);
	vms = pcpu_get_vm_areas(offsets, sizes, 3, align);
	ASSERT_NE(vms, nullptr);
	unsigned long base = (unsigned long)vms[0]->addr;
	EXPECT_EQ(base, top_base - 48 * PAGE_SIZE) << "not the highest base below the obstacle";
	for (int i = 0; i < 3; i++) {
		unsigned long s = (unsigned long)vms[i]->addr;
		EXPECT_EQ(s, base + offsets[i]) << "area " << i;
		EXPECT_TRUE(s + sizes[i] <= obstacle || s > obstacle) << "area " << i << " overlaps";
	}
	EXPECT_EQ(find_vm_area((void *)obstacle), busy);
	pcpu_free_vm_areas(vms, 3);
	free_vm_area(busy);

	// A layout wider than the whole range is refused with a warning.
	const unsigned long wide_offsets[] = {0, VMALLOC_SIZE};
	const size_t wide_sizes[] = {align, align};
	hosted_take_log();
	EXPECT_EQ(pcpu_get_vm_areas(wide_offsets, wide_sizes, 2, align), nullptr);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	vm_unmap_aliases();
}

TEST_F(Vmalloc, many_areas_never_overlap)
{
	std::vector<void *> v;
	std::set<std::pair<unsigned long, unsigned long>> ranges;
	for (int i = 0; i < 300; i++) {
		unsigned long size = (1 + i % 7) * PAGE_SIZE;
		void *p = vmalloc(size);
		ASSERT_NE(p, nullptr);
		unsigned long s = (unsigned long)p;
		for (auto &r : ranges)
			ASSERT_TRUE(s + size <= r.first || s >= r.second) << "overlap";
		ranges.insert({s, s + size + PAGE_SIZE});
		v.push_back(p);
		if (i % 3 == 0) {
			ranges.erase({(unsigned long)v.front(), 0});
			vfree(v.front());
			for (auto it = ranges.begin(); it != ranges.end(); ++it)
				if (it->first == (unsigned long)v.front()) {
					ranges.erase(it);
					break;
				}
			v.erase(v.begin());
		}
	}
	for (void *p : v)
		vfree(p);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

} // namespace

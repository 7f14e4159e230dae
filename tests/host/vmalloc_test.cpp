// The vmalloc area: interval allocation with alignment and gaps, lazy
// release and merging, and vmalloc/vmap/vfree over the real allocators.
#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "mm_test_support.h"
#include <kavro/slab.h>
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
	// What vfree does after unmapping: unlink from the busy list, then lazy free.
	struct vmap_area *found = find_vmap_area(va->va_start);
	ASSERT_EQ(found, va);
	va->list.next->prev = va->list.prev;
	va->list.prev->next = va->list.next;
	va->list.next = va->list.prev = &va->list;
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

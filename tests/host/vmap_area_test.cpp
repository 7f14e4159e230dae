// The vmalloc address space on its own: the lowest-fit search over the
// augmented free tree checked against a plain model, early areas kept out
// of later allocations, lazy release with purges and pools, and the
// failure paths with their messages. Descriptors come from the hosted
// kmalloc, so allocation failures can be injected.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mm_test_support.h"
#include "hosted_workqueue.h"
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/notifier.h>
#include <kavro/rbtree.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>
#include "../../mm/vmalloc-internal.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned int kCpus = 4;

// Early areas, registered before vmalloc_init as the per-CPU set-up does.
struct vm_struct early_a, early_b, early_fixed;

struct Boot {
	Boot()
	{
		reserve_simulated_vmalloc_area();
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			set_cpu_possible(cpu, true);
		EXPECT_EQ(PTR_ERR(alloc_vmap_area(P, P, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
						  GFP_KERNEL, 0, nullptr)),
			  -EBUSY)
			<< "before vmalloc_init";

		early_a.size = 3 * P;
		early_a.flags = VM_VMALLOC;
		vm_area_register_early(&early_a, P);
		early_b.size = 5 * P;
		early_b.flags = VM_VMALLOC;
		vm_area_register_early(&early_b, 16 * P);
		// A fixed area further up, as a mapping placed by address would be.
		early_fixed.addr = (void *)(VMALLOC_START + 64 * P);
		early_fixed.size = 2 * P;
		vm_area_add_early(&early_fixed);
		vmalloc_init();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

// The free tree, read as address-ordered intervals from its list.
using Intervals = std::map<unsigned long, unsigned long>;

Intervals free_space()
{
	Intervals out;
	struct vmap_area *va;
	list_for_each_entry(va, &free_vmap_area_list, list)
		out[va->va_start] = va->va_end;
	return out;
}

// Checks every node's subtree maximum and that the tree and its list agree
// and hold non-touching intervals; returns the subtree's maximum.
unsigned long check_subtree(struct rb_node *n, std::vector<struct vmap_area *> &inorder)
{
	if (!n)
		return 0;
	struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
	unsigned long left = check_subtree(n->rb_left, inorder);
	inorder.push_back(va);
	unsigned long right = check_subtree(n->rb_right, inorder);
	unsigned long expect = va->va_end - va->va_start;
	if (left > expect)
		expect = left;
	if (right > expect)
		expect = right;
	EXPECT_EQ(va->subtree_max_size, expect)
		<< "subtree maximum wrong at " << std::hex << va->va_start;
	return expect;
}

void check_free_tree()
{
	std::vector<struct vmap_area *> inorder;
	check_subtree(free_vmap_area_root.rb_node, inorder);
	size_t i = 0;
	struct vmap_area *va, *prev = nullptr;
	list_for_each_entry(va, &free_vmap_area_list, list) {
		ASSERT_LT(i, inorder.size());
		ASSERT_EQ(inorder[i++], va) << "list and tree differ";
		ASSERT_LT(va->va_start, va->va_end);
		if (prev)
			ASSERT_LT(prev->va_end, va->va_start) << "free areas overlap or touch";
		prev = va;
	}
	ASSERT_EQ(i, inorder.size());
}

class VmapArea : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		hosted_take_log();
		hosted_fail_allocations_after(-1);
	}
	void TearDown() override { hosted_fail_allocations_after(-1); }
};

struct vmap_area *take(unsigned long size, unsigned long align, unsigned long start,
		       unsigned long end, gfp_t gfp = GFP_KERNEL)
{
	return alloc_vmap_area(size, align, start, end, NUMA_NO_NODE, gfp, 0, nullptr);
}

void release(struct vmap_area *va)
{
	struct vmap_area *found = find_unlink_vmap_area(va->va_start);
	ASSERT_EQ(found, va);
	free_vmap_area_noflush(va);
}

TEST_F(VmapArea, early_areas_are_placed_in_order_and_stay_out_of_later_allocations)
{
	EXPECT_EQ((unsigned long)early_a.addr, VMALLOC_START) << "first fit from the range start";
	EXPECT_EQ((unsigned long)early_b.addr, ALIGN(VMALLOC_START + 3 * P, 16 * P))
		<< "the second area is aligned past the first";
	for (auto *vm : {&early_a, &early_b, &early_fixed}) {
		struct vmap_area *va = find_vmap_area((unsigned long)vm->addr + vm->size - 1);
		ASSERT_NE(va, nullptr);
		EXPECT_EQ(va->vm, vm);
		EXPECT_EQ(find_vm_area(vm->addr), vm);
	}

	// Everything below the fixed area is handed out around the early ones.
	std::vector<struct vmap_area *> got;
	for (;;) {
		struct vmap_area *va = take(P, P, VMALLOC_START, VMALLOC_START + 66 * P,
					    GFP_KERNEL | __GFP_NOWARN);
		if (IS_ERR(va))
			break;
		got.push_back(va);
		for (auto *vm : {&early_a, &early_b, &early_fixed}) {
			unsigned long s = (unsigned long)vm->addr;
			EXPECT_TRUE(va->va_end <= s || va->va_start >= s + vm->size)
				<< "allocation overlaps an early area";
		}
	}
	EXPECT_EQ(got.size(), 66u - 3 - 5 - 2);
	for (auto *va : got)
		release(va);
	vm_unmap_aliases();
	check_free_tree();
}

// Removes [s, e) from a model of the free space; false if it was not free.
bool model_take(Intervals &m, unsigned long s, unsigned long e)
{
	auto it = m.upper_bound(s);
	if (it == m.begin())
		return false;
	--it;
	if (!(it->first <= s && e <= it->second))
		return false;
	unsigned long fs = it->first, fe = it->second;
	m.erase(it);
	if (fs < s)
		m[fs] = s;
	if (e < fe)
		m[e] = fe;
	return true;
}

// Adds [s, e) back, merging with the neighbours it touches.
void model_give(Intervals &m, unsigned long s, unsigned long e)
{
	auto it = m.emplace(s, e).first;
	auto next = std::next(it);
	if (next != m.end() && next->first == e) {
		it->second = next->second;
		m.erase(next);
	}
	if (it != m.begin()) {
		auto prev = std::prev(it);
		if (prev->second == s) {
			prev->second = it->second;
			m.erase(it);
		}
	}
}

// Random requests in a private window against a model of the free space:
// every result must be aligned, inside the range, free in the model and
// the lowest fit, the tree must keep correct subtree maxima, and purged
// areas must merge exactly as the model says.
TEST_F(VmapArea, lowest_fit_matches_a_model_of_the_free_space)
{
	const unsigned long base = VMALLOC_START + (8ul << 30);
	const unsigned long window = 2048 * P;
	std::mt19937_64 rng(12345);
	Intervals model = free_space();
	std::vector<struct vmap_area *> live;
	std::vector<std::pair<unsigned long, unsigned long>> lazy;
	int fits = 0, failures = 0, splits = 0;

	auto purge_model = [&] {
		for (auto &r : lazy)
			model_give(model, r.first, r.second);
		lazy.clear();
	};

	for (int step = 0; step < 4000; step++) {
		if (!live.empty() && rng() % 100 < 45) {
			size_t idx = rng() % live.size();
			struct vmap_area *va = live[idx];
			live.erase(live.begin() + idx);
			lazy.push_back({va->va_start, va->va_end});
			release(va);
			// Purge at random points, so lazy areas pile up in between.
			if (rng() % 3 == 0) {
				vm_unmap_aliases();
				purge_model();
			}
		} else {
			unsigned long size = (1 + rng() % 24) * P;
			unsigned long align = P << (rng() % 6);
			unsigned long vstart = base + (rng() % 4 == 0 ? (rng() % 256) * P : 0);
			unsigned long vend = base + window;
			bool adjust = align > P && vend - vstart != size;
			unsigned long length = adjust ? size + align - 1 : size;

			long lazy_before = atomic_long_read(&vmap_lazy_nr);
			struct vmap_area *va = take(size, align, vstart, vend, GFP_KERNEL | __GFP_NOWARN);
			// A search that failed at first purged everything and retried.
			if (lazy_before && atomic_long_read(&vmap_lazy_nr) == 0)
				purge_model();

			if (IS_ERR(va)) {
				ASSERT_EQ(PTR_ERR(va), -EBUSY);
				for (auto &f : model)
					ASSERT_FALSE(f.first >= vstart && f.second <= vend &&
						     f.second - f.first >= length)
						<< "a free area of the search length was missed";
				failures++;
			} else {
				unsigned long s = va->va_start;
				ASSERT_EQ(s % align, 0u);
				ASSERT_GE(s, vstart);
				ASSERT_LE(s + size, vend);
				ASSERT_EQ(va->va_end, s + size);
				for (auto &f : model)
					ASSERT_FALSE(f.first >= vstart && f.second <= s &&
						     f.second - f.first >= length)
						<< "not the lowest fit: [" << std::hex << f.first << ", "
						<< f.second << ") holds " << length << " below " << s;
				auto it = std::prev(model.upper_bound(s));
				splits += it->first < s && s + size < it->second;
				ASSERT_TRUE(model_take(model, s, s + size)) << "handed out space that is not free";
				live.push_back(va);
				fits++;
			}
		}
		check_free_tree();
		if (HasFailure())
			break;
		ASSERT_EQ(free_space(), model) << "free tree diverged from the model at step " << step;
	}
	EXPECT_GT(failures, 10) << "the window never filled up";
	EXPECT_GT(splits, 10) << "no request split a free area";
	EXPECT_GT(fits, 1000);

	for (auto *va : live)
		release(va);
	vm_unmap_aliases();
	check_free_tree();
}

TEST_F(VmapArea, fit_kinds_shrink_split_or_remove_the_hole)
{
	const unsigned long base = VMALLOC_START + (9ul << 30);
	// Carve a hole of 8 pages: [base + 8, base + 16) between two busy areas.
	auto *left = take(8 * P, P, base, base + 64 * P);
	auto *hole = take(8 * P, P, base, base + 64 * P);
	auto *right = take(8 * P, P, base, base + 64 * P);
	ASSERT_FALSE(IS_ERR(left) || IS_ERR(hole) || IS_ERR(right));
	release(hole);
	vm_unmap_aliases();

	auto holes = [&] {
		std::vector<std::pair<unsigned long, unsigned long>> out;
		for (auto &f : free_space())
			if (f.first >= base + 8 * P && f.second <= base + 16 * P)
				out.push_back({(f.first - base) / P, (f.second - base) / P});
		return out;
	};
	using V = std::vector<std::pair<unsigned long, unsigned long>>;

	// Middle of the hole (range exactly [10, 12)): a split into two holes.
	auto *mid = take(2 * P, P, base + 10 * P, base + 12 * P);
	ASSERT_FALSE(IS_ERR(mid));
	EXPECT_EQ(holes(), (V{{8, 10}, {12, 16}}));
	// Left edge, right edge, then a full fit that removes the last hole.
	auto *le = take(P, P, base + 8 * P, base + 16 * P);
	EXPECT_EQ(le->va_start, base + 8 * P);
	EXPECT_EQ(holes(), (V{{9, 10}, {12, 16}}));
	auto *re = take(2 * P, P, base + 14 * P, base + 16 * P);
	EXPECT_EQ(re->va_start, base + 14 * P);
	EXPECT_EQ(holes(), (V{{9, 10}, {12, 14}}));
	auto *full = take(2 * P, P, base + 12 * P, base + 16 * P);
	EXPECT_EQ(full->va_start, base + 12 * P);
	EXPECT_EQ(holes(), (V{{9, 10}}));
	check_free_tree();

	// An alignment larger than a page over a range exactly as long as the
	// request needs no slack: the aligned start is taken.
	auto *exact = take(16 * P, 16 * P, base + 32 * P, base + 48 * P);
	ASSERT_FALSE(IS_ERR(exact));
	EXPECT_EQ(exact->va_start, base + 32 * P);

	// Freed neighbours merge in either order.
	for (auto *va : {mid, full, le, re, left, right, exact})
		release(va);
	vm_unmap_aliases();
	bool whole = false;
	for (auto &f : free_space())
		whole |= f.first <= base && f.second >= base + 64 * P;
	EXPECT_TRUE(whole) << "freed neighbours did not merge back into one area";
	check_free_tree();
}

TEST_F(VmapArea, lazy_areas_are_not_reused_until_purged_and_the_drain_starts_past_the_limit)
{
	const unsigned long base = VMALLOC_START + (10ul << 30);
	auto *a = take(4 * P, P, base, base + 4 * P);
	ASSERT_FALSE(IS_ERR(a));
	long lazy_before = atomic_long_read(&vmap_lazy_nr);
	release(a);
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), lazy_before + 4);
	EXPECT_EQ(find_vmap_area(base), nullptr) << "released areas are not busy";
	// The only fitting space is still lazy: the allocation purges and succeeds.
	auto *b = take(4 * P, P, base, base + 4 * P);
	ASSERT_FALSE(IS_ERR(b)) << "a failing search must purge the lazy areas and retry";
	EXPECT_EQ(b->va_start, base);
	release(b);
	vm_unmap_aliases();
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);

	// Past lazy_max_pages the drain work is queued; it returns everything.
	unsigned long limit = lazy_max_pages();
	EXPECT_EQ(limit, 8192u) << "one online CPU (or none) counts as one step";
	const unsigned long big = 1024 * P;
	std::vector<struct vmap_area *> areas;
	for (unsigned long i = 0; i * 1024 <= limit; i++) {
		auto *va = take(big, P, base, base + (1ul << 30));
		ASSERT_FALSE(IS_ERR(va));
		areas.push_back(va);
	}
	for (auto *va : areas)
		release(va);
	EXPECT_GT((unsigned long)atomic_long_read(&vmap_lazy_nr), limit);
	EXPECT_GE(hosted_run_work(), 1) << "the drain was not queued";
	EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
	check_free_tree();
}

TEST_F(VmapArea, lazy_limit_grows_by_32_mib_per_power_of_two_of_online_cpus)
{
	// Through set_cpu_online, which keeps the online count with the mask.
	struct cpumask saved = __cpu_online_mask;
	auto set_online = [](const struct cpumask *want) {
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			set_cpu_online(cpu, cpumask_test_cpu(cpu, want));
	};
	const struct {
		unsigned int online;
		unsigned long pages;
	} cases[] = {{1, 8192}, {2, 16384}, {3, 16384}, {4, 24576}, {7, 24576}, {8, 32768}};
	for (auto &c : cases) {
		struct cpumask want;
		cpumask_clear(&want);
		for (unsigned int cpu = 0; cpu < c.online; cpu++)
			cpumask_set_cpu(cpu, &want);
		set_online(&want);
		EXPECT_EQ(lazy_max_pages(), c.pages) << c.online << " online CPUs";
	}
	set_online(&saved);
}

TEST_F(VmapArea, pools_serve_the_default_range_and_decay_by_a_quarter)
{
	ASSERT_EQ(nr_vmap_nodes, kCpus) << "one node per possible CPU";
	ASSERT_EQ(vmap_zone_size, 16 * P);
	vm_unmap_aliases();

	// Ten areas of two pages freed on this CPU go to its node's pool.
	unsigned int id = smp_processor_id() % nr_vmap_nodes;
	struct vmap_pool *pool = &vmap_nodes[id].pool[1];
	std::vector<unsigned long> starts;
	std::vector<struct vmap_area *> areas;
	for (int i = 0; i < 10; i++) {
		auto *va = take(2 * P, P, VMALLOC_START, VMALLOC_END);
		ASSERT_FALSE(IS_ERR(va));
		EXPECT_EQ(va->flags >> 8, id + 1) << "the area records its pool node";
		areas.push_back(va);
		starts.push_back(va->va_start);
	}
	for (auto *va : areas)
		release(va);
	vm_unmap_aliases();
	ASSERT_EQ(pool->len, 10u);

	// A request of that size is served from the pool, first entry first.
	auto *reused = take(2 * P, P, VMALLOC_START, VMALLOC_END);
	ASSERT_FALSE(IS_ERR(reused));
	EXPECT_NE(std::find(starts.begin(), starts.end(), reused->va_start), starts.end());
	EXPECT_EQ(pool->len, 9u);
	release(reused);

	// Each purge releases a quarter (rounded down) before refilling; a pool
	// too small for a quarter is emptied.
	vm_unmap_aliases();
	EXPECT_EQ(pool->len, 8u) << "9 less a quarter (2), plus the one freed back";
	std::vector<unsigned long> seen;
	for (int i = 0; i < 8 && pool->len; i++) {
		vm_unmap_aliases();
		seen.push_back(pool->len);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{6, 5, 4, 3, 0}));
	EXPECT_EQ(vmap_node_shrink_count(), (unsigned long)-2) << "empty pools count as empty";
	check_free_tree();
}

TEST_F(VmapArea, unaligned_pooled_area_is_rotated_and_the_tree_serves_the_request)
{
	vm_unmap_aliases();
	unsigned int id = smp_processor_id() % nr_vmap_nodes;
	struct vmap_pool *pool = &vmap_nodes[id].pool[2];

	// Fill the pool with one three-page area that is not 16-page aligned.
	auto *pad = take(P, P, VMALLOC_START, VMALLOC_END);
	struct vmap_area *odd = nullptr;
	for (int i = 0; i < 64 && !odd; i++) {
		auto *va = take(3 * P, P, VMALLOC_START, VMALLOC_END);
		if (va->va_start % (16 * P))
			odd = va;
	}
	ASSERT_NE(odd, nullptr);
	unsigned long odd_start = odd->va_start;
	release(odd);
	vm_unmap_aliases();
	ASSERT_GE(pool->len, 1u);

	auto *aligned = take(3 * P, 16 * P, VMALLOC_START, VMALLOC_END);
	ASSERT_FALSE(IS_ERR(aligned));
	EXPECT_EQ(aligned->va_start % (16 * P), 0u);
	EXPECT_NE(aligned->va_start, odd_start);
	EXPECT_EQ(list_last_entry(&pool->head, struct vmap_area, list)->va_start, odd_start)
		<< "the unaligned entry moves to the tail";
	release(aligned);
	release(pad);
	vmap_node_shrink_scan();
	EXPECT_EQ(vmap_node_shrink_count(), (unsigned long)-2) << "a shrinker scan empties every pool";
}

int freeing_notifier_calls;
int freeing_notifier(struct notifier_block *, unsigned long action, void *data)
{
	// The first call pretends to have freed space; later calls did nothing.
	if (freeing_notifier_calls++ == 0)
		*static_cast<unsigned long *>(data) += 1;
	return 0;
}

TEST_F(VmapArea, exhausted_range_purges_asks_the_notifiers_then_warns)
{
	const unsigned long base = VMALLOC_START + (11ul << 30);
	auto *all = take(8 * P, P, base, base + 8 * P);
	ASSERT_FALSE(IS_ERR(all));

	struct notifier_block nb = {};
	nb.notifier_call = freeing_notifier;
	ASSERT_EQ(register_vmap_purge_notifier(&nb), 0);
	freeing_notifier_calls = 0;
	EXPECT_EQ(PTR_ERR(take(P, P, base, base + 8 * P)), -EBUSY);
	EXPECT_EQ(freeing_notifier_calls, 2) << "a notifier that freed something earns a retry";
	std::string log = hosted_take_log();
	std::ostringstream expect;
	expect << "vmalloc_node_range for size 4096 failed: Address range restricted to 0x" << std::hex
	       << base << " - 0x" << base + 8 * P << "\n";
	EXPECT_NE(log.find(expect.str()), std::string::npos) << log;
	ASSERT_EQ(unregister_vmap_purge_notifier(&nb), 0);

	EXPECT_EQ(PTR_ERR(take(P, P, base, base + 8 * P, GFP_KERNEL | __GFP_NOWARN)), -EBUSY);
	EXPECT_EQ(hosted_take_log().find("vmalloc_node_range"), std::string::npos)
		<< "__GFP_NOWARN still warned";
	release(all);
	vm_unmap_aliases();
}

TEST_F(VmapArea, descriptor_allocation_failures)
{
	const unsigned long base = VMALLOC_START + (12ul << 30);
	Intervals before = free_space();
	hosted_fail_allocations_after(0);
	EXPECT_EQ(PTR_ERR(take(P, P, base, base + 64 * P)), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(free_space(), before) << "a failed request left space reserved";

	// A split needs a second descriptor; with the CPU's spare used up and no
	// memory left the search fails, warns once and nothing is reserved.
	long err = 0;
	for (int i = 0; i < 3 && err != -EBUSY; i++) {
		hosted_fail_allocations_after(1);
		struct vmap_area *va = take(P, P, base + (10 + 2 * i) * P, base + 64 * P);
		hosted_fail_allocations_after(-1);
		err = IS_ERR(va) ? PTR_ERR(va) : 0;
		if (!err)
			release(va);
	}
	EXPECT_EQ(err, -EBUSY);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	vm_unmap_aliases();
	EXPECT_EQ(free_space(), before);
	check_free_tree();
}

TEST_F(VmapArea, bad_arguments_are_refused)
{
	struct {
		unsigned long size, align;
	} cases[] = {{0, P}, {100, P}, {P, 0}, {P, 3 * P}};
	for (auto &c : cases)
		EXPECT_EQ(PTR_ERR(take(c.size, c.align, VMALLOC_START, VMALLOC_END)), -EINVAL)
			<< c.size << " " << c.align;
	EXPECT_EQ(find_vmap_area(0), nullptr);
}

} // namespace

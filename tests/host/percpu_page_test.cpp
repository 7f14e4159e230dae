// The page-by-page first per-CPU chunk and the chunks that follow it: units
// of single boot-memory pages mapped into an early vmalloc area, which
// vmalloc then keeps out of its own allocations; once that small first
// chunk is used up, chunks made of congruent vmalloc areas that get pages
// on demand, the balance work that backs pages for atomic requests,
// depopulates mostly empty chunks and destroys surplus free ones. Runs in
// its own process: the first chunk is built once, for four CPUs.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mm_test_support.h"
#include "hosted_workqueue.h"
#include <kavro/bitops.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/memblock.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>
#include "../../mm/percpu-internal.h"

namespace {

constexpr unsigned long MiB = 1ul << 20;
constexpr unsigned int kCpus = 4;
// A 4 KiB static section, the 8 KiB reserve and the minimum dynamic part
// make a 32 KiB unit.
constexpr int kUnitPages = 8;

// Two nodes of two CPUs each.
int two_node_distance(unsigned int from, unsigned int to)
{
	return from / 2 == to / 2 ? 10 : 20;
}

// What the layout builder made of the two-node machine.
struct Layout {
	size_t static_size, reserved_size, dyn_size, unit_size, atom_size, alloc_size;
	std::vector<unsigned long> base_offsets;
	std::vector<std::vector<unsigned int>> cpu_maps;
	std::string dump;
};

struct Boot {
	SimulatedPhysicalMemory mem{256 * MiB};
	int rc;
	std::string log;
	Layout two_nodes;
	// What boot-time users left in the first chunk: nothing fits there now.
	std::vector<void *> first_chunk_users;

	Boot()
	{
		reserve_simulated_vmalloc_area();
		nr_cpu_ids = kCpus;
		// The architecture's order: boot memory and the memory model,
		// the per-CPU areas, then the page, slab and vmalloc allocators.
		memblock_add(1 * MiB, 255 * MiB);
		memblock_set_node(0, ~0ull, &memblock.memory, 0);
		max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
		sparse_init();
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			set_cpu_possible(cpu, true);
		build_two_node_layout();
		hosted_take_log();

		rc = pcpu_page_first_chunk(8192, nullptr);
		log = hosted_take_log();
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			__per_cpu_offset[cpu] = (unsigned long)pcpu_base_addr -
						(unsigned long)__per_cpu_start + pcpu_unit_offsets[cpu];
		__atomic_store_n(&pcpu_areas_ready, true, __ATOMIC_RELEASE);

		unsigned long max_zone_pfns[MAX_NR_ZONES] = {(16ul << 20) >> PAGE_SHIFT,
							     (4ul << 30) >> PAGE_SHIFT, max_pfn, 0, 0};
		free_area_init(max_zone_pfns);
		build_all_zonelists(nullptr);
		memblock_free_all();
		init_per_zone_wmark_min();
		kmem_cache_init();
		vmalloc_init();

		// Page-sized pieces, then 4-byte ones, until one lands elsewhere.
		for (size_t size : {PAGE_SIZE, 4ul}) {
			for (;;) {
				void *p = __alloc_percpu(size, size);
				if (!p || !in_first_chunk(p)) {
					free_percpu(p);
					break;
				}
				first_chunk_users.push_back(p);
			}
		}
		// Asynchronous balancing from here on, as after the initcalls.
		pcpu_async_enabled = true;
		hosted_run_work();
	}

	void build_two_node_layout()
	{
		struct pcpu_alloc_info *ai =
			pcpu_build_alloc_info(8192, 28672, 2 * MiB, two_node_distance);
		if (IS_ERR(ai))
			return;
		Layout &l = two_nodes;
		l.static_size = ai->static_size;
		l.reserved_size = ai->reserved_size;
		l.dyn_size = ai->dyn_size;
		l.unit_size = ai->unit_size;
		l.atom_size = ai->atom_size;
		l.alloc_size = ai->alloc_size;
		for (int g = 0; g < ai->nr_groups; g++) {
			l.base_offsets.push_back(ai->groups[g].base_offset);
			l.cpu_maps.emplace_back(ai->groups[g].cpu_map,
						ai->groups[g].cpu_map + ai->groups[g].nr_units);
		}
		hosted_take_log();
		pcpu_dump_alloc_info(KERN_INFO, ai);
		l.dump = hosted_take_log();
		pcpu_free_alloc_info(ai);
	}

	static bool in_first_chunk(void *p)
	{
		const struct pcpu_chunk *c = pcpu_first_chunk;
		unsigned long a = (unsigned long)per_cpu_ptr(p, 0) - pcpu_unit_offsets[0];
		unsigned long base = (unsigned long)c->base_addr;
		return a >= base + c->start_offset &&
		       a < base + c->nr_pages * PAGE_SIZE - c->end_offset;
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

class PercpuPage : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(boot().rc, 0);
		ASSERT_EQ(smp_processor_id(), 0) << "the test thread must stand for CPU 0";
		// Whatever the previous test left for the balance work is done.
		hosted_run_work();
		hosted_take_log();
	}
};

// The chunk an allocation lives in, from the page behind CPU 0's copy.
struct pcpu_chunk *chunk_of(void *p)
{
	return pcpu_addr_to_chunk(per_cpu_ptr(p, 0));
}

// The page of the unit an allocation starts in.
int page_of(void *p)
{
	struct pcpu_chunk *c = chunk_of(p);
	return ((unsigned long)per_cpu_ptr(p, 0) - pcpu_chunk_addr(c, 0, 0)) >> PAGE_SHIFT;
}

bool on_slot(struct pcpu_chunk *chunk, int slot)
{
	struct pcpu_chunk *pos;
	list_for_each_entry(pos, &pcpu_chunk_lists[slot], list)
		if (pos == chunk)
			return true;
	return false;
}

int chunks_on_slot(int slot)
{
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &pcpu_chunk_lists[slot])
		n++;
	return n;
}

TEST_F(PercpuPage, units_are_mapped_pages_and_report_their_layout)
{
	Boot &b = boot();
	// The static section holds the per-CPU variables the test links: the
	// layout below assumes it fits in one page of the unit.
	size_t static_size = __per_cpu_end - __per_cpu_start;
	ASSERT_LE(static_size, 4096u) << "the static per-CPU section outgrew the unit's first page";
	std::string line = "percpu: 8 4K pages/cpu s" + std::to_string(static_size) + " r8192 d" +
			   std::to_string(32768 - 8192 - static_size) + "\n";
	EXPECT_NE(b.log.find(line), std::string::npos) << b.log;
	EXPECT_TRUE(is_vmalloc_addr(pcpu_base_addr));
	EXPECT_EQ(pcpu_unit_offsets[1] - pcpu_unit_offsets[0], 32768u);
	EXPECT_EQ(pcpu_unit_pages, kUnitPages);
	EXPECT_FALSE(b.first_chunk_users.empty());

	// Every unit page is a separate boot page reached through the mapping.
	auto *p = static_cast<unsigned long *>(b.first_chunk_users.front());
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		unsigned long *mine = per_cpu_ptr(p, cpu);
		ASSERT_TRUE(is_vmalloc_addr(mine));
		*mine = 0x1000 + cpu;
		struct page *page = vmalloc_to_page(mine);
		ASSERT_NE(page, nullptr);
		unsigned long off = (unsigned long)mine & (PAGE_SIZE - 1);
		ASSERT_EQ(*(unsigned long *)((char *)page_address(page) + off), 0x1000 + cpu);
		EXPECT_EQ(per_cpu_ptr_to_phys(mine), page_to_phys(page) + off);
	}
}

// Reserved 8 KiB and dynamic 28 KiB after the static section (the test's
// per-CPU variables, under a page) make 40 KiB units, the dynamic part
// taking the rest of the last page, packed into 2 MiB atoms. Two units per
// allocation waste nothing with two CPUs per node; more would waste over a
// third of the CPUs, fewer would need more allocations.
TEST_F(PercpuPage, cpus_are_grouped_by_node_and_units_packed_into_atoms)
{
	const Layout &l = boot().two_nodes;
	size_t static_size = __per_cpu_end - __per_cpu_start;
	ASSERT_LE(static_size, 4096u) << "the static per-CPU section outgrew a page";
	size_t dyn_size = 40960 - 8192 - static_size;
	EXPECT_EQ(l.static_size, static_size);
	EXPECT_EQ(l.reserved_size, 8192u);
	EXPECT_EQ(l.dyn_size, dyn_size) << "the dynamic part does not fill the unit";
	EXPECT_EQ(l.atom_size, 2 * MiB);
	EXPECT_EQ(l.alloc_size, 2 * MiB);
	EXPECT_EQ(l.unit_size, 1 * MiB) << "two units per allocation";
	ASSERT_EQ(l.cpu_maps.size(), 2u);
	EXPECT_EQ(l.cpu_maps[0], (std::vector<unsigned int>{0, 1}));
	EXPECT_EQ(l.cpu_maps[1], (std::vector<unsigned int>{2, 3}));
	EXPECT_EQ(l.base_offsets, (std::vector<unsigned long>{0, 2 * MiB}));
	size_t head = l.dump.find("pcpu-alloc: s" + std::to_string(static_size) + " r8192 d" +
				  std::to_string(dyn_size) + " u1048576 alloc=1*2097152\n");
	size_t units = l.dump.find("pcpu-alloc: [0] 0 1 [1] 2 3 \n");
	EXPECT_NE(head, std::string::npos) << l.dump;
	EXPECT_NE(units, std::string::npos) << l.dump;
	EXPECT_LT(head, units) << l.dump;
}

TEST_F(PercpuPage, the_early_area_becomes_busy_and_stays_out_of_allocations)
{
	struct vm_struct *vm = find_vm_area(pcpu_base_addr);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->addr, pcpu_base_addr);
	EXPECT_EQ(vm->size, nr_cpu_ids * 32768ul);
	EXPECT_EQ(vm->flags, (unsigned long)VM_VMALLOC);

	struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
					       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	ASSERT_FALSE(IS_ERR(va));
	EXPECT_GE(va->va_start, (unsigned long)vm->addr + vm->size)
		<< "a later allocation overlaps the per-CPU area";
	ASSERT_EQ(find_unlink_vmap_area(va->va_start), va);
	free_vmap_area_noflush(va);
}

TEST_F(PercpuPage, a_full_first_chunk_sends_requests_to_congruent_chunks_backed_on_demand)
{
	unsigned long populated = pcpu_nr_pages();
	auto *p = static_cast<unsigned char *>(__alloc_percpu(3 * PAGE_SIZE, PAGE_SIZE));
	ASSERT_NE(p, nullptr);
	struct pcpu_chunk *c = chunk_of(p);
	ASSERT_NE(c, nullptr) << "the pages do not record their chunk";
	ASSERT_NE(c, pcpu_first_chunk);
	EXPECT_FALSE(c->immutable);

	// The chunk's area came from the congruent-area allocator, one area
	// for the one group, at the first chunk's group offset from the base.
	auto **vms = static_cast<struct vm_struct **>(c->data);
	ASSERT_NE(vms, nullptr);
	EXPECT_EQ(vms[0]->caller, (const void *)pcpu_get_vm_areas);
	EXPECT_EQ(vms[0]->addr, (char *)c->base_addr + pcpu_group_offsets[0]);
	EXPECT_EQ(vms[0]->size, pcpu_group_sizes[0]);
	EXPECT_EQ(find_vm_area(per_cpu_ptr(p, 2)), vms[0]);

	// The same offset in every unit, zeroed, separate pages, each page
	// recording its chunk.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		unsigned char *mine = per_cpu_ptr(p, cpu);
		EXPECT_EQ(mine - per_cpu_ptr(p, 0), (long)(pcpu_unit_offsets[cpu] - pcpu_unit_offsets[0]));
		for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
			ASSERT_EQ(mine[i], 0) << "cpu " << cpu << " byte " << i;
		for (int pg = 0; pg < 3; pg++) {
			mine[pg * PAGE_SIZE] = 0x10 * cpu + pg;
			struct page *page = vmalloc_to_page(mine + pg * PAGE_SIZE);
			ASSERT_NE(page, nullptr);
			EXPECT_EQ(*(unsigned char *)page_address(page), 0x10 * cpu + pg);
			EXPECT_EQ(page->index, (unsigned long)c);
			EXPECT_EQ(per_cpu_ptr_to_phys(mine + pg * PAGE_SIZE + 5), page_to_phys(page) + 5);
		}
	}
	// Only what the request covers was backed (the balance work may have
	// added pages of its own since).
	int first = page_of(p);
	for (int pg = first; pg < first + 3; pg++)
		EXPECT_TRUE(test_bit(pg, c->populated)) << "page " << pg;
	EXPECT_GE(pcpu_nr_pages(), populated);
	EXPECT_EQ(pcpu_nr_pages(), pcpu_nr_populated * kCpus);

	free_percpu(p);
}

TEST_F(PercpuPage, a_second_wholly_free_chunk_is_destroyed_by_the_next_balance)
{
	// Whole-unit requests take a wholly free chunk each.
	void *a = __alloc_percpu(pcpu_unit_size, PAGE_SIZE);
	void *b = __alloc_percpu(pcpu_unit_size, PAGE_SIZE);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	struct pcpu_chunk *ca = chunk_of(a), *cb = chunk_of(b);
	ASSERT_NE(ca, cb);
	EXPECT_EQ(ca->nr_populated, kUnitPages);
	EXPECT_EQ(cb->nr_populated, kUnitPages);
	void *area_a = static_cast<struct vm_struct **>(ca->data)[0]->addr;
	void *area_b = static_cast<struct vm_struct **>(cb->data)[0]->addr;

	free_percpu(a);
	EXPECT_TRUE(on_slot(ca, pcpu_free_slot));
	unsigned long populated = pcpu_nr_populated;
	free_percpu(b);
	EXPECT_TRUE(on_slot(cb, pcpu_free_slot));
	EXPECT_EQ(hosted_pending_work(), 1);

	// The chunk freed last heads the free list and is the one kept.
	hosted_run_work();
	EXPECT_EQ(chunks_on_slot(pcpu_free_slot), 1);
	EXPECT_TRUE(on_slot(cb, pcpu_free_slot));
	EXPECT_EQ(find_vm_area(area_a), nullptr) << "the surplus chunk keeps its area";
	EXPECT_NE(find_vm_area(area_b), nullptr);
	EXPECT_LE(pcpu_nr_populated, populated - kUnitPages) << "its pages were not depopulated";
}

TEST_F(PercpuPage, atomic_request_needing_an_unbacked_page_fails_until_the_balance_backs_four)
{
	// Take every backed free byte; atomic requests never back pages.
	std::vector<void *> held;
	for (size_t size : {(size_t)pcpu_unit_size, PAGE_SIZE, 4ul}) {
		while (void *p = __alloc_percpu_gfp(size, 4, GFP_NOWAIT | __GFP_NOWARN))
			held.push_back(p);
	}
	ASSERT_EQ(pcpu_nr_empty_pop_pages, 0);
	hosted_take_log();

	EXPECT_EQ(__alloc_percpu_gfp(PAGE_SIZE, 4, GFP_ATOMIC), nullptr);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("percpu: allocation failed, size=4096 align=4 atomic=1, "
					 "atomic alloc failed, no space left\n"),
		  std::string::npos) << log;
	EXPECT_EQ(hosted_pending_work(), 1);

	// After a failed atomic request the balance backs the full reserve.
	unsigned long populated = pcpu_nr_populated;
	hosted_run_work();
	EXPECT_EQ(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH);
	EXPECT_EQ(pcpu_nr_populated, populated + PCPU_EMPTY_POP_PAGES_HIGH);

	void *p = __alloc_percpu_gfp(PCPU_EMPTY_POP_PAGES_HIGH * PAGE_SIZE, 4, GFP_NOWAIT);
	ASSERT_NE(p, nullptr) << "four backed pages serve a four-page atomic request";
	held.push_back(p);
	EXPECT_EQ(__alloc_percpu_gfp(4, 4, GFP_NOWAIT | __GFP_NOWARN), nullptr);

	for (void *h : held)
		free_percpu(h);
}

TEST_F(PercpuPage, a_mostly_empty_chunk_is_isolated_and_its_free_pages_depopulated)
{
	// W backs a whole chunk Z; eight page-sized requests then fill one
	// chunk F from its first page on.
	void *w = __alloc_percpu(pcpu_unit_size, PAGE_SIZE);
	ASSERT_NE(w, nullptr);
	std::vector<void *> fs;
	for (int i = 0; i < kUnitPages; i++) {
		auto *p = static_cast<unsigned long *>(__alloc_percpu(PAGE_SIZE, PAGE_SIZE));
		ASSERT_NE(p, nullptr);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			*per_cpu_ptr(p, cpu) = 100 * i + cpu;
		fs.push_back(p);
	}
	struct pcpu_chunk *f = chunk_of(fs[0]);
	for (int i = 0; i < kUnitPages; i++) {
		ASSERT_EQ(chunk_of(fs[i]), f);
		ASSERT_EQ(page_of(fs[i]), i);
	}
	hosted_run_work();

	// With Z wholly free there are enough empty backed pages elsewhere
	// for F to give pages back once a quarter of it is empty.
	free_percpu(w);
	free_percpu(fs[0]);
	EXPECT_FALSE(f->isolated) << "one empty page of eight is not a quarter";
	free_percpu(fs[1]);
	EXPECT_TRUE(f->isolated);
	free_percpu(fs[2]);
	EXPECT_TRUE(on_slot(f, pcpu_to_depopulate_slot));
	EXPECT_EQ(hosted_pending_work(), 1);

	hosted_run_work();
	for (int pg = 0; pg < kUnitPages; pg++)
		EXPECT_EQ((bool)test_bit(pg, f->populated), pg >= 3) << "page " << pg;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		EXPECT_EQ(vmalloc_to_page((void *)pcpu_chunk_addr(f, cpu, 0)), nullptr)
			<< "cpu " << cpu << " still maps a depopulated page";
	EXPECT_EQ(f->nr_populated, kUnitPages - 3);
	EXPECT_EQ(f->nr_empty_pop_pages, 0);
	EXPECT_TRUE(on_slot(f, pcpu_sidelined_slot)) << "still in use, so set aside";
	for (int i = 3; i < kUnitPages; i++) {
		auto *p = static_cast<unsigned long *>(fs[i]);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			EXPECT_EQ(*per_cpu_ptr(p, cpu), 100ul * i + cpu) << "live data lost";
	}

	// Emptied completely, it gives back the rest and rejoins the lists.
	for (int i = 3; i < kUnitPages; i++)
		free_percpu(fs[i]);
	hosted_run_work();
	EXPECT_FALSE(f->isolated);
	EXPECT_EQ(f->nr_populated, 0);
	EXPECT_EQ(f->free_bytes, pcpu_unit_size);
	EXPECT_TRUE(on_slot(f, pcpu_free_slot));
}

} // namespace

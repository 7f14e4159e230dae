// The page-by-page first per-CPU chunk: units of single boot-memory pages
// mapped into an early vmalloc area, which vmalloc then keeps out of its
// own allocations. Runs in its own process: the first chunk is built once.
#include <gtest/gtest.h>
#include <string>

#include "mm_test_support.h"
#include <kavro/err.h>
#include <kavro/memblock.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

namespace {

constexpr unsigned long MiB = 1ul << 20;

struct Boot {
	SimulatedPhysicalMemory mem{256 * MiB};
	int rc;
	std::string log;
	Boot()
	{
		reserve_simulated_vmalloc_area();
		// Boot memory with a memory model, so every page has a descriptor.
		memblock_add(1 * MiB, 255 * MiB);
		memblock_set_node(0, ~0ull, &memblock.memory, 0);
		max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
		sparse_init();
		hosted_take_log();

		rc = pcpu_page_first_chunk(8192, nullptr);
		log = hosted_take_log();
		// What the architecture's set-up does with the result.
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			__per_cpu_offset[cpu] = (unsigned long)pcpu_base_addr -
						(unsigned long)__per_cpu_start + pcpu_unit_offsets[cpu];
		__atomic_store_n(&pcpu_areas_ready, true, __ATOMIC_RELEASE);
		vmalloc_init();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

TEST(PercpuPageFirstChunk, units_are_mapped_pages_and_report_their_layout)
{
	Boot &b = boot();
	ASSERT_EQ(b.rc, 0);
	// A 4 KiB static section, the 8 KiB reserve and the minimum dynamic
	// part make a 32 KiB unit: eight pages.
	EXPECT_NE(b.log.find("percpu: 8 4K pages/cpu s4096 r8192 d20480\n"), std::string::npos)
		<< b.log;
	EXPECT_TRUE(is_vmalloc_addr(pcpu_base_addr));
	EXPECT_EQ(pcpu_unit_offsets[1] - pcpu_unit_offsets[0], 32768u);

	// Every unit page is a separate boot page reached through the mapping.
	auto *p = static_cast<unsigned long *>(__alloc_percpu(sizeof(unsigned long), 8));
	ASSERT_NE(p, nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		unsigned long *mine = per_cpu_ptr(p, cpu);
		ASSERT_TRUE(is_vmalloc_addr(mine));
		*mine = 0x1000 + cpu;
		struct page *page = vmalloc_to_page(mine);
		ASSERT_NE(page, nullptr);
		unsigned long off = (unsigned long)mine & (PAGE_SIZE - 1);
		ASSERT_EQ(*(unsigned long *)((char *)page_address(page) + off), 0x1000 + cpu);
	}
	free_percpu(p);
}

TEST(PercpuPageFirstChunk, the_early_area_becomes_busy_and_stays_out_of_allocations)
{
	Boot &b = boot();
	ASSERT_EQ(b.rc, 0);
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
}

} // namespace

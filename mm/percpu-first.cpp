// The first per-CPU chunk, built once at boot from boot memory: CPUs are
// grouped by proximity, units are sized and packed into allocations, the
// static per-CPU section is copied into every unit, and the allocator's
// layout is fixed with the first (and reserved) chunk.

#define pr_fmt(fmt) "percpu: " fmt

#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cache.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/pfn.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/page.h>
#include <asm/vmap.h>

#include "percpu-internal.h"

#define LOCAL_DISTANCE 10
// Unit memory is kept out of the ISA DMA zone.
#define PCPU_FC_GOAL (16UL << 20)

namespace {

void *boot_alloc_or_panic(size_t size, size_t align)
{
	void *p = memblock_alloc(size, align);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", "pcpu_setup_first_chunk", size);
	return p;
}

int rounddown_pow_of_two(int v)
{
	int p = 1;
	while (p * 2 <= v)
		p *= 2;
	return p;
}

int decimal_digits(unsigned long v)
{
	int n = 1;
	while (v >= 10) {
		v /= 10;
		n++;
	}
	return n;
}

void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align,
		    pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	int node = cpu_to_nd_fn ? cpu_to_nd_fn(cpu) : NUMA_NO_NODE;
	void *ptr;

	if (node == NUMA_NO_NODE || !node_online(node) || !NODE_DATA(node)) {
		ptr = memblock_alloc_from(size, align, PCPU_FC_GOAL);
		pr_info("cpu %d has no node %d or node-local memory\n", cpu, node);
		if (ptr)
			pr_debug("per cpu data for cpu%d %zu bytes at 0x%llx\n", cpu, size,
				 (unsigned long long)__pa(ptr));
	} else {
		ptr = memblock_alloc_try_nid(size, align, PCPU_FC_GOAL, MEMBLOCK_ALLOC_ACCESSIBLE, node);
		if (ptr)
			pr_debug("per cpu data for cpu%d %zu bytes on node%d at 0x%llx\n", cpu, size,
				 node, (unsigned long long)__pa(ptr));
	}
	return ptr;
}

void pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free(ptr, size);
}

} // namespace

// A chunk over [tmp_addr, tmp_addr + map_size) of the first chunk's units;
// the partial pages around it are marked used so nothing is handed out
// from the static section or past the region.
extern "C" struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
	int start_offset = tmp_addr & ~PAGE_MASK;
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int region_size = ALIGN(start_offset + map_size, (int)PAGE_SIZE);
	int nr_pages = region_size >> PAGE_SHIFT;

	size_t alloc_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(long);
	auto *chunk = static_cast<struct pcpu_chunk *>(boot_alloc_or_panic(alloc_size, SMP_CACHE_BYTES));

	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = (void *)aligned_addr;
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - start_offset - map_size;
	chunk->nr_pages = nr_pages;
	int region_bits = pcpu_chunk_map_bits(chunk);

	chunk->alloc_map = static_cast<unsigned long *>(
		boot_alloc_or_panic(BITS_TO_LONGS(region_bits) * sizeof(long), SMP_CACHE_BYTES));
	chunk->bound_map = static_cast<unsigned long *>(
		boot_alloc_or_panic(BITS_TO_LONGS(region_bits + 1) * sizeof(long), SMP_CACHE_BYTES));
	chunk->md_blocks = static_cast<struct pcpu_block_md *>(
		boot_alloc_or_panic(nr_pages * sizeof(chunk->md_blocks[0]), SMP_CACHE_BYTES));
	chunk->obj_exts = nullptr;
	pcpu_init_md_blocks(chunk);

	chunk->immutable = true;
	bitmap_fill(chunk->populated, nr_pages);
	chunk->nr_populated = nr_pages;
	chunk->nr_empty_pop_pages = nr_pages;
	chunk->free_bytes = map_size;

	if (chunk->start_offset) {
		int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, 0, offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit(offset_bits, chunk->bound_map);
		chunk->chunk_md.first_free = offset_bits;
		pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
	}

	if (chunk->end_offset) {
		int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, region_bits - offset_bits, offset_bits);
		__set_bit((start_offset + map_size) / PCPU_MIN_ALLOC_SIZE, chunk->bound_map);
		__set_bit(region_bits, chunk->bound_map);
		pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
	}
	return chunk;
}

extern "C" {

struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) +
					 nr_groups * sizeof(struct pcpu_group_info),
				 __alignof__(unsigned int));
	size_t ai_size = base_size + nr_units * sizeof(unsigned int);

	void *ptr = memblock_alloc(PFN_ALIGN(ai_size), PAGE_SIZE);
	if (!ptr)
		return nullptr;
	auto *ai = static_cast<struct pcpu_alloc_info *>(ptr);
	ai->groups[0].cpu_map = reinterpret_cast<unsigned int *>((char *)ptr + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = PCPU_UNIT_UNUSED;
	ai->nr_groups = nr_groups;
	ai->__ai_size = PFN_ALIGN(ai_size);
	return ai;
}

void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	memblock_free(ai, ai->__ai_size);
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	int group_width = decimal_digits(ai->nr_groups);
	int cpu_width = decimal_digits(num_possible_cpus());
	char empty_str[] = "--------";
	int upa = ai->alloc_size / ai->unit_size;
	int alloc = 0, alloc_end = 0;

	if (cpu_width < (int)sizeof(empty_str) - 1)
		empty_str[cpu_width] = '\0';

	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = rounddown_pow_of_two(kmax(60 / width, 1));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);

	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);

			for (unit_end += upa; unit < unit_end; unit++)
				if (gi->cpu_map[unit] != PCPU_UNIT_UNUSED)
					pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
		}
	}
	pr_cont("\n");
}

#define PCPU_SETUP_CHECK(cond, text)                                           \
	do {                                                                   \
		if (unlikely(cond)) {                                          \
			pr_emerg("failed to initialize, %s\n", text);          \
			pcpu_report_possible();                                \
			pcpu_dump_alloc_info(KERN_EMERG, ai);                  \
			BUG();                                                 \
		}                                                              \
	} while (0)
#define PCPU_SETUP_BUG_ON(cond) PCPU_SETUP_CHECK(cond, #cond)

static void pcpu_report_possible(void)
{
	pr_emerg("cpu_possible_mask=%*pb\n", cpumask_pr_args(cpu_possible_mask));
}

void __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t reserved_size = ai->reserved_size;
	unsigned int cpu;
	int group, unit, i;

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start));
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_CHECK(!IS_ALIGNED(reserved_size, PCPU_MIN_ALLOC_SIZE),
			 "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)");

	auto *group_offsets = static_cast<unsigned long *>(
		boot_alloc_or_panic(ai->nr_groups * sizeof(unsigned long), SMP_CACHE_BYTES));
	auto *group_sizes = static_cast<size_t *>(
		boot_alloc_or_panic(ai->nr_groups * sizeof(size_t), SMP_CACHE_BYTES));
	auto *unit_map = static_cast<int *>(
		boot_alloc_or_panic(nr_cpu_ids * sizeof(int), SMP_CACHE_BYTES));
	auto *unit_off = static_cast<unsigned long *>(
		boot_alloc_or_panic(nr_cpu_ids * sizeof(unsigned long), SMP_CACHE_BYTES));

	pcpu_for_each_possible_cpu(cpu)
		unit_map[cpu] = (int)UINT_MAX;

	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;

		for (i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == PCPU_UNIT_UNUSED)
				continue;

			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_CHECK(cpu >= nr_cpu_ids, "!cpu_possible(cpu)");
			PCPU_SETUP_CHECK(unit_map[cpu] != (int)UINT_MAX, "unit_map[cpu] != UINT_MAX");

			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;

			if (pcpu_low_unit_cpu == NR_CPUS ||
			    unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS ||
			    unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	pcpu_for_each_possible_cpu(cpu)
		PCPU_SETUP_CHECK(unit_map[cpu] == (int)UINT_MAX, "unit_map[cpu] == UINT_MAX");

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = ai->unit_size >> PAGE_SHIFT;
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = ai->atom_size;
	pcpu_chunk_struct_size =
		sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

	// Size slots, then the lists reclaim and the free chunks live on.
	pcpu_sidelined_slot = kmax(fls(pcpu_unit_size) - 3, 1) + 1;
	pcpu_free_slot = pcpu_sidelined_slot + 1;
	pcpu_to_depopulate_slot = pcpu_free_slot + 1;
	pcpu_nr_slots = pcpu_to_depopulate_slot + 1;
	pcpu_chunk_lists = static_cast<struct list_head *>(
		boot_alloc_or_panic(pcpu_nr_slots * sizeof(struct list_head), SMP_CACHE_BYTES));
	for (i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

	// Allocations are 4-byte granular, so the static part is rounded up
	// and the dynamic part gives the bytes back.
	size_t static_size = ALIGN((size_t)ai->static_size, PCPU_MIN_ALLOC_SIZE);
	size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);

	unsigned long tmp_addr = (unsigned long)base_addr + static_size;
	if (ai->reserved_size)
		pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, ai->reserved_size);

	tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
	pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, dyn_size);

	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_nr_populated += PFN_DOWN(size_sum);
	pcpu_base_addr = base_addr;
}

struct pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
						     size_t atom_size,
						     pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	const size_t static_size = __per_cpu_end - __per_cpu_start;
	int nr_groups = 0, nr_units = 0;
	unsigned int cpu, tcpu;
	int group, unit, upa;

	for (cpu = 0; cpu < NR_CPUS; cpu++) {
		group_map[cpu] = -1;
		group_cnt[cpu] = 0;
	}

	size_t size_sum = PFN_ALIGN(static_size + reserved_size +
				    kmax(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
	dyn_size = size_sum - static_size - reserved_size;

	// Units per allocation: as many as fit an atom, but each unit must
	// stay a whole number of pages.
	size_t min_unit_size = kmax(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
	size_t alloc_size = round_up(min_unit_size, atom_size);
	upa = alloc_size / min_unit_size;
	while (alloc_size % upa || offset_in_page(alloc_size / upa))
		upa--;
	int max_upa = upa;

	// Each group is the CPUs local both ways to its lowest member.
	pcpu_for_each_possible_cpu(cpu) {
		if (group_map[cpu] != -1)
			continue;
		group = nr_groups++;
		group_map[cpu] = group;
		group_cnt[group]++;
		for (tcpu = cpu + 1; tcpu < nr_cpu_ids; tcpu++) {
			if (group_map[tcpu] != -1)
				continue;
			if (!cpu_distance_fn || (cpu_distance_fn(cpu, tcpu) == LOCAL_DISTANCE &&
						 cpu_distance_fn(tcpu, cpu) == LOCAL_DISTANCE)) {
				group_map[tcpu] = group;
				group_cnt[group]++;
			}
		}
	}

	// The most units per allocation that wastes at most a third of the
	// CPUs' worth of units, and no more allocations than a larger choice.
	int last_allocs = INT_MAX, best_upa = 0;
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;

		if (alloc_size % upa || offset_in_page(alloc_size / upa))
			continue;
		for (group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		if (wasted > (int)(nr_cpu_ids / 3))
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	BUG_ON(!best_upa);
	upa = best_upa;

	for (group = 0; group < nr_groups; group++)
		nr_units += round_up(group_cnt[group], upa);

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);

	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += round_up(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	for (group = 0, unit = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];

		gi->base_offset = unit * ai->unit_size;
		pcpu_for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = round_up(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
				  pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
				  pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	void *base = (void *)ULONG_MAX;
	void **areas = nullptr;
	size_t areas_size = 0;
	int group, i, highest_group, rc = 0;
	unsigned long max_distance;

	struct pcpu_alloc_info *ai =
		pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return PTR_ERR(ai);

	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));

	areas = static_cast<void **>(memblock_alloc(areas_size, SMP_CACHE_BYTES));
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	highest_group = 0;
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = PCPU_UNIT_UNUSED;

		for (i = 0; i < gi->nr_units && cpu == PCPU_UNIT_UNUSED; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == PCPU_UNIT_UNUSED);

		void *ptr = pcpu_fc_alloc(cpu, gi->nr_units * ai->unit_size, atom_size, cpu_to_nd_fn);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		if (ptr < base)
			base = ptr;
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	max_distance = (char *)areas[highest_group] - (char *)base;
	max_distance += ai->unit_size * ai->groups[highest_group].nr_units;

	// Dynamic chunks need congruent vmalloc areas this far apart.
	if (max_distance > (VMALLOC_END - VMALLOC_START) * 3 / 4) {
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			(unsigned long)(VMALLOC_END - VMALLOC_START));
		rc = -EINVAL;
		goto out_free_areas;
	}

	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = static_cast<char *>(areas[group]);

		for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == PCPU_UNIT_UNUSED) {
				pcpu_fc_free(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			pcpu_fc_free(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	for (group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (char *)areas[group] - (char *)base;

	pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", (size_t)PFN_DOWN(size_sum),
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			pcpu_fc_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		memblock_free(areas, areas_size);
	return rc;
}

// Units made of single pages from boot memory, mapped into an early
// vmalloc area: for when the units cannot be placed close enough together
// in the direct map, or when asked for on the command line.
int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	static struct vm_struct vm;
	char psize_str[16];
	unsigned int nr_units = 0, cpu;
	int unit, i, j = 0, rc = 0;

	pcpu_for_each_possible_cpu(cpu)
		nr_units++;

	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
	if (IS_ERR(ai))
		return PTR_ERR(ai);
	BUG_ON(ai->nr_groups != 1);
	int upa = ai->alloc_size / ai->unit_size;
	if (WARN_ON(ai->groups[0].nr_units != (int)round_up(nr_units, (unsigned int)upa))) {
		pcpu_free_alloc_info(ai);
		return -EINVAL;
	}

	int unit_pages = ai->unit_size >> PAGE_SHIFT;
	size_t pages_size = PFN_ALIGN(unit_pages * nr_units * sizeof(struct page *));
	auto *pages = static_cast<struct page **>(memblock_alloc(pages_size, SMP_CACHE_BYTES));
	if (!pages)
		panic("%s: Failed to allocate %zu bytes\n", __func__, pages_size);

	for (unit = 0; unit < (int)nr_units; unit++) {
		cpu = ai->groups[0].cpu_map[unit];
		for (i = 0; i < unit_pages; i++) {
			void *ptr = pcpu_fc_alloc(cpu, PAGE_SIZE, PAGE_SIZE, cpu_to_nd_fn);
			if (!ptr) {
				pr_warn("failed to allocate %s page for cpu%u\n", psize_str, cpu);
				goto enomem;
			}
			pages[j++] = virt_to_page(ptr);
		}
	}

	// The area is placed before vmalloc starts and becomes a busy area then.
	vm.flags = VM_VMALLOC;
	vm.size = nr_units * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SIZE);

	for (unit = 0; unit < (int)nr_units; unit++) {
		unsigned long unit_addr = (unsigned long)vm.addr + unit * ai->unit_size;

		// No page allocator yet: the tables come from boot memory first.
		for (i = 0; i < unit_pages; i++)
			pcpu_populate_pte(unit_addr + ((unsigned long)i << PAGE_SHIFT));
		rc = vmap_pages_range_noflush(unit_addr, unit_addr + ai->unit_size,
					      arch_vmalloc_prot(), &pages[unit * unit_pages],
					      PAGE_SHIFT);
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);
		memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
	}

	pr_info("%d %s pages/cpu s%zu r%zu d%zu\n", unit_pages, psize_str, ai->static_size,
		ai->reserved_size, ai->dyn_size);

	pcpu_setup_first_chunk(ai, vm.addr);
	goto out_free_ar;

enomem:
	while (--j >= 0)
		pcpu_fc_free(page_address(pages[j]), PAGE_SIZE);
	rc = -ENOMEM;
out_free_ar:
	memblock_free(pages, pages_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

} // extern "C"

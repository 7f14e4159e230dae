// Per-CPU offsets and the fixed start of every per-CPU area, and the boot
// step that gives every possible CPU its own copy of the per-CPU section.

#define pr_fmt(fmt) "setup_percpu: " fmt

#include <kavro/atomic.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mmzone.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <asm/desc_defs.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/special_insns.h>

// The first bytes of each per-CPU area; the stack-protector canary sits at
// offset 40 where the compiler looks for it through %gs.
struct fixed_percpu_data {
	char gs_base[40];
	unsigned long stack_canary;
};
DEFINE_PER_CPU_FIRST(struct fixed_percpu_data, fixed_percpu_data);
static_assert(__builtin_offsetof(struct fixed_percpu_data, stack_canary) == 40, "");

// CPU n's copy of a per-CPU variable lies this far from the load area's.
// Until the per-CPU allocator runs, the boot CPU uses the load area itself.
extern "C" unsigned long __per_cpu_offset[NR_CPUS];
unsigned long __per_cpu_offset[NR_CPUS];

// Each CPU's own offset, readable through its per-CPU area.
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, this_cpu_off);

extern "C" struct gdt_page gdt_page;

#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20

// Every CPU sits on node 0 until NUMA discovery assigns nodes.
static int __init pcpu_cpu_to_node(int cpu)
{
	return 0;
}

static int __init pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	return pcpu_cpu_to_node(from) == pcpu_cpu_to_node(to) ? LOCAL_DISTANCE : REMOTE_DISTANCE;
}

// Moves a CPU from the image's per-CPU load area to its own copy: the
// GDT it runs on and the GS base every per-CPU access goes through.
extern "C" __weak void switch_gdt_and_percpu_base(int cpu)
{
	struct desc_ptr gdt = {GDT_ENTRIES * 8 - 1, (unsigned long)per_cpu_ptr(&gdt_page, cpu)};
	native_load_gdt(&gdt);
	native_write_msr(MSR_GS_BASE, (unsigned long)per_cpu_ptr((char *)__per_cpu_start, cpu));
}

extern "C" void __init setup_per_cpu_areas(void)
{
	int rc = -EINVAL;

	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n", NR_CPUS,
		(int)nr_cpu_ids, nr_cpu_ids, nr_node_ids);

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, 2UL << 20,
					    pcpu_cpu_distance, pcpu_cpu_to_node);
		if (rc < 0)
			pr_warn("%s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_cpu_to_node);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		// The boot CPU leaves the load area now; the others start on
		// their own copies.
		if (cpu == 0)
			switch_gdt_and_percpu_base(cpu);
	}
	smp_store_release(&pcpu_areas_ready, true);
}

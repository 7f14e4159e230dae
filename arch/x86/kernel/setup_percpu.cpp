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

// The start of CPU n's per-CPU area: a per-CPU variable's address (its
// offset in the section linked at 0) plus this is CPU n's copy. Until the
// per-CPU allocator runs, every entry is the image's load area, which the
// boot CPU uses; this_cpu_off, each CPU's own entry kept in its area, starts
// the same way. Both are set before the first C code runs, so they are
// assembled data (an address as an initial value would otherwise be a
// run-time constructor).
#define __PCPU_STR(x) #x
#define PCPU_STR(x) __PCPU_STR(x)
asm(".pushsection .data..read_mostly, \"aw\"\n"
    ".balign 64\n"
    ".globl __per_cpu_offset\n"
    "__per_cpu_offset:\n"
    ".rept " PCPU_STR(NR_CPUS) "\n"
    ".quad __per_cpu_load\n"
    ".endr\n"
    ".size __per_cpu_offset, . - __per_cpu_offset\n"
    ".popsection\n"
    ".pushsection .data..percpu..read_mostly, \"aw\"\n"
    ".balign 8\n"
    ".globl this_cpu_off\n"
    "this_cpu_off:\n"
    ".quad __per_cpu_load\n"
    ".size this_cpu_off, 8\n"
    ".popsection\n");

// The running CPU's number, read with one %gs-relative load.
DEFINE_PER_CPU_READ_MOSTLY(int, cpu_number);

extern "C" struct gdt_page gdt_page;

#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20

// The NUMA code's early node table, valid until the per-CPU areas exist.
extern "C" int early_cpu_to_node(int cpu);
extern int *x86_cpu_to_node_map_early_ptr;
DECLARE_PER_CPU(int, numa_node);

static int __init pcpu_cpu_to_node(int cpu)
{
	return early_cpu_to_node(cpu);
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
	native_write_msr(MSR_GS_BASE, per_cpu_offset(cpu));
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
		per_cpu(cpu_number, cpu) = (int)cpu;
		per_cpu(numa_node, cpu) = early_cpu_to_node((int)cpu);
		// The boot CPU leaves the load area now; the others start on
		// their own copies.
		if (cpu == 0)
			switch_gdt_and_percpu_base(cpu);
	}
	// From now on a CPU's node is its per-CPU copy.
	x86_cpu_to_node_map_early_ptr = nullptr;
	smp_store_release(&pcpu_areas_ready, true);
	// Read back through the new GS base: a base left on the load area
	// would run every later per-CPU access on a copy no one else sees.
	unsigned long seen = this_cpu_read(this_cpu_off);
	if (seen != per_cpu_offset(0) || this_cpu_read(cpu_number) != 0)
		panic("per-CPU base of the boot CPU not switched (%#lx, expected %#lx)", seen,
		      per_cpu_offset(0));
	pr_info("boot CPU runs on its own per-CPU area at %#lx\n", seen);
}

// /proc/cpuinfo: one block per online CPU, in the field order and spacing
// that tools parse.

#include <kavro/cpumask.h>
#include <kavro/jiffies.h>
#include <kavro/seq_file.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <asm/cpufeature.h>
#include <asm/cpuinfo.h>
#include <asm/tsc_time.h>

// Bit names of the power-management word (CPUID 0x80000007 EDX).
static const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
	"", "cpb", "eff_freq_ro", "proc_feedback", "acc_power",
};

// Every CPU shares what the boot CPU found: the per-CPU records are
// copies of it until other CPUs are brought up.
static struct cpuinfo_x86 *cpu_record(unsigned int cpu)
{
	(void)cpu;
	return &boot_cpu_data;
}

static int show_cpuinfo(struct seq_file *m, void *v)
{
	unsigned int cpu = (unsigned long)v - 1;
	struct cpuinfo_x86 *c = cpu_record(cpu);
	int i;

	seq_printf(m,
		   "processor\t: %u\n"
		   "vendor_id\t: %s\n"
		   "cpu family\t: %d\n"
		   "model\t\t: %u\n"
		   "model name\t: %s\n",
		   cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
		   c->x86_model_id[0] ? c->x86_model_id : "unknown");

	if (c->x86_stepping || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->x86_stepping);
	else
		seq_puts(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode);

	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned int freq = cpu_khz;
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", freq / 1000, (freq % 1000));
	}
	if (c->x86_cache_size)
		seq_printf(m, "cache size\t: %u KB\n", c->x86_cache_size);

	seq_printf(m, "physical id\t: %d\n", c->topo.pkg_id);
	seq_printf(m, "siblings\t: %d\n", cpumask_weight(topology_core_cpumask(cpu)));
	seq_printf(m, "core id\t\t: %d\n", c->topo.core_id);
	seq_printf(m, "cpu cores\t: %d\n", c->booted_cores);
	seq_printf(m, "apicid\t\t: %d\n", c->topo.apicid);
	seq_printf(m, "initial apicid\t: %d\n", c->topo.initial_apicid);

	seq_printf(m,
		   "fpu\t\t: yes\n"
		   "fpu_exception\t: yes\n"
		   "cpuid level\t: %d\n"
		   "wp\t\t: yes\n",
		   c->cpuid_level);

	seq_puts(m, "flags\t\t:");
	for (i = 0; i < 32 * NCAPINTS; i++)
		if (cpu_has(c, i) && x86_cap_flags[i] != nullptr)
			seq_printf(m, " %s", x86_cap_flags[i]);

	seq_puts(m, "\nbugs\t\t:");
	for (i = 0; i < 32 * NBUGINTS; i++) {
		unsigned int bug_bit = 32 * NCAPINTS + i;
		if (cpu_has(c, bug_bit) && x86_bug_flags[i])
			seq_printf(m, " %s", x86_bug_flags[i]);
	}

	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / HZ),
		   (c->loops_per_jiffy / (5000 / HZ)) % 100);

	if (c->x86_tlbsize > 0)
		seq_printf(m, "TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
	seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
	seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits,
		   c->x86_virt_bits);

	seq_puts(m, "power management:");
	for (i = 0; i < 32; i++) {
		if (c->x86_power & (1U << i)) {
			if (x86_power_flags[i])
				seq_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
			else
				seq_printf(m, " [%d]", i);
		}
	}
	seq_puts(m, "\n\n");
	return 0;
}

// The cursor is the CPU number plus one, so that CPU 0 is not a null.
static void *c_start(struct seq_file *, loff_t *pos)
{
	*pos = cpumask_next(*pos - 1, cpu_online_mask);
	if ((*pos) < nr_cpu_ids)
		return (void *)(unsigned long)(*pos + 1);
	return nullptr;
}

static void *c_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

static void c_stop(struct seq_file *, void *) {}

extern "C" const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};

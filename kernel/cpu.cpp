// The boot CPU's place in the global CPU masks, and the number of CPU ids
// the rest of the kernel sizes its per-CPU tables by.

#include <kavro/cpumask.h>
#include <kavro/find.h>
#include <kavro/smp.h>

extern "C" {

// The CPU the kernel started on; CPU hotplug never takes it offline.
int __boot_cpu_id;

void boot_cpu_init(void)
{
	int cpu = smp_processor_id();

	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
	__boot_cpu_id = cpu;
}

// One id past the highest possible CPU: ids above it never come online.
void setup_nr_cpu_ids(void)
{
	unsigned long last = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS);

	if (last < NR_CPUS)
		nr_cpu_ids = (unsigned int)last + 1;
}

} // extern "C"

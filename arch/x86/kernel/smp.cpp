// CPU numbering on x86: the boot CPU's identity until SMP bring-up.

#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>

DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);

extern "C" {
unsigned int nr_cpu_ids = 1;

// APIC IDs by CPU number, for CPUs that find their own number at start;
// filled by the topology code before any CPU is started that way.
u32 cpuid_to_apicid[NR_CPUS];

// Each CPU's number lives in its per-CPU area (0 in the load area, so the
// boot CPU reads 0 from its first instruction on).
int smp_processor_id(void)
{
	return this_cpu_read(cpu_number);
}
}

// Interprocessor interrupts at kernel level: rescheduling and
// function-call requests to other CPUs, and the all-but-self send used to
// stop them, on top of the APIC driver's send operations.

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>

extern "C" {
// Set by "no_ipi_broadcast=": never use the all/all-but-self shorthands.
int apic_ipi_shorthand_off;
}

// Whether the shorthands may be used. A CPU that never booted may still sit
// in its firmware's wait loop where a broadcast would start it running, so
// the shorthands wait until every present CPU has come up once; a CPU that
// was taken offline since halts with interrupts off, where a broadcast only
// leaves the vector pending until the INIT that restarts it clears it.
DEFINE_STATIC_KEY_FALSE(apic_use_ipi_shorthand);


extern "C" void apic_smt_update(void)
{
	if (apic_ipi_shorthand_off || num_online_cpus() == 1 ||
	    !cpumask_equal(cpu_present_mask, &cpus_booted_once_mask))
		static_branch_disable(&apic_use_ipi_shorthand);
	else
		static_branch_enable(&apic_use_ipi_shorthand);
}

static int __init apic_ipi_shorthand(char *str)
{
	int v;
	if (!kstrtoint(str, 0, &v))
		apic_ipi_shorthand_off = v;
	return 1;
}
__setup("no_ipi_broadcast=", apic_ipi_shorthand);

static int __init print_ipi_mode(void)
{
	pr_info("IPI shorthand broadcast: %s\n", apic_ipi_shorthand_off ? "disabled" : "enabled");
	return 0;
}
late_initcall(print_ipi_mode);

extern "C" void apic_send_IPI_allbutself(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (static_branch_likely(&apic_use_ipi_shorthand))
		__apic_send_IPI_allbutself(vector);
	else
		__apic_send_IPI_mask_allbutself(cpu_online_mask, vector);
}

extern "C" void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online(cpu))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	__apic_send_IPI(cpu, RESCHEDULE_VECTOR);
}

extern "C" void native_send_call_func_single_ipi(int cpu)
{
	__apic_send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR);
}

extern "C" void native_send_call_func_ipi(const struct cpumask *mask)
{
	if (static_branch_likely(&apic_use_ipi_shorthand)) {
		unsigned int cpu = smp_processor_id();
		// The mask plus this CPU is every online CPU: a shorthand does.
		bool all_but_self = true, others = false;
		unsigned int c;
		for_each_online_cpu(c) {
			if (c == cpu)
				continue;
			others = true;
			if (!cpumask_test_cpu(c, mask))
				all_but_self = false;
		}
		if (all_but_self) {
			if (cpumask_test_cpu(cpu, mask))
				__apic_send_IPI_all(CALL_FUNCTION_VECTOR);
			else if (others)
				__apic_send_IPI_allbutself(CALL_FUNCTION_VECTOR);
			return;
		}
	}
	__apic_send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

// Interprocessor interrupts at kernel level: rescheduling and
// function-call requests to other CPUs, and the all-but-self send used to
// stop them, on top of the APIC driver's send operations.

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>

extern "C" {
// Set by "no_ipi_broadcast=": never use the all/all-but-self shorthands.
int apic_ipi_shorthand_off;
// Whether the shorthands may be used: only once every present CPU has
// come up at least once, which CPU bring-up decides.
bool apic_use_ipi_shorthand;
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
	if (apic_use_ipi_shorthand)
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
	if (apic_use_ipi_shorthand) {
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

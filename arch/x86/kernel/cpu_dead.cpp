// Taking a CPU out of service: on the way down it leaves the topology
// masks and the online mask, its interrupts move to the CPUs that stay and
// its vectors go offline; then its idle task parks it in a HLT loop with
// interrupts off, which only INIT / STARTUP (a new bring-up) or a reset
// ends.

#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/irq.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <asm/cpuinfo.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include "../../../init/boot_stages.h"

extern "C" {
void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_offline(void);
void apic_soft_disable(void);
void idle_task_exit(void);
int __wbinvd(void *dummy);
}

// Every interrupt aimed at this CPU is aimed at the CPUs that stay: at the
// online CPUs of its affinity, or at any online CPU when none of those is
// left. Per-CPU interrupts (the local timer) stay behind, unused.
static void fixup_irqs(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct cpumask mask;

	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (!desc)
			continue;
		struct irq_data *d = irq_desc_get_irq_data(desc);

		raw_spin_lock(&desc->lock);
		if (irqd_has(d, IRQD_PER_CPU) || !d->chip || !d->chip->irq_set_affinity ||
		    !cpumask_test_cpu(cpu, irq_data_get_effective_affinity_mask(d))) {
			raw_spin_unlock(&desc->lock);
			continue;
		}
		if (!cpumask_and(&mask, irq_data_get_affinity_mask(d), cpu_online_mask))
			cpumask_copy(&mask, cpu_online_mask);
		irq_do_set_affinity(d, &mask, true);
		raw_spin_unlock(&desc->lock);
	}
}

extern "C" {

void cpu_disable_common(void)
{
	int cpu = smp_processor_id();

	remove_siblinginfo(cpu);
	// Vector allocation never sees the CPU half gone.
	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, false);
	unlock_vector_lock();
	fixup_irqs();
	lapic_offline();
}

// On the dying CPU, in the stop-machine context with interrupts off.
int native_cpu_disable(void)
{
	cpu_disable_common();
	// Broadcast interrupts no longer reach it; INIT, NMI and STARTUP do.
	apic_soft_disable();
	return 0;
}

void play_dead_common(void)
{
	idle_task_exit();
	cpuhp_ap_report_dead();
	local_irq_disable();
}

__noreturn void hlt_play_dead(void)
{
	if (boot_cpu_data.x86 > 3)
		__wbinvd(nullptr);
	for (;;)
		native_halt();
}

void native_play_dead(void)
{
	play_dead_common();
	hlt_play_dead();
}

int __cpu_disable(void)
{
	return smp_ops.cpu_disable();
}

// On a CPU that stays, once the dying one reported itself dead.
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu)
{
	if (smp_ops.cleanup_dead_cpu)
		smp_ops.cleanup_dead_cpu(cpu);
	if (system_state == SYSTEM_RUNNING)
		pr_info("smpboot: CPU %u is now offline\n", cpu);
}

// The offline CPU's idle task ends here.
void arch_cpu_idle_dead(void)
{
	smp_ops.play_dead();
}

} // extern "C"

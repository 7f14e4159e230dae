// Taking a CPU out of service: unless the CPUs that stay lack room for its
// vectors, on the way down it leaves the topology masks and the online
// mask, its interrupts move to the CPUs that stay and its vectors go
// offline; then its idle task parks it in a HLT loop with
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
#include <asm/hw_irq.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include "../../../init/boot_stages.h"

extern "C" {
void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_offline(void);
int lapic_can_unplug_cpu(void);
void apic_soft_disable(void);
void idle_task_exit(void);
int __wbinvd(void *dummy);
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
	// The CPUs that stay must have room for this one's vectors.
	int ret = lapic_can_unplug_cpu();
	if (ret)
		return ret;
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

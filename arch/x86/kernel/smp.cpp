// CPU numbering on x86, the SMP operations table, the receiving side of
// the kernel's own interprocessor interrupts, and stopping the other CPUs
// for reboot, halt and panic.

#include <kavro/atomic.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/preempt.h>
#include <asm/smp.h>

DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);

extern "C" {
void apic_send_IPI_allbutself(unsigned int vector);

unsigned int nr_cpu_ids = 1;

// APIC IDs by CPU number, for CPUs that find their own number at start;
// filled by the topology code before any CPU is started that way.
u32 cpuid_to_apicid[NR_CPUS];

// Each CPU's number lives in its per-CPU area (0 in the load area, so the
// boot CPU reads 0 from its first instruction on).
int __raw_smp_processor_id(void)
{
	return this_cpu_read(cpu_number);
}

extern bool scheduler_running;

DEFINE_STATIC_KEY_FALSE(debug_preempt_checks);

// Reports a caller that may be preempted and moved: with preemption and
// interrupts on, not bound to one CPU and not pinned. Before the scheduler
// runs nothing can move it. Each calling site is reported once, and the
// report itself (which prints, and printing asks for the CPU) is not
// reported again.
static noinline void check_preemption_disabled(const char *what, void *caller)
{
	static void *reported[32];
	static atomic_t nr_reported = ATOMIC_INIT(0);
	static atomic_t reporting = ATOMIC_INIT(0);
	struct task_struct *p = current;

	if (preempt_count() || irqs_disabled() || !scheduler_running)
		return;
	if (p->nr_cpus_allowed == 1 || p->migration_disabled)
		return;
	if (atomic_cmpxchg(&reporting, 0, 1) != 0)
		return;
	int n = atomic_read(&nr_reported);
	bool seen = n >= (int)ARRAY_SIZE(reported);

	for (int i = 0; i < n && !seen; i++)
		seen = reported[i] == caller;
	if (!seen) {
		reported[n] = caller;
		atomic_set(&nr_reported, n + 1);
		pr_err("BUG: using %s() in preemptible [%08x] code: %s/%d\n", what, preempt_count(), p->comm,
		       p->pid);
		pr_err("caller is %pS\n", caller);
		dump_stack();
	}
	atomic_set(&reporting, 0);
}

int smp_processor_id(void)
{
	if (static_branch_unlikely(&debug_preempt_checks))
		check_preemption_disabled("smp_processor_id", __builtin_return_address(0));
	return this_cpu_read(cpu_number);
}

// The CPU number needs no set-up before the per-CPU areas: see above.
void smp_setup_processor_id(void) {}

void disable_local_APIC(void);

struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = nullptr,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cleanup_dead_cpu = nullptr,
	.poll_sync_state = nullptr,
	.kick_ap_alive = native_kick_ap,
	.cpu_disable = native_cpu_disable,
	.cpu_die = nullptr,
	.play_dead = native_play_dead,
	.stop_this_cpu = nullptr,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

void smp_prepare_boot_cpu(void)
{
	smp_ops.smp_prepare_boot_cpu();
}

void smp_prepare_cpus(unsigned int max_cpus)
{
	smp_ops.smp_prepare_cpus(max_cpus);
}

void smp_cpus_done(unsigned int max_cpus)
{
	smp_ops.smp_cpus_done(max_cpus);
}

void smp_send_reschedule(int cpu)
{
	smp_ops.smp_send_reschedule(cpu);
}

void arch_send_call_function_single_ipi(int cpu)
{
	smp_ops.send_call_func_single_ipi(cpu);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	smp_ops.send_call_func_ipi(mask);
}

void smp_send_stop(void)
{
	smp_ops.stop_other_cpus(0);
}
} // extern "C"

/* ---- Receiving ---- */

// Nothing to run: the interrupt's exit looks at the need-resched flag the
// sender set, and the preemption counter is told so here.
extern "C" void __sysvec_reschedule_ipi(struct pt_regs *regs)
{
	apic_eoi();
	inc_irq_stat(irq_resched_count);
	if (test_bit(TIF_NEED_RESCHED, &current->thread_info.flags))
		set_preempt_need_resched();
}

extern "C" void __sysvec_call_function(struct pt_regs *regs)
{
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
}

extern "C" void __sysvec_call_function_single(struct pt_regs *regs)
{
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
}

extern "C" void __sysvec_reboot(struct pt_regs *regs)
{
	apic_eoi();
	stop_this_cpu(nullptr);
}

/* ---- Stopping the other CPUs ---- */

static atomic_t stopping_cpu = ATOMIC_INIT(-1);
static struct cpumask cpus_stop_mask;
static bool smp_no_nmi_ipi;

static int __init nonmi_ipi_setup(char *str)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);

// The CPU leaves the stop mask and halts with interrupts off for good.
extern "C" __noreturn void stop_this_cpu(void *dummy)
{
	local_irq_disable();
	set_cpu_online((unsigned int)smp_processor_id(), false);
	disable_local_APIC();
	cpumask_clear_cpu((unsigned int)smp_processor_id(), &cpus_stop_mask);
	for (;;)
		asm volatile("hlt");
}

static int smp_stop_nmi_callback(unsigned int val, struct pt_regs *regs)
{
	// The stopping CPU also sees unrelated NMIs: it ignores them.
	if (smp_processor_id() == atomic_read(&stopping_cpu))
		return 1;
	stop_this_cpu(nullptr);
}

// Waits in steps of a microsecond until the stop mask empties; forever
// with a negative count.
static bool wait_for_stop_mask(long usecs)
{
	while (!cpumask_empty(&cpus_stop_mask)) {
		if (usecs >= 0 && usecs-- == 0)
			return false;
		udelay(1);
	}
	return true;
}

extern "C" void native_stop_other_cpus(int wait)
{
	unsigned int this_cpu;
	unsigned long flags;

	if (reboot_force)
		return;
	this_cpu = (unsigned int)smp_processor_id();
	int old = -1;
	if (!atomic_try_cmpxchg(&stopping_cpu, &old, (int)this_cpu))
		return;

	cpumask_copy(&cpus_stop_mask, cpu_online_mask);
	cpumask_clear_cpu(this_cpu, &cpus_stop_mask);

	if (!cpumask_empty(&cpus_stop_mask)) {
		apic_send_IPI_allbutself(REBOOT_VECTOR);
		// The caller's wait does not lengthen this: the NMI gets its turn.
		wait_for_stop_mask(1000000);
	}

	if (!cpumask_empty(&cpus_stop_mask)) {
		if (!smp_no_nmi_ipi &&
		    !register_nmi_handler(NMI_LOCAL, smp_stop_nmi_callback, NMI_FLAG_FIRST, "smp_stop")) {
			unsigned int cpu;

			pr_emerg("Shutting down cpus with NMI\n");
			for_each_cpu(cpu, &cpus_stop_mask)
				__apic_send_IPI((int)cpu, 2);
		}
		wait_for_stop_mask(wait ? -1 : 10000);
	}

	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);

	cpumask_clear(&cpus_stop_mask);
}

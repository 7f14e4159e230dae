// External-interrupt and system-vector handlers: the C side of every
// device vector, the architecture's own system vectors that no driver
// owns, the per-CPU vector tables, and bad-interrupt acknowledgement.

#include <kavro/bitops.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/irq_work.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>

extern "C" {
DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);
int irq_mis_count;
void (*x86_platform_ipi_callback)(void);
void __sysvec_error_interrupt(struct pt_regs *regs);
void __spurious_interrupt(struct pt_regs *regs, u32 vector);
void __sysvec_spurious_apic_interrupt(struct pt_regs *regs);
void __sysvec_apic_timer_interrupt(struct pt_regs *regs);
}

// The part of interrupt entry every vector shares: hard-interrupt
// context around the body, and pending softirqs run on the way out.
template <typename Body> static inline void run_irq_body(struct pt_regs *regs, Body body)
{
	irq_enter();
	this_cpu_write(irq_stat.kvm_cpu_l1tf_flush_l1d, 1);
	body();
	irq_exit();
}

extern "C" void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (__ratelimit(&rs))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	// The local APIC would wait for this end of interrupt for ever.
	apic_eoi();
}

static void __common_interrupt(struct pt_regs *regs, u32 vector)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct irq_desc *desc = __this_cpu_read(vector_irq[vector]);

	if (likely(!IS_ERR_OR_NULL(desc))) {
		desc->handle_irq(desc);
	} else {
		lock_vector_lock();
		desc = __this_cpu_read(vector_irq[vector]);
		if (!IS_ERR_OR_NULL(desc)) {
			unlock_vector_lock();
			desc->handle_irq(desc);
		} else if (desc == VECTOR_UNUSED) {
			static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
			if (__ratelimit(&rs))
				pr_emerg("No irq handler for %d.%u\n", smp_processor_id(), vector);
			unlock_vector_lock();
			apic_eoi();
		} else {
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
			unlock_vector_lock();
			apic_eoi();
		}
	}
	set_irq_regs(old_regs);
}

extern "C" void common_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u32 vector = (u8)error_code;
	run_irq_body(regs, [&] { __common_interrupt(regs, vector); });
}

extern "C" void spurious_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u32 vector = (u8)error_code;
	run_irq_body(regs, [&] { __spurious_interrupt(regs, vector); });
}

#define DEFINE_SYSVEC(name)                                                    \
	extern "C" void sysvec_##name(struct pt_regs *regs)                    \
	{                                                                      \
		run_irq_body(regs, [&] { __sysvec_##name(regs); });            \
	}

DEFINE_SYSVEC(error_interrupt)
DEFINE_SYSVEC(spurious_apic_interrupt)
DEFINE_SYSVEC(apic_timer_interrupt)

static void __sysvec_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	apic_eoi();
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	set_irq_regs(old_regs);
}
DEFINE_SYSVEC(x86_platform_ipi)

static void __sysvec_thermal(struct pt_regs *regs)
{
	inc_irq_stat(irq_thermal_count);
	// No thermal driver yet: none of these is expected.
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
	apic_eoi();
}
DEFINE_SYSVEC(thermal)

static void __sysvec_irq_work(struct pt_regs *regs)
{
	apic_eoi();
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
}
DEFINE_SYSVEC(irq_work)

extern "C" void arch_irq_work_raise(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	__apic_send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

extern "C" bool arch_irq_work_has_interrupt(void)
{
	return boot_cpu_has(X86_FEATURE_APIC);
}

// Interrupts run on the stack of whatever they interrupted; a separate
// per-CPU interrupt stack comes with the CPU bring-up work.
extern "C" int irq_init_percpu_irqstack(unsigned int cpu)
{
	return 0;
}

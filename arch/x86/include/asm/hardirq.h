/* Per-CPU interrupt statistics of the architecture. */
#pragma once

#include <kavro/types.h>
#include <kavro/percpu-defs.h>

typedef struct {
	u8 kvm_cpu_l1tf_flush_l1d;
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int kvm_posted_intr_ipis;
	unsigned int kvm_posted_intr_wakeup_ipis;
	unsigned int kvm_posted_intr_nested_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_deferred_error_count;
	unsigned int irq_hv_callback_count;
	unsigned int irq_hv_reenlightenment_count;
	unsigned int hyperv_stimer0_count;
} irq_cpustat_t;

extern "C" {
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
extern int irq_err_count;
extern int irq_mis_count;
}

#define inc_irq_stat(member) this_cpu_inc(irq_stat.member)

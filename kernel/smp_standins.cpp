// Stand-ins for cross-CPU calls and the boot CPU's SMP set-up, until other
// CPUs are brought up: only the boot CPU runs, so a call to it runs at once
// and the others are offline.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/smp.h>

#include "rcu/tree_services.h"
#include "../init/boot_stages.h"

extern "C" {

__weak void smp_setup_processor_id(void) {}
__weak void smp_prepare_boot_cpu(void) {}
__weak void call_function_init(void) {}

__weak int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;

	if (cpu != smp_processor_id())
		return -ENXIO;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

// Only the boot CPU runs: no other CPU to start, nothing queued by one.
__weak void smp_init(void) {}
__weak void flush_smp_call_function_queue(void) {}

} // extern "C"

// Rescheduling another CPU needs an interprocessor interrupt; with only
// the boot CPU running there is no other CPU to send one to.
extern "C" __weak void smp_send_reschedule(int cpu) {}

// Stand-in for interrupt work, until it runs: an item is only marked
// pending, so a second queueing of it is refused as the real one would
// refuse it while the first waits.

#include <kavro/compiler.h>
#include <kavro/standin.h>

#include "rcu/tree_services.h"

extern "C" {

__weak bool irq_work_queue(struct irq_work *work)
{
	STANDIN_WARN_ONCE("interrupt work does not run, the item stays pending");
	return !(__atomic_fetch_or(&work->flags, IRQ_WORK_PENDING, __ATOMIC_SEQ_CST) &
		 IRQ_WORK_PENDING);
}

__weak bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	return irq_work_queue(work);
}

} // extern "C"

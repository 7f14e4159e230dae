/*
 * The public RCU entry points of the kernel image while only the boot task
 * runs. Callbacks are queued on the boot CPU's list by the real enqueue
 * path; grace periods that invoke them need the grace-period thread, which
 * starts with the scheduler. A synchronous wait before the scheduler
 * starts is itself a grace period. Anything that would have to wait for a
 * grace period before then stops the kernel with a message naming it.
 *
 * The host build links the hosted grace-period engine instead; this file
 * goes away when the grace-period thread is started at boot.
 */
#include <kavro/kernel.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>

#include "rcu/tree.h"

extern "C" {

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu_common(head, func, false);
}

void synchronize_rcu(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		rcu_synchronize_before_scheduler();
		return;
	}
	panic("synchronize_rcu: no grace-period thread yet");
}

void rcu_barrier(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++)
		if (rcu_segcblist_n_cbs(&rcu_data_of((int)cpu)->cblist))
			panic("rcu_barrier: callbacks queued before grace periods run");
}

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	panic("kvfree_call_rcu: deferred freeing is not built yet");
}

} // extern "C"

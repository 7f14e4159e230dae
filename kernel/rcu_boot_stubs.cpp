/*
 * The public RCU entry points of the kernel image, and what tree RCU
 * needs from services that do not exist yet.
 *
 * The entry points live here rather than in kernel/rcu/ because the host
 * build links a stand-in grace-period engine under the same names for the
 * tests of RCU users; the tree RCU tests call the implementations below
 * them directly.
 *
 * The services are weak placeholders that are enough for the single boot
 * task: nothing can contend, no other CPU exists and no thread can be
 * created. The subsystems that own them (interrupt work, cross-CPU calls,
 * kernel threads, softirqs, the tick and the scheduler) replace them with
 * their real definitions without a change here. Reaching one that would
 * need a second task stops the kernel with a message naming it, as the
 * scheduler's own stand-ins do.
 */
#include <kavro/errno.h>
#include <kavro/err.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "rcu/tree.h"
#include "rcu/tree_kvfree.h"

#define NO_THREADS(what) panic("%s: called before kernel threads exist", what)

extern "C" {

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu_common(head, func, enable_rcu_lazy);
}

void synchronize_rcu(void)
{
	__synchronize_rcu();
}

void rcu_barrier(void)
{
	__rcu_barrier();
}

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	__kvfree_call_rcu(head, ptr);
}

/* Interrupt work: only marked pending until interrupt work runs. */
__weak bool irq_work_queue(struct irq_work *work)
{
	return !(__atomic_fetch_or(&work->flags, IRQ_WORK_PENDING, __ATOMIC_SEQ_CST) &
		 IRQ_WORK_PENDING);
}

__weak bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	return irq_work_queue(work);
}

/* One CPU: a call to it runs at once with interrupts off; others are offline. */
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

__weak struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
						  int node, const char *namefmt, ...)
{
	NO_THREADS("kthread_create_on_node");
}

__weak bool kthread_should_stop(void)
{
	return false;
}

__weak int kthread_stop(struct task_struct *k)
{
	NO_THREADS("kthread_stop");
}

__weak bool kthread_should_park(void)
{
	return false;
}

__weak void kthread_parkme(void) {}

__weak int kthread_park(struct task_struct *k)
{
	NO_THREADS("kthread_park");
}

__weak void kthread_unpark(struct task_struct *k)
{
	NO_THREADS("kthread_unpark");
}

/* With one task there is nobody to switch to. */
__weak void resched_cpu(int cpu) {}
__weak void set_tsk_need_resched(struct task_struct *t) {}
__weak void set_preempt_need_resched(void) {}
__weak void cond_resched(void) {}

__weak bool task_curr(const struct task_struct *p)
{
	return p == current;
}

__weak int task_cpu(const struct task_struct *p)
{
	return 0;
}

__weak bool idle_cpu(int cpu)
{
	return false;
}

__weak long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

__weak long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

/* Softirqs do not run yet; a raised one waits for them. */
__weak void open_softirq(int nr, void (*action)(void)) {}
__weak void raise_softirq(unsigned int nr) {}

__weak unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return 0;
}

/* No adaptive-tick CPUs. */
__weak void tick_dep_set_cpu(int cpu, int bit) {}
__weak void tick_dep_clear_cpu(int cpu, int bit) {}

__weak bool tick_nohz_full_cpu(int cpu)
{
	return false;
}

__weak void sched_show_task(struct task_struct *p) {}
__weak void dump_cpu_task(int cpu) {}

/* CPUs cannot come or go yet. */
__weak void cpus_read_lock(void) {}
__weak void cpus_read_unlock(void) {}

} // extern "C"

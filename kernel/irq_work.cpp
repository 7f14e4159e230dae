// irq_work: functions queued from any context, NMI included, and run soon
// in hard-interrupt context on the queueing CPU (or at the next tick).

#include <kavro/irq_work.h>
#include <kavro/hardirq.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>

extern "C" {

static DEFINE_PER_CPU(struct llist_head, raised_list);
static DEFINE_PER_CPU(struct llist_head, lazy_list);

bool tick_nohz_tick_stopped(void);

static bool irq_work_claim(struct irq_work *work)
{
	int oflags = atomic_fetch_or(IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK, &work->node.a_flags);
	// Already pending: it will run after our stores (the run path clears
	// PENDING before a full barrier).
	return !(oflags & IRQ_WORK_PENDING);
}

static void __irq_work_queue_local(struct irq_work *work)
{
	struct llist_head *list;
	bool rt_lazy_work = false;
	int work_flags = atomic_read(&work->node.a_flags);

	if (work_flags & IRQ_WORK_LAZY)
		list = this_cpu_ptr(&lazy_list);
	else
		list = this_cpu_ptr(&raised_list);

	if (!llist_add(&work->node.llist, list))
		return;	// an interrupt or the tick is already due

	if (!(work_flags & IRQ_WORK_LAZY) || rt_lazy_work || tick_nohz_tick_stopped())
		arch_irq_work_raise();
}

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	__irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(!cpu_online(cpu));
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	if (cpu != smp_processor_id()) {
		// Another CPU runs it from its call queue, told by an interrupt.
		WARN_ON_ONCE(in_nmi());
		__smp_call_single_queue(cpu, &work->node.llist);
	} else {
		__irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);

	if ((llist_empty(raised) || arch_irq_work_has_interrupt()) && llist_empty(lazy))
		return false;
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_single(void *arg)
{
	struct irq_work *work = static_cast<struct irq_work *>(arg);
	int flags;

	// The runner owns the item: clear PENDING so it can be claimed again,
	// and order that before reading what the claimer wrote.
	flags = atomic_read(&work->node.a_flags);
	flags &= ~IRQ_WORK_PENDING;
	atomic_set(&work->node.a_flags, flags);
	smp_mb();

	work->func(work);

	// Unless someone re-claimed it meanwhile, it is free again.
	(void)atomic_cmpxchg(&work->node.a_flags, flags, flags & ~IRQ_WORK_BUSY);
}

static void irq_work_run_list(struct llist_head *list)
{
	struct irq_work *work, *tmp;
	struct llist_node *llnode;

	BUG_ON(!irqs_disabled());

	if (llist_empty(list))
		return;

	llnode = llist_del_all(list);
	llist_for_each_entry_safe(work, tmp, llnode, node.llist)
		irq_work_single(work);
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);

	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_sync(struct irq_work *work)
{
	while (irq_work_is_busy(work))
		cpu_relax();
}

int irq_work_init_threads(void)
{
	return 0;
}

} // extern "C"

// Interrupt polling: per-CPU lists of scheduled poll instances, drained
// by a softirq within a budget per run. The scheduled bit arbitrates who
// owns an instance: the interrupt handler that scheduled it, the softirq
// polling it, or a disabler.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/irq_poll.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/preempt.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/barrier.h>

// The softirq service. Weak until the softirq code exists: without it no
// run is ever raised, and instances stay scheduled until it arrives.
extern "C" {
void open_softirq(int nr, void (*action)(void)) __attribute__((weak));
void raise_softirq_irqoff(unsigned int nr) __attribute__((weak));
void __raise_softirq_irqoff(unsigned int nr) __attribute__((weak));
}

namespace {

constexpr unsigned int IRQ_POLL_SOFTIRQ_NR = 5;

// One list per CPU of the scheduled instances, touched only on its own
// CPU with interrupts off (or for a dead CPU by the hot-unplug callback).
DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);

struct list_head *cpu_list(unsigned int cpu)
{
	struct list_head *list = per_cpu_ptr(&blk_cpu_iopoll, cpu);

	// Usable before set-up: a zeroed head is an empty list.
	if (!list->next)
		INIT_LIST_HEAD(list);
	return list;
}

struct list_head *this_cpu_list()
{
	return cpu_list(smp_processor_id());
}

void raise_irq_poll(bool wake)
{
	if (wake && raise_softirq_irqoff)
		raise_softirq_irqoff(IRQ_POLL_SOFTIRQ_NR);
	else if (__raise_softirq_irqoff)
		__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ_NR);
}

} // namespace

extern "C" void irq_poll_softirq(void)
{
	struct list_head *list = this_cpu_list();
	int rearm = 0, budget = irq_poll_budget;
	unsigned long start_time = jiffies;

	local_irq_disable();

	while (!list_empty(list)) {
		struct irq_poll *iop;
		int work, weight;

		// Yield when the budget is spent or a tick has passed.
		if (budget <= 0 || time_after(jiffies, start_time)) {
			rearm = 1;
			break;
		}

		local_irq_enable();

		// Only this CPU adds to or removes from the list, so the
		// first entry stays put while interrupts are on.
		iop = list_entry(list->next, struct irq_poll, list);

		weight = iop->weight;
		work = 0;
		if (test_bit(IRQ_POLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);

		budget -= work;

		local_irq_disable();

		// A poll that used its whole weight still belongs to us: it
		// did not complete itself. Rotate it to the tail, or finish
		// it when a disabler is waiting.
		if (work >= weight) {
			if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
				__irq_poll_complete(iop);
			else
				list_move_tail(&iop->list, list);
		}
	}

	if (rearm)
		raise_irq_poll(false);

	local_irq_enable();
}

extern "C" {

int irq_poll_budget = 256;

void irq_poll_sched(struct irq_poll *iop)
{
	unsigned long flags;

	if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
		return;
	if (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		return;

	local_irq_save(flags);
	list_add_tail(&iop->list, this_cpu_list());
	raise_irq_poll(true);
	local_irq_restore(flags);
}

void __irq_poll_complete(struct irq_poll *iop)
{
	list_del(&iop->list);
	smp_mb__before_atomic();
	clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_complete(struct irq_poll *iop)
{
	unsigned long flags;

	local_irq_save(flags);
	__irq_poll_complete(iop);
	local_irq_restore(flags);
}

void irq_poll_disable(struct irq_poll *iop)
{
	set_bit(IRQ_POLL_F_DISABLE, &iop->state);
	// Owning the scheduled bit means nobody polls the instance.
	while (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		mdelay(1);
	clear_bit(IRQ_POLL_F_DISABLE, &iop->state);
}

void irq_poll_enable(struct irq_poll *iop)
{
	BUG_ON(!test_bit(IRQ_POLL_F_SCHED, &iop->state));
	smp_mb__before_atomic();
	clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll_fn)
{
	memset(iop, 0, sizeof(*iop));
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll_fn;
}

int irq_poll_cpu_dead(unsigned int cpu)
{
	// The dead CPU's instances are polled here from now on.
	*preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
	barrier();
	local_irq_disable();
	struct list_head *dead = cpu_list(cpu);

	list_splice(dead, this_cpu_list());
	INIT_LIST_HEAD(dead);
	raise_irq_poll(false);
	local_irq_enable();
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
	return 0;
}

int __init irq_poll_setup(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		INIT_LIST_HEAD(per_cpu_ptr(&blk_cpu_iopoll, cpu));

	if (open_softirq)
		open_softirq(IRQ_POLL_SOFTIRQ_NR, irq_poll_softirq);
	// The hot-unplug callback is registered by the CPU hot-plug code
	// once it exists ("irq_poll:dead", CPUHP_IRQ_POLL_DEAD, no start-up
	// call for the CPUs already up).
	return 0;
}

} // extern "C"

subsys_initcall(irq_poll_setup);

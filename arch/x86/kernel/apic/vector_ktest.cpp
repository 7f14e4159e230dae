// In-kernel test of a vector move between two CPUs on the booted machine:
// the old vector stays reserved while the move is in progress, a second
// move is refused meanwhile, the first interrupt on the new CPU completes
// the move, and the old CPU's cleanup timer then releases the old vector.
// Runs with the SMP tests (it needs three CPUs). Also a managed line:
// shut down when its only CPU goes offline, started again on that CPU
// when it comes back.
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqdomain.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/numa.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <asm/hw_irq.h>

#include <kavro/ktest_cpu.h>

namespace {

volatile int move_calls;
volatile int move_cpu = -1;

irqreturn_t count_and_note_cpu(int, void *)
{
	// The CPU first: the test reads it as soon as it sees the call.
	move_cpu = raw_smp_processor_id();
	move_calls = move_calls + 1;
	return IRQ_HANDLED;
}

} // namespace

KTEST(smp, vector_move_keeps_the_old_vector_until_the_new_cpu_takes_the_interrupt)
{
	if (num_online_cpus() < 3)
		return;
	unsigned int a = cpumask_first(cpu_online_mask);
	unsigned int b = cpumask_next(a, cpu_online_mask);
	unsigned int c = cpumask_next(b, cpu_online_mask);

	struct irq_alloc_info info;
	init_irq_alloc_info(&info, cpumask_of(a));
	int irq = irq_domain_alloc_irqs(x86_vector_domain, 1, NUMA_NO_NODE, &info);
	KASSERT_GT(irq, 0, "no line in the vector domain: %d", irq);
	__irq_set_handler((unsigned int)irq, handle_edge_irq, 0, "edge");
	irq_modify_status((unsigned int)irq, IRQ_NOREQUEST | IRQ_NOAUTOEN, 0);
	KASSERT_EQ(request_irq((unsigned int)irq, count_and_note_cpu, 0, "ktest-move", nullptr), 0);

	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	struct irq_data *d = irq_domain_get_irq_data(x86_vector_domain, (unsigned int)irq);
	auto *apicd = static_cast<struct apic_chip_data *>(d->chip_data);
	unsigned long flags;

	// Start from CPU a.
	raw_spin_lock_irqsave(&desc->lock, flags);
	int err = irq_do_set_affinity(d, cpumask_of(a), false);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	KASSERT_EQ(err, 0);
	// Let any earlier move of the line finish and its old vector go.
	for (int i = 0; i < 200 && (apicd->prev_vector || !hlist_unhashed(&apicd->clist)); i++) {
		d->chip->irq_retrigger(d);
		schedule_timeout_uninterruptible(1);
	}
	KASSERT_EQ(apicd->cpu, a);
	unsigned int old = apicd->vector;

	raw_spin_lock_irqsave(&desc->lock, flags);
	err = irq_do_set_affinity(d, cpumask_of(b), false);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	KASSERT_EQ(err, 0);
	KEXPECT_EQ(apicd->cpu, b);
	KEXPECT_TRUE(apicd->move_in_progress, "the move is not in progress");
	KEXPECT_EQ(apicd->prev_vector, old);
	KEXPECT_EQ(apicd->prev_cpu, a);
	KEXPECT_TRUE(per_cpu(vector_irq, a)[old] == desc, "the old vector was given up at once");

	// No second move while the first is unfinished.
	raw_spin_lock_irqsave(&desc->lock, flags);
	err = irq_do_set_affinity(d, cpumask_of(c), false);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	KEXPECT_EQ(err, -EBUSY);

	// The interrupt arrives on the new CPU: the move completes, and a
	// tick later the old CPU releases the old vector.
	move_calls = 0;
	d->chip->irq_retrigger(d);
	for (int i = 0; i < 100000 && !move_calls; i++)
		udelay(10);
	KEXPECT_EQ(move_calls, 1);
	KEXPECT_EQ(move_cpu, (int)b);
	KEXPECT_FALSE(apicd->move_in_progress, "the interrupt on the new CPU did not complete the move");
	for (int i = 0; i < 200 && apicd->prev_vector; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(apicd->prev_vector, 0u, "the old vector was never released");
	KEXPECT_TRUE(per_cpu(vector_irq, a)[old] == VECTOR_UNUSED, "the old CPU's slot still names the line");

	free_irq((unsigned int)irq, nullptr);
	irq_domain_free_irqs((unsigned int)irq, 1);
}

namespace {

// Waits (bounded) for the retriggered line's handler and says where it ran.
int fire_and_wait(struct irq_data *d)
{
	move_calls = 0;
	move_cpu = -1;
	d->chip->irq_retrigger(d);
	for (int i = 0; i < 100000 && !move_calls; i++)
		udelay(10);
	return move_calls ? move_cpu : -1;
}

} // namespace

KTEST(cpuhp, managed_line_shuts_down_with_its_cpu_and_starts_again_when_it_returns)
{
	if (num_online_cpus() < 3)
		return;
	unsigned int cpu = ktest_offlinable_cpu();
	KASSERT_LT(cpu, nr_cpu_ids, "no other CPU may go offline");

	struct irq_affinity_desc aff = {};
	cpumask_copy(&aff.mask, cpumask_of(cpu));
	aff.is_managed = 1;
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, cpumask_of(cpu));
	int irq = __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, NUMA_NO_NODE, &info, false, &aff);
	KASSERT_GT(irq, 0, "no managed line in the vector domain: %d", irq);
	__irq_set_handler((unsigned int)irq, handle_edge_irq, 0, "edge");
	irq_modify_status((unsigned int)irq, IRQ_NOREQUEST | IRQ_NOAUTOEN, 0);
	KASSERT_EQ(request_irq((unsigned int)irq, count_and_note_cpu, 0, "ktest-managed", nullptr), 0);
	struct irq_data *d = irq_domain_get_irq_data(x86_vector_domain, (unsigned int)irq);
	KEXPECT_TRUE(irqd_affinity_is_managed(d), "the line is not managed");
	KEXPECT_EQ(fire_and_wait(d), (int)cpu, "before the offline");

	KASSERT_EQ(remove_cpu(cpu), 0);
	KEXPECT_TRUE(irqd_has(d, IRQD_MANAGED_SHUTDOWN), "the line was not shut down with its CPU");
	KEXPECT_FALSE(irqd_is_started(d), "the line still runs without its CPU");

	KASSERT_EQ(add_cpu(cpu), 0);
	KEXPECT_FALSE(irqd_has(d, IRQD_MANAGED_SHUTDOWN), "the line stayed shut down");
	KEXPECT_TRUE(irqd_is_started(d), "the line was not started again");
	KEXPECT_EQ(fire_and_wait(d), (int)cpu, "after the CPU came back");

	free_irq((unsigned int)irq, nullptr);
	irq_domain_free_irqs((unsigned int)irq, 1);
}

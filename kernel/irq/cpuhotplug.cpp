// Interrupts leaving a CPU that goes offline: every line aimed at it is
// given a target among the CPUs that stay, or shut down when it is managed
// and none of its CPUs is left.

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irq.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/smp.h>
#include "internals.h"

extern "C" {

// The architecture finishes a half-done vector move of the line; without
// one there is nothing to finish.
__weak void irq_force_complete_move(struct irq_desc *desc) {}

} // extern "C"

namespace {

// The line is aimed at this CPU (by its effective affinity, or by its
// affinity when the chip keeps no effective one).
bool migration_needed(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	const struct cpumask *m = irq_data_get_effective_affinity_mask(d);

	if (cpumask_empty(m))
		m = irq_data_get_affinity_mask(d);
	// Some other CPU is in the mask but none is online: a stale mask.
	bool others = cpumask_weight(m) > (cpumask_test_cpu(cpu, m) ? 1u : 0u);
	if (others && !cpumask_intersects(m, cpu_online_mask)) {
		pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
			cpumask_pr_args(m), d->irq, cpu);
		return true;
	}
	return cpumask_test_cpu(cpu, m);
}

bool migrate_one_irq(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	struct irq_chip *chip = d->chip;
	bool maskchip = !irqd_has(d, IRQD_MOVE_PCNTXT) && !irqd_irq_masked(d);
	bool brokeaff = false;

	if (!chip || !chip->irq_set_affinity) {
		pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
		return false;
	}
	irq_force_complete_move(desc);

	unsigned int cpu = (unsigned int)smp_processor_id();
	if (irqd_has(d, IRQD_PER_CPU) || !irqd_is_started(d) || !migration_needed(desc, cpu)) {
		irq_fixup_move_pending(desc, false);
		return false;
	}

	const struct cpumask *affinity = irq_fixup_move_pending(desc, true) ? desc->pending_mask
									    : irq_data_get_affinity_mask(d);
	if (maskchip && chip->irq_mask)
		chip->irq_mask(d);

	if (!cpumask_intersects(affinity, cpu_online_mask)) {
		if (irqd_affinity_is_managed(d)) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			irq_shutdown_and_deactivate(desc);
			return false;
		}
		affinity = cpu_online_mask;
		brokeaff = true;
	}

	// Never forced: the outgoing CPU must not be programmed again.
	int err = irq_do_set_affinity(d, affinity, false);
	if (err == -ENOSPC && !irqd_affinity_is_managed(d) && affinity != cpu_online_mask) {
		pr_debug("IRQ%u: set affinity failed for %*pbl, re-try with online CPUs\n", d->irq,
			 cpumask_pr_args(affinity));
		affinity = cpu_online_mask;
		brokeaff = true;
		err = irq_do_set_affinity(d, affinity, false);
	}
	if (err) {
		pr_warn_ratelimited("IRQ%u: set affinity failed(%d).\n", d->irq, err);
		brokeaff = false;
	}

	if (maskchip && chip->irq_unmask)
		chip->irq_unmask(d);
	return brokeaff;
}

} // namespace

extern "C" void irq_migrate_all_off_this_cpu(void)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		bool affinity_broken = migrate_one_irq(desc);
		raw_spin_unlock(&desc->lock);

		if (affinity_broken)
			printk_ratelimited(KERN_DEBUG "IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
	}
}

namespace {

// A managed line comes back with a CPU of its mask: started again when it
// was shut down for lack of CPUs, and its affinity set again so that the
// vector layer can place it on the new CPU.
void restore_managed_irq(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	const struct cpumask *affinity = irq_data_get_affinity_mask(d);

	if (!irqd_affinity_is_managed(d) || !desc->action || !d->chip ||
	    !cpumask_test_cpu(cpu, affinity))
		return;
	// Resume turns suspended lines back on itself.
	if (irqs_state(desc) & IRQS_SUSPENDED)
		return;
	if (irqd_has(d, IRQD_MANAGED_SHUTDOWN))
		irq_startup(desc, true, false);
	// No CPU is isolated from managed interrupts, so a line with a single
	// target never needs moving here.
	if (!irqd_has(d, IRQD_SINGLE_TARGET))
		irq_set_affinity_locked(d, affinity, false);
}

} // namespace

extern "C" int irq_affinity_online_cpu(unsigned int cpu)
{
	irq_lock_sparse();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		RawSpinLockIrqGuard g(&desc->lock);
		restore_managed_irq(desc, cpu);
	}
	irq_unlock_sparse();
	return 0;
}

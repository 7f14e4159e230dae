// Pending affinity changes: a chip that can only be reprogrammed from the
// line's own interrupt path (with the line masked) gets the new mask there,
// at the next interrupt, instead of from the caller's context.

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irq.h>
#include <kavro/printk.h>
#include "internals.h"

extern "C" {

// A pending move whose mask has no online CPU left is dropped; one with an
// online target is reported, and cleared when the caller takes it over.
bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear)
{
	struct irq_data *data = irq_desc_get_irq_data(desc);

	if (!irqd_has(data, IRQD_SETAFFINITY_PENDING))
		return false;
	if (cpumask_any_and(desc->pending_mask, cpu_online_mask) >= nr_cpu_ids) {
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
		return false;
	}
	if (force_clear)
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
	return true;
}

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_data *data = &desc->irq_data;
	struct irq_chip *chip = data->chip;

	if (!irqd_has(data, IRQD_SETAFFINITY_PENDING))
		return;
	irqd_clear(data, IRQD_SETAFFINITY_PENDING);

	if (irqd_has(data, IRQD_PER_CPU)) {
		WARN_ON(1);
		return;
	}
	if (cpumask_empty(desc->pending_mask) || !chip || !chip->irq_set_affinity)
		return;
	BUG_ON(!raw_spin_is_locked(&desc->lock));

	if (cpumask_any_and(desc->pending_mask, cpu_online_mask) < nr_cpu_ids) {
		// The vector layer is still releasing the previous move: try
		// again at the next interrupt.
		if (irq_do_set_affinity(data, desc->pending_mask, false) == -EBUSY) {
			irqd_set(data, IRQD_SETAFFINITY_PENDING);
			return;
		}
	}
	cpumask_clear(desc->pending_mask);
}

void __irq_move_irq(struct irq_data *idata)
{
	// The move is carried out on the top level of the hierarchy.
	struct irq_data *data = irq_desc_get_irq_data(irq_data_to_desc(idata));

	if (irqd_irq_disabled(data))
		return;
	bool masked = irqd_irq_masked(data);
	if (!masked)
		data->chip->irq_mask(data);
	irq_move_masked_irq(data);
	if (!masked)
		data->chip->irq_unmask(data);
}

} // extern "C"

// Resending an interrupt that arrived while its line could not run it:
// by the controller when it can retrigger, else from a tasklet that runs
// the line's flow handler.

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/list.h>
#include "internals.h"

static HLIST_HEAD(irq_resend_list);
static DEFINE_RAW_SPINLOCK(irq_resend_lock);

static void resend_irqs(struct tasklet_struct *unused)
{
	raw_spin_lock_irq(&irq_resend_lock);
	while (!hlist_empty(&irq_resend_list)) {
		struct irq_desc *desc =
			hlist_entry(irq_resend_list.first, struct irq_desc, resend_node);
		hlist_del_init(&desc->resend_node);
		raw_spin_unlock(&irq_resend_lock);
		desc->handle_irq(desc);
		raw_spin_lock(&irq_resend_lock);
	}
	raw_spin_unlock_irq(&irq_resend_lock);
}

static struct tasklet_struct resend_tasklet = {
	.next = nullptr,
	.state = 0,
	.count = ATOMIC_INIT(0),
	.use_callback = true,
	.callback = resend_irqs,
	.data = 0,
};

static int irq_sw_resend(struct irq_desc *desc)
{
	// A chained line's handler demultiplexes: it cannot be replayed.
	if (desc->action == &chained_action)
		return -EINVAL;
	{
		RawSpinLockGuard g(&irq_resend_lock);
		if (hlist_unhashed(&desc->resend_node))
			hlist_add_head(&desc->resend_node, &irq_resend_list);
	}
	tasklet_schedule(&resend_tasklet);
	return 0;
}

extern "C" void clear_irq_resend(struct irq_desc *desc)
{
	RawSpinLockGuard g(&irq_resend_lock);
	hlist_del_init(&desc->resend_node);
}

extern "C" void irq_resend_init(struct irq_desc *desc)
{
	INIT_HLIST_NODE(&desc->resend_node);
}

static int try_retrigger(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_retrigger &&
	    desc->irq_data.chip->irq_retrigger(&desc->irq_data))
		return 1;
	return irq_chip_retrigger_hierarchy(&desc->irq_data);
}

extern "C" int check_irq_resend(struct irq_desc *desc, bool inject)
{
	// A level line stays asserted: the controller raises it again by itself.
	if (irq_settings(desc) & IRQ_LEVEL) {
		irqs_state(desc) &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (irqs_state(desc) & IRQS_REPLAY)
		return -EBUSY;
	if (!(irqs_state(desc) & IRQS_PENDING) && !inject)
		return 0;
	irqs_state(desc) &= ~IRQS_PENDING;
	int err = 0;
	if (!try_retrigger(desc))
		err = irq_sw_resend(desc);
	if (!err)
		irqs_state(desc) |= IRQS_REPLAY;
	return err;
}

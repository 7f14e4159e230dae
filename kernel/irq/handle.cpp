// The event core: running a line's actions, waking threaded handlers,
// and the report for interrupts that have no usable handler.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include "internals.h"


static void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 1250, 5);
	if (!__ratelimit(&ratelimit))
		return;
	printk(KERN_DEFAULT "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc,
	       desc->depth, desc->irq_count, desc->irqs_unhandled);
	printk(KERN_DEFAULT "->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
	printk(KERN_DEFAULT "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk(KERN_DEFAULT "->action(): %p\n", desc->action);
	if (desc->action)
		printk(KERN_DEFAULT "->action->handler(): %p, %pS\n", desc->action->handler,
		       desc->action->handler);
	static const struct {
		bool core;
		unsigned int bit;
		const char *name;
	} flags[] = {
		{false, IRQ_LEVEL, "IRQ_LEVEL"},	{false, IRQ_PER_CPU, "IRQ_PER_CPU"},
		{false, IRQ_NOPROBE, "IRQ_NOPROBE"},	{false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
		{false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},	{false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
		{true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
		{true, IRQS_WAITING, "IRQS_WAITING"},	{true, IRQS_PENDING, "IRQS_PENDING"},
	};
	for (const auto &f : flags) {
		unsigned int word = f.core ? irqs_state(desc) : irq_settings(desc);
		if (word & f.bit)
			printk(KERN_DEFAULT "%14s set\n", f.name);
	}
}

extern "C" void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	print_irq_desc(irq, desc);
	kstat_incr_irq_this_cpu(irq);
	ack_bad_irq(irq);
}

// The irq_ack of the placeholder chip: a line with no controller fired.
extern "C" void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

extern "C" irqreturn_t no_action(int cpl, void *dev_id)
{
	return IRQ_NONE;
}

extern "C" void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	desc->threads_oneshot |= action->thread_mask;
	// Counted before the wake so that synchronisation cannot miss it.
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

extern "C" irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	for (struct irqaction *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler(irq, action->dev_id);
		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
			      action->handler))
			local_irq_disable();
		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_fn) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						irq, action->name);
			} else {
				__irq_wake_thread(desc, action);
			}
		}
		retval = (irqreturn_t)(retval | res);
	}
	return retval;
}

extern "C" irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t retval = __handle_irq_event_percpu(desc);
	add_interrupt_randomness(desc->irq_data.irq);
	if (!irq_settings_no_debug(desc))
		note_interrupt(desc, retval);
	return retval;
}

extern "C" irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	irqs_state(desc) &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	irqreturn_t ret = handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}

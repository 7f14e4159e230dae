// Spurious-interrupt detection: a line whose handlers keep saying "not
// mine" is disabled and from then on polled; misrouted interrupts can be
// looked for on the other shared lines.

#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/timer.h>
#include "internals.h"

extern "C" {
bool noirqdebug;
int irqfixup;
int irq_poll_cpu;
}

static atomic_t irq_poll_active;
static void poll_spurious_irqs(struct timer_list *unused);
static struct timer_list poll_spurious_irq_timer;

static constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;

// Armed when the first line is disabled, then for the rest of the
// system's life.
static void arm_poll_timer(void)
{
	if (!poll_spurious_irq_timer.function)
		timer_setup(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

// Runs one line's handlers as a poll; true when one of them handled it.
static bool try_one_irq(struct irq_desc *desc, bool force)
{
	RawSpinLockGuard g(&desc->lock);
	if (irq_settings(desc) & (IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
		return false;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		return false;
	struct irqaction *action = desc->action;
	if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
		return false;
	if (irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS)) {
		irqs_state(desc) |= IRQS_PENDING;
		return false;
	}
	bool handled = false;
	irqs_state(desc) |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			handled = true;
	} while ((irqs_state(desc) & IRQS_PENDING) && desc->action);
	irqs_state(desc) &= ~IRQS_POLL_INPROGRESS;
	return handled;
}

static bool misrouted_irq(unsigned int irq)
{
	bool ok = false;
	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();
	for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc || i == irq)
			continue;
		if (try_one_irq(desc, false))
			ok = true;
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

static void poll_spurious_irqs(struct timer_list *unused)
{
	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();
	for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc || !(READ_ONCE(irqs_state(desc)) & IRQS_SPURIOUS_DISABLED))
			continue;
		local_irq_disable();
		try_one_irq(desc, true);
		local_irq_enable();
	}
out:
	atomic_dec(&irq_poll_active);
	arm_poll_timer();
}

static void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = desc->irq_data.irq;
	if (action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD))
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	for (struct irqaction *a = desc->action; a; a = a->next) {
		printk(KERN_ERR "[<%p>] %ps", a->handler, a->handler);
		if (a->thread_fn)
			printk(KERN_CONT " threaded [<%p>] %ps", a->thread_fn, a->thread_fn);
		printk(KERN_CONT "\n");
	}
}

extern "C" void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	static int bogus_budget = 100;
	unsigned int irq;

	if ((irqs_state(desc) & IRQS_POLL_INPROGRESS) || (irq_settings(desc) & IRQ_IS_POLLED))
		return;
	if (action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
		if (bogus_budget > 0) {
			bogus_budget--;
			__report_bad_irq(desc, action_ret);
		}
		return;
	}

	if (action_ret & IRQ_WAKE_THREAD) {
		// Only threads were woken: judge by whether a thread handled
		// the previous interrupt, one interrupt late.
		if (action_ret == IRQ_WAKE_THREAD) {
			if (!(desc->threads_handled_last & (int)0x80000000)) {
				desc->threads_handled_last |= (int)0x80000000;
				return;
			}
			int handled = atomic_read(&desc->threads_handled) | (int)0x80000000;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~(int)0x80000000;
		}
	}

	if (action_ret == IRQ_NONE) {
		if (time_after(jiffies, desc->last_unhandled + HZ / 10))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	irq = desc->irq_data.irq;
	if (irqfixup && (action_ret == IRQ_NONE ||
			 (irqfixup >= 2 && (!irq || (desc->action &&
						     (desc->action->flags & IRQ_REQ_IRQPOLL)))))) {
		int ok = misrouted_irq(irq);
		if (action_ret == IRQ_NONE)
			desc->irqs_unhandled -= ok;
	}

	if (!desc->irqs_unhandled)
		return;
	desc->irq_count++;
	if (desc->irq_count < 100000)
		return;
	desc->irq_count = 0;
	if (desc->irqs_unhandled > 99900) {
		__report_bad_irq(desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		irqs_state(desc) |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
		arm_poll_timer();
	}
	desc->irqs_unhandled = 0;
}

static int __init noirqdebug_setup(char *str)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
	irqfixup = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
	irqfixup = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

// Flow handlers and chip helpers: how each kind of line talks to its
// controller around the event core, starting, stopping, enabling and
// disabling a line, the setters by number, and the helpers that forward
// an operation one level down a domain hierarchy.

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include "internals.h"

extern "C" void ack_bad(struct irq_data *data);

static unsigned int noop_ret(struct irq_data *data)
{
	return 0;
}
static void noop(struct irq_data *data) {}

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

extern "C" {
struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irqaction chained_action = {
	.handler = bad_chained_irq,
};
}

// Common steps of the flow handlers.

extern "C" void mask_irq(struct irq_desc *desc)
{
	if (irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		irq_state_set_masked(desc);
	}
}

extern "C" void unmask_irq(struct irq_desc *desc)
{
	if (!irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
	}
}

extern "C" void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

static void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		irq_state_set_masked(desc);
	} else {
		mask_irq(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

static void cond_unmask_irq(struct irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
	    !desc->threads_oneshot)
		unmask_irq(desc);
}

extern "C" bool irq_may_run(struct irq_desc *desc)
{
	// Without suspend support no line is ever armed as a wake-up source,
	// and a poll of another CPU is what spurious handling waits for.
	if (!irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED))
		return true;
	if (irqs_state(desc) & IRQS_POLL_INPROGRESS) {
		while (irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS)) {
			raw_spin_unlock(&desc->lock);
			cpu_relax();
			raw_spin_lock(&desc->lock);
		}
		return !desc->action ? false : true;
	}
	return false;
}

static void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	kstat_incr_irq_this_cpu(desc->irq_data.irq);
}

extern "C" {
DECLARE_PER_CPU(unsigned long, kstat_irqs_sum);
}

static void kstat_incr_percpu(struct irq_desc *desc)
{
	this_cpu_ptr(desc->kstat_irqs)->cnt++;
	this_cpu_add(kstat_irqs_sum, 1);
}

static bool irq_can_handle(struct irq_desc *desc)
{
	return desc->action && !irqd_irq_disabled(&desc->irq_data);
}

// Flow handlers.

extern "C" void handle_level_irq(struct irq_desc *desc)
{
	RawSpinLockGuard g(&desc->lock);
	mask_ack_irq(desc);
	if (!irq_may_run(desc))
		return;
	irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_can_handle(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	cond_unmask_irq(desc);
}

extern "C" void handle_edge_irq(struct irq_desc *desc)
{
	RawSpinLockGuard g(&desc->lock);
	irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_may_run(desc) || !irq_can_handle(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		mask_ack_irq(desc);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);

	do {
		if (!desc->action) {
			mask_irq(desc);
			return;
		}
		// Another edge came in while the handlers ran: replay it, with
		// the line unmasked again if the other CPU masked it.
		if ((irqs_state(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((irqs_state(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
}

static void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
	if (!(irqs_state(desc) & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
	    !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

extern "C" void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	RawSpinLockGuard g(&desc->lock);

	if (!irq_may_run(desc)) {
		if (irqd_has(&desc->irq_data, IRQD_RESEND_WHEN_IN_PROGRESS))
			irqs_state(desc) |= IRQS_PENDING;
		goto out;
	}
	irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_can_handle(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (irqs_state(desc) & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	if (irqs_state(desc) & IRQS_PENDING)
		check_irq_resend(desc, false);
	return;
out:
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_simple_irq(struct irq_desc *desc)
{
	RawSpinLockGuard g(&desc->lock);
	if (!irq_may_run(desc))
		return;
	irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_can_handle(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
}

extern "C" void handle_untracked_irq(struct irq_desc *desc)
{
	RawSpinLockGuard g(&desc->lock);
	if (!irq_may_run(desc))
		return;
	irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_can_handle(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		return;
	}
	irqs_state(desc) &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	__handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
}

extern "C" void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	irqreturn_t ret = IRQ_NONE;

	raw_spin_lock_irq(&desc->lock);
	irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_can_handle(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	atomic_inc(&desc->threads_active);
	raw_spin_unlock_irq(&desc->lock);

	for (struct irqaction *action = desc->action; action; action = action->next)
		ret = (irqreturn_t)(ret | action->thread_fn(action->irq, action->dev_id));
	if (!irq_settings_no_debug(desc))
		note_interrupt(desc, ret);
	if (atomic_dec_and_test(&desc->threads_active))
		wake_up(&desc->wait_for_threads);
}

extern "C" void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	kstat_incr_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	unsigned int irq = desc->irq_data.irq;

	kstat_incr_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action) {
		action->handler(irq, raw_cpu_ptr(action->percpu_dev_id));
	} else {
		unsigned int cpu = smp_processor_id();
		bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		pr_err_once("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq,
			    cpu);
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	kstat_incr_percpu(desc);
	action->handler(desc->irq_data.irq, action->dev_id);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	kstat_incr_percpu(desc);
	action->handler(desc->irq_data.irq, raw_cpu_ptr(action->percpu_dev_id));
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// Line state at chip level (descriptor lock held).

extern "C" int irq_activate(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (!irqd_affinity_is_managed(d))
		return irq_domain_activate_irq(d, false);
	return 0;
}

static int __irq_startup(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	int ret = 0;
	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->irq_startup) {
		ret = d->chip->irq_startup(d);
		irqd_clear(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		irq_enable(desc);
	}
	irqd_set(d, IRQD_IRQ_STARTED);
	return ret;
}

extern "C" int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = &desc->irq_data;
	const struct cpumask *aff = irq_data_get_affinity_mask(d);
	int ret = 0;

	desc->depth = 0;
	if (irqd_is_started(d)) {
		irq_enable(desc);
	} else if (irqd_affinity_is_managed(d)) {
		irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
		if (!cpumask_intersects(aff, cpu_online_mask)) {
			WARN_ON_ONCE(force);
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		if (WARN_ON(irq_domain_activate_irq(d, false))) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		irq_do_set_affinity(d, aff, false);
		ret = __irq_startup(desc);
	} else {
		if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP)
			irq_setup_affinity(desc);
		ret = __irq_startup(desc);
		if (!(d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP))
			irq_setup_affinity(desc);
	}
	if (resend)
		check_irq_resend(desc, false);
	return ret;
}

extern "C" int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

extern "C" void irq_shutdown(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (!irqd_is_started(d))
		return;
	clear_irq_resend(desc);
	desc->depth = 1;
	if (d->chip->irq_shutdown) {
		d->chip->irq_shutdown(d);
		irqd_set(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	irqd_clear(d, IRQD_IRQ_STARTED);
}

extern "C" void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

extern "C" void irq_enable(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (irqd_irq_disabled(d)) {
		irqd_clear(d, IRQD_IRQ_DISABLED);
		if (d->chip->irq_enable) {
			d->chip->irq_enable(d);
			irqd_clear(d, IRQD_IRQ_MASKED);
		} else {
			unmask_irq(desc);
		}
	} else {
		unmask_irq(desc);
	}
}

extern "C" void __irq_disable(struct irq_desc *desc, bool mask)
{
	struct irq_data *d = &desc->irq_data;
	if (irqd_irq_disabled(d)) {
		if (mask)
			mask_irq(desc);
		return;
	}
	irq_state_set_disabled(desc);
	if (d->chip->irq_disable) {
		d->chip->irq_disable(d);
		irq_state_set_masked(desc);
	} else if (mask) {
		mask_irq(desc);
	}
}

extern "C" void irq_disable(struct irq_desc *desc)
{
	__irq_disable(desc, irq_settings(desc) & IRQ_DISABLE_UNLAZY);
}

extern "C" void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	if (desc->irq_data.chip->irq_enable)
		desc->irq_data.chip->irq_enable(&desc->irq_data);
	else
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

extern "C" void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	if (desc->irq_data.chip->irq_disable)
		desc->irq_data.chip->irq_disable(&desc->irq_data);
	else
		desc->irq_data.chip->irq_mask(&desc->irq_data);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

extern "C" int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;

	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", desc->irq_data.irq,
			 chip ? (chip->name ? chip->name : "") : "unknown");
		return 0;
	}
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}
	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->irq_data, flags);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_clear(&desc->irq_data, IRQD_TRIGGER_MASK);
		irqd_set(&desc->irq_data, flags);
		fallthrough;
	case IRQ_SET_MASK_OK_NOCOPY:
		flags = irqd_get_trigger_type(&desc->irq_data);
		irq_settings(desc) = (irq_settings(desc) & ~IRQ_TYPE_SENSE_MASK) | flags;
		irqd_clear(&desc->irq_data, IRQD_LEVEL);
		irq_settings(desc) &= ~IRQ_LEVEL;
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings(desc) |= IRQ_LEVEL;
			irqd_set(&desc->irq_data, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags,
		       desc->irq_data.irq, chip->irq_set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

// Setters by number.

extern "C" int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	IrqDescLockGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip = const_cast<struct irq_chip *>(chip ? chip : &no_irq_chip);
	return 0;
}

extern "C" int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	IrqDescLockGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	return __irq_set_trigger(desc.get(), type);
}

extern "C" int irq_set_handler_data(unsigned int irq, void *data)
{
	IrqDescLockGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.handler_data = data;
	return 0;
}

extern "C" int irq_set_chip_data(unsigned int irq, void *data)
{
	IrqDescLockGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	return 0;
}

extern "C" struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

extern "C" void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	IrqDescLockGuard desc(irq, false, 0);
	if (!desc)
		return;
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	irq_settings(desc.get()) = (irq_settings(desc.get()) & ~(clr & _IRQF_MODIFY_MASK)) |
				   (set & _IRQF_MODIFY_MASK);
	struct irq_data *d = &desc->irq_data;
	unsigned int trigger = irqd_get_trigger_type(d);
	irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL |
			      IRQD_MOVE_PCNTXT);
	unsigned int s = irq_settings(desc.get());
	if (s & IRQ_NO_BALANCING)
		irqd_set(d, IRQD_NO_BALANCING);
	if (s & IRQ_PER_CPU)
		irqd_set(d, IRQD_PER_CPU);
	if (s & IRQ_MOVE_PCNTXT)
		irqd_set(d, IRQD_MOVE_PCNTXT);
	if (s & IRQ_LEVEL)
		irqd_set(d, IRQD_LEVEL);
	unsigned int tmp = s & IRQ_TYPE_SENSE_MASK;
	irqd_set(d, tmp != IRQ_TYPE_NONE ? tmp : trigger);
}

static void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
				 const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *d = &desc->irq_data;
		// Under a hierarchy the top level may be a placeholder; some
		// level must have a real chip.
		while (d && d->chip == &no_irq_chip)
			d = d->parent_data;
		if (WARN_ON(!d || (is_chained && desc->irq_data.chip == &no_irq_chip)))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irq_state_set_disabled(desc);
		if (is_chained) {
			desc->action = nullptr;
			WARN_ON(irq_chip_pm_put(&desc->irq_data));
		}
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		if (type != IRQ_TYPE_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		irq_settings(desc) |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_action;
		WARN_ON(irq_chip_pm_get(&desc->irq_data));
		irq_activate_and_startup(desc, true);
	}
}

extern "C" void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
				  const char *name)
{
	IrqDescLockGuard desc(irq, true, 0);
	if (!desc)
		return;
	__irq_do_set_handler(desc.get(), handle, is_chained, name);
}

extern "C" void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle,
						 void *data)
{
	IrqDescLockGuard desc(irq, true, 0);
	if (!desc)
		return;
	desc->irq_common_data.handler_data = data;
	__irq_do_set_handler(desc.get(), handle, 1, nullptr);
}

extern "C" void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
					      irq_flow_handler_t handle, const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

// Hierarchy helpers: the operation on the next level down.

extern "C" void irq_chip_enable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

extern "C" void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

extern "C" void irq_chip_ack_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_ack(data);
}

extern "C" void irq_chip_mask_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_mask(data);
}

extern "C" void irq_chip_mask_ack_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_mask_ack(data);
}

extern "C" void irq_chip_unmask_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_unmask(data);
}

extern "C" void irq_chip_eoi_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_eoi(data);
}

extern "C" int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest,
					    bool force)
{
	data = data->parent_data;
	if (data->chip->irq_set_affinity)
		return data->chip->irq_set_affinity(data, dest, force);
	return -ENOSYS;
}

extern "C" int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	data = data->parent_data;
	if (data->chip->irq_set_type)
		return data->chip->irq_set_type(data, type);
	return -ENOSYS;
}

extern "C" int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent_data;
	if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (data->chip->irq_set_wake)
		return data->chip->irq_set_wake(data, on);
	return -ENOSYS;
}

extern "C" int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data)
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	return 0;
}

extern "C" int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	for (struct irq_data *pos = data; pos; pos = pos->parent_data) {
		if (pos->chip && pos->chip->irq_compose_msi_msg) {
			pos->chip->irq_compose_msi_msg(pos, msg);
			return 0;
		}
	}
	return -ENOSYS;
}

// No domain has a power-managed device yet: nothing to resume or drop.
extern "C" int irq_chip_pm_get(struct irq_data *data)
{
	return 0;
}

extern "C" int irq_chip_pm_put(struct irq_data *data)
{
	return 0;
}

// Requesting and freeing interrupts, the handler threads, line enable and
// disable, synchronisation with running handlers, and affinity.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/topology.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include "../rcu/tree_services.h"
#include "internals.h"

extern "C" {
bool force_irqthreads_key;
}

static int __init setup_forced_irqthreads(char *arg)
{
	force_irqthreads_key = true;
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

static irqreturn_t irq_default_primary_handler(int irq, void *dev_id)
{
	return IRQ_WAKE_THREAD;
}

static irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

// Synchronisation.

static void __synchronize_hardirq(struct irq_desc *desc)
{
	bool inprogress;
	do {
		while (irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS))
			cpu_relax();
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

static void __synchronize_irq(struct irq_desc *desc)
{
	__synchronize_hardirq(desc);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

extern "C" bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	__synchronize_hardirq(desc);
	return !atomic_read(&desc->threads_active);
}

extern "C" void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		__synchronize_irq(desc);
}

extern "C" void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active))
		wake_up(&desc->wait_for_threads);
}

// Enable and disable.

extern "C" void __disable_irq(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

extern "C" void disable_irq_nosync(unsigned int irq)
{
	IrqDescLockGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (desc)
		__disable_irq(desc.get());
}

extern "C" void disable_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	synchronize_irq(irq);
}

extern "C" bool disable_hardirq(unsigned int irq)
{
	disable_irq_nosync(irq);
	return synchronize_hardirq(irq);
}

extern "C" void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
		WARN(1, "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
		break;
	case 1:
		if (irqs_state(desc) & IRQS_SUSPENDED)
			break;
		// The first enable of a line requested with NO_AUTOEN starts it.
		if (!irqd_is_started(&desc->irq_data))
			irq_activate_and_startup(desc, true);
		else
			irq_startup(desc, true, false);
		break;
	default:
		desc->depth--;
	}
}

extern "C" void enable_irq(unsigned int irq)
{
	IrqDescLockGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, "enable_irq before setup/request_irq: irq %u\n", irq))
		return;
	__enable_irq(desc.get());
}

extern "C" void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	IrqDescLockGuard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc.get(), type)) {
		WARN(1, "failed to set type for IRQ%d\n", irq);
		return;
	}
	irq_percpu_enable(desc.get(), cpu);
}

extern "C" void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	IrqDescLockGuard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (desc)
		irq_percpu_disable(desc.get(), cpu);
}

extern "C" bool irq_percpu_is_enabled(unsigned int irq)
{
	IrqDescLockGuard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	return desc && cpumask_test_cpu(smp_processor_id(), desc->percpu_enabled);
}

extern "C" int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	IrqDescLockGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	if (irqs_state(desc.get()) & IRQS_NMI)
		return -EINVAL;
	struct irq_chip *chip = desc->irq_data.chip;
	auto set_wake = [&](unsigned int v) -> int {
		if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
			return 0;
		return chip->irq_set_wake ? chip->irq_set_wake(&desc->irq_data, v) : -ENXIO;
	};
	int ret = 0;
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_wake(on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = set_wake(on);
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
	}
	return ret;
}

extern "C" int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	IrqDescLockGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data)
		if (d->chip && d->chip->irq_get_irqchip_state)
			return d->chip->irq_get_irqchip_state(d, which, state);
	return -EINVAL;
}

extern "C" bool irq_has_action(unsigned int irq)
{
	rcu_read_lock();
	struct irq_desc *desc = irq_to_desc(irq);
	bool res = desc && desc->action;
	rcu_read_unlock();
	return res;
}

extern "C" int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	IrqDescLockGuard desc(irq, false, 0);
	if (!desc || (irq_settings(desc.get()) & IRQ_NOREQUEST))
		return 0;
	if (!desc->action)
		return 1;
	return (desc->action->flags & irqflags & IRQ_REQ_SHARED) ? 1 : 0;
}

// Affinity.

extern "C" int irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irqd_has(&desc->irq_data, IRQD_PER_CPU | IRQD_NO_BALANCING) || !desc->irq_data.chip ||
	    !desc->irq_data.chip->irq_set_affinity)
		return 0;
	return 1;
}

extern "C" int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	// No CPU is isolated from managed interrupts here, so the mask is
	// taken as it is. Not forced, only its online CPUs are programmed;
	// forced, the caller's mask goes to the chip, offline CPUs included.
	int ret;
	if (force) {
		ret = chip->irq_set_affinity(data, mask, true);
	} else {
		struct cpumask online;
		if (!cpumask_and(&online, mask, cpu_online_mask))
			return -EINVAL;
		ret = chip->irq_set_affinity(data, &online, false);
	}
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(desc->irq_common_data.affinity, mask);
		fallthrough;
	case IRQ_SET_MASK_OK_NOCOPY:
		if (cpumask_empty(irq_data_get_effective_affinity_mask(data)))
			pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n",
				     chip->name, data->irq);
		irq_set_thread_affinity(desc);
		ret = 0;
	}
	return ret;
}

extern "C" int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	if (!data->chip || !data->chip->irq_set_affinity)
		return -EINVAL;
	// Lines that get their affinity on activation only remember it
	// until then.
	if (irqd_has(data, IRQD_AFFINITY_ON_ACTIVATE) && !irqd_is_activated(data)) {
		cpumask_copy(desc->irq_common_data.affinity, mask);
		irq_data_update_effective_affinity(data, mask);
		irqd_set(data, IRQD_AFFINITY_SET);
		return 0;
	}
	int ret = 0;
	// A chip reprogrammable from any context is programmed now; the others
	// (and any line with a move already pending) get it at the next
	// interrupt, with the line masked in its own handler. A vector layer
	// still releasing the previous move also makes it pending.
	if (irqd_has(data, IRQD_MOVE_PCNTXT) && !irqd_has(data, IRQD_SETAFFINITY_PENDING)) {
		ret = irq_do_set_affinity(data, mask, force);
		if (ret == -EBUSY && !force) {
			irqd_set(data, IRQD_SETAFFINITY_PENDING);
			cpumask_copy(desc->pending_mask, mask);
			ret = 0;
		}
	} else {
		irqd_set(data, IRQD_SETAFFINITY_PENDING);
		cpumask_copy(desc->pending_mask, mask);
	}
	// The notifier hears about it from process context; its work holds a
	// reference, dropped again when the work was already queued.
	if (struct irq_affinity_notify *notify = desc->affinity_notify) {
		kref_get(&notify->kref);
		if (!queue_work_on(WORK_CPU_UNBOUND, system_wq, &notify->work))
			kref_put(&notify->kref, notify->release);
	}
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

static int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	IrqDescLockGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	if (irqd_has(&desc->irq_data, IRQD_PER_CPU | IRQD_NO_BALANCING) ||
	    irqd_affinity_is_managed(&desc->irq_data))
		return -EINVAL;
	return irq_set_affinity_locked(&desc->irq_data, mask, force);
}

extern "C" int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}

extern "C" int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, true);
}

extern "C" int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity)
{
	{
		IrqDescLockGuard desc(irq, false, IRQ_GET_DESC_CHECK_GLOBAL);
		if (!desc)
			return -EINVAL;
		desc->affinity_hint = m;
	}
	if (m && setaffinity)
		irq_set_affinity(irq, m);
	return 0;
}

// The reservation scheme of the vector layer cannot take a new managed
// mask for a line that already has vectors.
extern "C" int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity)
{
	return -EOPNOTSUPP;
}

// The line's affinity at start-up: the one set before (or the managed
// one), kept while it still has an online CPU, else the default; within
// that the CPUs of the line's node when it has any of them.
static DEFINE_RAW_SPINLOCK(placement_lock);
static struct cpumask placement_mask;

extern "C" int irq_setup_affinity(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	const struct cpumask *set = irq_default_affinity;
	if (irqd_has(d, IRQD_PER_CPU | IRQD_NO_BALANCING) || !d->chip || !d->chip->irq_set_affinity)
		return 0;

	RawSpinLockIrqSaveGuard g(&placement_lock);
	if (irqd_affinity_is_managed(d) || irqd_has(d, IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(desc->irq_common_data.affinity, cpu_online_mask))
			set = desc->irq_common_data.affinity;
		else
			irqd_clear(d, IRQD_AFFINITY_SET);
	}
	cpumask_and(&placement_mask, cpu_online_mask, set);
	if (cpumask_empty(&placement_mask))
		cpumask_copy(&placement_mask, cpu_online_mask);
	int node = irq_data_get_node(d);
	if (node != NUMA_NO_NODE && node >= 0 && node < MAX_NUMNODES) {
		const struct cpumask *nodemask = cpumask_of_node(node);
		if (cpumask_intersects(&placement_mask, nodemask))
			cpumask_and(&placement_mask, &placement_mask, nodemask);
	}
	return irq_do_set_affinity(d, &placement_mask, false);
}

extern "C" void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->thread)
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
		if (action->secondary && action->secondary->thread)
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
	}
}

// The notifier's work: the mask the line is going to (a pending move's) or
// has, handed over outside the descriptor lock.
static void irq_affinity_notify(struct work_struct *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	cpumask_var_t mask;

	if (desc && zalloc_cpumask_var(&mask, GFP_KERNEL)) {
		{
			RawSpinLockIrqSaveGuard g(&desc->lock);
			if (irqd_has(&desc->irq_data, IRQD_SETAFFINITY_PENDING))
				cpumask_copy(mask, desc->pending_mask);
			else
				cpumask_copy(mask, desc->irq_common_data.affinity);
		}
		notify->notify(notify, mask);
		free_cpumask_var(mask);
	}
	kref_put(&notify->kref, notify->release);
}

extern "C" int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (irqs_state(desc) & IRQS_NMI))
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify);
	}
	struct irq_affinity_notify *old;
	{
		RawSpinLockIrqSaveGuard g(&desc->lock);
		old = desc->affinity_notify;
		desc->affinity_notify = notify;
	}
	if (old) {
		// A queued report holds a reference of its own.
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}

// Handler threads.

static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(irqs_state(desc) & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
	for (;;) {
		raw_spin_lock_irq(&desc->lock);
		// The hard handler runs right now on another CPU: let it
		// finish its masking before the unmask here.
		if (!irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS))
			break;
		raw_spin_unlock_irq(&desc->lock);
		cpu_relax();
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}
	raw_spin_unlock_irq(&desc->lock);
}

static int irq_thread(void *data)
{
	auto *action = static_cast<struct irqaction *>(data);
	struct irq_desc *desc = irq_to_desc(action->irq);

	set_bit(IRQTF_READY, &action->thread_flags);
	wake_up(&desc->wait_for_threads);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		bool run = test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags);
		if (kthread_should_stop() && !run)
			break;
		if (!run) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
		if (ret == IRQ_HANDLED)
			atomic_inc(&desc->threads_handled);
		irq_finalize_oneshot(desc, action);
		if (ret == IRQ_WAKE_THREAD && action->secondary && action->secondary->thread) {
			RawSpinLockIrqGuard g(&desc->lock);
			__irq_wake_thread(desc, action->secondary);
		}
		wake_threads_waitq(desc);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

extern "C" int setup_irq_thread(struct irqaction *action, unsigned int irq, bool secondary)
{
	struct task_struct *t = secondary
		? kthread_create_on_node(irq_thread, action, -1, "irq/%d-s-%s", irq, action->name)
		: kthread_create_on_node(irq_thread, action, -1, "irq/%d-%s", irq, action->name);
	if (IS_ERR(t))
		return PTR_ERR(t);
	action->thread = get_task_struct(t);
	set_bit(IRQTF_AFFINITY, &action->thread_flags);
	return 0;
}

static void wake_up_and_wait_for_irq_thread_ready(struct irq_desc *desc, struct irqaction *action)
{
	if (!action || !action->thread)
		return;
	wake_up_process(action->thread);
	wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

static void stop_action_threads(struct irqaction *action)
{
	for (struct irqaction *a = action; a; a = a == action ? action->secondary : nullptr) {
		if (a->thread) {
			kthread_stop(a->thread);
			put_task_struct(a->thread);
			a->thread = nullptr;
		}
	}
}

static int irq_setup_forced_threading(struct irqaction *new_)
{
	if (!force_irqthreads_key)
		return 0;
	if (new_->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return 0;
	if (new_->handler == irq_default_primary_handler)
		return 0;
	new_->flags |= IRQ_REQ_ONESHOT;
	if (new_->handler && new_->thread_fn) {
		auto *sec = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
		if (!sec)
			return -ENOMEM;
		sec->handler = irq_forced_secondary_handler;
		sec->thread_fn = new_->thread_fn;
		sec->dev_id = new_->dev_id;
		sec->irq = new_->irq;
		sec->name = new_->name;
		new_->secondary = sec;
	}
	set_bit(IRQTF_FORCED_THREAD, &new_->thread_flags);
	new_->thread_fn = new_->handler;
	new_->handler = irq_default_primary_handler;
	return 0;
}

// Installing an action.

static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_)
{
	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	new_->irq = irq;
	if (!(new_->flags & IRQ_REQ_TRIGGER_MASK))
		new_->flags |= irqd_get_trigger_type(&desc->irq_data);

	bool nested = irq_settings(desc) & IRQ_NESTED_THREAD;
	int ret = 0;
	if (nested) {
		if (!new_->thread_fn)
			return -EINVAL;
		new_->handler = irq_nested_primary_handler;
	} else if (!(irq_settings(desc) & IRQ_NOTHREAD)) {
		ret = irq_setup_forced_threading(new_);
		if (ret)
			return ret;
	}
	if (new_->thread_fn && !nested) {
		ret = setup_irq_thread(new_, irq, false);
		if (ret)
			return ret;
		if (new_->secondary) {
			ret = setup_irq_thread(new_->secondary, irq, true);
			if (ret)
				goto out_thread;
		}
	}
	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_->flags &= ~IRQ_REQ_ONESHOT;

	mutex_lock(&desc->request_mutex);
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	if (!desc->action && desc->irq_data.chip->irq_request_resources) {
		ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
			       new_->name, irq, desc->irq_data.chip->name);
			goto out_bus;
		}
	}

	{
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		struct irqaction *old = desc->action, **old_ptr = &desc->action;
		unsigned long thread_mask = 0;
		bool shared = old != nullptr;

		if (old) {
			if (irqs_state(desc) & IRQS_NMI) {
				pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n",
				       new_->name, irq, desc->irq_data.chip->name);
				ret = -EINVAL;
				goto out_unlock;
			}
			unsigned int oldtype;
			if (irqd_has(&desc->irq_data, IRQD_DEFAULT_TRIGGER_SET)) {
				oldtype = irqd_get_trigger_type(&desc->irq_data);
			} else {
				oldtype = new_->flags & IRQ_REQ_TRIGGER_MASK;
				irqd_set_trigger_type(&desc->irq_data, oldtype);
			}
			bool mismatch = !((old->flags & new_->flags) & IRQ_REQ_SHARED) ||
					(oldtype != (new_->flags & IRQ_REQ_TRIGGER_MASK));
			if ((old->flags & IRQ_REQ_ONESHOT) && (new_->flags & IRQ_REQ_COND_ONESHOT))
				new_->flags |= IRQ_REQ_ONESHOT;
			else if ((old->flags ^ new_->flags) & IRQ_REQ_ONESHOT)
				mismatch = true;
			if ((old->flags ^ new_->flags) & IRQ_REQ_PERCPU)
				mismatch = true;
			if (mismatch) {
				if (!(new_->flags & IRQ_REQ_PROBE_SHARED))
					pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n",
					       irq, new_->flags, new_->name, old->flags, old->name);
				ret = -EBUSY;
				goto out_unlock;
			}
			do {
				thread_mask |= old->thread_mask;
				old_ptr = &old->next;
				old = *old_ptr;
			} while (old);
		}

		if (new_->flags & IRQ_REQ_ONESHOT) {
			if (thread_mask == ~0UL) {
				ret = -EBUSY;
				goto out_unlock;
			}
			new_->thread_mask = 1UL << ffz(thread_mask);
		} else if (new_->handler == irq_default_primary_handler &&
			   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
			pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
			       new_->name, irq);
			ret = -EINVAL;
			goto out_unlock;
		}

		if (!shared) {
			if (new_->flags & IRQ_REQ_TRIGGER_MASK) {
				ret = __irq_set_trigger(desc, new_->flags & IRQ_REQ_TRIGGER_MASK);
				if (ret)
					goto out_unlock;
			}
			ret = irq_activate(desc);
			if (ret)
				goto out_unlock;
			irqs_state(desc) &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT |
					      IRQS_WAITING);
			irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
			if (new_->flags & IRQ_REQ_PERCPU) {
				irqd_set(&desc->irq_data, IRQD_PER_CPU);
				irq_settings(desc) |= IRQ_PER_CPU;
				if (new_->flags & IRQ_REQ_NO_DEBUG)
					irq_settings(desc) |= IRQ_NO_DEBUG;
			}
			if (noirqdebug)
				irq_settings(desc) |= IRQ_NO_DEBUG;
			if (new_->flags & IRQ_REQ_ONESHOT)
				irqs_state(desc) |= IRQS_ONESHOT;
			if (new_->flags & IRQ_REQ_NOBALANCING) {
				irq_settings(desc) |= IRQ_NO_BALANCING;
				irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
			}
			if (!(new_->flags & IRQ_REQ_NO_AUTOEN) && irq_settings_can_autoenable(desc)) {
				irq_startup(desc, true, false);
			} else {
				WARN_ON_ONCE(new_->flags & IRQ_REQ_SHARED);
				desc->depth = 1;
			}
		}

		*old_ptr = new_;
		desc->nr_actions++;
		if (new_->flags & IRQ_REQ_NO_SUSPEND)
			desc->no_suspend_depth++;
		if (new_->flags & IRQ_REQ_FORCE_RESUME)
			desc->force_resume_depth++;
		desc->irq_count = 0;
		desc->irqs_unhandled = 0;
		if (shared && (irqs_state(desc) & IRQS_SPURIOUS_DISABLED)) {
			irqs_state(desc) &= ~IRQS_SPURIOUS_DISABLED;
			__enable_irq(desc);
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		goto installed;

out_unlock:
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (!desc->action && desc->irq_data.chip->irq_release_resources)
			desc->irq_data.chip->irq_release_resources(&desc->irq_data);
		goto out_bus;
	}

installed:
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
	mutex_unlock(&desc->request_mutex);
	wake_up_and_wait_for_irq_thread_ready(desc, new_);
	wake_up_and_wait_for_irq_thread_ready(desc, new_->secondary);
	register_irq_proc(irq, desc);
	new_->dir = nullptr;
	register_handler_proc(irq, new_);
	return 0;

out_bus:
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
	mutex_unlock(&desc->request_mutex);
out_thread:
	stop_action_threads(new_);
	return ret;
}

extern "C" int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				    unsigned long irqflags, const char *devname, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
	    ((irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_NO_AUTOEN)) ||
	    (!(irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_COND_SUSPEND)) ||
	    ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND)))
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings(desc) & IRQ_NOREQUEST)
		return -EINVAL;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}
	auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = irqflags;
	action->name = devname;
	action->dev_id = dev_id;

	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

extern "C" int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
				       const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings(desc) & IRQ_NESTED_THREAD) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return !ret ? 1 : ret;
	}
	return request_irq(irq, handler, flags, name, dev_id);
}

extern "C" int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
				    const char *devname, void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (irq_settings(desc) & IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	if (flags && flags != IRQ_REQ_TIMER)
		return -EINVAL;
	auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action);
	}
	return ret;
}

extern "C" int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0)
		return ret;
	ret = __setup_irq(irq, desc, act);
	if (ret)
		irq_chip_pm_put(&desc->irq_data);
	return ret;
}

static struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return nullptr;
	struct irqaction *action;
	{
		RawSpinLockIrqSaveGuard g(&desc->lock);
		action = desc->action;
		if (!action || action->percpu_dev_id != dev_id) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			return nullptr;
		}
		if (!cpumask_empty(desc->percpu_enabled)) {
			WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq,
			     cpumask_first(desc->percpu_enabled));
			return nullptr;
		}
		desc->action = nullptr;
		irqs_state(desc) &= ~IRQS_NMI;
	}
	unregister_handler_proc(irq, action);
	irq_chip_pm_put(&desc->irq_data);
	return action;
}

extern "C" void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

extern "C" void free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	kfree(__free_percpu_irq(irq, dev_id));
}

extern "C" const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	mutex_lock(&desc->request_mutex);
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_bus_lock)
		chip->irq_bus_lock(&desc->irq_data);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irqaction **action_ptr = &desc->action, *action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			if (chip->irq_bus_sync_unlock)
				chip->irq_bus_sync_unlock(&desc->irq_data);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}
	*action_ptr = action->next;
	desc->nr_actions--;
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth--;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth--;
	if (!desc->action) {
		irq_settings(desc) &= ~IRQ_DISABLE_UNLAZY;
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (chip->irq_bus_sync_unlock)
		chip->irq_bus_sync_unlock(&desc->irq_data);

	__synchronize_irq(desc);
	stop_action_threads(action);

	if (!desc->action) {
		if (chip->irq_bus_lock)
			chip->irq_bus_lock(&desc->irq_data);
		{
			RawSpinLockIrqGuard g(&desc->lock);
			irq_domain_deactivate_irq(&desc->irq_data);
		}
		if (chip->irq_release_resources)
			chip->irq_release_resources(&desc->irq_data);
		if (chip->irq_bus_sync_unlock)
			chip->irq_bus_sync_unlock(&desc->irq_data);
	}
	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	unregister_handler_proc(irq, action);
	const char *name = action->name;
	kfree(action->secondary);
	kfree(action);
	return name;
}

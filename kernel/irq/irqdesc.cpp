// Interrupt descriptors: the number space, allocation and release of
// descriptor ranges, lookup with the descriptor lock, the per-CPU event
// counts and the entry points that run a line's flow handler by number.

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/kobject.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/sysfs.h>
#include <asm/page.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/maple_tree.h>
#include <kavro/nodemask.h>
#include <kavro/topology.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include "internals.h"

// The largest number of interrupts the descriptor space is sized for.
static constexpr int NR_IRQS_MAX = 524544;

extern "C" {
int nr_irqs = 16;
cpumask_var_t irq_default_affinity;
// Each CPU's total of all interrupts it handled.
DEFINE_PER_CPU(unsigned long, kstat_irqs_sum);
}

static struct maple_tree sparse_irqs = {
	.ma_lock = __SPIN_LOCK_UNLOCKED(sparse_irqs.ma_lock),
	.ma_flags = MT_FLAGS_ALLOC_RANGE,
	.ma_root = nullptr,
};
static DEFINE_MUTEX(sparse_irq_lock);

extern "C" void irq_lock_sparse(void)
{
	mutex_lock(&sparse_irq_lock);
}

extern "C" void irq_unlock_sparse(void)
{
	mutex_unlock(&sparse_irq_lock);
}

extern "C" struct irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<struct irq_desc *>(mtree_load(&sparse_irqs, irq));
}

static void irq_insert_desc(unsigned int irq, struct irq_desc *desc)
{
	WARN_ON(mtree_insert(&sparse_irqs, irq, desc, GFP_KERNEL) != 0);
}

static int irq_find_free_area(unsigned int from, unsigned int cnt)
{
	MA_STATE(mas, &sparse_irqs, 0, 0);
	if (mas_empty_area(&mas, from, INT_MAX, cnt))
		return -ENOSPC;
	return mas.index;
}

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
			      const struct cpumask *affinity, struct module *owner)
{
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	desc->status_use_accessors &= ~_IRQF_MODIFY_MASK;
	desc->status_use_accessors |= _IRQ_DEFAULT_INIT_FLAGS;
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->tot_count = 0;
	desc->name = nullptr;
	desc->owner = owner;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(desc->kstat_irqs, cpu)->cnt = 0;
	if (!affinity)
		affinity = irq_default_affinity;
	cpumask_copy(desc->irq_common_data.affinity, affinity);
	cpumask_clear(desc->pending_mask);
	desc->irq_common_data.node = node < 0 ? 0 : node;
}

// /sys/kernel/irq: a directory per descriptor once the base exists.
static struct kobject *irq_kobj_base;

static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	const char *p = "";
	ssize_t ret = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		unsigned int c = desc->kstat_irqs ? per_cpu_ptr(desc->kstat_irqs, cpu)->cnt : 0;
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%u", p, c);
		p = ",";
	}
	ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
	return ret;
}

static ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	RawSpinLockIrqGuard g(&desc->lock);
	if (desc->irq_data.chip && desc->irq_data.chip->name)
		return scnprintf(buf, PAGE_SIZE, "%s\n", desc->irq_data.chip->name);
	return 0;
}

static ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	RawSpinLockIrqGuard g(&desc->lock);
	if (desc->irq_data.domain)
		return scnprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)desc->irq_data.hwirq);
	return 0;
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	RawSpinLockIrqGuard g(&desc->lock);
	return scnprintf(buf, PAGE_SIZE, "%s\n", irqd_has(&desc->irq_data, IRQD_LEVEL) ? "level" : "edge");
}

static ssize_t wakeup_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	RawSpinLockIrqGuard g(&desc->lock);
	bool on = irqd_has(&desc->irq_data, IRQD_WAKEUP_STATE);
	return scnprintf(buf, PAGE_SIZE, "%s\n", on ? "enabled" : "disabled");
}

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	RawSpinLockIrqGuard g(&desc->lock);
	if (desc->name)
		return scnprintf(buf, PAGE_SIZE, "%s\n", desc->name);
	return 0;
}

static ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	const char *p = "";
	ssize_t ret = 0;

	RawSpinLockIrqGuard g(&desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%s", p, action->name);
		p = ",";
	}
	if (ret)
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
	return ret;
}

static struct kobj_attribute per_cpu_count_attr = __ATTR_RO(per_cpu_count);
static struct kobj_attribute chip_name_attr = __ATTR_RO(chip_name);
static struct kobj_attribute hwirq_attr = __ATTR_RO(hwirq);
static struct kobj_attribute type_attr = __ATTR_RO(type);
static struct kobj_attribute wakeup_attr = __ATTR_RO(wakeup);
static struct kobj_attribute name_attr = __ATTR_RO(name);
static struct kobj_attribute actions_attr = __ATTR_RO(actions);

static struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
	&wakeup_attr.attr,	  &name_attr.attr,	&actions_attr.attr, nullptr,
};
static const struct attribute_group irq_group = {.attrs = irq_attrs};
static const struct attribute_group *irq_groups[] = {&irq_group, nullptr};

static void free_masks(struct irq_desc *desc);

// The descriptor goes with its last reference: the tree's, dropped after a
// grace period, or a sysfs reader's.
static void irq_kobj_release(struct kobject *kobj)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	free_masks(desc);
	free_percpu(desc->kstat_irqs);
	kfree(desc);
}

static const struct kobj_type irq_kobj_type = {
	.release = irq_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = irq_groups,
};

static void irq_sysfs_add(int irq, struct irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
	else
		irqs_state(desc) |= IRQS_SYSFS;
}

static void irq_sysfs_del(struct irq_desc *desc)
{
	if (irqs_state(desc) & IRQS_SYSFS)
		kobject_del(&desc->kobj);
}

static int __init irq_sysfs_init(void)
{
	MutexGuard g(&sparse_irq_lock);
	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base)
		return -ENOMEM;
	for (int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			irq_sysfs_add(irq, desc);
	}
	return 0;
}
postcore_initcall(irq_sysfs_init);

static void free_masks(struct irq_desc *desc)
{
	free_cpumask_var(desc->pending_mask);
	free_cpumask_var(desc->irq_common_data.affinity);
	free_cpumask_var(desc->irq_common_data.effective_affinity);
}

static struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags,
				   const struct cpumask *affinity, struct module *owner)
{
	auto *desc = static_cast<struct irq_desc *>(kzalloc(sizeof(struct irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->kstat_irqs = alloc_percpu(struct irqstat);
	if (!desc->kstat_irqs)
		goto free_desc;
	if (!zalloc_cpumask_var(&desc->irq_common_data.affinity, GFP_KERNEL))
		goto free_kstat;
	if (!zalloc_cpumask_var(&desc->irq_common_data.effective_affinity, GFP_KERNEL))
		goto free_masks;
	if (!zalloc_cpumask_var(&desc->pending_mask, GFP_KERNEL))
		goto free_masks;

	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);
	desc_set_defaults(irq, desc, node, affinity, owner);
	irqd_set(&desc->irq_data, flags);
	irq_resend_init(desc);
	kobject_init(&desc->kobj, &irq_kobj_type);
	return desc;

free_masks:
	free_masks(desc);
free_kstat:
	free_percpu(desc->kstat_irqs);
free_desc:
	kfree(desc);
	return nullptr;
}

static void delayed_free_desc(struct rcu_head *rhp)
{
	struct irq_desc *desc = container_of(rhp, struct irq_desc, rcu);
	kobject_put(&desc->kobj);
}

static void free_desc(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unregister_irq_proc(irq, desc);
	irq_sysfs_del(desc);
	mtree_erase(&sparse_irqs, irq);
	// Readers that found it under RCU may still use it until their
	// read-side section ends.
	call_rcu(&desc->rcu, delayed_free_desc);
}

extern "C" int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
				 struct module *owner, const struct irq_affinity_desc *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if ((unsigned int)irq < from)
			return -EINVAL;
		from = irq;
	} else {
		from = arch_dynirq_lower_bound(from);
	}
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
	}

	MutexGuard g(&sparse_irq_lock);
	int start = irq_find_free_area(from, cnt);
	if (irq >= 0 && start != irq)
		return -EEXIST;
	if (start < 0)
		return start;
	if ((unsigned long)start + cnt > (unsigned long)nr_irqs) {
		if ((unsigned long)start + cnt > INT_MAX)
			return -ENOMEM;
		nr_irqs = start + cnt;
	}

	for (unsigned int i = 0; i < cnt; i++) {
		const struct cpumask *mask = nullptr;
		unsigned int flags = 0;
		int n = node;
		if (affinity) {
			flags = IRQD_AFFINITY_SET;
			if (affinity[i].is_managed)
				flags |= IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity[i].mask;
			n = cpu_to_node(cpumask_first(mask));
		}
		struct irq_desc *desc = alloc_desc(start + i, n, flags, mask, owner);
		if (!desc) {
			while (i--)
				free_desc(start + i);
			return -ENOMEM;
		}
		irq_insert_desc(start + i, desc);
		irq_sysfs_add(start + i, desc);
	}
	return start;
}

extern "C" void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
		return;
	MutexGuard g(&sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
}

extern "C" unsigned int irq_get_next_irq(unsigned int offset)
{
	rcu_read_lock();
	unsigned int found = nr_irqs;
	MA_STATE(mas, &sparse_irqs, offset, offset);
	if (offset < (unsigned int)nr_irqs && mas_find(&mas, nr_irqs - 1))
		found = mas.index;
	rcu_read_unlock();
	return found;
}

extern "C" struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
						unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
		bool want_percpu = (check & IRQ_GET_DESC_CHECK_PERCPU) == IRQ_GET_DESC_CHECK_PERCPU;
		if (want_percpu != irq_settings_is_per_cpu_devid(desc))
			return nullptr;
	}
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

extern "C" void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

extern "C" int handle_irq_desc(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	if (WARN_ON_ONCE(!in_hardirq() && irqd_has(&desc->irq_data, IRQD_HANDLE_ENFORCE_IRQCTX)))
		return -EPERM;
	desc->handle_irq(desc);
	return 0;
}

extern "C" int generic_handle_irq(unsigned int irq)
{
	return handle_irq_desc(irq_to_desc(irq));
}

extern "C" int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = handle_irq_desc(irq_to_desc(irq));
	local_irq_restore(flags);
	return ret;
}

extern "C" int generic_handle_domain_irq(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

extern "C" int generic_handle_domain_irq_safe(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
	local_irq_restore(flags);
	return ret;
}

extern "C" void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	this_cpu_ptr(desc->kstat_irqs)->cnt++;
	this_cpu_add(kstat_irqs_sum, 1);
	desc->tot_count++;
}

extern "C" unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? per_cpu_ptr(desc->kstat_irqs, cpu)->cnt : 0;
}

extern "C" unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask)
{
	if (!(desc->status_use_accessors & (IRQ_PER_CPU | IRQ_PER_CPU_DEVID)) &&
	    !(irqs_state(desc) & IRQS_NMI))
		return desc->tot_count;
	unsigned int sum = 0, cpu;
	for_each_cpu(cpu, cpumask)
		sum += per_cpu_ptr(desc->kstat_irqs, cpu)->cnt;
	return sum;
}

extern "C" unsigned int kstat_irqs_usr(unsigned int irq)
{
	rcu_read_lock();
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned int sum = desc && desc->kstat_irqs ? kstat_irqs_desc(desc, cpu_possible_mask) : 0;
	rcu_read_unlock();
	return sum;
}

extern "C" int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_modify_status(irq, 0,
			  IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

extern "C" int irq_set_percpu_devid(unsigned int irq)
{
	return irq_set_percpu_devid_partition(irq, nullptr);
}

extern "C" int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

static int __init irq_affinity_setup(char *str)
{
	alloc_bootmem_cpumask_var(&irq_default_affinity);
	if (cpulist_parse(str, irq_default_affinity))
		cpumask_clear(irq_default_affinity);
	// The boot CPU always takes interrupts: nothing else may be up yet.
	cpumask_set_cpu(smp_processor_id(), irq_default_affinity);
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

extern "C" void __init early_irq_init(void)
{
	int node = first_online_node_id();
	if (!irq_default_affinity)
		zalloc_cpumask_var(&irq_default_affinity, GFP_NOWAIT);
	if (cpumask_empty(irq_default_affinity))
		cpumask_setall(irq_default_affinity);

	int count = arch_probe_nr_irqs();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS_MAX, nr_irqs, count);
	if (count > nr_irqs)
		nr_irqs = count;

	for (int i = 0; i < count; i++) {
		struct irq_desc *desc = alloc_desc(i, node, 0, nullptr, nullptr);
		if (WARN_ON(!desc))
			break;
		irq_insert_desc(i, desc);
	}
	arch_early_irq_init();
}

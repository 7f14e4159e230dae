// Vector allocation: the root interrupt domain of the machine, which gives
// every device interrupt a vector on one target CPU through the vector
// matrix, the system and legacy vectors at boot, and the sizing of the
// interrupt-number space.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/irq_matrix.h>
#include <kavro/irqdomain.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/topology.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>

extern "C" {
struct irq_domain *x86_vector_domain;
void arch_early_ioapic_init(void);
}

static struct irq_matrix *vector_matrix;
static struct cpumask *vector_searchmask;
static DEFINE_RAW_SPINLOCK(vector_lock);

extern "C" void lock_vector_lock(void)
{
	raw_spin_lock(&vector_lock);
}

extern "C" void unlock_vector_lock(void)
{
	raw_spin_unlock(&vector_lock);
}

extern "C" void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

extern "C" void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

static struct apic_chip_data *apic_chip_data(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	return static_cast<struct apic_chip_data *>(irqd->chip_data);
}

extern "C" struct irq_cfg *irqd_cfg(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

extern "C" struct irq_cfg *irq_cfg(unsigned int irq)
{
	return irqd_cfg(irq_get_irq_data(irq));
}

static void apic_update_irq_cfg(struct irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	irq_data_update_effective_affinity(irqd, cpumask_of(cpu));
}

// The interrupt's vector moves to (newvec, newcpu). An interrupt may still
// be on its way to the old vector, so the old pair stays reserved until
// the first interrupt on the new CPU shows that the device uses the new
// one; only an old CPU that is offline gives its vector back at once.
static void apic_update_vector(struct irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	struct irq_desc *desc = irq_data_to_desc(irqd);
	bool managed = irqd_affinity_is_managed(irqd);

	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		if (cpu_online(apicd->cpu)) {
			WARN_ON_ONCE(apicd->cpu == newcpu);
			apicd->move_in_progress = true;
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
		} else {
			irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		}
	}
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	BUG_ON(!IS_ERR_OR_NULL(per_cpu(vector_irq, newcpu)[newvec]));
	per_cpu(vector_irq, newcpu)[newvec] = desc;
}

static void vector_assign_managed_shutdown(struct irq_data *irqd)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);
	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static int reserve_managed_vector(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	RawSpinLockIrqSaveGuard g(&vector_lock);
	apicd->is_managed = true;
	return irq_matrix_reserve_managed(vector_matrix, affmsk);
}

static void reserve_irq_vector_locked(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irqd_set(irqd, IRQD_CAN_RESERVE);
	vector_assign_managed_shutdown(irqd);
}

static int reserve_irq_vector(struct irq_data *irqd)
{
	RawSpinLockIrqSaveGuard g(&vector_lock);
	reserve_irq_vector_locked(irqd);
	return 0;
}

static int assign_vector_locked(struct irq_data *irqd, const struct cpumask *dest)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool resvd = apicd->has_reserved;
	unsigned int cpu = apicd->cpu;
	int vector = apicd->vector;

	// Already on a CPU of the mask: a move would gain nothing.
	if (vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	if (apicd->move_in_progress || !hlist_unhashed(&apicd->clist))
		return -EBUSY;
	vector = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, vector, cpu);
	apic_update_irq_cfg(irqd, vector, cpu);
	return 0;
}

static int assign_irq_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	RawSpinLockIrqSaveGuard g(&vector_lock);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	return assign_vector_locked(irqd, vector_searchmask);
}

static int assign_irq_vector_any_locked(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	int node = irq_data_get_node(irqd);

	if (node != NUMA_NO_NODE) {
		cpumask_and(vector_searchmask, cpumask_of_node(node), affmsk);
		if (!assign_vector_locked(irqd, vector_searchmask))
			return 0;
	}
	cpumask_and(vector_searchmask, affmsk, cpu_online_mask);
	if (!assign_vector_locked(irqd, vector_searchmask))
		return 0;
	if (node != NUMA_NO_NODE) {
		if (!assign_vector_locked(irqd, cpumask_of_node(node)))
			return 0;
	}
	return assign_vector_locked(irqd, cpu_online_mask);
}

static int assign_irq_vector_policy(struct irq_data *irqd, struct irq_alloc_info *info)
{
	if (irqd_affinity_is_managed(irqd))
		return reserve_managed_vector(irqd);
	if (info->mask)
		return assign_irq_vector(irqd, info->mask);
	return reserve_irq_vector(irqd);
}

static int assign_managed_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned int cpu;

	cpumask_and(vector_searchmask, dest, affmsk);
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, vector_searchmask))
		return 0;
	int vector = irq_matrix_alloc_managed(vector_matrix, vector_searchmask, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, vector, cpu);
	apic_update_irq_cfg(irqd, vector, cpu);
	return 0;
}

static void clear_irq_vector(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool managed = irqd_affinity_is_managed(irqd);
	unsigned int vector = apicd->vector;

	if (!vector)
		return;
	per_cpu(vector_irq, apicd->cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->cpu, vector, managed);
	apicd->vector = 0;

	vector = apicd->prev_vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->prev_cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->prev_cpu, vector, managed);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
	hlist_del_init(&apicd->clist);
}

static void x86_vector_deactivate(struct irq_domain *dom, struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;
	RawSpinLockIrqSaveGuard g(&vector_lock);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
}

static int activate_reserved(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int ret = assign_irq_vector_any_locked(irqd);
	if (!ret) {
		apicd->has_reserved = false;
		if (!irqd_has(irqd, IRQD_CAN_RESERVE))
			apicd->can_reserve = false;
	}
	if (!cpumask_subset(irq_data_get_effective_affinity_mask(irqd),
			    irq_data_get_affinity_mask(irqd)))
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	return ret;
}

static int activate_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	if (WARN_ON_ONCE(cpumask_empty(vector_searchmask))) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}
	int ret = assign_managed_vector(irqd, vector_searchmask);
	if (WARN_ON_ONCE(ret < 0))
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	return ret;
}

static int x86_vector_activate(struct irq_domain *dom, struct irq_data *irqd, bool reserve)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	RawSpinLockIrqSaveGuard g(&vector_lock);
	int ret = 0;
	if (!apicd->can_reserve && !apicd->is_managed)
		assign_irq_vector_any_locked(irqd);
	else if (reserve || irqd_has(irqd, IRQD_MANAGED_SHUTDOWN))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	return ret;
}

static void vector_free_reserved_and_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	if (apicd->has_reserved)
		irq_matrix_remove_reserved(vector_matrix);
	if (apicd->is_managed)
		irq_matrix_remove_managed(vector_matrix, dest);
}

static void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, virq + i);
		if (!irqd || !irqd->chip_data)
			continue;
		struct apic_chip_data *apicd;
		{
			RawSpinLockIrqSaveGuard g(&vector_lock);
			clear_irq_vector(irqd);
			vector_free_reserved_and_managed(irqd);
			apicd = static_cast<struct apic_chip_data *>(irqd->chip_data);
			irq_domain_reset_irq_data(irqd);
		}
		kfree(apicd);
	}
}

static bool vector_configure_legacy(unsigned int virq, struct irq_data *irqd,
				    struct apic_chip_data *apicd)
{
	bool realloc = false;
	apicd->vector = ISA_IRQ_VECTOR(virq);
	apicd->cpu = 0;

	RawSpinLockIrqSaveGuard g(&vector_lock);
	// The timer may be running already: keep its vector.
	if (irqd_is_activated(irqd)) {
		apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
	} else {
		apicd->can_reserve = true;
		irqd_set(irqd, IRQD_CAN_RESERVE);
		clear_irq_vector(irqd);
		realloc = true;
	}
	return realloc;
}

extern "C" {
extern struct irq_chip lapic_controller;
}

static int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq,
				 unsigned int nr_irqs, void *arg)
{
	auto *info = static_cast<struct irq_alloc_info *>(arg);
	int err;

	if (apic_is_disabled)
		return -ENXIO;
	// The cascade is never a device interrupt.
	if (WARN_ON_ONCE((info->flags & X86_IRQ_ALLOC_LEGACY) && virq == PIC_CASCADE_IR))
		return -EINVAL;

	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!irqd);
		int node = irq_data_get_node(irqd);
		WARN_ON_ONCE(irqd->chip_data);
		auto *apicd = static_cast<struct apic_chip_data *>(
			kzalloc(sizeof(struct apic_chip_data), GFP_KERNEL));
		if (!apicd) {
			err = -ENOMEM;
			goto error;
		}
		(void)node;
		INIT_HLIST_NODE(&apicd->clist);
		apicd->irq = virq + i;
		irqd->chip = &lapic_controller;
		irqd->chip_data = apicd;
		irqd->hwirq = virq + i;
		irqd_set(irqd, IRQD_SINGLE_TARGET | IRQD_HANDLE_ENFORCE_IRQCTX |
				       IRQD_AFFINITY_ON_ACTIVATE);

		if ((info->flags & X86_IRQ_ALLOC_LEGACY) &&
		    !vector_configure_legacy(virq + i, irqd, apicd))
			continue;

		err = assign_irq_vector_policy(irqd, info);
		if (err) {
			irqd->chip_data = nullptr;
			kfree(apicd);
			goto error;
		}
	}
	return 0;

error:
	x86_vector_free_irqs(domain, virq, nr_irqs);
	return err;
}

static bool x86_fwspec_is(struct irq_fwspec *fwspec, const char *prefix)
{
	if (fwspec->param_count != 1 || !fwspec->fwnode || fwspec->fwnode->ops != &irqchip_fwnode_ops)
		return false;
	const char *name = fwspec->fwnode->ops->get_name(fwspec->fwnode);
	size_t len = strlen(prefix);
	if (!name || strncmp(name, prefix, len))
		return false;
	unsigned long id = 0;
	const char *p = name + len;
	if (!*p)
		return false;
	for (; *p; p++) {
		if (*p < '0' || *p > '9')
			return false;
		id = id * 10 + (*p - '0');
	}
	return id == fwspec->param[0];
}

extern "C" bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec)
{
	return x86_fwspec_is(fwspec, "IO-APIC-");
}

extern "C" bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec)
{
	return x86_fwspec_is(fwspec, "HPET-MSI-");
}

static int x86_vector_select(struct irq_domain *d, struct irq_fwspec *fwspec,
			     enum irq_domain_bus_token bus_token)
{
	// IDs this large need interrupt remapping, which then owns the
	// IO-APIC and HPET lines.
	if (apic->max_apic_id >= 0x8000)
		return 0;
	return x86_fwspec_is_ioapic(fwspec) || x86_fwspec_is_hpet(fwspec);
}

static const struct irq_domain_ops x86_vector_domain_ops = {
	.select = x86_vector_select,
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};

// The lapic controller chip.

// Moves and the release of moved vectors.
//
// Each CPU keeps the records whose old vector lives on it and a timer that
// releases them a tick later, once its interrupt-request register shows
// nothing pending on the old vector.
struct vector_cleanup {
	struct hlist_head head;
	struct timer_list timer;
};

static DEFINE_PER_CPU(struct vector_cleanup, vector_cleanup);

static void free_moved_vector(struct apic_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;

	irq_matrix_free(vector_matrix, cpu, vector, apicd->is_managed);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	hlist_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
}

static bool vector_pending_in_irr(unsigned int vector)
{
	u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
	return irr & (1u << (vector % 32));
}

// Called with the vector lock held, on the CPU the list belongs to when
// the request register is checked.
static void __vector_cleanup(struct vector_cleanup *cl, bool check_irr)
{
	struct apic_chip_data *apicd;
	struct hlist_node *tmp;
	bool rearm = false;

	hlist_for_each_entry_safe(apicd, tmp, &cl->head, clist) {
		if (check_irr && vector_pending_in_irr(apicd->prev_vector)) {
			pr_warn_once("Moved interrupt pending in old target APIC %u\n", apicd->irq);
			rearm = true;
			continue;
		}
		free_moved_vector(apicd);
	}
	// Re-armed under the lock, so a record is never queued without a
	// pending timer or a pass running.
	if (rearm)
		mod_timer(&cl->timer, jiffies + 1);
}

static void vector_cleanup_callback(struct timer_list *tmr)
{
	struct vector_cleanup *cl = container_of(tmr, struct vector_cleanup, timer);
	RawSpinLockIrqGuard g(&vector_lock);
	__vector_cleanup(cl, true);
}

static void __vector_schedule_cleanup(struct apic_chip_data *apicd)
{
	unsigned int cpu = apicd->prev_cpu;
	RawSpinLockGuard g(&vector_lock);

	apicd->move_in_progress = 0;
	if (cpu_online(cpu)) {
		struct vector_cleanup *cl = per_cpu_ptr(&vector_cleanup, cpu);
		hlist_add_head(&apicd->clist, &cl->head);
		if (!timer_pending(&cl->timer)) {
			cl->timer.expires = jiffies + 1;
			add_timer_on(&cl->timer, (int)cpu);
		}
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", apicd->irq, cpu);
		free_moved_vector(apicd);
	}
}

extern "C" void vector_schedule_cleanup(struct irq_cfg *cfg)
{
	struct apic_chip_data *apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);
	if (apicd->move_in_progress)
		__vector_schedule_cleanup(apicd);
}

// In the interrupt's acknowledgement: an arrival on the new CPU completes
// the move; one on the old CPU completes nothing.
extern "C" void irq_complete_move(struct irq_cfg *cfg)
{
	struct apic_chip_data *apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);
	if (likely(!apicd->move_in_progress))
		return;
	if (apicd->cpu == (unsigned int)smp_processor_id())
		__vector_schedule_cleanup(apicd);
}

// A CPU going down, all others held: a move that involves this CPU is
// finished now, whether or not an interrupt arrived on the new vector.
extern "C" void irq_force_complete_move(struct irq_desc *desc)
{
	struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, irq_desc_get_irq(desc));
	if (!irqd)
		return;
	RawSpinLockGuard g(&vector_lock);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	if (!apicd || !apicd->prev_vector)
		return;
	unsigned int cpu = (unsigned int)smp_processor_id();
	if (cpu != apicd->cpu && cpu != apicd->prev_cpu)
		return;
	if (apicd->move_in_progress)
		pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", irqd->irq,
			apicd->prev_vector);
	free_moved_vector(apicd);
}

extern "C" void apic_ack_irq(struct irq_data *irqd)
{
	irq_move_irq(irqd);
	apic_eoi();
}

extern "C" void apic_ack_edge(struct irq_data *irqd)
{
	irq_complete_move(irqd_cfg(irqd));
	irq_move_irq(irqd);
	apic_eoi();
}

static int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool force)
{
	if (WARN_ON_ONCE(!irqd_is_activated(irqd)))
		return -EIO;
	RawSpinLockGuard g(&vector_lock);
	cpumask_and(vector_searchmask, dest, cpu_online_mask);
	int err = irqd_affinity_is_managed(irqd) ? assign_managed_vector(irqd, vector_searchmask)
						  : assign_vector_locked(irqd, vector_searchmask);
	return err ? err : IRQ_SET_MASK_OK;
}

static int apic_retrigger_irq(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	RawSpinLockIrqSaveGuard g(&vector_lock);
	__apic_send_IPI(apicd->cpu, apicd->vector);
	return 1;
}

extern "C" void x86_vector_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	// Destination bits 0-7 in address bits 12-19, bits 8-14 in the
	// extended-destination field (address bits 5-11).
	msg->address_hi = 0;
	msg->address_lo = 0xfee00000u | ((cfg->dest_apicid & 0xff) << 12) |
			  (((cfg->dest_apicid >> 8) & 0x7f) << 5);
	msg->data = cfg->vector;
}

extern "C" {
struct irq_chip lapic_controller = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
	.irq_compose_msi_msg = x86_vector_msi_compose_msg,
};
}

// Boot set-up.

extern "C" void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

extern "C" void __init lapic_update_legacy_vectors(void)
{
	// With an IO-APIC the legacy lines move over to it.
	if (nr_ioapics)
		return;
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			lapic_assign_legacy_vector(i, true);
}

extern "C" void __init lapic_assign_system_vectors(void)
{
	unsigned int vector = FIRST_EXTERNAL_VECTOR;
	for_each_set_bit_from(vector, system_vectors, NR_VECTORS)
		irq_matrix_assign_system(vector_matrix, vector, false);
	if (nr_legacy_irqs() > 1)
		lapic_assign_legacy_vector(PIC_CASCADE_IR, false);
	irq_matrix_online(vector_matrix);
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(i));
}

// A starting CPU's vector space: the matrix takes it into account, and its
// table knows no vector yet except the legacy ones the 8259 delivers when
// there is no IO-APIC. Called with the vector lock held.
extern "C" void lapic_online(void)
{
	irq_matrix_online(vector_matrix);
	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = VECTOR_UNUSED;
		unsigned int isairq = vector - ISA_IRQ_VECTOR(0);
		if (!nr_ioapics && vector >= ISA_IRQ_VECTOR(0) && isairq < (unsigned int)nr_legacy_irqs())
			desc = irq_to_desc(isairq);
		this_cpu_write(vector_irq[vector], desc);
	}
}

// A CPU going down: the old vectors waiting here are released without
// looking at the request register (the CPU has just forwarded what was
// pending), and its vectors leave the matrix.
extern "C" void lapic_offline(void)
{
	struct vector_cleanup *cl = this_cpu_ptr(&vector_cleanup);
	RawSpinLockGuard g(&vector_lock);

	__vector_cleanup(cl, false);
	irq_matrix_offline(vector_matrix);
	WARN_ON_ONCE(try_to_del_timer_sync(&cl->timer) < 0);
	WARN_ON_ONCE(!hlist_empty(&cl->head));
}

// May this CPU go? Only when the CPUs that stay have room for the vectors
// it carries.
extern "C" int lapic_can_unplug_cpu(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	RawSpinLockGuard g(&vector_lock);

	unsigned int tomove = irq_matrix_allocated(vector_matrix);
	unsigned int avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", cpu, tomove, avl);
		return -ENOSPC;
	}
	unsigned int rsvd = irq_matrix_reserved(vector_matrix);
	if (avl < rsvd)
		pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
	return 0;
}

extern "C" int __init arch_early_irq_init(void)
{
	struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_hierarchy(nullptr, 0, 0, fn, &x86_vector_domain_ops,
							nullptr);
	BUG_ON(!x86_vector_domain);
	irq_set_default_host(x86_vector_domain);
	vector_searchmask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	BUG_ON(!vector_searchmask);
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vector_cleanup *cl = per_cpu_ptr(&vector_cleanup, cpu);
		INIT_HLIST_HEAD(&cl->head);
		timer_setup(&cl->timer, vector_cleanup_callback, TIMER_PINNED);
	}
	arch_early_ioapic_init();
	return 0;
}

extern "C" int __init arch_probe_nr_irqs(void)
{
	if ((unsigned int)nr_irqs > NR_VECTORS * nr_cpu_ids)
		nr_irqs = NR_VECTORS * nr_cpu_ids;
	int nr = gsi_top + nr_legacy_irqs() + 8 * nr_cpu_ids;
	if (gsi_top <= NR_IRQS_LEGACY)
		nr += 8 * nr_cpu_ids;
	else
		nr += gsi_top * 16;
	if (nr < nr_irqs)
		nr_irqs = nr;
	return legacy_pic->probe();
}

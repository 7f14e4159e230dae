// IO-APIC interrupts: the per-IO-APIC interrupt domain, the routing entry
// of each pin as the vector domain composes it, the chips the flow
// handlers call, GSI mapping, and the boot set-up with the check that the
// timer really ticks through the route chosen for it.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqdomain.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mc146818rtc.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/mpspec.h>
#include <asm/tsc.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <kavro/string.h>
#include <kavro/topology.h>

extern "C" {
extern raw_spinlock_t ioapic_lock;
extern struct mpc_intsrc mp_irqs[];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[];
extern int apic_verbosity;
extern struct clock_event_device *global_clock_event;
unsigned long io_apic_irqs;
}

static DEFINE_MUTEX(ioapic_mutex);

struct irq_pin_list {
	struct list_head list;
	int apic, pin;
};

struct mp_chip_data {
	struct list_head irq_2_pin;
	struct IO_APIC_route_entry entry;
	bool is_level;
	bool active_low;
	bool isa_irq;
	u32 count;
};

static u8 ioapic_version(int apic)
{
	return io_apic_read_reg(apic, IO_APIC_REG_VERSION) & 0xff;
}

// Register access with ioapic_lock already held.

static void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	x86_apic_ops.io_apic_write(apic, 0x11 + 2 * pin, e.w2);
	x86_apic_ops.io_apic_write(apic, 0x10 + 2 * pin, e.w1);
}

static struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	struct IO_APIC_route_entry e;
	e.w1 = x86_apic_ops.io_apic_read(apic, 0x10 + 2 * pin);
	e.w2 = x86_apic_ops.io_apic_read(apic, 0x11 + 2 * pin);
	return e;
}

#define for_each_irq_pin(entry, head) list_for_each_entry(entry, head, list)

static bool add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return true;
	entry = static_cast<struct irq_pin_list *>(kzalloc(sizeof(*entry), GFP_ATOMIC));
	if (!entry) {
		pr_err("Cannot allocate irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return false;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return true;
}

static void __remove_pin_from_irq(struct mp_chip_data *data, int apic, int pin)
{
	struct irq_pin_list *entry, *tmp;
	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, list) {
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
	}
}

static void io_apic_modify_irq(struct mp_chip_data *data, bool masked)
{
	data->entry.masked = masked;
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin) {
		x86_apic_ops.io_apic_write(entry->apic, 0x10 + 2 * entry->pin, data->entry.w1);
		// The mask must have reached the IO-APIC before the caller
		// goes on: read something back.
		if (masked)
			x86_apic_ops.io_apic_read(entry->apic, 0x10 + 2 * entry->pin);
	}
}

static void mask_ioapic_irq(struct irq_data *irqd)
{
	auto *data = static_cast<struct mp_chip_data *>(irqd->chip_data);
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	io_apic_modify_irq(data, true);
}

static void unmask_ioapic_irq(struct irq_data *irqd)
{
	auto *data = static_cast<struct mp_chip_data *>(irqd->chip_data);
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	io_apic_modify_irq(data, false);
}

static unsigned int startup_ioapic_irq(struct irq_data *irqd)
{
	auto *data = static_cast<struct mp_chip_data *>(irqd->chip_data);
	unsigned int irq = irqd->irq;
	int was_pending = 0;
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	if (irq < (unsigned int)nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	io_apic_modify_irq(data, false);
	return was_pending;
}

// Ends a level interrupt at the IO-APIC itself; old IO-APICs without the
// EOI register clear the remote IRR by an edge/level flip.
static void __eoi_ioapic_pin(int apic, int pin, int vector)
{
	if (ioapic_version(apic) >= 0x20) {
		auto *base = reinterpret_cast<volatile u32 *>(
			__fix_to_virt(FIX_IO_APIC_BASE_0 + apic) + (mpc_ioapic_addr(apic) & 0xfff));
		base[0x40 / 4] = vector;
	} else {
		struct IO_APIC_route_entry entry = __ioapic_read_entry(apic, pin), entry1 = entry;
		entry1.masked = 1;
		entry1.is_level = 0;
		__ioapic_write_entry(apic, pin, entry1);
		__ioapic_write_entry(apic, pin, entry);
	}
}

static void eoi_ioapic_pin(int vector, struct mp_chip_data *data)
{
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
}

// Some pin of the line still waits for its end of interrupt.
static bool io_apic_level_ack_pending(struct mp_chip_data *data)
{
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		if (__ioapic_read_entry(entry->apic, entry->pin).irr)
			return true;
	return false;
}

static void ioapic_ack_level(struct irq_data *irqd)
{
	struct irq_cfg *cfg = irqd_cfg(irqd);
	auto *data = static_cast<struct mp_chip_data *>(irqd->chip_data);
	int i = cfg->vector;

	irq_complete_move(cfg);
	// A pending affinity change is made with the line masked, and only
	// once its remote IRR is clear: the entry must not change under an
	// interrupt still being acknowledged.
	bool moveit = irqd_has(irqd, IRQD_SETAFFINITY_PENDING);
	if (moveit && !irqd_irq_masked(irqd))
		mask_ioapic_irq(irqd);

	// A level interrupt accepted as edge (TMR bit clear) leaves the
	// remote IRR set: the local APIC's EOI will not reach the IO-APIC.
	unsigned int v = apic_read(APIC_TMR + ((i & ~0x1f) >> 1));
	apic_eoi();
	if (!(v & (1u << (i & 0x1f)))) {
		__atomic_fetch_add(&irq_mis_count, 1, __ATOMIC_RELAXED);
		eoi_ioapic_pin(cfg->vector, data);
	}

	if (moveit) {
		if (!io_apic_level_ack_pending(data))
			irq_move_masked_irq(irqd);
		if (!irqd_irq_masked(irqd))
			unmask_ioapic_irq(irqd);
	}
}

static void ioapic_ir_ack_level(struct irq_data *irqd)
{
	auto *data = static_cast<struct mp_chip_data *>(irqd->chip_data);
	apic_ack_irq(irqd);
	eoi_ioapic_pin(data->entry.vector, data);
}

// The routing entry takes vector and destination from the message the
// parent domain composes, so the same code serves remapped IO-APICs.
static void ioapic_setup_msg_from_msi(struct irq_data *irqd, struct IO_APIC_route_entry *entry)
{
	struct msi_msg msg;
	irq_chip_compose_msi_msg(irqd->parent_data, &msg);
	entry->vector = msg.data & 0xff;
	entry->delivery_mode = (msg.data >> 8) & 7;
	entry->dest_mode_logical = (msg.address_lo >> 2) & 1;
	// Bits 48-63: the remapping format bit and address bits 5-19
	// (extended destination and destination without remapping).
	u64 hi = ((u64)((msg.address_lo >> 4) & 1) << 48) |
		 ((u64)((msg.address_lo >> 5) & 0x7fff) << 49);
	u64 raw = ((u64)entry->w2 << 32 | entry->w1) & ~(0xffffULL << 48);
	raw |= hi;
	entry->w1 = (u32)raw;
	entry->w2 = (u32)(raw >> 32);
}

static void ioapic_configure_entry(struct irq_data *irqd)
{
	auto *data = static_cast<struct mp_chip_data *>(irqd->chip_data);
	ioapic_setup_msg_from_msi(irqd, &data->entry);
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, data->entry);
}

static int ioapic_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irqd->parent_data;
	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE)
		ioapic_configure_entry(irqd);
	return ret;
}

static int ioapic_irq_get_chip_state(struct irq_data *irqd, enum irqchip_irq_state which,
				     bool *state)
{
	if (which != IRQCHIP_STATE_ACTIVE)
		return -EINVAL;
	auto *mcd = static_cast<struct mp_chip_data *>(irqd->chip_data);
	*state = false;
	RawSpinLockGuard g(&ioapic_lock);
	struct irq_pin_list *p;
	for_each_irq_pin(p, &mcd->irq_2_pin) {
		struct IO_APIC_route_entry rentry = __ioapic_read_entry(p->apic, p->pin);
		if (rentry.irr && rentry.is_level) {
			*state = true;
			break;
		}
	}
	return 0;
}

static struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static struct irq_chip ioapic_ir_chip = {
	.name = "IR-IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ir_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

// The timer as a virtual-wire interrupt through LINT0.

static void mask_lapic_irq(struct irq_data *data)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(struct irq_data *data)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(struct irq_data *data)
{
	apic_eoi();
}

static struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

// The domain.

static void mp_register_handler(unsigned int irq, bool level)
{
	if (level)
		irq_modify_status(irq, 0, IRQ_LEVEL);
	else
		irq_modify_status(irq, IRQ_LEVEL, 0);
	__irq_set_handler(irq, level ? handle_fasteoi_irq : handle_edge_irq, 0,
			  level ? "fasteoi" : "edge");
}

static void mp_preconfigure_entry(struct mp_chip_data *data)
{
	struct IO_APIC_route_entry *entry = &data->entry;
	memset(entry, 0, sizeof(*entry));
	entry->is_level = data->is_level;
	entry->active_low = data->active_low;
	// Level lines start masked; an early edge is masked by the core.
	entry->masked = data->is_level;
}

static int ioapic_index_of(struct irq_domain *domain)
{
	return (int)(unsigned long)domain->host_data;
}

static int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			      void *arg)
{
	auto *info = static_cast<struct irq_alloc_info *>(arg);
	if (!info || nr_irqs > 1)
		return -EINVAL;
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -EINVAL;
	int ioapic = ioapic_index_of(domain);
	int pin = info->ioapic.pin;
	if (__irq_resolve_mapping(domain, (irq_hw_number_t)pin, nullptr))
		return -EEXIST;

	auto *data = static_cast<struct mp_chip_data *>(kzalloc(sizeof(struct mp_chip_data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	INIT_LIST_HEAD(&data->irq_2_pin);
	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}
	irq_data->hwirq = info->ioapic.pin;
	irq_data->chip = domain->parent == x86_vector_domain ? &ioapic_chip : &ioapic_ir_chip;
	irq_data->chip_data = data;

	if (info->ioapic.valid) {
		data->is_level = info->ioapic.is_level;
		data->active_low = info->ioapic.active_low;
	} else {
		int lvl, low;
		u32 gsi = mp_ioapic_gsi_routing(ioapic)->gsi_base + pin;
		if (acpi_get_override_irq(gsi, &lvl, &low) < 0) {
			lvl = 1;
			low = 1;
		}
		data->is_level = lvl;
		data->active_low = low;
	}
	if (!add_pin_to_irq_node(data, info->ioapic.valid ? info->ioapic.node : -1, ioapic, pin)) {
		irq_domain_free_irqs_parent(domain, virq, nr_irqs);
		kfree(data);
		return -ENOMEM;
	}
	mp_preconfigure_entry(data);
	mp_register_handler(virq, data->is_level);

	{
		unsigned long flags;
		local_irq_save(flags);
		if (virq < (unsigned int)nr_legacy_irqs())
			legacy_pic->mask(virq);
		local_irq_restore(flags);
	}
	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Preconfigured routing entry (%d-%d -> IRQ %d Level:%i ActiveLow:%i)\n",
		    ioapic, mpc_ioapic_id(ioapic), pin, virq, data->is_level, data->active_low);
	return 0;
}

static void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	BUG_ON(nr_irqs != 1);
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (irq_data && irq_data->chip_data) {
		auto *data = static_cast<struct mp_chip_data *>(irq_data->chip_data);
		__remove_pin_from_irq(data, ioapic_index_of(domain), (int)irq_data->hwirq);
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(irq_data->chip_data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int mp_irqdomain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool reserve)
{
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	ioapic_configure_entry(irq_data);
	return 0;
}

static void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data)
{
	// Masked and otherwise cleared: the low word first.
	struct IO_APIC_route_entry e = {};
	e.masked = 1;
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	x86_apic_ops.io_apic_write(ioapic_index_of(domain), 0x10 + 2 * irq_data->hwirq, e.w1);
	x86_apic_ops.io_apic_write(ioapic_index_of(domain), 0x11 + 2 * irq_data->hwirq, e.w2);
}

extern "C" {
const struct irq_domain_ops mp_ioapic_irqdomain_ops = {
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
};
}

static struct irq_domain *mp_ioapic_domain(int ioapic)
{
	return static_cast<struct irq_domain *>(mp_ioapic_irqdomain(ioapic));
}

static int mp_irqdomain_create(int ioapic)
{
	enum ioapic_domain_type type = mp_ioapic_domain_type(ioapic);
	if (type == IOAPIC_DOMAIN_INVALID)
		return 0;
	struct fwnode_handle *fn = irq_domain_alloc_named_id_fwnode("IO-APIC", mpc_ioapic_id(ioapic));
	if (!fn)
		return -ENOMEM;
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = fn;
	fwspec.param_count = 1;
	fwspec.param[0] = mpc_ioapic_id(ioapic);
	struct irq_domain *parent = irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_GENERIC_MSI);
	if (!parent) {
		irq_domain_free_fwnode(fn);
		return -ENODEV;
	}
	// The firmware-table parsers register without operations: the
	// IO-APIC domain's own are the only ones there are.
	const struct irq_domain_ops *ops = mp_ioapic_domain_ops(ioapic);
	if (!ops)
		ops = &mp_ioapic_irqdomain_ops;
	struct irq_domain *d = irq_domain_create_hierarchy(parent, 0, mp_ioapic_nr_pins(ioapic), fn, ops,
							   (void *)(unsigned long)ioapic);
	if (!d) {
		irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}
	mp_ioapic_set_irqdomain(ioapic, d);
	if (type == IOAPIC_DOMAIN_LEGACY || type == IOAPIC_DOMAIN_STRICT)
		ioapic_raise_dynirq_base(mp_ioapic_gsi_routing(ioapic)->gsi_end + 1);
	return 0;
}

// GSI and pin mapping.

static void ioapic_copy_alloc_attr(struct irq_alloc_info *dst, struct irq_alloc_info *src, u32 gsi,
				   int ioapic_idx, int pin)
{
	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->devid = mpc_ioapic_id(ioapic_idx);
	dst->ioapic.pin = pin;
	dst->ioapic.valid = 1;
	if (src && src->ioapic.valid) {
		dst->ioapic.node = src->ioapic.node;
		dst->ioapic.is_level = src->ioapic.is_level;
		dst->ioapic.active_low = src->ioapic.active_low;
	} else {
		dst->ioapic.node = NUMA_NO_NODE;
		int lvl, low;
		if (acpi_get_override_irq(gsi, &lvl, &low) >= 0) {
			dst->ioapic.is_level = lvl;
			dst->ioapic.active_low = low;
		} else {
			// PCI interrupts are level-triggered, active low.
			dst->ioapic.is_level = 1;
			dst->ioapic.active_low = 1;
		}
	}
}

static bool mp_check_pin_attr(int irq, struct irq_alloc_info *info)
{
	auto *data = static_cast<struct mp_chip_data *>(irq_get_chip_data(irq));
	// The boot-time mapping of a legacy line gives way to what firmware
	// says about the line once it is requested.
	if (irq < nr_legacy_irqs() && data->count == 1) {
		if (info->ioapic.is_level != data->is_level)
			mp_register_handler(irq, info->ioapic.is_level);
		data->entry.is_level = data->is_level = info->ioapic.is_level;
		data->entry.active_low = data->active_low = info->ioapic.active_low;
	}
	return data->is_level == info->ioapic.is_level && data->active_low == info->ioapic.active_low;
}

static int alloc_irq_from_domain(struct irq_domain *domain, int ioapic, u32 gsi,
				 struct irq_alloc_info *info)
{
	bool legacy = false;
	int irq = -1;
	switch (mp_ioapic_domain_type(ioapic)) {
	case IOAPIC_DOMAIN_LEGACY:
		if (!ioapic_initialized || gsi >= (u32)nr_legacy_irqs())
			irq = gsi;
		legacy = irq >= 0 && irq < nr_legacy_irqs();
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", mp_ioapic_domain_type(ioapic));
		return -1;
	}
	return __irq_domain_alloc_irqs(domain, irq, 1, info->ioapic.node, info, legacy, nullptr);
}

static int alloc_isa_irq_from_domain(struct irq_domain *domain, int irq, int ioapic, int pin,
				     struct irq_alloc_info *info)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	int node = info->ioapic.node;

	// The same legacy line on a second pin: it joins the first one.
	if (irq_data && irq_data->parent_data) {
		if (!mp_check_pin_attr(irq, info))
			return -EBUSY;
		if (!add_pin_to_irq_node(static_cast<struct mp_chip_data *>(irq_data->chip_data), node,
					 ioapic, info->ioapic.pin))
			return -ENOMEM;
	} else {
		info->flags |= X86_IRQ_ALLOC_LEGACY;
		irq = __irq_domain_alloc_irqs(domain, irq, 1, node, info, true, nullptr);
		if (irq >= 0) {
			irq_data = irq_domain_get_irq_data(domain, irq);
			static_cast<struct mp_chip_data *>(irq_data->chip_data)->isa_irq = true;
		}
	}
	return irq;
}

static int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
			     struct irq_alloc_info *info)
{
	struct irq_domain *domain = mp_ioapic_domain(ioapic);
	struct irq_alloc_info tmp;
	bool legacy = false;
	int irq;

	if (!domain)
		return -ENOSYS;
	if (idx >= 0 && test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci)) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = irq < nr_legacy_irqs();
		if (legacy && irq == PIC_CASCADE_IR)
			return -EINVAL;
	}

	MutexGuard g(&ioapic_mutex);
	if (!(flags & IOAPIC_MAP_ALLOC)) {
		if (!legacy && !__irq_resolve_mapping(domain, pin, (unsigned int *)&irq))
			irq = -ENOENT;
	} else {
		ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
		if (legacy) {
			irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
		} else if (!__irq_resolve_mapping(domain, pin, (unsigned int *)&irq)) {
			irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
		} else if (!mp_check_pin_attr(irq, &tmp)) {
			irq = -EBUSY;
		}
		if (irq >= 0) {
			auto *data = static_cast<struct mp_chip_data *>(
				irq_domain_get_irq_data(domain, irq)->chip_data);
			data->count++;
		}
	}
	return irq;
}

static int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = mp_ioapic_gsi_routing(ioapic)->gsi_base + pin;
	if (mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, nullptr);
}

extern "C" int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, void *info)
{
	if (!nr_ioapics)
		return -ENODEV;
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
		return -ENODEV;
	}
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	int idx = mp_irq_entry_for_pin(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -ENODEV;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags,
				 static_cast<struct irq_alloc_info *>(info));
}

extern "C" void mp_unmap_irq(int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	if (!irq_data || !irq_data->domain)
		return;
	auto *data = static_cast<struct mp_chip_data *>(irq_data->chip_data);
	if (!data || data->isa_irq)
		return;
	MutexGuard g(&ioapic_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs(irq, 1);
}

// Boot set-up.

extern "C" void __init arch_early_ioapic_init(void)
{
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
}

static void __init setup_IO_APIC_irqs(void)
{
	apic_printk(APIC_VERBOSE, KERN_DEBUG "Init IO_APIC IRQs\n");
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++) {
		for (int pin = 0; pin < mp_ioapic_nr_pins(ioapic); pin++) {
			int idx = mp_irq_entry_for_pin(ioapic, pin, mp_INT);
			if (idx < 0)
				apic_printk(APIC_VERBOSE, KERN_DEBUG "apic %d pin %d not connected\n",
					    mpc_ioapic_id(ioapic), pin);
			else
				pin_2_irq(idx, ioapic, pin, ioapic ? 0 : IOAPIC_MAP_ALLOC);
		}
	}
}

static bool io_apic_routed(unsigned int irq)
{
	return irq >= NR_IRQS_LEGACY || (io_apic_irqs & (1UL << irq));
}

static void __init init_IO_APIC_traps(void)
{
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		struct irq_cfg *cfg = irq_cfg(irq);
		if (io_apic_routed(irq) && cfg && !cfg->vector) {
			// Nothing routed it through an IO-APIC: back to the 8259
			// if it is a legacy line, else a line that cannot fire.
			if (irq < (unsigned int)nr_legacy_irqs())
				legacy_pic->make_irq(irq);
			else
				irq_set_chip(irq, &no_irq_chip);
		}
	}
}

// The timer test: more than four ticks within ten ticks' time.
static int __init timer_irq_works(void)
{
	if (no_timer_check)
		return 1;
	unsigned long t1 = jiffies;
	local_irq_enable();
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		u64 end = rdtsc() + 40000000000ULL / HZ;
		while (time_before_eq(jiffies, t1 + 4) && rdtsc() < end)
			cpu_relax();
	} else {
		for (int band = 1; band <= 11 && time_before_eq(jiffies, t1 + 4); band++)
			__delay(((1UL << band) * 10000000UL) / HZ);
	}
	local_irq_disable();
	return time_after(jiffies, t1 + 4);
}

// Some boards route the 8259's ExtINT through glue logic that only lets
// the acknowledge cycles through after the RTC has raised a few
// interrupts via a pin programmed as ExtINT.
static void __init unlock_ExtINT_logic(void)
{
	int pin = find_isa_irq_pin(8, mp_INT);
	if (pin == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	int apic = find_isa_irq_apic(8, mp_INT);
	if (apic == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	struct IO_APIC_route_entry entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin(apic, pin);

	u32 apic_id = read_apic_id();
	struct IO_APIC_route_entry entry1 = {};
	entry1.dest_mode_logical = 1;
	entry1.masked = 0;
	entry1.destid_0_7 = apic_id & 0xff;
	entry1.virt_destid_8_14 = apic_id >> 8;
	entry1.delivery_mode = APIC_DELIVERY_MODE_EXTINT;
	entry1.active_low = entry0.active_low;
	entry1.is_level = 0;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	// Register B's periodic-interrupt enable and C's periodic flag;
	// register A's rate field set to 6 (1024 Hz).
	constexpr unsigned char PIE = 0x40, PF = 0x40, RATE = 0x0f;
	unsigned char save_control = rtc_cmos_read(RTC_REG_B);
	unsigned char save_freq_select = rtc_cmos_read(RTC_REG_A);
	rtc_cmos_write((save_freq_select & ~RATE) | 0x6, RTC_REG_A);
	rtc_cmos_write(save_control | PIE, RTC_REG_B);

	int i = 100;
	while (i-- > 0) {
		mdelay(10);
		if ((rtc_cmos_read(RTC_REG_C) & PF) == PF)
			i -= 10;
	}
	rtc_cmos_write(save_control, RTC_REG_B);
	rtc_cmos_write(save_freq_select, RTC_REG_A);
	clear_IO_APIC_pin(apic, pin);
	ioapic_write_entry(apic, pin, entry0);
}

static void replace_pin_at_irq_node(struct mp_chip_data *data, int node, int oldapic, int oldpin,
				    int newapic, int newpin)
{
	struct irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	}
	add_pin_to_irq_node(data, node, newapic, newpin);
}

static int __init mp_alloc_timer_irq(int ioapic, int pin)
{
	struct irq_domain *domain = mp_ioapic_domain(ioapic);
	if (!domain)
		return -1;
	struct irq_alloc_info info;
	ioapic_copy_alloc_attr(&info, nullptr, 0, ioapic, pin);
	info.ioapic.is_level = 0;
	info.ioapic.active_low = 0;
	info.devid = mpc_ioapic_id(ioapic);
	info.ioapic.pin = pin;
	MutexGuard g(&ioapic_mutex);
	return alloc_isa_irq_from_domain(domain, 0, ioapic, pin, &info);
}

static void __init check_timer(void)
{
	struct irq_data *irq_data = irq_get_irq_data(0);
	struct mp_chip_data *data = irq_data ? static_cast<struct mp_chip_data *>(irq_data->chip_data)
					     : nullptr;
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	int node = cpu_to_node(0);
	int apic1, pin1, apic2, pin2;
	int no_pin1 = 0;

	if (!global_clock_event)
		return;

	local_irq_disable();
	legacy_pic->mask(0);
	// LINT0 as masked ExtINT while the IO-APIC route is tried.
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	pin1 = find_isa_irq_pin(0, mp_INT);
	apic1 = find_isa_irq_apic(0, mp_INT);
	ioapic_i8259_pin(&apic2, &pin2);
	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", cfg ? cfg->vector : 0,
		apic1, pin1, apic2, pin2);

	if (pin1 == -1) {
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = 1;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			mp_alloc_timer_irq(apic1, pin1);
			irq_data = irq_get_irq_data(0);
			data = static_cast<struct mp_chip_data *>(irq_data->chip_data);
		} else if (data && data->is_level) {
			unmask_ioapic_irq(irq_data);
		}
		irq_domain_deactivate_irq(irq_data);
		irq_domain_activate_irq(irq_data, false);
		if (timer_irq_works()) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, pin1);
			goto out;
		}
		local_irq_disable();
		clear_IO_APIC_pin(apic1, pin1);
		if (!no_pin1)
			pr_err("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

		pr_info("...trying to set up timer (IRQ0) through the 8259A ...\n");
		pr_info("..... (found apic %d pin %d) ...\n", apic2, pin2);
		if (data)
			replace_pin_at_irq_node(data, node, apic1, pin1, apic2, pin2);
		irq_domain_deactivate_irq(irq_data);
		irq_domain_activate_irq(irq_data, false);
		legacy_pic->unmask(0);
		if (timer_irq_works()) {
			pr_info("....... works.\n");
			goto out;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin(apic2, pin2);
		pr_info("....... failed.\n");
	}

	pr_info("...trying to set up timer as Virtual Wire IRQ...\n");
	irq_set_chip_and_handler_name(0, &lapic_chip, handle_edge_irq, "edge");
	apic_write(APIC_LVT0, APIC_DM_FIXED | (cfg ? cfg->vector : ISA_IRQ_VECTOR(0)));
	legacy_pic->unmask(0);
	if (timer_irq_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | (cfg ? cfg->vector : ISA_IRQ_VECTOR(0)));
	pr_info("..... failed.\n");

	pr_info("...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	legacy_pic->unmask(0);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	pr_info("..... failed :\n");
	if (x2apic_mode)
		pr_info("Perhaps problem with the pre-enabled x2apic mode\n"
			"Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
out:
	local_irq_enable();
}

extern "C" void __init setup_IO_APIC(void)
{
	if (ioapic_is_disabled || !nr_ioapics)
		return;
	io_apic_irqs = nr_legacy_irqs() ? ~(1UL << PIC_CASCADE_IR) : ~0UL;

	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++)
		BUG_ON(mp_irqdomain_create(ioapic));

	setup_IO_APIC_irqs();
	init_IO_APIC_traps();
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

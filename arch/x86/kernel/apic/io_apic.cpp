// IO-APIC registration: the table of IO-APICs firmware described, their
// register windows and GSI ranges, and the firmware's interrupt sources.

#include <kavro/bug.h>
#include <kavro/cache.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>
#include <kavro/bitops.h>

extern "C" {
int nr_ioapics;
u32 gsi_top;
int noioapicquirk;
int noioapicreroute;
bool ioapic_is_disabled;
int no_timer_check;
int disable_timer_pin_1;
int ioapic_initialized;
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
}

namespace {

struct ioapic {
	int nr_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	void *irqdomain;
	struct resource *iomem_res;
};

struct ioapic ioapics[MAX_IO_APICS];
unsigned int ioapic_dynirq_base;
struct resource *ioapic_resources;

// The registers of one IO-APIC: an index register and a data window.
struct io_apic_regs {
	unsigned int index;
	unsigned int unused[3];
	unsigned int data;
};

} // namespace

extern "C" {
// Every IO-APIC register access (the index/data pair) and every change of
// a cached routing entry happens under it.
DEFINE_RAW_SPINLOCK(ioapic_lock);
}

static void native_io_apic_set_fixmap(unsigned int idx, u64 phys);

extern "C" unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	auto *io = reinterpret_cast<volatile struct io_apic_regs *>(
		__fix_to_virt(FIX_IO_APIC_BASE_0 + apic) + (mpc_ioapic_addr(apic) & 0xfff));
	io->index = reg;
	return io->data;
}

static void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	auto *io = reinterpret_cast<volatile struct io_apic_regs *>(
		__fix_to_virt(FIX_IO_APIC_BASE_0 + apic) + (mpc_ioapic_addr(apic) & 0xfff));
	io->index = reg;
	io->data = value;
}

extern "C" {
struct x86_apic_ops x86_apic_ops = {
	.io_apic_read = native_io_apic_read,
	.io_apic_write = native_io_apic_write,
	.io_apic_set_fixmap = native_io_apic_set_fixmap,
};
}

static void native_io_apic_set_fixmap(unsigned int idx, u64 phys)
{
	if (phys)
		set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), phys);
	else
		clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
}

static unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	return x86_apic_ops.io_apic_read(apic, reg);
}

static void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	x86_apic_ops.io_apic_write(apic, reg, value);
}

extern "C" void io_apic_write_reg(unsigned int apic, unsigned int reg, unsigned int value)
{
	io_apic_write(apic, reg, value);
}

extern "C" unsigned int io_apic_read_reg(unsigned int apic, unsigned int reg)
{
	return io_apic_read(apic, reg);
}

extern "C" void ioapic_table_reset(void)
{
	memset(ioapics, 0, sizeof(ioapics));
	nr_ioapics = 0;
	gsi_top = 0;
	ioapic_dynirq_base = 0;
	ioapic_initialized = 0;
	ioapic_resources = nullptr;
}

extern "C" void mp_irqs_reset(void)
{
	memset(mp_irqs, 0, sizeof(mp_irqs));
	mp_irq_entries = 0;
	memset(mp_bus_not_pci, 0, sizeof(mp_bus_not_pci));
}

extern "C" int mpc_ioapic_id(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicid;
}

extern "C" unsigned int mpc_ioapic_addr(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicaddr;
}

extern "C" struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx)
{
	return &ioapics[ioapic_idx].gsi_config;
}

extern "C" int mp_ioapic_nr_pins(int ioapic_idx)
{
	return ioapics[ioapic_idx].nr_registers;
}

extern "C" void *mp_ioapic_irqdomain(int ioapic_idx)
{
	return ioapics[ioapic_idx].irqdomain;
}

extern "C" void mp_ioapic_set_irqdomain(int ioapic_idx, void *domain)
{
	ioapics[ioapic_idx].irqdomain = domain;
}

extern "C" const struct irq_domain_ops *mp_ioapic_domain_ops(int ioapic_idx)
{
	return ioapics[ioapic_idx].irqdomain_cfg.ops;
}

extern "C" enum ioapic_domain_type mp_ioapic_domain_type(int ioapic_idx)
{
	return ioapics[ioapic_idx].irqdomain_cfg.type;
}

extern "C" void mp_save_irq(struct mpc_intsrc *m)
{
	if (apic_verbosity >= APIC_VERBOSE)
		pr_info("Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
			m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq,
			m->dstapic, m->dstirq);

	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;

	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

extern "C" int mp_find_ioapic(u32 gsi)
{
	if (nr_ioapics == 0)
		return -1;
	for (int i = 0; i < nr_ioapics; i++) {
		if (!ioapics[i].nr_registers)
			continue;
		struct mp_ioapic_gsi *g = &ioapics[i].gsi_config;
		if (gsi >= g->gsi_base && gsi <= g->gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

extern "C" int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (WARN_ON(ioapic < 0))
		return -1;
	struct mp_ioapic_gsi *g = &ioapics[ioapic].gsi_config;
	if (WARN_ON(gsi > g->gsi_end))
		return -1;
	return (int)(gsi - g->gsi_base);
}

extern "C" bool mp_ioapic_registered(u32 gsi_base)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].gsi_config.gsi_base == gsi_base)
			return true;
	return false;
}

static bool bad_ioapic_register(int idx)
{
	unsigned int reg_00 = io_apic_read(idx, 0);
	unsigned int reg_01 = io_apic_read(idx, 1);
	unsigned int reg_02 = io_apic_read(idx, 2);

	if ((reg_00 & reg_01 & reg_02) == 0xffffffff) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
		return true;
	}
	return false;
}

static int find_free_ioapic_entry(void)
{
	for (int idx = 0; idx < MAX_IO_APICS; idx++)
		if (ioapics[idx].nr_registers == 0)
			return idx;
	return MAX_IO_APICS;
}

static bool ioapic_id_in_use(int skip, u8 id)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (i != skip && ioapics[i].nr_registers && mpc_ioapic_id(i) == id)
			return true;
	return false;
}

// A unique ID: the requested one, else the one the hardware reports, else
// the lowest free one, written into the chip.
static u8 io_apic_unique_id(int idx, u8 id)
{
	if (!ioapic_id_in_use(idx, id))
		return id;

	u8 hw = (io_apic_read(idx, 0) >> 24) & 0xff;
	if (!ioapic_id_in_use(idx, hw)) {
		apic_printk(APIC_VERBOSE, "IOAPIC[%d]: Using reg apic_id %d instead of %d\n", idx, hw, id);
		return hw;
	}

	unsigned int newid;
	for (newid = 0; newid < 256; newid++)
		if (!ioapic_id_in_use(idx, (u8)newid))
			break;
	BUG_ON(newid >= 256);

	unsigned int reg = io_apic_read(idx, 0);
	reg = (reg & ~(0xffu << 24)) | (newid << 24);
	io_apic_write(idx, 0, reg);
	BUG_ON(((io_apic_read(idx, 0) >> 24) & 0xff) != newid);
	return (u8)newid;
}

extern "C" int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	bool hotplug = !!ioapic_initialized;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for (int i = 0; i < nr_ioapics; i++) {
		if (ioapics[i].nr_registers && ioapics[i].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, i);
			return -EEXIST;
		}
	}

	int idx = find_free_ioapic_entry();
	if (idx >= MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
		return -ENOSPC;
	}

	ioapics[idx].mp_config.type = MP_IOAPIC;
	ioapics[idx].mp_config.flags = MPC_APIC_USABLE;
	ioapics[idx].mp_config.apicaddr = address;

	x86_apic_ops.io_apic_set_fixmap(idx, address);
	if (bad_ioapic_register(idx)) {
		x86_apic_ops.io_apic_set_fixmap(idx, 0);
		memset(&ioapics[idx].mp_config, 0, sizeof(ioapics[idx].mp_config));
		return -ENODEV;
	}

	ioapics[idx].mp_config.apicid = io_apic_unique_id(idx, (u8)id);
	unsigned int ver = io_apic_read(idx, 1);
	ioapics[idx].mp_config.apicver = ver & 0xff;

	int entries = ((ver >> 16) & 0xff) + 1;
	u32 gsi_end = gsi_base + entries - 1;
	for (int i = 0; i < nr_ioapics; i++) {
		if (!ioapics[i].nr_registers)
			continue;
		struct mp_ioapic_gsi *g = &ioapics[i].gsi_config;
		if ((gsi_base >= g->gsi_base && gsi_base <= g->gsi_end) ||
		    (gsi_end >= g->gsi_base && gsi_end <= g->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base,
				gsi_end, g->gsi_base, g->gsi_end);
			x86_apic_ops.io_apic_set_fixmap(idx, 0);
			memset(&ioapics[idx].mp_config, 0, sizeof(ioapics[idx].mp_config));
			return -ENOSPC;
		}
	}

	ioapics[idx].gsi_config.gsi_base = gsi_base;
	ioapics[idx].gsi_config.gsi_end = gsi_end;
	ioapics[idx].irqdomain = nullptr;
	ioapics[idx].irqdomain_cfg = *cfg;

	// A hot-added IO-APIC would need its interrupt domain now; boot-time
	// ones get theirs when the IO-APICs are set up.
	if (hotplug)
		pr_warn("IOAPIC[%d]: hot-added IO-APICs are not routed yet\n", idx);

	if (gsi_top <= gsi_end)
		gsi_top = gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;
	ioapics[idx].nr_registers = entries;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
		mpc_ioapic_id(idx), ioapics[idx].mp_config.apicver, mpc_ioapic_addr(idx), gsi_base,
		gsi_end);
	return 0;
}

extern "C" int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic = -1;
	for (int i = 0; i < nr_ioapics; i++) {
		if (ioapics[i].nr_registers && ioapics[i].gsi_config.gsi_base == gsi_base) {
			ioapic = i;
			break;
		}
	}
	if (ioapic < 0) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	ioapics[ioapic].nr_registers = 0;
	if (ioapics[ioapic].iomem_res)
		release_resource(ioapics[ioapic].iomem_res);
	x86_apic_ops.io_apic_set_fixmap(ioapic, 0);
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

extern "C" unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	if (ioapic_dynirq_base)
		return ioapic_dynirq_base;
	return gsi_top ? gsi_top : from;
}

extern "C" void ioapic_raise_dynirq_base(unsigned int base)
{
	if (ioapic_dynirq_base < base)
		ioapic_dynirq_base = base;
}

#define IOAPIC_RESOURCE_NAME_SIZE 11

extern "C" void __init io_apic_init_mappings(void)
{
	if (!nr_ioapics)
		return;

	size_t n = IOAPIC_RESOURCE_NAME_SIZE + sizeof(struct resource);
	size_t total = n * nr_ioapics;
	char *mem = static_cast<char *>(memblock_alloc(total, SMP_CACHE_BYTES));
	if (!mem)
		panic("%s: Failed to allocate %lu bytes\n", "ioapic_setup_resources",
		      (unsigned long)total);
	auto *res = reinterpret_cast<struct resource *>(mem);
	mem += sizeof(struct resource) * nr_ioapics;

	for (int i = 0; i < nr_ioapics; i++) {
		res[i].name = mem;
		res[i].flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		snprintf(mem, IOAPIC_RESOURCE_NAME_SIZE, "IOAPIC %u", i);
		mem += IOAPIC_RESOURCE_NAME_SIZE;
		ioapics[i].iomem_res = &res[i];
	}
	ioapic_resources = res;

	for (int i = 0; i < nr_ioapics; i++) {
		unsigned long ioapic_phys = mpc_ioapic_addr(i);
		if (!ioapic_phys)
			continue;
		// The window was mapped at registration.
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    __fix_to_virt(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
		res[i].start = ioapic_phys;
		res[i].end = ioapic_phys + 1024 - 1;
	}
}

extern "C" int ioapic_insert_resources(void)
{
	struct resource *r = ioapic_resources;
	if (!r) {
		if (nr_ioapics > 0)
			pr_err("IO APIC resources couldn't be allocated.\n");
		return 0;
	}
	for (int i = 0; i < nr_ioapics; i++, r++)
		insert_resource(&iomem_resource, r);
	return 0;
}

// The trigger and polarity a firmware source gives, with the bus defaults.
static int irq_pin_attr(const struct mpc_intsrc *src, bool trigger)
{
	bool isa = test_bit(src->srcbus, mp_bus_not_pci);
	unsigned int v = trigger ? (src->irqflag >> 2) & 3 : src->irqflag & 3;
	switch (v) {
	case 0:
		return !isa;
	case 1:
		return 0;
	case 2:
		if (trigger)
			pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		else
			pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return 1;
	default:
		return 1;
	}
}

static int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

extern "C" int mp_irq_entry_for_pin(int ioapic_idx, int pin, int type)
{
	return find_irq_entry(ioapic_idx, pin, type);
}

extern "C" int mp_irq_is_level(int idx)
{
	return irq_pin_attr(&mp_irqs[idx], true);
}

extern "C" int mp_irq_is_active_low(int idx)
{
	return irq_pin_attr(&mp_irqs[idx], false);
}

extern "C" int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low)
{
	*is_level = 0;
	*active_low = 0;
	if (ioapic_is_disabled || nr_ioapics == 0)
		return -1;
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*is_level = irq_pin_attr(&mp_irqs[idx], true);
	*active_low = irq_pin_attr(&mp_irqs[idx], false);
	return 0;
}

extern "C" void disable_ioapic_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	ioapic_is_disabled = true;
}

static int __init parse_noapic(char *str)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

static int __init notimercheck(char *s)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

static int __init disable_timer_pin_setup(char *arg)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

// Routing entries: the low word last when writing, so that the entry
// never points at a half-written destination while unmasked.

extern "C" struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	struct IO_APIC_route_entry entry;
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	entry.w1 = x86_apic_ops.io_apic_read(apic, 0x10 + 2 * pin);
	entry.w2 = x86_apic_ops.io_apic_read(apic, 0x11 + 2 * pin);
	return entry;
}

extern "C" void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	x86_apic_ops.io_apic_write(apic, 0x11 + 2 * pin, e.w2);
	x86_apic_ops.io_apic_write(apic, 0x10 + 2 * pin, e.w1);
}

// Masks the pin first, so that it cannot fire half-cleared.
static void ioapic_mask_entry(int apic, int pin)
{
	struct IO_APIC_route_entry e = {};
	e.masked = 1;
	RawSpinLockIrqSaveGuard g(&ioapic_lock);
	x86_apic_ops.io_apic_write(apic, 0x10 + 2 * pin, e.w1);
	x86_apic_ops.io_apic_write(apic, 0x11 + 2 * pin, e.w2);
}

extern "C" void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
	struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);

	// SMI-routed pins belong to the firmware.
	if (entry.delivery_mode == APIC_DELIVERY_MODE_SMI)
		return;

	// A level interrupt left pending with remote IRR set is only
	// acknowledged by switching it to edge and back while unmasked.
	if (!entry.masked) {
		entry.masked = 1;
		ioapic_write_entry(apic, pin, entry);
		entry = ioapic_read_entry(apic, pin);
	}
	if (entry.irr) {
		if (!entry.is_level) {
			entry.is_level = 1;
			ioapic_write_entry(apic, pin, entry);
		}
		entry.is_level = 0;
		ioapic_write_entry(apic, pin, entry);
		entry = ioapic_read_entry(apic, pin);
		if (entry.irr)
			pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id(apic), pin);
	}
	ioapic_mask_entry(apic, pin);
}

extern "C" void clear_IO_APIC(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			clear_IO_APIC_pin(apic, pin);
}

extern "C" void mask_ioapic_entries(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
			if (!entry.masked) {
				entry.masked = 1;
				ioapic_write_entry(apic, pin, entry);
			}
		}
	}
}

extern "C" int find_isa_irq_pin(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type &&
		    mp_irqs[i].srcbusirq == irq)
			return mp_irqs[i].dstirq;
	}
	return -1;
}

extern "C" int find_isa_irq_apic(int irq, int type)
{
	int i;
	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type &&
		    mp_irqs[i].srcbusirq == irq)
			break;
	}
	if (i < mp_irq_entries) {
		for (int apic = 0; apic < nr_ioapics; apic++)
			if (mpc_ioapic_id(apic) == mp_irqs[i].dstapic)
				return apic;
	}
	return -1;
}

// Where the 8259's ExtINT output enters an IO-APIC.
static struct {
	int pin, apic;
} ioapic_i8259 = {-1, -1};

extern "C" void __init enable_IO_APIC(void)
{
	int i8259_apic, i8259_pin;

	if (ioapic_is_disabled)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;

	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
			if (!entry.masked && entry.delivery_mode == APIC_DELIVERY_MODE_EXTINT) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	}

	i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if (ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin) {
		if (i8259_pin >= 0 && ioapic_i8259.pin >= 0)
			pr_warn("ExtINT in hardware and MP table differ\n");
	}

	clear_IO_APIC();
}

extern "C" void ioapic_i8259_pin(int *apic, int *pin)
{
	*apic = ioapic_i8259.apic;
	*pin = ioapic_i8259.pin;
}

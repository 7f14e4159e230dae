// The ACPI tables that describe the machine's wiring before any driver
// runs: processors and IO-APICs from the MADT, legacy IRQ overrides and
// the SCI, legacy-device flags and the PM timer from the FADT, the HPET
// block and the simple boot flag; and the options that switch ACPI off.

#define pr_fmt(fmt) "ACPI: " fmt

#include <kavro/acpi.h>
#include <kavro/bitops.h>
#include <kavro/cache.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/mpspec.h>
#include <asm/topology.h>
#include <asm/x86_init.h>

extern "C" {
int acpi_disabled;
int acpi_noirq;
int acpi_pci_disabled;
int acpi_strict;
int acpi_force;
int acpi_disable_cmcff;
int acpi_lapic;
int acpi_ioapic;
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
bool acpi_support_online_capable;
bool has_lapic_cpus;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
u8 acpi_sci_flags;
u32 acpi_sci_override_gsi = ACPI_INVALID_GSI;
bool acpi_int_src_ovr[16];
int acpi_nobgrt;
int sbf_port;
u8 hpet_blockid;
struct resource *hpet_res;
int (*__acpi_register_gsi)(void *dev, u32 gsi, int trigger, int polarity);
void (*__acpi_unregister_gsi)(u32 gsi);
// ISA IRQ to GSI, the identity until overrides say otherwise.
u32 isa_irq_to_gsi[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
extern int nr_irqs;
extern bool hpet_force_user;
}

static DEFINE_MUTEX(acpi_ioapic_lock);

extern "C" int pci_acpi_init(void);

extern "C" void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

extern "C" int acpi_mps_check(void)
{
	return 0;
}

static inline bool boot_cpu_has_lapic(void)
{
	return boot_cpu_has(X86_FEATURE_APIC);
}

// Table handlers.

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	auto *sb = reinterpret_cast<struct acpi_table_boot *>(table);
	sbf_port = sb->cmos_index;
	return 0;
}

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	if (!boot_cpu_has_lapic())
		return -EINVAL;

	auto *madt = reinterpret_cast<struct acpi_table_madt *>(table);
	if (!madt) {
		pr_warn("Unable to map MADT\n");
		return -ENODEV;
	}
	if (madt->address) {
		acpi_lapic_addr = (u64)madt->address;
		pr_debug("Local APIC address 0x%08x\n", madt->address);
	}
	if (madt->flags & ACPI_MADT_PCAT_COMPAT)
		legacy_pic_pcat_compat();

	// Processors that may be brought online later are honoured from ACPI 6.3 on.
	if (acpi_gbl_FADT.header.revision > 6 ||
	    (acpi_gbl_FADT.header.revision == 6 && acpi_gbl_FADT.minor_revision >= 3))
		acpi_support_online_capable = true;

	char oem_id[ACPI_OEM_ID_SIZE + 1] = {}, oem_table_id[ACPI_OEM_TABLE_ID_SIZE + 1] = {};
	memcpy(oem_id, madt->header.oem_id, ACPI_OEM_ID_SIZE);
	memcpy(oem_table_id, madt->header.oem_table_id, ACPI_OEM_TABLE_ID_SIZE);
	default_acpi_madt_oem_check(oem_id, oem_table_id);
	return 0;
}

static bool acpi_is_processor_usable(u32 lapic_flags)
{
	if (lapic_flags & ACPI_MADT_ENABLED)
		return true;
	if (!acpi_support_online_capable || (lapic_flags & ACPI_MADT_ONLINE_CAPABLE))
		return true;
	return false;
}

// Entry handlers.

static int __init acpi_parse_x2apic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_x2apic *>(header);
	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	u32 apic_id = processor->local_apic_id;
	bool enabled = processor->lapic_flags & ACPI_MADT_ENABLED;

	if (apic_id == 0xffffffff)
		return 0;
	if (!acpi_is_processor_usable(processor->lapic_flags))
		return 0;
	// Processors with 8-bit IDs belong in the xAPIC entries when there are any.
	if (has_lapic_cpus && apic_id < 0xff)
		return 0;
	if (apic_id > apic->max_apic_id) {
		if (enabled)
			pr_warn("x2apic entry ignored\n");
		return 0;
	}
	topology_register_apic(apic_id, processor->uid, enabled);
	return 0;
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_apic *>(header);
	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	if (processor->id == 0xff)
		return 0;
	if (!acpi_is_processor_usable(processor->lapic_flags))
		return 0;
	topology_register_apic(processor->id, processor->processor_id,
			       processor->lapic_flags & ACPI_MADT_ENABLED);
	has_lapic_cpus = true;
	return 0;
}

static int __init acpi_check_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_apic *>(header);
	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	if (processor->id != 0xff && acpi_is_processor_usable(processor->lapic_flags))
		has_lapic_cpus = true;
	return 0;
}

static int __init acpi_parse_sapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_sapic *>(header);
	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	topology_register_apic(((u32)processor->id << 8) | processor->eid, processor->processor_id,
			       processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *header,
					    const unsigned long end)
{
	auto *ovr = reinterpret_cast<struct acpi_madt_local_apic_override *>(header);
	if (BAD_MADT_ENTRY(ovr, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	acpi_lapic_addr = ovr->address;
	return 0;
}

static int __init acpi_parse_x2apic_nmi(struct acpi_subtable_header *header,
					const unsigned long end)
{
	auto *nmi = reinterpret_cast<struct acpi_madt_local_x2apic_nmi *>(header);
	if (BAD_MADT_ENTRY(nmi, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	if (nmi->lint != 1)
		pr_warn("NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *header,
				       const unsigned long end)
{
	auto *nmi = reinterpret_cast<struct acpi_madt_local_apic_nmi *>(header);
	if (BAD_MADT_ENTRY(nmi, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	if (nmi->lint != 1)
		pr_warn("NMI not connected to LINT 1!\n");
	return 0;
}

// Interrupt sources.

static int mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_warn("Failed to find ioapic for gsi : %u\n", gsi);
		return ioapic;
	}
	int pin = mp_find_ioapic_pin(ioapic, gsi);

	struct mpc_intsrc mp_irq = {};
	mp_irq.type = MP_INTSRC;
	mp_irq.irqtype = mp_INT;
	mp_irq.irqflag = (u16)((trigger << 2) | polarity);
	mp_irq.srcbus = 0;
	mp_irq.srcbusirq = bus_irq;
	mp_irq.dstapic = (u8)mpc_ioapic_id(ioapic);
	mp_irq.dstirq = (u8)pin;
	mp_save_irq(&mp_irq);
	return 0;
}

extern "C" void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	if (bus_irq >= NR_IRQS_LEGACY) {
		pr_warn("Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}
	// The reserved trigger coding on the timer means edge.
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;

	if (mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi) < 0)
		return;

	// No two ISA IRQs may share one GSI.
	if (gsi < (u32)nr_legacy_irqs() && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = ACPI_INVALID_GSI;
	isa_irq_to_gsi[bus_irq] = gsi;
}

static void __init acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	// The SCI is level, active low unless firmware or the option say otherwise.
	if (!polarity)
		polarity = 3;
	if (!trigger)
		trigger = 3;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;

	if (bus_irq < NR_IRQS_LEGACY)
		mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	else
		mp_register_ioapic_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);

	acpi_penalize_sci_irq(bus_irq, trigger, polarity);
	acpi_sci_override_gsi = gsi;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *ioapic = reinterpret_cast<struct acpi_madt_io_apic *>(header);
	if (BAD_MADT_ENTRY(ioapic, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, nullptr, nullptr};
	// The legacy range keeps its numbers: IRQ n is GSI n.
	if (ioapic->global_irq_base < (u32)nr_legacy_irqs())
		cfg.type = IOAPIC_DOMAIN_LEGACY;
	(void)mp_register_ioapic(ioapic->id, ioapic->address, ioapic->global_irq_base, &cfg);
	return 0;
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *header,
					 const unsigned long end)
{
	auto *intsrc = reinterpret_cast<struct acpi_madt_interrupt_override *>(header);
	if (BAD_MADT_ENTRY(intsrc, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	if (intsrc->source_irq < NR_IRQS_LEGACY)
		acpi_int_src_ovr[intsrc->source_irq] = true;

	if (intsrc->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(intsrc->source_irq, intsrc->inti_flags & ACPI_MADT_POLARITY_MASK,
				      (intsrc->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2,
				      intsrc->global_irq);
		return 0;
	}

	if (intsrc->source_irq == 0) {
		if (acpi_skip_timer_override) {
			pr_warn("BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (intsrc->global_irq == 2 && acpi_fix_pin2_polarity &&
		    (intsrc->inti_flags & ACPI_MADT_POLARITY_MASK)) {
			intsrc->inti_flags &= ~ACPI_MADT_POLARITY_MASK;
			pr_warn("BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}

	mp_override_legacy_irq(intsrc->source_irq, intsrc->inti_flags & ACPI_MADT_POLARITY_MASK,
			       (intsrc->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2,
			       intsrc->global_irq);
	return 0;
}

static int __init acpi_parse_nmi_src(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *nmi_src = reinterpret_cast<struct acpi_madt_nmi_source *>(header);
	if (BAD_MADT_ENTRY(nmi_src, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

// Identity entries for legacy IRQs that no override moved.
static void __init mp_config_acpi_legacy_irqs(void)
{
	pr_debug("Bus #%d is ISA (nIRQs: %d)\n", 0, nr_legacy_irqs());
	set_bit(0, mp_bus_not_pci);

	for (int i = 0; i < nr_legacy_irqs(); i++) {
		u32 gsi = isa_irq_to_gsi[i];
		if (gsi == ACPI_INVALID_GSI)
			continue;
		int ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		int pin = mp_find_ioapic_pin(ioapic, gsi);
		int dstapic = mpc_ioapic_id(ioapic);

		int idx;
		for (idx = 0; idx < mp_irq_entries; idx++) {
			struct mpc_intsrc *irq = mp_irqs + idx;
			if (irq->srcbus == 0 && irq->srcbusirq == i)
				break;
			if (irq->dstapic == dstapic && irq->dstirq == pin)
				break;
		}
		if (idx != mp_irq_entries) {
			pr_debug("IRQ%d used by override.\n", i);
			continue;
		}

		struct mpc_intsrc mp_irq = {};
		mp_irq.type = MP_INTSRC;
		mp_irq.irqflag = 0;
		mp_irq.irqtype = mp_INT;
		mp_irq.srcbusirq = (u8)i;
		mp_irq.dstapic = (u8)dstapic;
		mp_irq.dstirq = (u8)pin;
		mp_save_irq(&mp_irq);
	}
}

// Processor entries: SAPIC, or xAPIC and x2APIC together in table order.
static int __init acpi_parse_madt_lapic_entries(void)
{
	int count, x2count = 0;

	if (!boot_cpu_has_lapic())
		return -ENODEV;

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, 32768);
	if (!count) {
		acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_check_lapic, 32768);
		// has_lapic_cpus only tells the x2APIC handler to leave 8-bit
		// IDs to the xAPIC entries; registration sets it again.
		struct acpi_subtable_proc madt_proc[2] = {
			{ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 0},
			{ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic, 0},
		};
		int ret = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt),
							 madt_proc, 2, 32768);
		if (ret < 0) {
			pr_err("Error parsing LAPIC/X2APIC entries\n");
			return ret;
		}
		count = madt_proc[0].count;
		x2count = madt_proc[1].count;
	}
	if (!count && !x2count) {
		pr_err("No LAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0 || x2count < 0) {
		pr_err("Error parsing LAPIC entry\n");
		return count;
	}

	x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (count < 0 || x2count < 0) {
		pr_err("Error parsing LAPIC NMI entry\n");
		return count;
	}
	return 0;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
	int count;

	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!boot_cpu_has_lapic())
		return -ENODEV;
	if (ioapic_is_disabled) {
		pr_info("Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("No IOAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0) {
		pr_err("Error parsing IOAPIC entry\n");
		return count;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
				      nr_irqs);
	if (count < 0) {
		pr_err("Error parsing interrupt source overrides entry\n");
		return count;
	}

	// Without an override the SCI still needs its entry.
	if (acpi_sci_override_gsi == ACPI_INVALID_GSI && !acpi_gbl_reduced_hardware)
		acpi_sci_ioapic_setup((u8)(acpi_gbl_FADT.sci_interrupt & 0xff), 0, 0,
				      acpi_gbl_FADT.sci_interrupt);

	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, nr_irqs);
	if (count < 0) {
		pr_err("Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

extern "C" int acpi_parse_mp_wake(struct acpi_subtable_header *header, const unsigned long end);

static void __init acpi_process_madt(void)
{
	int error;

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		error = acpi_parse_madt_lapic_entries();
		if (!error) {
			acpi_lapic = 1;

			mutex_lock(&acpi_ioapic_lock);
			error = acpi_parse_madt_ioapic_entries();
			mutex_unlock(&acpi_ioapic_lock);
			if (!error) {
				acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
				__acpi_register_gsi = acpi_register_gsi_ioapic;
				__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
				acpi_ioapic = 1;
				smp_found_config = 1;
			}
			acpi_table_parse_madt(ACPI_MADT_TYPE_MULTIPROC_WAKEUP, acpi_parse_mp_wake, 1);
		} else {
			// The early step took the MADT's word for the local
			// APICs; processor entries that fail did not supply them.
			acpi_lapic = 0;
		}
		if (error == -EINVAL) {
			pr_err("Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	} else {
		// Without a MADT the MP table's interrupt routing cannot be
		// trusted to match what ACPI will do.
		if (smp_found_config) {
			pr_warn("No APIC-table, disabling MPS\n");
			smp_found_config = 0;
		}
	}

	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");
}

static int __init acpi_parse_fadt(struct acpi_table_header *table)
{
	if (!(acpi_gbl_FADT.boot_flags & ACPI_FADT_LEGACY_DEVICES)) {
		pr_debug("no legacy devices present\n");
		x86_platform.legacy.devices.pnpbios = 0;
	}
	if (acpi_gbl_FADT.header.revision >= 3 && !(acpi_gbl_FADT.boot_flags & ACPI_FADT_8042) &&
	    x86_platform.legacy.i8042 != X86_LEGACY_I8042_PLATFORM_ABSENT) {
		pr_debug("i8042 controller is absent\n");
		x86_platform.legacy.i8042 = X86_LEGACY_I8042_FIRMWARE_ABSENT;
	}
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_CMOS_RTC) {
		pr_debug("not registering RTC platform device\n");
		x86_platform.legacy.rtc = 0;
	}
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_VGA) {
		pr_debug("probing for VGA not safe\n");
		x86_platform.legacy.no_vga = 1;
	}

	if (acpi_gbl_FADT.header.revision >= 3) {
		// An X_PM_TMR_BLK outside the I/O space cannot be read as a port.
		if (acpi_gbl_FADT.xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		pmtmr_ioport = (u32)acpi_gbl_FADT.xpm_timer_block.address;
		if (!pmtmr_ioport)
			pmtmr_ioport = acpi_gbl_FADT.pm_timer_block;
	} else {
		pmtmr_ioport = acpi_gbl_FADT.pm_timer_block;
	}
	if (pmtmr_ioport)
		pr_info("PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

#define HPET_RESOURCE_NAME_SIZE 9

static int __init acpi_parse_hpet(struct acpi_table_header *table)
{
	auto *hpet_tbl = reinterpret_cast<struct acpi_table_hpet *>(table);

	if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		pr_warn("HPET timers must be located in memory.\n");
		return -1;
	}

	hpet_address = hpet_tbl->address.address;
	hpet_blockid = hpet_tbl->sequence;

	if (!hpet_address) {
		pr_warn("HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id, hpet_address);
		return 0;
	}
	if (hpet_address == 0xfed0000000000000UL) {
		if (!hpet_force_user) {
			pr_warn("HPET id: %#x base: 0xfed0000000000000 is bogus, try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		pr_warn("HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", hpet_tbl->id);
		hpet_address >>= 32;
	}
	pr_info("HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

	size_t size = sizeof(struct resource) + HPET_RESOURCE_NAME_SIZE;
	hpet_res = static_cast<struct resource *>(memblock_alloc(size, SMP_CACHE_BYTES));
	if (!hpet_res)
		panic("%s: Failed to allocate %zu bytes\n", "acpi_parse_hpet", size);

	char *name = reinterpret_cast<char *>(hpet_res) + sizeof(struct resource);
	snprintf(name, HPET_RESOURCE_NAME_SIZE, "HPET %u", hpet_tbl->sequence);
	hpet_res->name = name;
	hpet_res->flags = IORESOURCE_MEM;
	hpet_res->start = hpet_address;
	hpet_res->end = hpet_address + (1 * 1024) - 1;
	return 0;
}

static __init int hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

extern "C" void __init acpi_boot_table_init(void)
{
	if (acpi_disabled)
		return;

	if (acpi_locate_initial_tables()) {
		disable_acpi();
		return;
	}
	acpi_reserve_initial_tables();
}

extern "C" int __init early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_init_complete();
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);

	if (acpi_blacklisted()) {
		if (acpi_force) {
			pr_warn("acpi=force override\n");
		} else {
			pr_warn("Disabling ACPI support\n");
			disable_acpi();
			return 1;
		}
	}

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) && boot_cpu_has_lapic()) {
		int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE,
						  acpi_parse_lapic_addr_ovr, 0);
		if (count < 0) {
			pr_err("Error parsing LAPIC address override entry\n");
			if (count == -EINVAL) {
				pr_err("Invalid BIOS MADT, disabling ACPI\n");
				disable_acpi();
			}
		} else {
			register_lapic_address(acpi_lapic_addr);
			if (count == 0) {
				acpi_lapic = 1;
				smp_found_config = 1;
			}
		}
	}

	if (acpi_gbl_reduced_hardware)
		x86_init.acpi.reduced_hw_early_init();
	return 0;
}

extern "C" int __init acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
	acpi_process_madt();
	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	// The boot graphics table and the serial console table have no
	// users here yet.
	if (!acpi_noirq)
		x86_init.pci.init = pci_acpi_init;
	return 0;
}

// GSI registration through the IO-APICs.

extern "C" int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, void *info);

extern "C" int acpi_register_gsi_ioapic(void *dev, u32 gsi, int trigger, int polarity)
{
	int irq = (int)gsi;
	mutex_lock(&acpi_ioapic_lock);
	irq = mp_map_gsi_to_irq(gsi, 1, nullptr);
	mutex_unlock(&acpi_ioapic_lock);
	return irq;
}

extern "C" void acpi_unregister_gsi_ioapic(u32 gsi)
{
	(void)gsi;
}

extern "C" int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < (unsigned int)nr_legacy_irqs() && isa_irq_to_gsi[isa_irq] != ACPI_INVALID_GSI) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

// Options.

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;

	if (strcmp(arg, "off") == 0) {
		disable_acpi();
	} else if (strcmp(arg, "force") == 0) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (strcmp(arg, "strict") == 0) {
		acpi_strict = 1;
	} else if (strcmp(arg, "rsdt") == 0) {
		acpi_gbl_do_not_use_xsdt = 1;
	} else if (strcmp(arg, "noirq") == 0) {
		acpi_noirq = 1;
	} else if (strcmp(arg, "copy_dsdt") == 0) {
		acpi_gbl_copy_dsdt_locally = 1;
	} else if (strcmp(arg, "nocmcff") == 0) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

static int __init parse_acpi_bgrt(char *arg)
{
	acpi_nobgrt = 1;
	return 0;
}
early_param("bgrt_disable", parse_acpi_bgrt);

static int __init parse_pci(char *arg)
{
	if (arg && strcmp(arg, "noacpi") == 0) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

static int __init parse_acpi_skip_timer_override(char *arg)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *arg)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_MADT_TRIGGER_EDGE << 2);
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (ACPI_MADT_TRIGGER_LEVEL << 2);
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_HIGH;
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_LOW;
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

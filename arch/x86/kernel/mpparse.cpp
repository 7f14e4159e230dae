// The MultiProcessor configuration tables: found in low memory, they
// describe processors, buses, IO-APICs and interrupt routing on machines
// without a usable ACPI MADT (or with "acpi=off").

#include <kavro/acpi.h>
#include <kavro/bitops.h>
#include <kavro/early_ioremap.h>
#include <kavro/hex.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/topology.h>

extern "C" {
int smp_found_config;
int pic_mode;
unsigned int num_processors;
}

static bool mpf_found;
static unsigned long mpf_base;
static int num_procs;

static int __init mpf_checksum(const unsigned char *mp, int len)
{
	int sum = 0;
	while (len--)
		sum += *mp++;
	return sum & 0xff;
}

static void __init MP_processor_info(struct mpc_cpu *m)
{
	const char *bootup_cpu = "";

	topology_register_apic(m->apicid, 0xffffffffu, m->cpuflag & CPU_ENABLED);
	if (!(m->cpuflag & CPU_ENABLED))
		return;
	if (m->cpuflag & CPU_BOOTPROCESSOR)
		bootup_cpu = " (Bootup-CPU)";
	pr_info("Processor #%d%s\n", m->apicid, bootup_cpu);
	num_procs++;
}

static void __init MP_bus_info(struct mpc_bus *m)
{
	char str[7];
	memcpy(str, m->bustype, 6);
	str[6] = 0;
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, str);

	set_bit(m->busid, mp_bus_not_pci);
	if (strncmp(str, BUSTYPE_ISA, sizeof(BUSTYPE_ISA) - 1) == 0) {
		// ISA buses stay marked as not PCI.
	} else if (strncmp(str, BUSTYPE_PCI, sizeof(BUSTYPE_PCI) - 1) == 0) {
		clear_bit(m->busid, mp_bus_not_pci);
	} else {
		pr_warn("Unknown bustype %s - ignoring\n", str);
	}
}

static void __init MP_ioapic_info(struct mpc_ioapic *m)
{
	struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_LEGACY, nullptr, nullptr};
	if (m->flags & MPC_APIC_USABLE)
		mp_register_ioapic(m->apicid, m->apicaddr, gsi_top, &cfg);
}

static void __init MP_lintsrc_info(struct mpc_lintsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq,
		    m->destapic, m->destapiclint);
}

static bool __init smp_check_mpc(struct mpc_table *mpc, char *oem, char *str)
{
	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		pr_err("MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0], mpc->signature[1],
		       mpc->signature[2], mpc->signature[3]);
		return false;
	}
	if (mpc->length && mpf_checksum(reinterpret_cast<unsigned char *>(mpc), mpc->length)) {
		pr_err("MPTABLE: checksum error!\n");
		return false;
	}
	if (mpc->spec != 0x01 && mpc->spec != 0x04) {
		pr_err("MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return false;
	}
	if (!mpc->lapic) {
		pr_err("MPTABLE: null local APIC address!\n");
		return false;
	}
	memcpy(oem, mpc->oem, 8);
	oem[8] = 0;
	pr_info("MPTABLE: OEM ID: %s\n", oem);
	memcpy(str, mpc->productid, 12);
	str[12] = 0;
	pr_info("MPTABLE: Product ID: %s\n", str);
	pr_info("MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return true;
}

static bool __init smp_read_mpc(struct mpc_table *mpc, bool early)
{
	char str[16];
	char oem[10];

	if (!smp_check_mpc(mpc, oem, str))
		return false;

	if (early) {
		if (!acpi_lapic)
			register_lapic_address(mpc->lapic);
		return true;
	}

	unsigned char *mpt = reinterpret_cast<unsigned char *>(mpc) + sizeof(*mpc);
	int count = sizeof(*mpc);
	while (count < mpc->length) {
		switch (*mpt) {
		case MP_PROCESSOR:
			if (!acpi_lapic)
				MP_processor_info(reinterpret_cast<struct mpc_cpu *>(mpt));
			mpt += sizeof(struct mpc_cpu);
			count += sizeof(struct mpc_cpu);
			break;
		case MP_BUS:
			MP_bus_info(reinterpret_cast<struct mpc_bus *>(mpt));
			mpt += sizeof(struct mpc_bus);
			count += sizeof(struct mpc_bus);
			break;
		case MP_IOAPIC:
			MP_ioapic_info(reinterpret_cast<struct mpc_ioapic *>(mpt));
			mpt += sizeof(struct mpc_ioapic);
			count += sizeof(struct mpc_ioapic);
			break;
		case MP_INTSRC:
			mp_save_irq(reinterpret_cast<struct mpc_intsrc *>(mpt));
			mpt += sizeof(struct mpc_intsrc);
			count += sizeof(struct mpc_intsrc);
			break;
		case MP_LINTSRC:
			MP_lintsrc_info(reinterpret_cast<struct mpc_lintsrc *>(mpt));
			mpt += sizeof(struct mpc_lintsrc);
			count += sizeof(struct mpc_lintsrc);
			break;
		default:
			pr_err("Your mptable is wrong, contact your HW vendor!\n");
			pr_cont("type %x\n", *mpt);
			print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, true);
			count = mpc->length;
			break;
		}
	}

	if (!num_procs && !acpi_lapic) {
		pr_err("MPTABLE: no processors registered!\n");
		return false;
	}
	return num_procs || acpi_lapic;
}

static int __init ELCR_trigger(unsigned int irq)
{
	unsigned int port = 0x4d0 + (irq >> 3);
	return (inb(port) >> (irq & 7)) & 1;
}

static void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	struct mpc_intsrc intsrc = {};
	int ELCR_fallback = 0;

	intsrc.type = MP_INTSRC;
	intsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	intsrc.srcbus = 0;
	intsrc.dstapic = (u8)mpc_ioapic_id(0);
	intsrc.irqtype = mp_INT;

	// Type 5 boards say nothing about PCI interrupts; the edge/level
	// register tells, if its bits for IRQ 0, 1, 2 and 13 look sane.
	if (mpc_default_type == 5) {
		pr_info("ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			pr_err("ELCR contains invalid data... not using ELCR\n");
		} else {
			pr_info("Using ELCR to identify PCI interrupts\n");
			ELCR_fallback = 1;
		}
	}

	for (int i = 0; i < 16; i++) {
		// IRQ 2 is the cascade; type 2 boards also lack IRQ 0 and 13.
		if (i == 2 || (mpc_default_type == 2 && (i == 0 || i == 13)))
			continue;

		if (ELCR_fallback) {
			if (ELCR_trigger(i))
				intsrc.irqflag = MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH;
			else
				intsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
		}
		intsrc.srcbusirq = (u8)i;
		intsrc.dstirq = i ? (u8)i : 2;
		mp_save_irq(&intsrc);
	}

	intsrc.irqtype = mp_ExtINT;
	intsrc.srcbusirq = 0;
	intsrc.dstirq = 0;
	mp_save_irq(&intsrc);
}

static void __init construct_ioapic_table(int mpc_default_type)
{
	struct mpc_bus bus = {};
	bus.type = MP_BUS;
	bus.busid = 0;
	if (mpc_default_type == 2 || mpc_default_type == 3 || mpc_default_type == 6) {
		memcpy(bus.bustype, "EISA  ", 6);
	} else {
		if (mpc_default_type != 1 && mpc_default_type != 5)
			pr_err("???\nUnknown standard configuration %d\n", mpc_default_type);
		memcpy(bus.bustype, "ISA   ", 6);
	}
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.busid = 1;
		memcpy(bus.bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	struct mpc_ioapic ioapic = {};
	ioapic.type = MP_IOAPIC;
	ioapic.apicid = 2;
	ioapic.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = 0xfec00000;
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);
}

static void __init construct_default_ISA_mptable(int mpc_default_type)
{
	struct mpc_cpu processor = {};
	processor.type = MP_PROCESSOR;
	processor.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	processor.cpuflag = CPU_ENABLED;
	processor.cpufeature = (boot_cpu_data.x86 << 8) | (boot_cpu_data.x86_model << 4) |
			       boot_cpu_data.x86_stepping;
	processor.featureflag = boot_cpu_data.x86_capability[CPUID_1_EDX];
	for (int i = 0; i < 2; i++) {
		processor.apicid = (u8)i;
		MP_processor_info(&processor);
	}

	construct_ioapic_table(mpc_default_type);

	struct mpc_lintsrc lintsrc = {};
	lintsrc.type = MP_LINTSRC;
	lintsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	lintsrc.srcbusid = 0;
	lintsrc.srcbusirq = 0;
	lintsrc.destapic = MP_APIC_ALL;
	for (int i = 0; i < 2; i++) {
		lintsrc.irqtype = i ? mp_NMI : mp_ExtINT;
		lintsrc.destapiclint = (u8)i;
		MP_lintsrc_info(&lintsrc);
	}
}

static int __init get_MP_intsrc_index(void)
{
	return mp_irq_entries;
}

static void __init check_irq_src(void)
{
	if (!get_MP_intsrc_index()) {
		pr_err("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		struct mpc_bus bus = {};
		bus.type = MP_BUS;
		bus.busid = 0;
		memcpy(bus.bustype, "ISA   ", 6);
		MP_bus_info(&bus);
		construct_default_ioirq_mptable(0);
	}
}

static void __init mpparse_get_smp_config(bool early)
{
	if (!smp_found_config || !mpf_found)
		return;
	// With ACPI's processors known, only a full ACPI set-up makes the MP
	// table unnecessary; the early pass only wants the APIC address.
	if (acpi_lapic && (early || acpi_ioapic))
		return;

	auto *mpf = static_cast<struct mpf_intel *>(early_memremap(mpf_base, sizeof(struct mpf_intel)));
	if (!mpf) {
		pr_err("MPTABLE: error mapping MP table\n");
		return;
	}
	pr_info("Intel MultiProcessor Specification v1.%d\n", mpf->specification);

	if (mpf->feature1) {
		if (early) {
			register_lapic_address(APIC_DEFAULT_PHYS_BASE);
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
		pr_info("Default MP configuration #%d\n", mpf->feature1);
		construct_default_ISA_mptable(mpf->feature1);
	} else if (mpf->physptr) {
		auto *h = static_cast<struct mpc_table *>(early_memremap(mpf->physptr, sizeof(struct mpc_table)));
		if (!h) {
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
		unsigned long size = h->length < sizeof(struct mpc_table) ? sizeof(struct mpc_table) : h->length;
		early_memunmap(h, sizeof(struct mpc_table));
		auto *mpc = static_cast<struct mpc_table *>(early_memremap(mpf->physptr, size));
		if (!mpc) {
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
		bool ok = smp_read_mpc(mpc, early);
		early_memunmap(mpc, size);
		if (!ok) {
			smp_found_config = 0;
			pr_err("BIOS bug, MP table errors detected!...\n");
			pr_cont("... disabling SMP support. (tell your hw vendor)\n");
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
		if (early) {
			early_memunmap(mpf, sizeof(*mpf));
			return;
		}
		check_irq_src();
	} else {
		// Neither a default configuration nor a table: nothing to read.
		pr_warn("MPTABLE: floating pointer carries no configuration\n");
	}

	if (!early && !acpi_lapic)
		pr_info("Processors: %d\n", num_procs);
	num_processors = num_procs;
	early_memunmap(mpf, sizeof(*mpf));
}

extern "C" void __init mpparse_parse_early_smp_config(void)
{
	mpparse_get_smp_config(true);
}

extern "C" void __init mpparse_parse_smp_config(void)
{
	mpparse_get_smp_config(false);
}

static bool __init smp_scan_config(unsigned long base, unsigned long length)
{
	apic_printk(APIC_VERBOSE, "Scan for SMP in [mem %#010lx-%#010lx]\n", base,
		    base + length - 1);

	auto *area = static_cast<unsigned char *>(early_memremap(base, length));
	if (!area)
		return false;
	bool found = false;
	for (unsigned long off = 0; off + 16 <= length; off += 16) {
		auto *mpf = reinterpret_cast<struct mpf_intel *>(area + off);
		if (memcmp(mpf->signature, "_MP_", 4) || mpf->length != 1 ||
		    mpf_checksum(area + off, 16) ||
		    (mpf->specification != 1 && mpf->specification != 4))
			continue;

		smp_found_config = 1;
		mpf_base = base + off;
		mpf_found = true;
		pr_info("found SMP MP-table at [mem %#010lx-%#010lx]\n", mpf_base, mpf_base + 15);
		memblock_reserve(mpf_base, sizeof(*mpf));
		if (mpf->physptr) {
			auto *mpc = static_cast<struct mpc_table *>(early_memremap(mpf->physptr, 4096));
			if (mpc) {
				apic_printk(APIC_VERBOSE, "  mpc: %lx-%lx\n", (unsigned long)mpf->physptr,
					    (unsigned long)mpf->physptr + mpc->length - 1);
				memblock_reserve(mpf->physptr, mpc->length);
				early_memunmap(mpc, 4096);
			}
		}
		found = true;
		break;
	}
	early_memunmap(area, length);
	return found;
}

extern "C" void __init mpparse_find_mptable(void)
{
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
	    smp_scan_config(0xF0000, 0x10000))
		return;

	auto *seg = static_cast<u16 *>(early_memremap(0x40e, 2));
	if (!seg)
		return;
	unsigned long address = (unsigned long)*seg << 4;
	early_memunmap(seg, 2);
	if (address)
		smp_scan_config(address, 0x400);
}

// Forgets a table found earlier (boot state).
extern "C" void mpparse_reset(void)
{
	mpf_found = false;
	mpf_base = 0;
	num_procs = 0;
	smp_found_config = 0;
}

// Firmware descriptions of the interrupt wiring, parsed from hand-built
// tables: the ACPI root pointer and MADT (processors, IO-APICs, overrides,
// the SCI), the FADT and HPET tables, and the MP configuration tables; and
// the IO-APIC registration rules they feed.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavro_host.h"
#include <kavro/acpi.h>
#include <kavro/errno.h>
#include <kavro/smp.h>
#include <kavro/bitops.h>
#include <kavro/ioport.h>
#include <kavro/string.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/topology.h>
#include <asm/x86_init.h>

extern "C" {
extern bool has_lapic_cpus;
extern u32 isa_irq_to_gsi[16];
extern struct resource *hpet_res;
void mpparse_reset(void);

// What the parsers hand to the local APIC and driver code.
unsigned long registered_lapic_addr;
int lapic_registrations;
void register_lapic_address(unsigned long address)
{
	registered_lapic_addr = address;
	lapic_registrations++;
}
std::string madt_oem_seen;
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	madt_oem_seen = std::string(oem_id) + "/" + oem_table_id;
	return 0;
}
static struct apic test_apic = {};
struct apic *apic = &test_apic;
int apic_verbosity;
bool pcat_compat_seen;
void legacy_pic_pcat_compat(void)
{
	pcat_compat_seen = true;
}
static struct legacy_pic test_pic = {};
struct legacy_pic *legacy_pic = &test_pic;
struct x86_platform_ops x86_platform;

u32 cpuid_to_apicid[NR_CPUS];
// Where the parsers leave the HPET block and the PM timer port for the
// timer drivers.
unsigned long hpet_address;
u32 pmtmr_ioport;
u64 topology_read_apicbase(void)
{
	return 1u << 8;
}
u32 topology_read_apic_id(u32 initial_apicid)
{
	return initial_apicid;
}

// The first MiB of "physical" memory, where the MP tables and the BIOS
// data area live; above it physical addresses are host pointers.
alignas(16) u8 low_mem[1 << 20];
void *early_memremap(u64 phys, unsigned long size)
{
	if (phys < sizeof(low_mem))
		return low_mem + phys;
	return reinterpret_cast<void *>(phys);
}
void early_memunmap(void *addr, unsigned long size) {}
// The early-mapping windows are not linked here; nothing leaks from them.
int check_early_ioremap_leak(void)
{
	return 0;
}

// Boot-memory allocations (the HPET resource) from the C library; the
// test keeps them to the end of the run.
void *__wrap_memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				    phys_addr_t max_addr, int nid)
{
	static std::vector<std::unique_ptr<std::vector<u8>>> kept;
	kept.push_back(std::make_unique<std::vector<u8>>(size + align, 0));
	uintptr_t p = (uintptr_t)kept.back()->data();
	return reinterpret_cast<void *>((p + align - 1) & ~(uintptr_t)(align - 1));
}

// The root pointer of the tables under test.
u64 test_rsdp;
u64 acpi_os_get_root_pointer(void)
{
	return test_rsdp;
}
}

namespace {

// IO-APICs as register files: index 0 ID, 1 version and pins, 2
// arbitration, then the routing entries.
struct fake_ioapic {
	u32 id;
	u32 pins;
	bool all_ones;
	u32 regs[256];
};
std::vector<fake_ioapic> chips;
std::vector<int> slot_to_chip(MAX_IO_APICS, -1);
std::vector<u32> addrs;

unsigned int fake_read(unsigned int apic, unsigned int reg)
{
	fake_ioapic &c = chips.at(slot_to_chip.at(apic));
	if (c.all_ones)
		return 0xffffffff;
	switch (reg) {
	case 0:
		return c.id << 24;
	case 1:
		return ((c.pins - 1) << 16) | 0x20;
	default:
		return c.regs[reg & 0xff];
	}
}

void fake_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	fake_ioapic &c = chips.at(slot_to_chip.at(apic));
	if (reg == 0)
		c.id = value >> 24;
	else
		c.regs[reg & 0xff] = value;
}

// The chip answering at a physical address, as the mapping selects it.
void fake_set_fixmap(unsigned int idx, u64 phys)
{
	if (!phys) {
		slot_to_chip[idx] = -1;
		return;
	}
	for (size_t i = 0; i < addrs.size(); i++)
		if (addrs[i] == phys)
			slot_to_chip[idx] = (int)i;
}

void add_chip(u32 addr, u32 id, u32 pins, bool all_ones = false)
{
	chips.push_back({id, pins, all_ones, {}});
	addrs.push_back(addr);
}

// ACPI tables in host memory; "physical addresses" are host pointers.
struct table_builder {
	std::vector<std::unique_ptr<std::vector<u8>>> blobs;

	u8 *blob(size_t n)
	{
		blobs.push_back(std::make_unique<std::vector<u8>>(n, 0));
		return blobs.back()->data();
	}
	static void fix_checksum(u8 *p, size_t len, size_t at)
	{
		p[at] = 0;
		u8 sum = 0;
		for (size_t i = 0; i < len; i++)
			sum += p[i];
		p[at] = (u8)-sum;
	}
	u8 *table(const char *sig, const std::vector<u8> &body, u8 revision = 1)
	{
		size_t len = sizeof(acpi_table_header) + body.size();
		u8 *p = blob(len);
		auto *h = reinterpret_cast<acpi_table_header *>(p);
		memcpy(h->signature, sig, 4);
		h->length = (u32)len;
		h->revision = revision;
		memcpy(h->oem_id, "KAVRO ", 6);
		memcpy(h->oem_table_id, "TESTTBL ", 8);
		memcpy(p + sizeof(*h), body.data(), body.size());
		fix_checksum(p, len, offsetof(acpi_table_header, checksum));
		return p;
	}
	// An XSDT listing the tables and a version 2 root pointer to it.
	u64 root(const std::vector<u8 *> &tables)
	{
		std::vector<u8> body;
		for (u8 *t : tables) {
			u64 a = (u64)(uintptr_t)t;
			body.insert(body.end(), (u8 *)&a, (u8 *)&a + 8);
		}
		u8 *xsdt = table("XSDT", body);
		u8 *p = blob(sizeof(acpi_table_rsdp));
		auto *r = reinterpret_cast<acpi_table_rsdp *>(p);
		memcpy(r->signature, "RSD PTR ", 8);
		memcpy(r->oem_id, "KAVRO ", 6);
		r->revision = 2;
		r->length = sizeof(*r);
		r->xsdt_physical_address = (u64)(uintptr_t)xsdt;
		fix_checksum(p, 20, offsetof(acpi_table_rsdp, checksum));
		fix_checksum(p, 36, offsetof(acpi_table_rsdp, extended_checksum));
		return (u64)(uintptr_t)p;
	}
};

template <typename T> void put(std::vector<u8> &v, const T &x)
{
	v.insert(v.end(), (const u8 *)&x, (const u8 *)&x + sizeof(x));
}

std::vector<u8> madt_body(u32 lapic_addr, u32 flags, const std::vector<std::vector<u8>> &entries)
{
	std::vector<u8> b;
	put(b, lapic_addr);
	put(b, flags);
	for (auto &e : entries)
		b.insert(b.end(), e.begin(), e.end());
	return b;
}

std::vector<u8> lapic(u8 acpi_id, u8 id, u32 flags, u8 length = 8)
{
	std::vector<u8> e = {0, length, acpi_id, id};
	put(e, flags);
	e.resize(length);
	return e;
}
std::vector<u8> x2apic(u32 id, u32 flags, u32 uid)
{
	std::vector<u8> e = {9, 16, 0, 0};
	put(e, id);
	put(e, flags);
	put(e, uid);
	return e;
}
std::vector<u8> ioapic(u8 id, u32 addr, u32 gsi_base)
{
	std::vector<u8> e = {1, 12, id, 0};
	put(e, addr);
	put(e, gsi_base);
	return e;
}
std::vector<u8> override_entry(u8 irq, u32 gsi, u16 flags)
{
	std::vector<u8> e = {2, 10, 0, irq};
	put(e, gsi);
	put(e, flags);
	return e;
}
std::vector<u8> lapic_nmi(u8 lint)
{
	return {4, 6, 0xff, 0, 0, lint};
}
std::vector<u8> lapic_addr_override(u64 addr)
{
	std::vector<u8> e = {5, 12, 0, 0};
	put(e, addr);
	return e;
}

std::vector<u8> fadt_body(u8 revision, u16 sci, u32 pm_tmr, u16 boot_flags)
{
	acpi_table_fadt f = {};
	f.sci_interrupt = sci;
	f.pm_timer_block = pm_tmr;
	f.boot_flags = boot_flags;
	// An I/O-space X_PM_TMR_BLK without an address: the 32-bit field counts.
	f.xpm_timer_block.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	std::vector<u8> b((u8 *)&f + sizeof(acpi_table_header), (u8 *)&f + sizeof(f));
	(void)revision;
	return b;
}

std::vector<u8> hpet_body(u64 address, u8 space = 0)
{
	acpi_table_hpet h = {};
	h.id = 0x8086a201;
	h.address.space_id = space;
	h.address.address = address;
	h.sequence = 0;
	return std::vector<u8>((u8 *)&h + sizeof(acpi_table_header), (u8 *)&h + sizeof(h));
}

class FirmwareTables : public ::testing::Test {
protected:
	void SetUp() override
	{
		chips.clear();
		addrs.clear();
		std::fill(slot_to_chip.begin(), slot_to_chip.end(), -1);
		x86_apic_ops.io_apic_read = fake_read;
		x86_apic_ops.io_apic_write = fake_write;
		x86_apic_ops.io_apic_set_fixmap = fake_set_fixmap;
		ioapic_table_reset();
		mp_irqs_reset();
		mpparse_reset();
		topology_reset();
		acpi_tables_reset();
		acpi_disabled = acpi_noirq = acpi_pci_disabled = 0;
		acpi_lapic = acpi_ioapic = 0;
		acpi_irq_model = ACPI_IRQ_MODEL_PIC;
		acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
		acpi_support_online_capable = false;
		has_lapic_cpus = false;
		acpi_skip_timer_override = 0;
		acpi_sci_flags = 0;
		acpi_sci_override_gsi = ACPI_INVALID_GSI;
		for (int i = 0; i < 16; i++) {
			isa_irq_to_gsi[i] = i;
			acpi_int_src_ovr[i] = false;
		}
		ioapic_is_disabled = false;
		pmtmr_ioport = 0;
		hpet_address = 0;
		hpet_res = nullptr;
		registered_lapic_addr = 0;
		lapic_registrations = 0;
		pcat_compat_seen = false;
		test_apic.max_apic_id = 0xfe;
		test_pic.nr_legacy_irqs = 16;
		saved_boot = boot_cpu_data;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		topology_register_boot_apic(0);
		hosted_take_log();
	}
	void TearDown() override
	{
		boot_cpu_data = saved_boot;
		test_rsdp = 0;
	}
	// The three boot steps of the architecture set-up.
	void boot_acpi(const std::vector<u8 *> &tables)
	{
		test_rsdp = tb.root(tables);
		acpi_boot_table_init();
		ASSERT_FALSE(acpi_disabled) << hosted_take_log();
		early_acpi_boot_init();
		acpi_boot_init();
	}
	struct mpc_intsrc *irq_entry_for(int isa_irq)
	{
		for (int i = 0; i < mp_irq_entries; i++)
			if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == isa_irq)
				return &mp_irqs[i];
		return nullptr;
	}
	table_builder tb;
	struct cpuinfo_x86 saved_boot;
};

// A MADT as QEMU's q35 machine builds it, with two processors.
std::vector<std::vector<u8>> q35_entries()
{
	return {lapic(0, 0, 1), lapic(1, 1, 1), ioapic(0, 0xfec00000, 0),
		override_entry(0, 2, 0), override_entry(5, 5, 0xd), override_entry(9, 9, 0xd),
		override_entry(10, 10, 0xd), override_entry(11, 11, 0xd), lapic_nmi(1)};
}

TEST_F(FirmwareTables, q35_madt_gives_processors_ioapic_and_routing)
{
	add_chip(0xfec00000, 0, 24);
	u8 *madt = tb.table("APIC", madt_body(0xfee00000, 1, q35_entries()));
	u8 *fadt = tb.table("FACP", fadt_body(3, 9, 0x608, ACPI_FADT_LEGACY_DEVICES | ACPI_FADT_8042), 3);
	boot_acpi({fadt, madt});

	std::string log = hosted_take_log();
	EXPECT_TRUE(acpi_lapic && acpi_ioapic) << log;
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	EXPECT_TRUE(smp_found_config);
	EXPECT_TRUE(pcat_compat_seen) << "PCAT_COMPAT tells the 8259 layer";
	EXPECT_EQ(madt_oem_seen, "KAVRO /TESTTBL ");
	EXPECT_EQ(registered_lapic_addr, 0xfee00000u);
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(gsi_top, 24u);
	EXPECT_NE(log.find("IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"),
		  std::string::npos);
	EXPECT_NE(log.find("ACPI: Using ACPI (MADT) for SMP configuration information"), std::string::npos);
	EXPECT_NE(log.find("ACPI: PM-Timer IO Port: 0x608"), std::string::npos);

	// The timer moves to pin 2; IRQ 2 then has no identity entry.
	struct mpc_intsrc *timer = irq_entry_for(0);
	ASSERT_NE(timer, nullptr);
	EXPECT_EQ(timer->dstirq, 2);
	EXPECT_EQ(isa_irq_to_gsi[2], ACPI_INVALID_GSI);
	EXPECT_EQ(irq_entry_for(2), nullptr) << "no two ISA IRQs share GSI 2";

	// The SCI (IRQ 9) keeps its override's level, active-high flags.
	struct mpc_intsrc *sci = irq_entry_for(9);
	ASSERT_NE(sci, nullptr);
	EXPECT_EQ(sci->irqflag, 0xd);
	EXPECT_EQ(acpi_sci_override_gsi, 9u);

	// Every other legacy IRQ gets an identity entry.
	for (int irq : {1, 3, 4, 6, 7, 8, 12, 13, 14, 15}) {
		struct mpc_intsrc *e = irq_entry_for(irq);
		ASSERT_NE(e, nullptr) << "IRQ " << irq;
		EXPECT_EQ(e->dstirq, irq);
		EXPECT_EQ(e->irqflag, 0);
	}

	topology_init_possible_cpus();
	EXPECT_NE(hosted_take_log().find("Allowing 2 present CPUs plus 0 hotplug CPUs"), std::string::npos);
}

TEST_F(FirmwareTables, sci_without_override_is_level_low_unless_the_option_says)
{
	struct {
		u8 sci_flags;
		u16 want;
	} cases[] = {
		{0, 0xf},                                   // level, active low
		{ACPI_MADT_TRIGGER_EDGE << 2, 0x7},          // acpi_sci=edge
		{ACPI_MADT_POLARITY_ACTIVE_HIGH, 0xd},       // acpi_sci=high
	};
	for (auto &c : cases) {
		SetUp();
		acpi_sci_flags = c.sci_flags;
		add_chip(0xfec00000, 0, 24);
		u8 *madt = tb.table("APIC", madt_body(0xfee00000, 1,
						      {lapic(0, 0, 1), ioapic(0, 0xfec00000, 0)}));
		u8 *fadt = tb.table("FACP", fadt_body(3, 20, 0, 0), 3);
		boot_acpi({fadt, madt});
		struct mpc_intsrc *sci = irq_entry_for(20);
		ASSERT_NE(sci, nullptr);
		EXPECT_EQ(sci->irqflag, c.want) << "acpi_sci flags " << (int)c.sci_flags;
		EXPECT_EQ(acpi_sci_override_gsi, 20u);
	}
}

TEST_F(FirmwareTables, madt_processor_cases)
{
	struct {
		const char *what;
		std::vector<std::vector<u8>> entries;
		bool disables_acpi;
		bool lapic_set;
		const char *log;
		unsigned int present;
	} cases[] = {
		{"no processor entries", {ioapic(0, 0xfec00000, 0)}, false, false,
		 "ACPI: No LAPIC entries present", 1},
		{"a short xAPIC entry is a bad MADT", {lapic(0, 0, 1), lapic(1, 1, 1, 7)}, true, false,
		 "ACPI: Invalid BIOS MADT, disabling ACPI", 1},
		{"x2APIC ID below 0xff is left to the xAPIC entries",
		 {lapic(0, 0, 1), x2apic(0x20, 1, 5), ioapic(0, 0xfec00000, 0)}, false, true, nullptr, 1},
		{"x2APIC ID below 0xff counts without xAPIC entries",
		 {x2apic(0, 1, 0), x2apic(0x20, 1, 5), ioapic(0, 0xfec00000, 0)}, false, true, nullptr, 2},
		{"x2APIC ID above the driver's limit is ignored",
		 {lapic(0, 0, 1), x2apic(0x1000, 1, 7), ioapic(0, 0xfec00000, 0)}, false, true,
		 "ACPI: x2apic entry ignored", 1},
		{"disabled entries become hot-pluggable CPUs",
		 {lapic(0, 0, 1), lapic(1, 1, 0), ioapic(0, 0xfec00000, 0)}, false, true, nullptr, 1},
	};
	for (auto &c : cases) {
		SetUp();
		SCOPED_TRACE(c.what);
		add_chip(0xfec00000, 0, 24);
		u8 *madt = tb.table("APIC", madt_body(0xfee00000, 0, c.entries));
		u8 *fadt = tb.table("FACP", fadt_body(3, 9, 0, 0), 3);
		test_rsdp = tb.root({fadt, madt});
		acpi_boot_table_init();
		early_acpi_boot_init();
		acpi_boot_init();
		std::string log = hosted_take_log();
		EXPECT_EQ(bool(acpi_disabled), c.disables_acpi) << log;
		EXPECT_EQ(bool(acpi_lapic), c.lapic_set) << log;
		if (c.log)
			EXPECT_NE(log.find(c.log), std::string::npos) << log;
		topology_init_possible_cpus();
		std::string counts = hosted_take_log();
		EXPECT_NE(counts.find("Allowing " + std::to_string(c.present) + " present CPUs"),
			  std::string::npos)
			<< counts;
	}
}

TEST_F(FirmwareTables, lapic_address_override_defers_acpi_lapic)
{
	add_chip(0xfec00000, 0, 24);
	u8 *madt = tb.table("APIC", madt_body(0xfee00000, 0,
					      {lapic(0, 0, 1), lapic_addr_override(0xfee10000),
					       ioapic(0, 0xfec00000, 0)}));
	u8 *fadt = tb.table("FACP", fadt_body(3, 9, 0, 0), 3);
	test_rsdp = tb.root({fadt, madt});
	acpi_boot_table_init();
	early_acpi_boot_init();
	EXPECT_EQ(registered_lapic_addr, 0xfee10000u) << "the override's 64-bit address wins";
	EXPECT_FALSE(acpi_lapic) << "with an override entry the early step leaves acpi_lapic";
	acpi_boot_init();
	EXPECT_TRUE(acpi_lapic);
}

TEST_F(FirmwareTables, noapic_skips_the_ioapic_stage)
{
	ioapic_is_disabled = true;
	add_chip(0xfec00000, 0, 24);
	u8 *madt = tb.table("APIC", madt_body(0xfee00000, 1, q35_entries()));
	u8 *fadt = tb.table("FACP", fadt_body(3, 9, 0, 0), 3);
	boot_acpi({fadt, madt});
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("ACPI: Skipping IOAPIC probe due to 'noapic' option."), std::string::npos);
	EXPECT_TRUE(acpi_lapic);
	EXPECT_FALSE(acpi_ioapic);
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_NE(log.find("ACPI: Using ACPI for processor (LAPIC) configuration information"),
		  std::string::npos);
}

TEST_F(FirmwareTables, acpi_boot_steps_respect_acpi_off_and_bad_roots)
{
	test_rsdp = 0;
	acpi_boot_table_init();
	EXPECT_TRUE(acpi_disabled && acpi_noirq && acpi_pci_disabled) << "no root pointer: ACPI off";
	EXPECT_EQ(early_acpi_boot_init(), 1);
	EXPECT_EQ(acpi_boot_init(), 1);

	SetUp();
	u8 *madt = tb.table("APIC", madt_body(0xfee00000, 1, q35_entries()));
	test_rsdp = tb.root({madt});
	reinterpret_cast<acpi_table_rsdp *>(test_rsdp)->checksum ^= 1;
	acpi_boot_table_init();
	EXPECT_TRUE(acpi_disabled) << "a root pointer with a bad checksum is not used";
}

TEST_F(FirmwareTables, hpet_table_cases)
{
	struct {
		u64 base;
		u8 space;
		int force;
		unsigned long want;
		const char *log;
	} cases[] = {
		{0xfed00000, 0, 0, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed00000"},
		{0xfed00000, 1, 0, 0, "ACPI: HPET timers must be located in memory."},
		{0xfed0000000000000ull, 0, 0, 0, "is bogus, try hpet=force"},
		{0xfed0000000000000ull, 0, 1, 0xfed00000, "fixed up to 0xfed00000."},
	};
	for (auto &c : cases) {
		SetUp();
		hpet_force_user = c.force;
		u8 *hpet = tb.table("HPET", hpet_body(c.base, c.space));
		u8 *madt = tb.table("APIC", madt_body(0xfee00000, 1, {lapic(0, 0, 1)}));
		boot_acpi({madt, hpet});
		std::string log = hosted_take_log();
		EXPECT_EQ(hpet_address, c.want) << log;
		EXPECT_NE(log.find(c.log), std::string::npos) << log;
		if (c.want) {
			ASSERT_NE(hpet_res, nullptr);
			EXPECT_STREQ(hpet_res->name, "HPET 0");
			EXPECT_EQ(hpet_res->end, c.want + 1023);
		}
	}
	hpet_force_user = 0;
}

TEST_F(FirmwareTables, ioapic_registration_rules)
{
	add_chip(0xfec00000, 0, 24);
	add_chip(0xfec01000, 0, 24);   // reports ID 0 too
	add_chip(0xfec02000, 5, 24);
	add_chip(0xfec03000, 3, 8, true);
	struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, nullptr, nullptr};

	EXPECT_EQ(mp_register_ioapic(0, 0, 0, &cfg), -EINVAL) << "zero address";
	EXPECT_EQ(mp_register_ioapic(0, 0xfec00000, 0, &cfg), 0);
	EXPECT_EQ(mp_register_ioapic(1, 0xfec00000, 24, &cfg), -EEXIST) << "same address";
	EXPECT_EQ(mp_register_ioapic(3, 0xfec03000, 24, &cfg), -ENODEV) << "registers read all ones";
	EXPECT_EQ(mp_register_ioapic(1, 0xfec01000, 20, &cfg), -ENOSPC) << "GSI 20-43 overlaps 0-23";
	// ID 0 is taken and the hardware also says 0: the lowest free ID is programmed.
	EXPECT_EQ(mp_register_ioapic(0, 0xfec01000, 24, &cfg), 0);
	EXPECT_EQ(mpc_ioapic_id(1), 1);
	EXPECT_EQ(chips[1].id, 1u) << "the new ID is written into the chip";
	// Requested ID taken, the hardware's own ID 5 is free: it is kept.
	EXPECT_EQ(mp_register_ioapic(1, 0xfec02000, 48, &cfg), 0);
	EXPECT_EQ(mpc_ioapic_id(2), 5);

	EXPECT_EQ(gsi_top, 72u);
	EXPECT_EQ(mp_find_ioapic(30), 1);
	EXPECT_EQ(mp_find_ioapic_pin(1, 30), 6);
	EXPECT_EQ(mp_find_ioapic(72), -1);
	EXPECT_TRUE(mp_ioapic_registered(48));
	EXPECT_EQ(mp_unregister_ioapic(24), 0);
	EXPECT_FALSE(mp_ioapic_registered(24));
	EXPECT_EQ(mp_unregister_ioapic(24), -ENODEV);
}

TEST_F(FirmwareTables, override_irq_trigger_polarity_lookup)
{
	add_chip(0xfec00000, 0, 24);
	u8 *madt = tb.table("APIC", madt_body(0xfee00000, 1, q35_entries()));
	u8 *fadt = tb.table("FACP", fadt_body(3, 9, 0, 0), 3);
	boot_acpi({fadt, madt});

	struct {
		u32 gsi;
		int ret, level, low;
	} cases[] = {
		{2, 0, 0, 0},   // the timer: ISA defaults, edge high
		{9, 0, 1, 0},   // SCI override: level, active high
		{4, 0, 0, 0},   // identity entry
		{23, -1, 0, 0}, // no source for the pin
		{40, -1, 0, 0}, // no IO-APIC for the GSI
	};
	for (auto &c : cases) {
		int level = -1, low = -1;
		EXPECT_EQ(acpi_get_override_irq(c.gsi, &level, &low), c.ret) << "GSI " << c.gsi;
		EXPECT_EQ(level, c.level) << "GSI " << c.gsi;
		EXPECT_EQ(low, c.low) << "GSI " << c.gsi;
	}
}

// MP tables in host memory: the floating pointer and the configuration
// table it names, found by the parser through the test's root.
struct mp_builder {
	std::vector<u8> table;
	u8 n_procs = 0;

	mp_builder()
	{
		table.resize(sizeof(mpc_table));
		auto *h = reinterpret_cast<mpc_table *>(table.data());
		memcpy(h->signature, "PCMP", 4);
		h->spec = 4;
		memcpy(h->oem, "KAVROOEM", 8);
		memcpy(h->productid, "TESTBOARD   ", 12);
		h->lapic = 0xfee00000;
	}
	template <typename T> void add(const T &e)
	{
		table.insert(table.end(), (const u8 *)&e, (const u8 *)&e + sizeof(e));
	}
	void cpu(u8 id, u8 flags)
	{
		mpc_cpu c = {};
		c.type = MP_PROCESSOR;
		c.apicid = id;
		c.cpuflag = flags;
		add(c);
	}
	void bus(u8 id, const char *type)
	{
		mpc_bus b = {};
		b.type = MP_BUS;
		b.busid = id;
		memset(b.bustype, ' ', 6);
		memcpy(b.bustype, type, strlen(type));
		add(b);
	}
	void ioapic(u8 id, u32 addr)
	{
		mpc_ioapic i = {};
		i.type = MP_IOAPIC;
		i.apicid = id;
		i.flags = MPC_APIC_USABLE;
		i.apicaddr = addr;
		add(i);
	}
	void intsrc(u8 type, u16 flag, u8 bus, u8 irq, u8 apic, u8 pin)
	{
		mpc_intsrc s = {MP_INTSRC, type, flag, bus, irq, apic, pin};
		add(s);
	}
	mpc_table *finish()
	{
		auto *h = reinterpret_cast<mpc_table *>(table.data());
		h->length = (u16)table.size();
		table_builder::fix_checksum(table.data(), table.size(), offsetof(mpc_table, checksum));
		return h;
	}
};

// The MP tables live in the first MiB, which the test keeps in a buffer.
void put_mpf(u32 where, u8 spec, u32 physptr, u8 feature1)
{
	auto *mpf = reinterpret_cast<mpf_intel *>(low_mem + where);
	memset(mpf, 0, sizeof(*mpf));
	memcpy(mpf->signature, "_MP_", 4);
	mpf->physptr = physptr;
	mpf->length = 1;
	mpf->specification = spec;
	mpf->feature1 = feature1;
	table_builder::fix_checksum(low_mem + where, 16, offsetof(mpf_intel, checksum));
}

class MpTables : public FirmwareTables {
protected:
	void SetUp() override
	{
		FirmwareTables::SetUp();
		memset(low_mem, 0, sizeof(low_mem));
		// ACPI is off: the MP table is the only description.
		disable_acpi();
	}
	void TearDown() override
	{
		FirmwareTables::TearDown();
		acpi_disabled = acpi_noirq = acpi_pci_disabled = 0;
	}
	void parse()
	{
		mpparse_find_mptable();
		mpparse_parse_early_smp_config();
		mpparse_parse_smp_config();
	}
	int count_type(u8 irqtype)
	{
		int n = 0;
		for (int i = 0; i < mp_irq_entries; i++)
			n += mp_irqs[i].irqtype == irqtype;
		return n;
	}
};

TEST_F(MpTables, floating_pointer_search_order_and_revisions)
{
	put_mpf(0xf5b00, 2, 0, 1); // revision 2 is not a valid MP revision
	put_mpf(0xf5ba0, 4, 0, 1);
	apic_verbosity = APIC_VERBOSE;
	mpparse_find_mptable();
	apic_verbosity = 0;
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("found SMP MP-table at [mem 0x000f5ba0-0x000f5baf]"), std::string::npos) << log;
	size_t first = log.find("Scan for SMP in [mem 0x00000000-0x000003ff]");
	size_t second = log.find("Scan for SMP in [mem 0x0009fc00-0x0009ffff]");
	size_t third = log.find("Scan for SMP in [mem 0x000f0000-0x000fffff]");
	EXPECT_TRUE(first < second && second < third && third != std::string::npos)
		<< "the BIOS area is the third place searched\n"
		<< log;
	EXPECT_TRUE(smp_found_config);
}

TEST_F(MpTables, table_entries_fill_processors_buses_ioapics_and_sources)
{
	add_chip(0xfec00000, 2, 24);
	mp_builder mp;
	mp.cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR);
	mp.cpu(1, CPU_ENABLED);
	mp.cpu(2, 0);
	mp.bus(0, "PCI");
	mp.bus(1, "ISA");
	mp.ioapic(2, 0xfec00000);
	mp.intsrc(mp_ExtINT, 0, 1, 0, 2, 0);
	mp.intsrc(mp_INT, 0, 1, 0, 2, 2);
	mp.intsrc(mp_INT, 0xf, 0, 12, 2, 16);
	mp.intsrc(mp_INT, 0xf, 0, 12, 2, 16);
	mp.finish();
	memcpy(low_mem + 0x9f000, mp.table.data(), mp.table.size());
	put_mpf(0xf5ba0, 4, 0x9f000, 0);

	parse();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Intel MultiProcessor Specification v1.4"), std::string::npos) << log;
	EXPECT_NE(log.find("MPTABLE: OEM ID: KAVROOEM"), std::string::npos);
	EXPECT_NE(log.find("MPTABLE: Product ID: TESTBOARD   "), std::string::npos);
	EXPECT_NE(log.find("Processor #0 (Bootup-CPU)"), std::string::npos);
	EXPECT_NE(log.find("Processors: 2"), std::string::npos) << "disabled entries are not counted";
	EXPECT_EQ(registered_lapic_addr, 0xfee00000u);
	EXPECT_FALSE(test_bit(0, mp_bus_not_pci)) << "bus 0 is PCI";
	EXPECT_TRUE(test_bit(1, mp_bus_not_pci)) << "bus 1 is ISA";
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mp_irq_entries, 3) << "the duplicate source is stored once";
	EXPECT_EQ(find_isa_irq_pin(0, mp_ExtINT), 0);
	EXPECT_EQ(find_isa_irq_pin(0, mp_INT), 2);

	topology_init_possible_cpus();
	EXPECT_NE(hosted_take_log().find("Allowing 2 present CPUs plus 1 hotplug CPUs"),
		  std::string::npos);
}

TEST_F(MpTables, default_configurations)
{
	struct {
		u8 type;
		int ints;
		bool eisa_warning;
	} cases[] = {{6, 15, true}, {2, 13, true}, {1, 15, false}};
	for (auto &c : cases) {
		SetUp();
		SCOPED_TRACE(int(c.type));
		add_chip(0xfec00000, 2, 24);
		put_mpf(0xf5ba0, 4, 0, c.type);
		parse();
		std::string log = hosted_take_log();
		EXPECT_NE(log.find("Default MP configuration #" + std::to_string(c.type)), std::string::npos);
		EXPECT_EQ(count_type(mp_INT), c.ints) << log;
		EXPECT_EQ(count_type(mp_ExtINT), 1);
		EXPECT_EQ(log.find("Unknown bustype EISA") != std::string::npos, c.eisa_warning) << log;
		EXPECT_EQ(nr_ioapics, 1);
		EXPECT_EQ(mpc_ioapic_addr(0), 0xfec00000u);
		EXPECT_EQ(find_isa_irq_pin(0, mp_INT), c.type == 2 ? -1 : 2) << "IRQ 0 goes to pin 2";
		EXPECT_NE(log.find("Processors: 2"), std::string::npos);
	}
}

TEST_F(MpTables, bad_tables_are_refused)
{
	struct {
		const char *what;
		void (*spoil)(mpc_table *);
		const char *log;
	} cases[] = {
		{"signature", [](mpc_table *t) { t->signature[0] = 'X'; }, "MPTABLE: bad signature [XCMP]!"},
		{"checksum", [](mpc_table *t) { t->checksum ^= 0x55; }, "MPTABLE: checksum error!"},
		{"version", [](mpc_table *t) { t->spec = 2; }, "MPTABLE: bad table version (2)!!"},
		{"APIC address", [](mpc_table *t) { t->lapic = 0; }, "MPTABLE: null local APIC address!"},
	};
	for (auto &c : cases) {
		SetUp();
		SCOPED_TRACE(c.what);
		mp_builder mp;
		mp.cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR);
		mpc_table *t = mp.finish();
		c.spoil(t);
		if (strcmp(c.what, "checksum"))
			table_builder::fix_checksum(mp.table.data(), mp.table.size(), offsetof(mpc_table, checksum));
		memcpy(low_mem + 0x9f000, mp.table.data(), mp.table.size());
		put_mpf(0xf5ba0, 4, 0x9f000, 0);
		parse();
		std::string log = hosted_take_log();
		EXPECT_NE(log.find(c.log), std::string::npos) << log;
		EXPECT_NE(log.find("BIOS bug, MP table errors detected!..."), std::string::npos);
		EXPECT_FALSE(smp_found_config);
	}
}

TEST_F(MpTables, unknown_entry_stops_the_walk_with_a_dump)
{
	mp_builder mp;
	mp.cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR);
	u8 junk[8] = {7, 0, 0, 0, 0, 0, 0, 0};
	mp.add(junk);
	mp.cpu(1, CPU_ENABLED);
	mp.finish();
	memcpy(low_mem + 0x9f000, mp.table.data(), mp.table.size());
	put_mpf(0xf5ba0, 4, 0x9f000, 0);
	parse();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Your mptable is wrong, contact your HW vendor!"), std::string::npos) << log;
	EXPECT_NE(log.find("type 7"), std::string::npos);
	EXPECT_NE(log.find("Processors: 1"), std::string::npos) << "the processor read before still counts";
}

} // namespace

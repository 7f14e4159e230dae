// The ACPI table layer: finds the root pointer, lists the tables the root
// table names, and hands single tables and the entries of the interrupt
// controller table to the boot parsers. No AML is interpreted.

#define pr_fmt(fmt) "ACPI: " fmt

#include <kavro/acpi.h>
#include <kavro/early_ioremap.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <asm/x86_init.h>

extern "C" {
struct acpi_table_fadt acpi_gbl_FADT;
bool acpi_gbl_reduced_hardware;
u8 acpi_gbl_do_not_use_xsdt;
u8 acpi_gbl_copy_dsdt_locally;
}

namespace {

struct initial_table {
	u64 address;
	u32 length;
	char signature[ACPI_NAMESEG_SIZE];
};

constexpr int ACPI_MAX_TABLES = 128;
// Larger tables are taken for corruption: nothing at boot is this big.
constexpr u32 ACPI_MAX_TABLE_LENGTH = 16 << 20;

initial_table initial_tables[ACPI_MAX_TABLES];
int initial_table_count;
bool tables_located;

u8 checksum(const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	u8 sum = 0;
	while (len--)
		sum += *b++;
	return sum;
}

void *map_table(u64 phys, unsigned long size)
{
	return early_memremap(phys, size);
}

void unmap_table(void *virt, unsigned long size)
{
	early_memunmap(virt, size);
}

bool valid_rsdp(const struct acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
		return false;
	if (checksum(rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
		return false;
	if (rsdp->revision >= 2 && checksum(rsdp, ACPI_RSDP_XCHECKSUM_LENGTH))
		return false;
	return true;
}

// Looks for the root pointer on 16-byte boundaries of [start, start + len).
u64 scan_for_rsdp(u64 start, unsigned long len)
{
	auto *area = static_cast<const u8 *>(map_table(start, len));
	if (!area)
		return 0;
	u64 found = 0;
	for (unsigned long off = 0; off + sizeof(struct acpi_table_rsdp) <= len; off += 16) {
		auto *rsdp = reinterpret_cast<const struct acpi_table_rsdp *>(area + off);
		if (valid_rsdp(rsdp)) {
			found = start + off;
			break;
		}
	}
	unmap_table(const_cast<u8 *>(area), len);
	return found;
}

void print_table_header(u64 address, const struct acpi_table_header *h)
{
	pr_info("%4.4s 0x%016llX %06X (v%02d %6.6s %8.8s %08X %4.4s %08X)\n", h->signature,
		(unsigned long long)address, h->length, h->revision, h->oem_id, h->oem_table_id,
		h->oem_revision, h->asl_compiler_id, h->asl_compiler_revision);
}

void add_table(u64 address)
{
	if (!address)
		return;
	auto *h = static_cast<struct acpi_table_header *>(map_table(address, sizeof(struct acpi_table_header)));
	if (!h)
		return;
	if (h->length < sizeof(*h) || h->length > ACPI_MAX_TABLE_LENGTH) {
		pr_warn("Table at 0x%016llx has an invalid length %u, ignored\n",
			(unsigned long long)address, h->length);
		unmap_table(h, sizeof(*h));
		return;
	}
	if (initial_table_count >= ACPI_MAX_TABLES) {
		pr_warn("Too many tables, %4.4s ignored\n", h->signature);
		unmap_table(h, sizeof(*h));
		return;
	}
	print_table_header(address, h);
	initial_table &t = initial_tables[initial_table_count++];
	t.address = address;
	t.length = h->length;
	memcpy(t.signature, h->signature, ACPI_NAMESEG_SIZE);
	unmap_table(h, sizeof(*h));

	// The DSDT is named by the FADT rather than by the root table.
	if (!memcmp(t.signature, ACPI_SIG_FADT, 4)) {
		auto *fadt = static_cast<const u8 *>(map_table(address, t.length));
		if (!fadt)
			return;
		struct acpi_table_fadt copy = {};
		memcpy(&copy, fadt, t.length < sizeof(copy) ? t.length : sizeof(copy));
		unmap_table(const_cast<u8 *>(fadt), t.length);
		u64 dsdt = copy.header.length >= offsetof(struct acpi_table_fadt, Xdsdt) + 8 && copy.Xdsdt
				   ? copy.Xdsdt
				   : copy.dsdt;
		add_table(dsdt);
	}
}

const initial_table *find_table(const char *signature, u32 instance)
{
	for (int i = 0; i < initial_table_count; i++) {
		if (memcmp(initial_tables[i].signature, signature, ACPI_NAMESEG_SIZE))
			continue;
		if (instance-- == 0)
			return &initial_tables[i];
	}
	return nullptr;
}

// The FADT copy that the rest of the kernel reads; shorter (older) tables
// leave the later fields zero.
void load_fadt(void)
{
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	acpi_gbl_reduced_hardware = false;
	const initial_table *t = find_table(ACPI_SIG_FADT, 0);
	if (!t)
		return;
	auto *fadt = static_cast<const u8 *>(map_table(t->address, t->length));
	if (!fadt)
		return;
	memcpy(&acpi_gbl_FADT, fadt, t->length < sizeof(acpi_gbl_FADT) ? t->length : sizeof(acpi_gbl_FADT));
	unmap_table(const_cast<u8 *>(fadt), t->length);
	if (acpi_gbl_FADT.header.revision >= 5 && (acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED))
		acpi_gbl_reduced_hardware = true;
}

} // namespace

// The root pointer: from the boot loader (PVH start record or boot
// parameters) when it gives one, else from the BIOS areas.
extern "C" u64 __weak acpi_os_get_root_pointer(void)
{
	u64 pa = x86_init.acpi.get_root_pointer ? x86_init.acpi.get_root_pointer() : 0;
	if (pa)
		return pa;

	// The first KiB of the extended BIOS data area, then the BIOS ROM.
	auto *ebda_seg = static_cast<u16 *>(map_table(0x40e, 2));
	if (ebda_seg) {
		u64 ebda = (u64)*ebda_seg << 4;
		unmap_table(ebda_seg, 2);
		if (ebda >= 0x400 && ebda < 0xa0000) {
			pa = scan_for_rsdp(ebda, 1024);
			if (pa)
				return pa;
		}
	}
	return scan_for_rsdp(0xe0000, 0x20000);
}

extern "C" void acpi_tables_reset(void)
{
	initial_table_count = 0;
	tables_located = false;
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	acpi_gbl_reduced_hardware = false;
}

extern "C" int __init acpi_locate_initial_tables(void)
{
	acpi_tables_reset();

	u64 rsdp_pa = acpi_os_get_root_pointer();
	if (!rsdp_pa)
		return -ENODEV;
	auto *rsdp = static_cast<struct acpi_table_rsdp *>(map_table(rsdp_pa, sizeof(struct acpi_table_rsdp)));
	if (!rsdp)
		return -ENOMEM;
	if (!valid_rsdp(rsdp)) {
		pr_err("Invalid root pointer at 0x%016llx\n", (unsigned long long)rsdp_pa);
		unmap_table(rsdp, sizeof(*rsdp));
		return -EINVAL;
	}
	pr_info("RSDP 0x%016llX %06X (v%02d %6.6s)\n", (unsigned long long)rsdp_pa,
		rsdp->revision >= 2 ? rsdp->length : 20u, rsdp->revision, rsdp->oem_id);

	u64 root;
	unsigned int entry_size;
	if (rsdp->revision >= 2 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt) {
		root = rsdp->xsdt_physical_address;
		entry_size = 8;
	} else {
		root = rsdp->rsdt_physical_address;
		entry_size = 4;
	}
	unmap_table(rsdp, sizeof(*rsdp));

	auto *h = static_cast<struct acpi_table_header *>(map_table(root, sizeof(struct acpi_table_header)));
	if (!h)
		return -ENOMEM;
	u32 len = h->length;
	char sig[4];
	memcpy(sig, h->signature, 4);
	print_table_header(root, h);
	unmap_table(h, sizeof(*h));
	if (memcmp(sig, entry_size == 8 ? ACPI_SIG_XSDT : ACPI_SIG_RSDT, 4) || len < sizeof(*h) ||
	    len > ACPI_MAX_TABLE_LENGTH) {
		pr_err("Invalid root table at 0x%016llx\n", (unsigned long long)root);
		return -EINVAL;
	}

	auto *table = static_cast<u8 *>(map_table(root, len));
	if (!table)
		return -ENOMEM;
	if (checksum(table, len))
		pr_warn("Incorrect checksum in table [%4.4s]\n", sig);
	unsigned int n = (len - sizeof(*h)) / entry_size;
	// Copy the addresses out first: each table header needs a mapping of its own.
	u64 addrs[ACPI_MAX_TABLES];
	if (n > ACPI_MAX_TABLES)
		n = ACPI_MAX_TABLES;
	for (unsigned int i = 0; i < n; i++) {
		const u8 *e = table + sizeof(*h) + i * entry_size;
		u64 a = 0;
		memcpy(&a, e, entry_size);
		addrs[i] = a;
	}
	unmap_table(table, len);

	for (unsigned int i = 0; i < n; i++)
		add_table(addrs[i]);
	load_fadt();
	tables_located = true;
	return 0;
}

extern "C" void __init acpi_reserve_initial_tables(void)
{
	for (int i = 0; i < initial_table_count; i++) {
		const initial_table &t = initial_tables[i];
		pr_info("Reserving %4.4s table memory at [mem 0x%llx-0x%llx]\n", t.signature,
			(unsigned long long)t.address, (unsigned long long)(t.address + t.length - 1));
		memblock_reserve(t.address, t.length);
	}
}

extern "C" void __init acpi_table_init_complete(void)
{
	// Table overrides from the initial RAM disk are not supported.
	if (find_table(ACPI_SIG_MADT, 1))
		pr_warn("BIOS bug: multiple APIC/MADT found, using %d\n", 0);
}

// No machine is listed as having broken ACPI.
extern "C" int acpi_blacklisted(void)
{
	return 0;
}

extern "C" acpi_status acpi_get_table(const char *signature, u32 instance,
				      struct acpi_table_header **out)
{
	if (!signature || !out)
		return AE_BAD_PARAMETER;
	const initial_table *t = find_table(signature, instance);
	if (!t)
		return AE_NOT_FOUND;
	auto *table = static_cast<struct acpi_table_header *>(map_table(t->address, t->length));
	if (!table)
		return AE_NO_MEMORY;
	*out = table;
	return AE_OK;
}

extern "C" void acpi_put_table(struct acpi_table_header *table)
{
	if (table)
		unmap_table(table, table->length);
}

extern "C" int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;

	struct acpi_table_header *table = nullptr;
	if (ACPI_FAILURE(acpi_get_table(id, 0, &table)))
		return -ENODEV;
	handler(table);
	acpi_put_table(table);
	return 0;
}

extern "C" int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
					      struct acpi_subtable_proc *proc, int proc_num,
					      unsigned int max_entries)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id)
		return -EINVAL;

	struct acpi_table_header *table = nullptr;
	if (ACPI_FAILURE(acpi_get_table(id, 0, &table))) {
		pr_debug("%4.4s not present\n", id);
		return -ENODEV;
	}

	unsigned long table_end = (unsigned long)table + table->length;
	auto *entry = reinterpret_cast<struct acpi_subtable_header *>((unsigned long)table + table_size);
	int count = 0, errs = 0;

	for (int i = 0; i < proc_num; i++)
		proc[i].count = 0;

	while ((unsigned long)entry + sizeof(struct acpi_subtable_header) <= table_end) {
		for (int i = 0; i < proc_num; i++) {
			if (entry->type != proc[i].id)
				continue;
			if (!max_entries || count < (int)max_entries) {
				if (proc[i].handler && proc[i].handler(entry, table_end)) {
					errs++;
					break;
				}
				proc[i].count++;
			}
			count++;
			break;
		}
		if (errs)
			break;
		if (entry->length == 0) {
			pr_err("[%4.4s:0x%02x] Invalid zero length\n", id, proc[0].id);
			errs++;
			break;
		}
		entry = reinterpret_cast<struct acpi_subtable_header *>((unsigned long)entry + entry->length);
	}

	if (max_entries && count > (int)max_entries)
		pr_warn("[%4.4s:0x%02x] ignored %i entries of %i found\n", id, proc[0].id,
			count - (int)max_entries, count);

	acpi_put_table(table);
	return errs ? -EINVAL : count;
}

extern "C" int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
				     unsigned int max_entries)
{
	struct acpi_subtable_proc proc = {id, handler, 0};
	return acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), &proc, 1,
					      max_entries);
}

static const char *const mps_inti_polarity[] = {"dfl", "high", "res", "low"};
static const char *const mps_inti_trigger[] = {"dfl", "edge", "res", "level"};

extern "C" void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic *>(header);
		pr_debug("LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_x2apic *>(header);
		pr_debug("X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_io_apic *>(header);
		pr_debug("IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
			 p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = reinterpret_cast<struct acpi_madt_interrupt_override *>(header);
		pr_info("INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
			p->source_irq, p->global_irq, mps_inti_polarity[p->inti_flags & 3],
			mps_inti_trigger[(p->inti_flags >> 2) & 3]);
		if (p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK))
			pr_info("INT_SRC_OVR unexpected reserved flags: 0x%x\n",
				p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK));
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = reinterpret_cast<struct acpi_madt_nmi_source *>(header);
		pr_info("NMI_SRC (%s %s global_irq %d)\n", mps_inti_polarity[p->inti_flags & 3],
			mps_inti_trigger[(p->inti_flags >> 2) & 3], p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic_nmi *>(header);
		pr_info("LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
			mps_inti_polarity[p->inti_flags & 3], mps_inti_trigger[(p->inti_flags >> 2) & 3],
			p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = reinterpret_cast<struct acpi_madt_local_x2apic_nmi *>(header);
		pr_info("X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid,
			mps_inti_polarity[p->inti_flags & 3], mps_inti_trigger[(p->inti_flags >> 2) & 3],
			p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic_override *>(header);
		pr_info("LAPIC_ADDR_OVR (address[0x%llx])\n", (unsigned long long)p->address);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_sapic *>(header);
		pr_debug("LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
			 p->processor_id, p->id, p->eid,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	default:
		pr_warn("Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

// Power-off through ACPI without an AML interpreter: the S5 (soft-off)
// sleep types come from the \_S5 package the DSDT declares, and entering
// the state is writing them with the sleep-enable bit to the PM1 control
// registers the FADT names. This is the platform's power-off handler.

#include <kavro/acpi.h>
#include <kavro/early_ioremap.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <kavro/string.h>
#include <asm/io.h>
#include <asm/irqflags.h>

#define ACPI_SLP_TYP_SHIFT 10
#define ACPI_SLP_TYP_MASK (7u << ACPI_SLP_TYP_SHIFT)
#define ACPI_SLP_EN (1u << 13)

namespace {

// AML encodings met in a \_S5 declaration.
constexpr u8 AML_ZERO_OP = 0x00, AML_ONE_OP = 0x01, AML_NAME_OP = 0x08, AML_BYTE_PREFIX = 0x0a,
	     AML_PACKAGE_OP = 0x12, AML_ROOT_CHAR = '\\';

// One small integer of a package: Zero, One or a byte constant.
bool aml_small_int(const u8 *&p, const u8 *end, u16 *out)
{
	if (p >= end)
		return false;
	switch (*p) {
	case AML_ZERO_OP:
	case AML_ONE_OP:
		*out = *p++;
		return true;
	case AML_BYTE_PREFIX:
		if (end - p < 2)
			return false;
		*out = p[1];
		p += 2;
		return true;
	default:
		return false;
	}
}

// Finds Name(\_S5, Package() {a, b, ...}) in the AML and gives the sleep
// types for PM1a and PM1b; false when the table declares none that simply.
bool acpi_parse_s5(const u8 *aml, size_t len, u16 *typ_a, u16 *typ_b)
{
	const u8 *end = aml + len;
	for (size_t i = 1; i + 4 < len; i++) {
		if (memcmp(aml + i, "_S5_", 4))
			continue;
		// A declaration, not a use of the name inside a method.
		bool named = aml[i - 1] == AML_NAME_OP ||
			     (aml[i - 1] == AML_ROOT_CHAR && i >= 2 && aml[i - 2] == AML_NAME_OP);
		const u8 *p = aml + i + 4;
		if (!named || p >= end || *p++ != AML_PACKAGE_OP || p >= end)
			continue;
		// The package length: bits 7-6 of its first byte count the
		// bytes that follow it; then the element count.
		p += 1 + (*p >> 6) + 1;
		if (aml_small_int(p, end, typ_a) && aml_small_int(p, end, typ_b))
			return true;
	}
	return false;
}

u16 s5_typ_a, s5_typ_b;

void write_sleep_type(u32 port, u16 typ, bool enable)
{
	if (!port)
		return;
	u16 v = (u16)(inw(port) & ~(ACPI_SLP_TYP_MASK | ACPI_SLP_EN));
	v |= (u16)((typ << ACPI_SLP_TYP_SHIFT) & ACPI_SLP_TYP_MASK);
	outw(enable ? (u16)(v | ACPI_SLP_EN) : v, port);
}

int acpi_power_off(struct notifier_block *, unsigned long, void *)
{
	arch_local_irq_disable();
	// The types first, then both registers with sleep enable, as the
	// two halves of the control block act together.
	write_sleep_type(acpi_gbl_FADT.pm1a_control_block, s5_typ_a, false);
	write_sleep_type(acpi_gbl_FADT.pm1b_control_block, s5_typ_b, false);
	write_sleep_type(acpi_gbl_FADT.pm1a_control_block, s5_typ_a, true);
	write_sleep_type(acpi_gbl_FADT.pm1b_control_block, s5_typ_b, true);
	// The machine is off by now; if it is not, the halt that follows
	// the handlers stops it.
	return NOTIFY_DONE;
}

// The platform's handler runs after every other one.
struct notifier_block acpi_power_off_nb = {.notifier_call = acpi_power_off, .priority = -256};

u64 dsdt_address(void)
{
	if (acpi_gbl_FADT.header.revision >= 2 && acpi_gbl_FADT.Xdsdt)
		return acpi_gbl_FADT.Xdsdt;
	return acpi_gbl_FADT.dsdt;
}

} // namespace

static int __init acpi_sleep_init(void)
{
	if (acpi_disabled || acpi_gbl_reduced_hardware || !acpi_gbl_FADT.pm1a_control_block)
		return 0;
	u64 phys = dsdt_address();
	if (!phys)
		return 0;
	auto *hdr = static_cast<struct acpi_table_header *>(early_memremap(phys, sizeof(struct acpi_table_header)));
	if (!hdr)
		return 0;
	bool dsdt = !memcmp(hdr->signature, ACPI_SIG_DSDT, 4);
	u32 len = hdr->length;
	early_memunmap(hdr, sizeof(struct acpi_table_header));
	if (!dsdt || len <= sizeof(struct acpi_table_header))
		return 0;
	auto *table = static_cast<const u8 *>(early_memremap(phys, len));
	if (!table)
		return 0;
	size_t skip = sizeof(struct acpi_table_header);
	bool found = acpi_parse_s5(table + skip, len - skip, &s5_typ_a, &s5_typ_b);
	early_memunmap(const_cast<u8 *>(table), len);
	if (!found) {
		pr_info("ACPI: no \\_S5 sleep type: power-off halts\n");
		return 0;
	}
	register_power_off_handler(&acpi_power_off_nb);
	return 0;
}
device_initcall(acpi_sleep_init);

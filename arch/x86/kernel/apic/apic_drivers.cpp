// The APIC drivers (memory-mapped xAPIC in physical flat mode, x2APIC in
// physical and in cluster mode, and the no-op driver for machines without
// a usable local APIC), their selection, and the table of hot operations
// that follows the installed driver.

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/special_insns.h>

extern "C" {
extern u32 cpuid_to_apicid[NR_CPUS];
struct apic_calls apic_calls;
u32 x2apic_max_apicid = 0xffffffffu;
int x2apic_phys;
bool virt_ext_dest_id;
}

static struct apic_override __x86_apic_override __initdata;

// Register access.

extern "C" u32 native_apic_mem_read(u32 reg)
{
	return *reinterpret_cast<volatile u32 *>(__fix_to_virt(FIX_APIC_BASE) + reg);
}

extern "C" void native_apic_mem_write(u32 reg, u32 v)
{
	*reinterpret_cast<volatile u32 *>(__fix_to_virt(FIX_APIC_BASE) + reg) = v;
}

static void native_apic_mem_eoi(void)
{
	native_apic_mem_write(APIC_EOI, APIC_EOI_ACK);
}

extern "C" u32 native_apic_msr_read(u32 reg)
{
	// The destination format register does not exist in x2APIC mode.
	if (reg == APIC_DFR)
		return 0xffffffffu;
	return (u32)native_read_msr(APIC_BASE_MSR + (reg >> 4));
}

extern "C" void native_apic_msr_write(u32 reg, u32 v)
{
	if (reg == APIC_DFR || reg == APIC_ID || reg == APIC_LDR || reg == APIC_LVR)
		return;
	native_write_msr(APIC_BASE_MSR + (reg >> 4), v);
}

static void native_apic_msr_eoi(void)
{
	native_write_msr(APIC_BASE_MSR + (APIC_EOI >> 4), APIC_EOI_ACK);
}

static u64 native_apic_icr_read(void)
{
	u32 icr2 = native_apic_mem_read(APIC_ICR2);
	u32 icr1 = native_apic_mem_read(APIC_ICR);
	return icr1 | ((u64)icr2 << 32);
}

static void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags;
	local_irq_save(flags);
	native_apic_mem_write(APIC_ICR2, id << 24);
	native_apic_mem_write(APIC_ICR, low);
	local_irq_restore(flags);
}

static u64 native_x2apic_icr_read(void)
{
	return native_read_msr(APIC_BASE_MSR + (APIC_ICR >> 4));
}

static void native_x2apic_icr_write(u32 low, u32 high)
{
	native_write_msr(APIC_BASE_MSR + (APIC_ICR >> 4), ((u64)high << 32) | low);
}

static void native_apic_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

static u32 native_safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;
	do {
		send_status = native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		for (int i = 0; i < 100; i++)
			cpu_relax();
	} while (timeout++ < 1000);
	return send_status;
}

// IPIs. The xAPIC ones wait for the previous command to leave the ICR.

static inline u32 __prepare_ICR(unsigned int shortcut, int vector, unsigned int dest)
{
	u32 icr = shortcut | dest;
	switch (vector) {
	default:
		return icr | APIC_DM_FIXED | (u32)vector;
	case 2: // NMI vector
		return icr | APIC_DM_NMI;
	}
}

static void __default_send_IPI_shortcut(unsigned int shortcut, int vector)
{
	native_apic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR, __prepare_ICR(shortcut, vector, APIC_DEST_PHYSICAL));
}

static void __default_send_IPI_dest_field(unsigned int dest, int vector, unsigned int dest_mode)
{
	native_apic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR2, dest << 24);
	native_apic_mem_write(APIC_ICR, __prepare_ICR(0, vector, dest_mode));
}

static void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	__default_send_IPI_dest_field(cpuid_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

static void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	unsigned long flags;
	unsigned int cpu;
	local_irq_save(flags);
	for_each_cpu(cpu, mask)
		__default_send_IPI_dest_field(cpuid_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

static void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	unsigned int cpu, this_cpu = smp_processor_id();
	unsigned long flags;
	local_irq_save(flags);
	for_each_cpu(cpu, mask) {
		if (cpu == this_cpu)
			continue;
		__default_send_IPI_dest_field(cpuid_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

static void default_send_IPI_allbutself(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector);
}

static void default_send_IPI_all(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector);
}

static void default_send_IPI_self(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_SELF, vector);
}

static void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest)
{
	native_x2apic_icr_write(__prepare_ICR(0, vector, dest), apicid);
}

static void __x2apic_send_IPI_shorthand(int vector, u32 which)
{
	native_x2apic_icr_write(__prepare_ICR(which, vector, 0), 0);
}

static void x2apic_send_IPI(int cpu, int vector)
{
	__x2apic_send_IPI_dest(cpuid_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
}

static void x2apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		__x2apic_send_IPI_dest(cpuid_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
}

static void x2apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	unsigned int cpu, this_cpu = smp_processor_id();
	for_each_cpu(cpu, mask)
		if (cpu != this_cpu)
			__x2apic_send_IPI_dest(cpuid_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
}

static void x2apic_send_IPI_allbutself(int vector)
{
	__x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLBUT);
}

static void x2apic_send_IPI_all(int vector)
{
	__x2apic_send_IPI_shorthand(vector, APIC_DEST_ALLINC);
}

static void x2apic_send_IPI_self(int vector)
{
	native_write_msr(APIC_BASE_MSR + (APIC_SELF_IPI >> 4), (u32)vector);
}

// IDs.

extern "C" u32 default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present(mps_cpu))
		return cpuid_to_apicid[mps_cpu];
	return BAD_APICID;
}

static u32 apic_default_calc_apicid(unsigned int cpu)
{
	return cpuid_to_apicid[cpu];
}

static u32 apic_flat_calc_apicid(unsigned int cpu)
{
	return 1u << cpu;
}

static u32 physflat_get_apic_id(u32 x)
{
	return x >> 24;
}

static u32 x2apic_get_apic_id(u32 id)
{
	return id;
}

// Logical IDs of the cluster driver: cluster in the upper half, one bit per
// CPU of the cluster in the lower.
static u32 x2apic_calc_apicid(unsigned int cpu)
{
	u32 apicid = cpuid_to_apicid[cpu];
	return ((apicid >> 4) << 16) | (1u << (apicid & 0xf));
}

static void x2apic_cluster_send_IPI(int cpu, int vector)
{
	__x2apic_send_IPI_dest(x2apic_calc_apicid(cpu), vector, APIC_DEST_LOGICAL);
}

static void x2apic_cluster_send_IPI_mask(const struct cpumask *mask, int vector)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		__x2apic_send_IPI_dest(x2apic_calc_apicid(cpu), vector, APIC_DEST_LOGICAL);
}

static void x2apic_cluster_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	unsigned int cpu, this_cpu = smp_processor_id();
	for_each_cpu(cpu, mask)
		if (cpu != this_cpu)
			__x2apic_send_IPI_dest(x2apic_calc_apicid(cpu), vector, APIC_DEST_LOGICAL);
}

// Probing.

static bool x2apic_enabled_by_firmware(void)
{
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return false;
	return native_read_msr(MSR_IA32_APICBASE) & MSR_IA32_APICBASE_EXTD;
}

static bool x2apic_fadt_phys(void)
{
	if (acpi_gbl_FADT.header.revision >= 3 && (acpi_gbl_FADT.flags & ACPI_FADT_APIC_PHYSICAL)) {
		printk(KERN_DEBUG "System requires x2apic physical mode\n");
		return true;
	}
	return false;
}

static int x2apic_phys_probe(void)
{
	if (!x2apic_mode)
		return 0;
	if (x2apic_phys || x2apic_fadt_phys())
		return 1;
	return apic == &apic_x2apic_phys;
}

static int x2apic_phys_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return x2apic_enabled_by_firmware() && (x2apic_phys || x2apic_fadt_phys());
}

static int x2apic_cluster_probe(void)
{
	return x2apic_mode ? 1 : 0;
}

static int x2apic_cluster_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return x2apic_enabled_by_firmware();
}

static int physflat_probe(void)
{
	return 1;
}

static int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return 1;
}

// The no-op driver: a machine without a usable local APIC.

static void noop_apic_write(u32 reg, u32 val)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
}

static u32 noop_apic_read(u32 reg)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
	return 0;
}

static void noop_send_IPI(int cpu, int vector) {}
static void noop_send_IPI_mask(const struct cpumask *mask, int vector) {}
static void noop_send_IPI_allbutself(int vector) {}
static void noop_send_IPI_all(int vector) {}
static void noop_send_IPI_self(int vector) {}
static u64 noop_icr_read(void) { return 0; }
static void noop_icr_write(u32 low, u32 high) {}
static void noop_eoi(void) {}
static u32 noop_get_apic_id(u32 id) { return 0; }
static int noop_wakeup_secondary_cpu(u32 apicid, unsigned long start_eip) { return -1; }

extern "C" {
struct apic apic_physflat = {
	.eoi = native_apic_mem_eoi,
	.native_eoi = nullptr,
	.write = native_apic_mem_write,
	.read = native_apic_mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = default_send_IPI_mask_sequence_phys,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_phys,
	.send_IPI_allbutself = default_send_IPI_allbutself,
	.send_IPI_all = default_send_IPI_all,
	.send_IPI_self = default_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 0,
	.x2apic_set_max_apicid = 0,
	.nmi_to_offline_cpu = 1,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.max_apic_id = 0xfe,
	.probe = physflat_probe,
	.acpi_madt_oem_check = physflat_acpi_madt_oem_check,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = physflat_get_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "physical flat",
};

struct apic apic_x2apic_phys = {
	.eoi = native_apic_msr_eoi,
	.native_eoi = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 0,
	.x2apic_set_max_apicid = 1,
	.nmi_to_offline_cpu = 1,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.max_apic_id = 0xffffffffu,
	.probe = x2apic_phys_probe,
	.acpi_madt_oem_check = x2apic_phys_madt_oem_check,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = x2apic_get_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "physical x2apic",
};

struct apic apic_x2apic_cluster = {
	.eoi = native_apic_msr_eoi,
	.native_eoi = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = x2apic_cluster_send_IPI,
	.send_IPI_mask = x2apic_cluster_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_cluster_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 1,
	.x2apic_set_max_apicid = 1,
	.nmi_to_offline_cpu = 1,
	.calc_dest_apicid = x2apic_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.max_apic_id = 0xffffffffu,
	.probe = x2apic_cluster_probe,
	.acpi_madt_oem_check = x2apic_cluster_madt_oem_check,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = x2apic_get_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "cluster x2apic",
};

struct apic apic_noop = {
	.eoi = noop_eoi,
	.native_eoi = nullptr,
	.write = noop_apic_write,
	.read = noop_apic_read,
	.wait_icr_idle = nullptr,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = noop_send_IPI,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask,
	.send_IPI_allbutself = noop_send_IPI_allbutself,
	.send_IPI_all = noop_send_IPI_all,
	.send_IPI_self = noop_send_IPI_self,
	.disable_esr = 0,
	.dest_mode_logical = 1,
	.x2apic_set_max_apicid = 0,
	.nmi_to_offline_cpu = 0,
	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = noop_icr_read,
	.icr_write = noop_icr_write,
	.max_apic_id = 0xfe,
	.probe = nullptr,
	.acpi_madt_oem_check = nullptr,
	.init_apic_ldr = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.get_apic_id = noop_get_apic_id,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "noop",
};

struct apic *apic = &apic_physflat;
}

// The probing order; the physical flat driver, last, claims any machine.
static struct apic *const apic_drivers[] = {&apic_x2apic_phys, &apic_x2apic_cluster,
					    &apic_physflat};

static void update_static_calls(void)
{
	apic_calls.eoi = apic->eoi;
	apic_calls.native_eoi = apic->native_eoi;
	apic_calls.write = apic->write;
	apic_calls.read = apic->read;
	apic_calls.send_IPI = apic->send_IPI;
	apic_calls.send_IPI_mask = apic->send_IPI_mask;
	apic_calls.send_IPI_mask_allbutself = apic->send_IPI_mask_allbutself;
	apic_calls.send_IPI_allbutself = apic->send_IPI_allbutself;
	apic_calls.send_IPI_all = apic->send_IPI_all;
	apic_calls.send_IPI_self = apic->send_IPI_self;
	apic_calls.icr_read = apic->icr_read;
	apic_calls.icr_write = apic->icr_write;
	apic_calls.wait_icr_idle = apic->wait_icr_idle;
	apic_calls.wakeup_secondary_cpu = apic->wakeup_secondary_cpu;
	apic_calls.wakeup_secondary_cpu_64 = apic->wakeup_secondary_cpu_64;
}

#define apply_override(member)                                  \
	do {                                                    \
		if (__x86_apic_override.member)                 \
			driver->member = __x86_apic_override.member; \
	} while (0)

extern "C" void apic_install_driver(struct apic *driver)
{
	if (apic == driver)
		return;

	apic = driver;
	if (driver->x2apic_set_max_apicid)
		driver->max_apic_id = x2apic_max_apicid;
	if (!driver->native_eoi)
		driver->native_eoi = driver->eoi;

	apply_override(eoi);
	apply_override(native_eoi);
	apply_override(write);
	apply_override(read);
	apply_override(send_IPI);
	apply_override(send_IPI_mask);
	apply_override(send_IPI_mask_allbutself);
	apply_override(send_IPI_allbutself);
	apply_override(send_IPI_all);
	apply_override(send_IPI_self);
	apply_override(icr_read);
	apply_override(icr_write);
	apply_override(wakeup_secondary_cpu);
	apply_override(wakeup_secondary_cpu_64);

	update_static_calls();
	pr_info("APIC: Switched APIC routing to: %s\n", driver->name);
}

extern "C" void __init apic_setup_apic_calls(void)
{
	if (!apic->native_eoi)
		apic->native_eoi = apic->eoi;
	update_static_calls();
	pr_info("APIC: Static calls initialized\n");
}

extern "C" int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *drv : apic_drivers) {
		if (drv->acpi_madt_oem_check(oem_id, oem_table_id)) {
			apic_install_driver(drv);
			return 1;
		}
	}
	return 0;
}

extern "C" void __init x86_64_probe_apic(void)
{
	enable_IR_x2apic();

	for (struct apic *drv : apic_drivers) {
		if (drv->probe && drv->probe()) {
			apic_install_driver(drv);
			break;
		}
	}
}

extern "C" void x2apic_set_max_apicid(u32 apicid)
{
	x2apic_max_apicid = apicid;
	if (apic->x2apic_set_max_apicid)
		apic->max_apic_id = apicid;
}

static int __init set_x2apic_phys_mode(char *arg)
{
	x2apic_phys = 1;
	return 0;
}
early_param("x2apic_phys", set_x2apic_phys_mode);

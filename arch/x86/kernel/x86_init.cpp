// The platform operation tables with their defaults. Hypervisor and
// platform code overwrite single slots before setup_arch uses them.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/e820/api.h>
#include <asm/platform_defaults.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

extern "C" {

void x86_init_noop(void) {}
void x86_init_uint_noop(unsigned int unused) {}

bool bool_x86_init_noop(void)
{
	return false;
}

static int iommu_init_noop(void)
{
	return 0;
}

static void x86_wallclock_init(void) {}

static void x86_default_set_root_pointer(u64 addr)
{
	boot_params.acpi_rsdp_addr = addr;
}

static u64 x86_default_get_root_pointer(void)
{
	return boot_params.acpi_rsdp_addr;
}

struct x86_init_ops x86_init __initdata = {
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = e820__memory_setup_default,
		.dmi_setup = dmi_setup,
	},
	.mpparse = {
		.setup_ioapic_ids = x86_init_noop,
		.find_mptable = mpparse_find_mptable,
		.early_parse_smp_cfg = mpparse_parse_early_smp_config,
		.parse_smp_cfg = mpparse_parse_smp_config,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.intr_mode_select = apic_intr_mode_select,
		.intr_mode_init = apic_intr_mode_init,
		.create_pci_msi_domain = native_create_pci_msi_domain,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = default_banner,
	},
	.paging = {
		.pagetable_init = paging_init,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_wallclock_init,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	.pci = {
		.arch_init = nullptr,
		.init = pci_acpi_init,
		.init_irq = pcibios_irq_init,
		.fixup_irqs = pcibios_fixup_irqs,
	},
	.hyper = {
		.init_platform = x86_init_noop,
		.guest_late_init = x86_init_noop,
		.x2apic_available = bool_x86_init_noop,
		.msi_ext_dest_id = bool_x86_init_noop,
		.init_mem_mapping = x86_init_noop,
		.init_after_bootmem = x86_init_noop,
	},
	.acpi = {
		.set_root_pointer = x86_default_set_root_pointer,
		.get_root_pointer = x86_default_get_root_pointer,
		.reduced_hw_early_init = acpi_generic_reduced_hw_init,
	},
};
}

extern "C" {
void reserve_real_mode(void);
void init_real_mode(void);

unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_tsc(void);
void mach_get_cmos_time(struct timespec64 *now);
int mach_set_cmos_time(const struct timespec64 *now);
void tsc_save_sched_clock_state(void);
void setup_secondary_APIC_clock(void);
void tsc_restore_sched_clock_state(void);

struct x86_platform_ops x86_platform __ro_after_init = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_cmos_time,
	.legacy = {},
	.realmode_reserve = reserve_real_mode,
	.realmode_init = init_real_mode,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
};
}

extern "C" {
struct x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
	.parallel_bringup = true,
};
}

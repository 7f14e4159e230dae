// Stand-ins for the small platform and firmware steps of the architecture
// set-up that have no subsystem of their own yet: legacy BIOS areas and
// option ROMs, EDD and iBFT, DMI, trusted boot, the crash kernel, early PCI
// and platform quirks, the I/O delay, the VGA console and the stack
// canary. Each is skipped, so the machine runs on its defaults.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>
#include "../../../init/boot_stages.h"

extern "C" {

__weak void copy_edd(void) {}
__weak void reserve_ibft_region(void) {}
__weak void early_gart_iommu_check(void) {}
__weak void vsmp_init(void) {}
__weak void io_delay_init(void) {}
__weak void early_platform_quirks(void) {}
__weak void arch_reserve_crashkernel(void) {}
__weak void tboot_probe(void) {}
__weak void early_quirks(void) {}
__weak void probe_roms(void) {}
__weak void dmi_setup(void) {}
__weak void vgacon_register_screen(struct screen_info *si) {}
__weak void boot_init_stack_canary(void) {}
__weak void arch_post_acpi_subsys_init(void) {}

} // extern "C"

// Stand-ins for EFI, until it is built: the kernel starts through the PVH
// entry or a BIOS boot and never sees EFI tables, so every query answers
// that EFI is not there.

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/arch_init.h>
#include "../../../../init/boot_stages.h"

extern "C" {

__weak void parse_efi_setup(u64 phys_addr, u32 data_len) {}
__weak void efi_memblock_x86_reserve_range(void) {}
__weak void efi_init(void) {}
__weak void efi_set_secure_boot(u8 secure_boot) {}
__weak void efi_find_mirror(void) {}
__weak void efi_esrt_init(void) {}
__weak void efi_mokvar_table_init(void) {}
__weak void efi_reserve_boot_services(void) {}
__weak void efi_apply_memmap_quirks(void) {}
__weak bool efi_mem_is_conventional(u64 phys_addr) { return false; }
__weak bool efi_runtime_enabled(void) { return false; }
__weak void efi_enter_virtual_mode(void) {}

} // extern "C"

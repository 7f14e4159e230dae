// Stand-in for the initial RAM disk and root mount, until the file-system
// code that unpacks the initramfs exists. The boot loader's initrd is still
// found, reserved and handed over by the architecture set-up; these only
// hold the location a command line or EFI could have given, and nothing is
// unpacked.

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/arch_init.h>
#include "boot_stages.h"

extern "C" {

__weak int initrd_below_start_ok;
__weak phys_addr_t phys_initrd_start;
__weak unsigned long phys_initrd_size;

} // extern "C"

// What the rest of the kernel's memory code supplies to the page
// attribute engine: the image bounds of the hosted <asm/sections.h> and
// the single-page flush ceiling. Tests set them; the boot stage
// and the start-up state are weak, for a test to set or define.
#include <asm/cpuinfo.h>
#include <asm/sections.h>
#include "../../../init/boot_stages.h"

extern "C" {
struct kernel_image_bounds hosted_kernel_image;
struct ksym_image_ranges hosted_ksym_image;
unsigned long tlb_single_page_flush_ceiling = 33;

// The start-up state the engine reads; a test may define its own.
__attribute__((weak)) enum system_states system_state = SYSTEM_BOOTING;
__attribute__((weak)) bool early_boot_irqs_disabled;
__attribute__((weak)) struct cpuinfo_x86 boot_cpu_data = {.x86 = 6, .x86_phys_bits = 46};
}

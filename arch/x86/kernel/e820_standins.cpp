// Stand-ins for the steps of the memory map that hand it to other
// subsystems, until those exist: the resource tree (for /proc/iomem) and
// hibernation's no-save regions. The firmware table itself stays in its
// boot-time copy.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include <asm/e820/api.h>

extern "C" {

__weak void e820__register_nosave_regions(unsigned long limit_pfn) {}
__weak void e820__reallocate_tables(void) {}

} // extern "C"

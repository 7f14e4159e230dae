// Stand-ins for the per-CPU hardware set-up that is not built: no
// microcode, MTRR, machine-check, thermal or hypervisor set-up.

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/arch_init.h>
#include "../../../../init/boot_stages.h"

extern "C" {

__weak void load_ucode_bsp(void) {}
__weak void init_hypervisor_platform(void) {}
__weak void cache_bp_init(void) {}
__weak void therm_lvt_init(void) {}
__weak void mcheck_init(void) {}
// No trimming: nothing is known to be uncached.
__weak int mtrr_trim_uncached_memory(unsigned long end_pfn) { return 0; }
// No variable-range MTRRs are read yet: every range counts as one type.
__weak u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = 1;
	return 0xff;
}

} // extern "C"

// Stand-ins for the MP table's rewrite for a later kernel ("alloc_mptable"),
// which is not built: no copy is reserved.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>

extern "C" {

__weak void e820__memblock_alloc_reserved_mpc_new(void) {}

} // extern "C"

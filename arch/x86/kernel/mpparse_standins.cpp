// Stand-ins for the MP configuration tables, until they are read: no table
// is searched for, reserved or parsed.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>

extern "C" {

__weak void e820__memblock_alloc_reserved_mpc_new(void) {}
__weak void mpparse_find_mptable(void) {}
__weak void mpparse_parse_early_smp_config(void) {}
__weak void mpparse_parse_smp_config(void) {}

} // extern "C"

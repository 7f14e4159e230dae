// Stand-in for the legacy vsyscall page, until user mode exists.

#include <kavro/compiler.h>
#include <asm/arch_init.h>

extern "C" {

__weak void map_vsyscall(void) {}

} // extern "C"

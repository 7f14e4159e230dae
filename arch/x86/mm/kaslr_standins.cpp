// Stand-in for the randomised layout of the kernel memory regions, until
// it is built: the direct map, vmalloc and vmemmap start at their fixed
// addresses.

#include <kavro/compiler.h>
#include <asm/arch_init.h>

extern "C" {

__weak void kernel_randomize_memory(void) {}
__weak void init_trampoline_kaslr(void) {}

} // extern "C"

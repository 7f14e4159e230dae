// Stand-in for the kernel's own address-space record, until address spaces
// exist: the kernel's text and data bounds are not recorded in one.

#include <kavro/compiler.h>
#include <asm/arch_init.h>

extern "C" {

__weak void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk) {}

} // extern "C"

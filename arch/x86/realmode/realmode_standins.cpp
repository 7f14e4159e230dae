// Stand-in for the real-mode trampoline, until other CPUs are brought up
// (it is what they start in): no low memory is reserved for it.

#include <kavro/compiler.h>

extern "C" {

__weak void reserve_real_mode(void) {}
__weak void init_real_mode(void) {}

} // extern "C"

// Stand-in for the KFENCE sampling allocator, until it exists: no
// allocation is sampled.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void kfence_init(void) {}

} // extern "C"

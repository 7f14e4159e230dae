// Stand-in for reverse mapping, until user pages are mapped: no anon_vma
// cache.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void anon_vma_init(void) {}

} // extern "C"

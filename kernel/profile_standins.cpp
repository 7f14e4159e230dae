// Stand-in for kernel profiling, until it exists: no profile buffer.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void profile_init(void) {}

} // extern "C"

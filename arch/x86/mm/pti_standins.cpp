// Stand-in for page-table isolation, until user mode exists: with no user
// page tables there is nothing to isolate.

#include <kavro/compiler.h>

extern "C" {

__weak void pti_check_boottime_disable(void) {}

} // extern "C"

// Stand-in for UTS namespaces, until they exist: the one system name is
// the built-in one.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void uts_ns_init(void) {}

} // extern "C"

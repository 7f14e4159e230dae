// Stand-in for network namespaces, until networking exists: no namespace,
// not even the initial one.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void net_ns_init(void) {}

} // extern "C"

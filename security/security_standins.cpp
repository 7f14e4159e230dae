// Stand-ins for the security-module registry, until it exists: no module
// is loaded, so every hook allows what the ordinary checks allow.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void early_security_init(void) {}
__weak void security_init(void) {}

} // extern "C"

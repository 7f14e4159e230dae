// Stand-ins for /proc and its sysctl tree, until they exist: nothing is
// registered, and no boot parameter names a sysctl.

#include <kavro/compiler.h>
#include <kavro/sysctl.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void proc_root_init(void) {}
__weak bool sysctl_is_alias(char *param) { return false; }

} // extern "C"

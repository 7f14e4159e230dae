// Stand-ins for the parts of the virtual file system not built yet: no
// namespace or pidfd file systems.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void nsfs_init(void) {}
__weak void pidfs_init(void) {}

} // extern "C"

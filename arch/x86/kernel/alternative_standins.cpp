// Stand-in for text poking, until run-time code patching exists: nothing
// patches kernel text after boot, so no poking address space is set up.

#include <kavro/compiler.h>
#include "../../../init/boot_stages.h"

extern "C" {

__weak void poking_init(void) {}

} // extern "C"

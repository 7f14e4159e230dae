// Stand-ins for jump labels and static calls, until run-time code patching
// exists: every branch and call keeps the form it was compiled with.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void jump_label_init(void) {}
__weak void static_call_init(void) {}

} // extern "C"

// Stand-ins for the parts of process creation not built yet: the caches
// of user processes and the pid allocator.

#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/sched.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void thread_stack_cache_init(void) {}

} // extern "C"



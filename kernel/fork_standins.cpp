// Stand-ins for the parts of process creation not built yet: the caches
// of user processes and the pid allocator.

#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/sched.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void thread_stack_cache_init(void) {}
__weak void proc_caches_init(void) {}
__weak void pid_idr_init(void) {}

} // extern "C"

// Until processes carry their own root and working directory, every
// caller shares the boot's.
#include <kavro/namei.h>
extern "C" __weak struct fs_struct *current_fs_struct(void) { return &init_fs; }

// Until processes carry their own descriptor tables, every caller shares
// the boot's.
#include <kavro/fdtable.h>
extern "C" __weak struct files_struct *current_files(void) { return &init_files; }

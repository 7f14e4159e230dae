// Stand-ins for processes, until they can be created: the boot task is the
// only task, it is never freed, and no process identifier is handed out.

#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/sched.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void set_task_stack_end_magic(struct task_struct *tsk) {}
__weak void fork_init(void) {}
__weak void thread_stack_cache_init(void) {}
__weak void proc_caches_init(void) {}
__weak void pid_idr_init(void) {}

/* Before processes exist the boot task is the only thread. */
__weak struct task_struct *task_list_first(void)
{
	return get_current();
}

__weak struct task_struct *task_list_next(struct task_struct *t)
{
	return nullptr;
}

/* The boot task holds a reference to itself: the last one is never put. */
void __put_task_struct(struct task_struct *t)
{
	panic("%s: called before the scheduler exists", "__put_task_struct");
}

} // extern "C"

// Until processes carry their own root and working directory, every
// caller shares the boot's.
#include <kavro/namei.h>
extern "C" __weak struct fs_struct *current_fs_struct(void) { return &init_fs; }

// Until processes carry their own descriptor tables, every caller shares
// the boot's.
#include <kavro/fdtable.h>
extern "C" __weak struct files_struct *current_files(void) { return &init_files; }

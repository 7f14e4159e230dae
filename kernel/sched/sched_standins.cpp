/*
 * Stand-ins for the parts of the scheduler not built yet: CPU isolation
 * (every CPU is a housekeeping CPU, which is what an empty isolation set
 * means).
 */
#include <kavro/compiler.h>

#include "../../init/boot_stages.h"

extern "C" {

__weak void housekeeping_init(void) {}

struct task_struct;
int task_cpu(const struct task_struct *p);
bool task_curr(const struct task_struct *p);
void smp_send_reschedule(int cpu);

// Sends the CPU a task runs on through the kernel, so it sees new work on
// its way back to user mode. Stands for the scheduler's remote kick.
__weak void kick_process(struct task_struct *p)
{
	if (task_curr(p))
		smp_send_reschedule(task_cpu(p));
}

} // extern "C"

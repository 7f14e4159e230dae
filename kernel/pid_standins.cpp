// Stand-ins for process identifiers and process groups, until processes
// exist: there is no pid to count, number or signal. Kernel threads get
// sequential numbers and are found by walking the task list, which is exact
// while the list is short and no namespace exists.

#include <kavro/compiler.h>
#include <kavro/sched.h>
#include <kavro/standin.h>

struct pid;
struct pid_namespace;

extern "C" {

__weak struct pid *get_pid(struct pid *pid)
{
	return pid;
}

__weak void put_pid(struct pid *pid) {}

// No pid exists, so the number of none is 0.
__weak int pid_vnr(struct pid *pid)
{
	return 0;
}

__weak int kill_pgrp(struct pid *pid, int sig, int priv)
{
	STANDIN_WARN_ONCE("the signal to a process group is dropped");
	return 0;
}

__weak struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	for (struct task_struct *t = task_list_first(); t; t = task_list_next(t)) {
		if (t->pid == nr)
			return t;
	}
	return nullptr;
}

} // extern "C"

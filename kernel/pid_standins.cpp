// Stand-ins for process identifiers and process groups, until processes
// exist: there is no pid to count, number or signal.

#include <kavro/compiler.h>
#include <kavro/standin.h>

struct pid;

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

} // extern "C"

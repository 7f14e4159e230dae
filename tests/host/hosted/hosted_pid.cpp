// Process identifiers for host tests: the terminal code keeps references
// to process groups and signals them; the hosted tasks have no pids, so a
// reference is the pointer itself and a group signal reaches nobody.
#include "hosted_api.h"

struct pid;

extern "C" {

struct pid *get_pid(struct pid *pid)
{
	return pid;
}

void put_pid(struct pid *pid) {}

int pid_vnr(struct pid *pid)
{
	return 0;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	return 0;
}

} // extern "C"

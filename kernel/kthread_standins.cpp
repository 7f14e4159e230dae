/*
 * Stand-ins for kernel threads, until they exist. Asking whether to stop or
 * park is answered for the boot task, which never is; creating, stopping,
 * parking or unparking a thread cannot be done by anything else and stops
 * the kernel with a message naming the call.
 */
#include <kavro/compiler.h>
#include <kavro/kernel.h>

#include "rcu/tree_services.h"

#define NO_THREADS(what) panic("%s: called before kernel threads exist", what)

extern "C" {

__weak struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
						  int node, const char *namefmt, ...)
{
	NO_THREADS("kthread_create_on_node");
}

__weak bool kthread_should_stop(void)
{
	return false;
}

__weak int kthread_stop(struct task_struct *k)
{
	NO_THREADS("kthread_stop");
}

__weak bool kthread_should_park(void)
{
	return false;
}

__weak void kthread_parkme(void) {}

__weak int kthread_park(struct task_struct *k)
{
	NO_THREADS("kthread_park");
}

__weak void kthread_unpark(struct task_struct *k)
{
	NO_THREADS("kthread_unpark");
}

} // extern "C"

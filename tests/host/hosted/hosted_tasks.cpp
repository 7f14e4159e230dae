// Hosted layer: a synthetic task list for scans over every thread (tasks
// RCU), and the scheduler services the trace flavour examines tasks with.
#include <algorithm>
#include <mutex>
#include <vector>

#include "hosted_names.h"
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>

namespace {
std::mutex &list_lock = *new std::mutex;
std::vector<struct task_struct *> &tasks = *new std::vector<struct task_struct *>;
} // namespace

void hosted_task_list_add(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(list_lock);
	tasks.push_back(t);
}

void hosted_task_list_del(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(list_lock);
	tasks.erase(std::remove(tasks.begin(), tasks.end(), t), tasks.end());
}

extern "C" {

struct task_struct *task_list_first(void)
{
	std::lock_guard<std::mutex> g(list_lock);
	return tasks.empty() ? nullptr : tasks.front();
}

struct task_struct *task_list_next(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(list_lock);
	auto it = std::find(tasks.begin(), tasks.end(), t);
	if (it == tasks.end() || ++it == tasks.end())
		return nullptr;
	return *it;
}

// Which task runs on a hosted CPU is not tracked: scans of running tasks
// find none, and tasks are examined as if held still.
__attribute__((weak)) struct task_struct *cpu_curr_snapshot(int cpu)
{
	return nullptr;
}

__attribute__((weak)) int task_call_func(struct task_struct *p, int (*func)(struct task_struct *t, void *arg),
					 void *arg)
{
	return func(p, arg);
}

__attribute__((weak)) struct task_struct *idle_task(int cpu)
{
	return nullptr;
}

// Host threads are not CPUs a work item can be sent to: the caller's
// context stands for all of them.
int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct work;
	INIT_WORK(&work, func);
	func(&work);
	return 0;
}
}

// Hosted layer: a synthetic task list for scans over every thread (tasks
// RCU), and weak stand-ins for normal RCU's polled cookies until the
// kernel's own are built for the host.
#include <algorithm>
#include <mutex>
#include <vector>

#include "host_names.h"
#include <kavro/sched.h>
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

__attribute__((weak)) unsigned long get_state_synchronize_rcu(void)
{
	return 0x1;
}

__attribute__((weak)) bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	return true;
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

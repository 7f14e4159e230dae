// Asynchronous function calls. Every call gets the next cookie under one
// lock that also puts it on its domain's list (and the global list for
// registered domains), so list order is cookie order; a waiter for cookie
// n sleeps until the oldest pending entry has a cookie of n or more. The
// calls run on the unbound "async" workqueue.

#include <kavro/async.h>
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/device.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/timekeeping.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

#include "workqueue_internal.h"

namespace {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;
// More queued entries than this turn new calls synchronous.
constexpr int MAX_WORK = 32768;

async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
DEFINE_SPINLOCK(async_lock);
DECLARE_WAIT_QUEUE_HEAD(async_done);
atomic_t entry_count;
struct workqueue_struct *async_wq;

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

} // namespace

extern "C" {
ASYNC_DOMAIN(async_dfl_domain);
}

namespace {

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct async_entry *first = nullptr;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	SpinLockIrqSaveGuard g(&async_lock);

	if (domain) {
		if (!list_empty(&domain->pending))
			first = list_first_entry(&domain->pending, struct async_entry, domain_list);
	} else {
		if (!list_empty(&async_global_pending))
			first = list_first_entry(&async_global_pending, struct async_entry, global_list);
	}
	if (first)
		ret = first->cookie;
	return ret;
}

// Elapsed time in units of 1024 ns, as the debug lines give it.
inline long long elapsed_us(u64 start)
{
	return (long long)((ktime_get_ns() - start) >> 10);
}

void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	u64 calltime;

	pr_debug("calling  %lli_%pS @ %i\n", (long long)entry->cookie, (void *)entry->func, current->pid);
	calltime = ktime_get_ns();
	entry->func(entry->data, entry->cookie);
	pr_debug("initcall %lli_%pS returned after %lld usecs\n", (long long)entry->cookie, (void *)entry->func,
		 elapsed_us(calltime));
	{
		SpinLockIrqSaveGuard g(&async_lock);
		list_del_init(&entry->domain_list);
		list_del_init(&entry->global_list);
		kfree(entry);
		atomic_dec(&entry_count);
	}
	wake_up_all(&async_done);
}

async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node,
					    struct async_domain *domain, struct async_entry *entry)
{
	async_cookie_t newcookie;

	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;
	{
		SpinLockIrqSaveGuard g(&async_lock);
		newcookie = entry->cookie = next_cookie++;
		list_add_tail(&entry->domain_list, &domain->pending);
		if (domain->registered)
			list_add_tail(&entry->global_list, &async_global_pending);
		atomic_inc(&entry_count);
	}
	queue_work_node(node, async_wq, &entry->work);
	return newcookie;
}

} // namespace

extern "C" {

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	struct async_entry *entry = (struct async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);

	// Short of memory or of room: the call runs here and now.
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		async_cookie_t newcookie;

		kfree(entry);
		{
			SpinLockIrqSaveGuard g(&async_lock);
			newcookie = next_cookie++;
		}
		func(data, newcookie);
		return newcookie;
	}
	return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, struct device *dev)
{
	struct async_entry *entry = (struct async_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);

	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		return false;
	}
	__async_schedule_node_domain(func, dev, dev_to_node(dev), &async_dfl_domain, entry);
	return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	u64 starttime;

	pr_debug("async_waiting @ %i\n", current->pid);
	starttime = ktime_get_ns();
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
	pr_debug("async_continuing @ %i after %lli usec\n", current->pid, elapsed_us(starttime));
}

void async_synchronize_full(void)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

bool current_is_async(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_func == async_run_entry_fn;
}

// Entries may depend on each other: the default minimum of active items
// could stall them, so the queue keeps the default as its minimum.
void __init async_init(void)
{
	async_wq = alloc_workqueue("async", WQ_UNBOUND, 0);
	BUG_ON(!async_wq);
	workqueue_set_min_active(async_wq, WQ_DFL_ACTIVE);
}

} // extern "C"

// Hosted layer: a work queue that runs nothing on its own. Tests call
// hosted_run_work() at the point where a worker thread would have run, so
// deferred work (hash-table resizing and the like) happens at a place the
// test chooses; cancel_work_sync() takes an item back off the queue.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "host_names.h"
#include <kavro/workqueue.h>

namespace {
std::mutex wq_mutex;
// Held while an item runs, so that cancel_work_sync() can wait for it.
std::recursive_mutex wq_running;
std::deque<work_struct *> wq_items;
} // namespace

extern "C" {

struct workqueue_struct *system_wq;

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	std::lock_guard<std::mutex> g(wq_mutex);
	if (atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)
		return false;
	wq_items.push_back(work);
	return true;
}

bool cancel_work_sync(struct work_struct *work)
{
	std::lock_guard<std::recursive_mutex> r(wq_running);
	std::lock_guard<std::mutex> g(wq_mutex);
	bool pending = atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING;
	for (auto it = wq_items.begin(); it != wq_items.end(); ++it) {
		if (*it == work) {
			wq_items.erase(it);
			break;
		}
	}
	return pending;
}

bool flush_work(struct work_struct *work)
{
	std::lock_guard<std::recursive_mutex> r(wq_running);
	return false;
}

// Runs queued items, including any they queue, until the queue is empty;
// returns how many ran. An item that requeues itself forever is a bug the
// limit turns into a failure instead of a hang.
long hosted_run_work(void)
{
	long ran = 0;

	for (;;) {
		std::lock_guard<std::recursive_mutex> r(wq_running);
		work_struct *work;
		{
			std::lock_guard<std::mutex> g(wq_mutex);
			if (wq_items.empty())
				return ran;
			work = wq_items.front();
			wq_items.pop_front();
			atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &work->data);
		}
		if (++ran > 100000) {
			std::fprintf(stderr, "hosted: work keeps requeueing itself\n");
			std::abort();
		}
		work->func(work);
	}
}

long hosted_pending_work(void)
{
	std::lock_guard<std::mutex> g(wq_mutex);
	return (long)wq_items.size();
}
}

// Hosted layer: a work queue that runs nothing on its own. Tests call
// hosted_run_work() at the point where a worker thread would have run, so
// deferred work (hash-table resizing and the like) happens at a place the
// test chooses; cancel_work_sync() takes an item back off the queue.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "hosted_names.h"
#include <kavro/jiffies.h>
#include <kavro/workqueue.h>

namespace {
std::mutex &wq_mutex = *new std::mutex;
// Held while an item runs, so that cancel_work_sync() can wait for it.
std::recursive_mutex &wq_running = *new std::recursive_mutex;
std::deque<work_struct *> &wq_items = *new std::deque<work_struct *>;
// Delayed items wait here, by due jiffy, until a run finds them due.
std::vector<delayed_work *> &wq_delayed = *new std::vector<delayed_work *>;

// The due jiffy of a delayed item is kept in its timer, which nothing
// arms here.
inline unsigned long &due_of(delayed_work *dwork)
{
	return dwork->timer.expires;
}

// Moves the delayed items that are due onto the queue; wq_mutex held.
void promote_due_locked()
{
	for (auto it = wq_delayed.begin(); it != wq_delayed.end();) {
		if (time_after_eq(jiffies, due_of(*it))) {
			wq_items.push_back(&(*it)->work);
			it = wq_delayed.erase(it);
		} else {
			++it;
		}
	}
}

// Runs at most one due item; returns whether one ran.
bool run_one()
{
	std::lock_guard<std::recursive_mutex> r(wq_running);
	work_struct *work;
	{
		std::lock_guard<std::mutex> g(wq_mutex);
		promote_due_locked();
		if (wq_items.empty())
			return false;
		work = wq_items.front();
		wq_items.pop_front();
		atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &work->data);
	}
	work->func(work);
	return true;
}

// Never destroyed: a worker left running at exit keeps using the queues.
std::mutex &worker_lock = *new std::mutex;
std::thread &worker = *new std::thread;
std::atomic<bool> worker_stop{false};
} // namespace

extern "C" {

struct workqueue_struct *system_wq;

void delayed_work_timer_fn(struct timer_list *t) {}

// Delayed items set their timer up; a test that builds the timer wheel
// brings its own definition, which wins.
__attribute__((weak)) void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *),
					  unsigned int flags, const char *name, struct lock_class_key *key)
{
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	// An item already pending is the common case for code that queues on
	// every call (a hash table above its load threshold): as in the
	// kernel, that costs one atomic read-modify-write and no lock. The
	// caller's earlier writes are ordered before it, so the queued run
	// sees them.
	if (atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)
		return false;
	std::lock_guard<std::mutex> g(wq_mutex);
	// A cancel between the two steps took the item back: it stays off
	// the queue (and another caller may have queued it again since).
	if (!(atomic_long_read(&work->data) & WORK_STRUCT_PENDING) ||
	    std::find(wq_items.begin(), wq_items.end(), work) != wq_items.end())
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

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	std::lock_guard<std::mutex> g(wq_mutex);
	if (atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING)
		return false;
	dwork->wq = wq;
	dwork->cpu = cpu;
	due_of(dwork) = jiffies + delay;
	if (!delay)
		wq_items.push_back(&dwork->work);
	else
		wq_delayed.push_back(dwork);
	return true;
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	std::lock_guard<std::recursive_mutex> r(wq_running);
	std::lock_guard<std::mutex> g(wq_mutex);
	bool pending = atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &dwork->work.data) &
		       WORK_STRUCT_PENDING;
	for (auto it = wq_delayed.begin(); it != wq_delayed.end(); ++it) {
		if (*it == dwork) {
			wq_delayed.erase(it);
			break;
		}
	}
	for (auto it = wq_items.begin(); it != wq_items.end(); ++it) {
		if (*it == &dwork->work) {
			wq_items.erase(it);
			break;
		}
	}
	return pending;
}

// Runs the item at once if it is waiting for its delay, then waits for it.
bool flush_delayed_work(struct delayed_work *dwork)
{
	bool queued = false;
	{
		std::lock_guard<std::mutex> g(wq_mutex);
		for (auto it = wq_delayed.begin(); it != wq_delayed.end(); ++it) {
			if (*it == dwork) {
				wq_delayed.erase(it);
				wq_items.push_back(&dwork->work);
				queued = true;
				break;
			}
		}
		if (!queued)
			for (work_struct *w : wq_items)
				if (w == &dwork->work)
					queued = true;
	}
	if (!queued) {
		std::lock_guard<std::recursive_mutex> r(wq_running);
		return false;
	}
	while (atomic_long_read(&dwork->work.data) & WORK_STRUCT_PENDING) {
		if (!run_one())
			std::this_thread::yield();
	}
	std::lock_guard<std::recursive_mutex> r(wq_running);
	return true;
}

void hosted_work_thread_start(void)
{
	std::lock_guard<std::mutex> g(worker_lock);
	if (worker.joinable())
		return;
	worker_stop = false;
	worker = std::thread([] {
		while (!worker_stop.load())
			if (!run_one())
				std::this_thread::sleep_for(std::chrono::microseconds(200));
	});
}

void hosted_work_thread_stop(void)
{
	std::lock_guard<std::mutex> g(worker_lock);
	if (!worker.joinable())
		return;
	worker_stop = true;
	worker.join();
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
			promote_due_locked();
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

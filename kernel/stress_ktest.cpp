// Stress cases of the workqueues and of priority inheritance, beside the
// lock, completion and RCU cases of the SMP stress run: many threads on
// every CPU queue, cancel and flush shared work items for a bounded time
// and every queueing must end in exactly one run or one cancel; a lock
// owner runs at its real-time waiter's priority. Run on request
// ("ktest=stress"), in the stress boot.
#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/rtmutex.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

namespace {

constexpr int NR_THREADS = 8;
constexpr unsigned long RUN_JIFFIES = HZ; // per case

// Starts n threads running fn(arg, index) spread over the online CPUs and
// waits for all of them.
struct ThreadSet {
	struct completion done;
	atomic_t left;
	void (*fn)(void *arg, int index);
	void *arg;
	int next_index;
	spinlock_t lock;
};

int thread_set_fn(void *data)
{
	struct ThreadSet *ts = (struct ThreadSet *)data;
	int index;

	spin_lock(&ts->lock);
	index = ts->next_index++;
	spin_unlock(&ts->lock);
	ts->fn(ts->arg, index);
	if (atomic_dec_and_test(&ts->left))
		complete(&ts->done);
	return 0;
}

bool run_threads(int n, void (*fn)(void *, int), void *arg)
{
	struct ThreadSet ts;
	unsigned int cpu = cpumask_first(cpu_online_mask);

	init_completion(&ts.done);
	atomic_set(&ts.left, n);
	ts.fn = fn;
	ts.arg = arg;
	ts.next_index = 0;
	spin_lock_init(&ts.lock);
	for (int i = 0; i < n; i++) {
		struct task_struct *t = kthread_create(thread_set_fn, &ts, "stress/%d", i);

		if (IS_ERR(t))
			return false;
		kthread_bind(t, cpu);
		wake_up_process(t);
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
	}
	return wait_for_completion_timeout(&ts.done, 60 * HZ) != 0;
}

} // namespace

// ---- Priority inheritance ----

namespace {

struct PiCase {
	struct rt_mutex lock;
	struct completion held;
	struct completion release;
	struct completion high_done;
	struct task_struct *low;
	int boosted_prio;
};

int pi_low(void *data)
{
	struct PiCase *pc = (struct PiCase *)data;

	rt_mutex_lock(&pc->lock);
	complete(&pc->held);
	wait_for_completion(&pc->release);
	pc->boosted_prio = current->prio;
	rt_mutex_unlock(&pc->lock);
	return 0;
}

int pi_high(void *data)
{
	struct PiCase *pc = (struct PiCase *)data;

	rt_mutex_lock(&pc->lock);
	rt_mutex_unlock(&pc->lock);
	complete(&pc->high_done);
	return 0;
}

} // namespace

KTEST_ON_REQUEST(stress, rt_mutex_boosts_its_owner)
{
	struct PiCase pc;
	struct task_struct *high;
	int normal_prio;

	rt_mutex_init(&pc.lock);
	init_completion(&pc.held);
	init_completion(&pc.release);
	init_completion(&pc.high_done);
	pc.low = kthread_run(pi_low, &pc, "stress/pi-low");
	KASSERT_FALSE(IS_ERR(pc.low));
	wait_for_completion(&pc.held);
	normal_prio = pc.low->prio;
	high = kthread_create(pi_high, &pc, "stress/pi-high");
	KASSERT_FALSE(IS_ERR(high));
	sched_set_fifo(high);
	wake_up_process(high);
	// The owner runs at the waiter's priority while the waiter blocks.
	unsigned long end = jiffies + 5 * HZ;

	while (pc.low->prio == normal_prio && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_LT(pc.low->prio, normal_prio);
	complete(&pc.release);
	KEXPECT_NE(wait_for_completion_timeout(&pc.high_done, 10 * HZ), 0UL);
	KEXPECT_EQ(pc.boosted_prio, high->prio);
}

// ---- Workqueues ----

namespace {

constexpr int WQ_ITEMS = 64;

struct WqItem {
	struct work_struct work;
	atomic_t runs;
	atomic_t queued;
	atomic_t cancelled;
};

struct WqCase {
	struct workqueue_struct *wq;
	struct WqItem items[WQ_ITEMS];
	unsigned long end;
};

void wq_item_fn(struct work_struct *work)
{
	struct WqItem *it = container_of(work, struct WqItem, work);

	atomic_inc(&it->runs);
	if (atomic_read(&it->runs) % 8 == 0)
		schedule_timeout_uninterruptible(1);
}

void wq_worker(void *arg, int index)
{
	struct WqCase *wc = (struct WqCase *)arg;
	unsigned int seed = (unsigned int)index * 2654435761U;

	while (time_before(jiffies, wc->end)) {
		seed = seed * 1103515245U + 12345U;
		struct WqItem *it = &wc->items[(seed >> 8) % WQ_ITEMS];

		switch ((seed >> 20) % 4) {
		case 0:
		case 1:
			if (queue_work(index % 2 ? wc->wq : system_unbound_wq, &it->work))
				atomic_inc(&it->queued);
			break;
		case 2:
			if (cancel_work_sync(&it->work))
				atomic_inc(&it->cancelled);
			break;
		case 3:
			flush_work(&it->work);
			break;
		}
		cond_resched();
	}
}

} // namespace

KTEST_ON_REQUEST(stress, work_items_run_once_per_queueing_or_are_cancelled)
{
	struct WqCase *wc = (struct WqCase *)kzalloc(sizeof(*wc), GFP_KERNEL);

	KASSERT_TRUE(wc);
	wc->wq = alloc_workqueue("stress", 0, 0);
	KASSERT_TRUE(wc->wq);
	for (auto &it : wc->items)
		INIT_WORK(&it.work, wq_item_fn);
	wc->end = jiffies + RUN_JIFFIES;
	KASSERT_TRUE(run_threads(NR_THREADS, wq_worker, wc));
	for (auto &it : wc->items)
		flush_work(&it.work);
	flush_workqueue(wc->wq);
	for (int i = 0; i < WQ_ITEMS; i++) {
		struct WqItem *it = &wc->items[i];

		KEXPECT_EQ(atomic_read(&it->runs) + atomic_read(&it->cancelled), atomic_read(&it->queued),
			   "item %d", i);
	}
	destroy_workqueue(wc->wq);
	kfree(wc);
}

// Stress of the sleeping locks, RCU and workqueues from many kernel
// threads at once, on every CPU there is, for a bounded time. Each case
// checks an invariant the contention must not break: counters under a
// lock never drift, readers never see a half-made update, a priority
// inheriting lock boosts its owner, ping-pong completions lose no wake-up,
// every RCU callback runs exactly once and only after the readers that
// could see its object, and every queued work item runs exactly once or
// is cancelled. Run on request ("ktest=stress"), in a boot of its own.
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

// ---- Counters under locks ----

struct LockedCounter {
	struct mutex mutex;
	struct rw_semaphore rwsem;
	spinlock_t spin;
	unsigned long end;
	long a, b;	    // written together under the lock
	atomic_long_t adds; // what the writers added
	atomic_t torn;	    // readers that saw a != b
};

void mutex_worker(void *arg, int index)
{
	struct LockedCounter *c = (struct LockedCounter *)arg;

	while (time_before(jiffies, c->end)) {
		mutex_lock(&c->mutex);
		long v = c->a;
		// Sleeping inside the lock lets the others pile up on it.
		if (index == 0)
			cond_resched();
		c->a = v + 1;
		mutex_unlock(&c->mutex);
		atomic_long_inc(&c->adds);
	}
}

void rwsem_worker(void *arg, int index)
{
	struct LockedCounter *c = (struct LockedCounter *)arg;

	while (time_before(jiffies, c->end)) {
		if (index % 4 == 0) {
			down_write(&c->rwsem);
			c->a++;
			cond_resched();
			c->b++;
			up_write(&c->rwsem);
			atomic_long_inc(&c->adds);
		} else {
			down_read(&c->rwsem);
			if (READ_ONCE(c->a) != READ_ONCE(c->b))
				atomic_inc(&c->torn);
			up_read(&c->rwsem);
		}
	}
}

void spin_worker(void *arg, int index)
{
	struct LockedCounter *c = (struct LockedCounter *)arg;

	while (time_before(jiffies, c->end)) {
		spin_lock_irq(&c->spin);
		c->a++;
		c->b = c->a;
		spin_unlock_irq(&c->spin);
		atomic_long_inc(&c->adds);
		cond_resched();
	}
}

void init_counter(struct LockedCounter *c)
{
	mutex_init(&c->mutex);
	init_rwsem(&c->rwsem);
	spin_lock_init(&c->spin);
	c->end = jiffies + RUN_JIFFIES;
	c->a = c->b = 0;
	atomic_long_set(&c->adds, 0);
	atomic_set(&c->torn, 0);
}

} // namespace

KTEST_ON_REQUEST(stress, mutex_counter_does_not_drift)
{
	struct LockedCounter c;

	init_counter(&c);
	KASSERT_TRUE(run_threads(NR_THREADS, mutex_worker, &c));
	KEXPECT_EQ(c.a, atomic_long_read(&c.adds));
	KEXPECT_GT(c.a, 0L);
}

KTEST_ON_REQUEST(stress, rwsem_readers_never_see_half_an_update)
{
	struct LockedCounter c;

	init_counter(&c);
	KASSERT_TRUE(run_threads(NR_THREADS, rwsem_worker, &c));
	KEXPECT_EQ(atomic_read(&c.torn), 0);
	KEXPECT_EQ(c.a, atomic_long_read(&c.adds));
	KEXPECT_EQ(c.a, c.b);
}

KTEST_ON_REQUEST(stress, spinlock_counter_does_not_drift)
{
	struct LockedCounter c;

	init_counter(&c);
	KASSERT_TRUE(run_threads(NR_THREADS, spin_worker, &c));
	KEXPECT_EQ(c.a, atomic_long_read(&c.adds));
}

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

// ---- Completions ----

namespace {

constexpr int PING_ROUNDS = 2000;

struct PingPong {
	struct completion ping[NR_THREADS / 2];
	struct completion pong[NR_THREADS / 2];
	atomic_t rounds;
};

void pingpong_worker(void *arg, int index)
{
	struct PingPong *pp = (struct PingPong *)arg;
	int pair = index / 2;

	for (int i = 0; i < PING_ROUNDS; i++) {
		if (index % 2 == 0) {
			complete(&pp->ping[pair]);
			if (!wait_for_completion_timeout(&pp->pong[pair], 10 * HZ))
				return;
		} else {
			if (!wait_for_completion_timeout(&pp->ping[pair], 10 * HZ))
				return;
			complete(&pp->pong[pair]);
			atomic_inc(&pp->rounds);
		}
	}
}

} // namespace

KTEST_ON_REQUEST(stress, completions_lose_no_wake_up)
{
	struct PingPong pp;

	for (int i = 0; i < NR_THREADS / 2; i++) {
		init_completion(&pp.ping[i]);
		init_completion(&pp.pong[i]);
	}
	atomic_set(&pp.rounds, 0);
	KASSERT_TRUE(run_threads(NR_THREADS, pingpong_worker, &pp));
	KEXPECT_EQ(atomic_read(&pp.rounds), PING_ROUNDS * NR_THREADS / 2);
}

// ---- RCU ----

namespace {

constexpr unsigned long RCU_LIVE = 0x11feUL;

struct RcuCase;

struct RcuObj {
	unsigned long magic;
	struct rcu_head rcu;
	struct RcuCase *owner;
};

struct RcuCase {
	struct RcuObj *cur;
	spinlock_t lock;
	unsigned long end;
	atomic_t queued;
	atomic_t freed;
	atomic_t bad_reads;
};

void rcu_free_obj(struct rcu_head *head)
{
	struct RcuObj *obj = container_of(head, struct RcuObj, rcu);

	atomic_inc(&obj->owner->freed);
	// A reader that still sees it finds the poison.
	WRITE_ONCE(obj->magic, 0xdead);
	kfree(obj);
}

void rcu_worker(void *arg, int index)
{
	struct RcuCase *rc = (struct RcuCase *)arg;

	while (time_before(jiffies, rc->end)) {
		if (index == 0) {
			struct RcuObj *obj = (struct RcuObj *)kmalloc(sizeof(*obj), GFP_KERNEL);
			struct RcuObj *old;

			if (!obj)
				continue;
			obj->magic = RCU_LIVE;
			obj->owner = rc;
			spin_lock(&rc->lock);
			old = rcu_dereference_protected(rc->cur, true);
			rcu_assign_pointer(rc->cur, obj);
			spin_unlock(&rc->lock);
			if (old) {
				atomic_inc(&rc->queued);
				call_rcu(&old->rcu, rcu_free_obj);
			}
			cond_resched();
		} else {
			rcu_read_lock();
			struct RcuObj *obj = rcu_dereference(rc->cur);

			if (obj && READ_ONCE(obj->magic) != RCU_LIVE)
				atomic_inc(&rc->bad_reads);
			rcu_read_unlock();
			cond_resched();
		}
	}
}

} // namespace

KTEST_ON_REQUEST(stress, rcu_callbacks_run_once_after_the_readers)
{
	struct RcuCase rc;
	struct RcuObj *last;

	rc.cur = nullptr;
	spin_lock_init(&rc.lock);
	rc.end = jiffies + RUN_JIFFIES;
	atomic_set(&rc.queued, 0);
	atomic_set(&rc.freed, 0);
	atomic_set(&rc.bad_reads, 0);
	KASSERT_TRUE(run_threads(NR_THREADS, rcu_worker, &rc));
	rcu_barrier();
	KEXPECT_EQ(atomic_read(&rc.bad_reads), 0);
	KEXPECT_GT(atomic_read(&rc.queued), 0);
	KEXPECT_EQ(atomic_read(&rc.freed), atomic_read(&rc.queued));
	last = rcu_dereference_protected(rc.cur, true);
	kfree(last);
}

namespace {

struct GpCase {
	atomic_t reader_state; // 1 inside, 2 done
	atomic_t violations;
	unsigned long end;
};

void gp_worker(void *arg, int index)
{
	struct GpCase *gc = (struct GpCase *)arg;

	while (time_before(jiffies, gc->end)) {
		if (index == 0) {
			rcu_read_lock();
			atomic_set(&gc->reader_state, 1);
			udelay(200);
			atomic_set(&gc->reader_state, 2);
			rcu_read_unlock();
			cond_resched();
		} else {
			// Started while the reader is inside: returns after it left.
			if (atomic_read(&gc->reader_state) == 1) {
				synchronize_rcu();
				if (atomic_read(&gc->reader_state) == 1)
					atomic_inc(&gc->violations);
			}
			cond_resched();
		}
	}
}

} // namespace

KTEST_ON_REQUEST(stress, grace_period_waits_for_older_readers)
{
	struct GpCase gc;

	atomic_set(&gc.reader_state, 0);
	atomic_set(&gc.violations, 0);
	gc.end = jiffies + RUN_JIFFIES;
	KASSERT_TRUE(run_threads(2, gp_worker, &gc));
	KEXPECT_EQ(atomic_read(&gc.violations), 0);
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

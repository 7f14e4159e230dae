// The SMP stress run (on request: "ktest=stress"): for a bounded time,
// kernel threads spread over every CPU contend on mutexes, rwsems,
// rt_mutexes with priority inheritance, spinlocks and completions, and use
// RCU readers against writers that replace and free what they read. Each
// case checks its invariants: no lost update, no lost wake-up, every RCU
// callback run exactly once, no reader outliving the grace period that
// freed what it reads.

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rtmutex.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>

namespace {

// Every case runs this long, whatever the machine's speed.
constexpr unsigned long kRunJiffies = HZ;
constexpr int kMaxThreads = 16;

int nr_stress_threads()
{
	int n = 2 * (int)num_online_cpus();
	return n > kMaxThreads ? kMaxThreads : n;
}

// Starts n threads running fn(arg, index), spread over the online CPUs,
// and waits for all of them to return.
struct Crew {
	int (*fn)(void *arg, int index);
	void *arg;
	atomic_t next_index;
	atomic_t finished;
	struct completion all_done;
	int n;
};

int crew_member(void *data)
{
	auto *c = static_cast<Crew *>(data);
	int index = atomic_inc_return(&c->next_index) - 1;

	c->fn(c->arg, index);
	if (atomic_inc_return(&c->finished) == c->n)
		complete(&c->all_done);
	return 0;
}

bool run_crew(int n, int (*fn)(void *, int), void *arg)
{
	auto *c = static_cast<Crew *>(kzalloc(sizeof(Crew), GFP_KERNEL));
	struct task_struct *t[kMaxThreads];
	unsigned int cpu = cpumask_first(cpu_online_mask);
	bool ok = true;

	if (!c)
		return false;
	c->fn = fn;
	c->arg = arg;
	c->n = n;
	init_completion(&c->all_done);
	for (int i = 0; i < n; i++) {
		t[i] = kthread_create(crew_member, c, "stress/%d", i);
		if (IS_ERR(t[i])) {
			n = i;
			ok = false;
			break;
		}
		// Spread round-robin so that every CPU takes part from the start.
		kthread_bind(t[i], cpu);
		cpu = cpumask_next((int)cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
		get_task_struct(t[i]);
	}
	c->n = n;
	for (int i = 0; i < n; i++)
		wake_up_process(t[i]);
	if (n)
		ok = wait_for_completion_timeout(&c->all_done, 30 * HZ) != 0 && ok;
	for (int i = 0; i < n; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
	kfree(c);
	return ok;
}

/* ---- Sleeping locks and spinlocks ---- */

struct Locks {
	unsigned long deadline;
	struct mutex mutex;
	struct rw_semaphore rwsem;
	struct rt_mutex rtm;
	spinlock_t spin;
	long mutex_counter, rtm_counter, spin_counter;
	long rw_a, rw_b;
	atomic_long_t mutex_ops, rtm_ops, spin_ops, rw_writes;
	atomic_t torn_reads;
};

// A read-modify-write slow enough that an unprotected race would show.
inline void slow_inc(long *v)
{
	long x = READ_ONCE(*v);
	cpu_relax();
	WRITE_ONCE(*v, x + 1);
}

int lock_worker(void *arg, int index)
{
	auto *l = static_cast<Locks *>(arg);

	// Some threads run real-time: rt_mutex owners of fair priority get
	// boosted when they block them.
	if (index % 4 == 3)
		sched_set_fifo_low(current);
	for (unsigned long i = 0; time_before(jiffies, l->deadline); i++) {
		mutex_lock(&l->mutex);
		slow_inc(&l->mutex_counter);
		mutex_unlock(&l->mutex);
		atomic_long_inc(&l->mutex_ops);

		if ((i + (unsigned long)index) % 4 == 0) {
			down_write(&l->rwsem);
			slow_inc(&l->rw_a);
			slow_inc(&l->rw_b);
			up_write(&l->rwsem);
			atomic_long_inc(&l->rw_writes);
		} else {
			down_read(&l->rwsem);
			if (READ_ONCE(l->rw_a) != READ_ONCE(l->rw_b))
				atomic_inc(&l->torn_reads);
			up_read(&l->rwsem);
		}

		rt_mutex_lock(&l->rtm);
		slow_inc(&l->rtm_counter);
		rt_mutex_unlock(&l->rtm);
		atomic_long_inc(&l->rtm_ops);

		unsigned long flags;
		spin_lock_irqsave(&l->spin, flags);
		slow_inc(&l->spin_counter);
		spin_unlock_irqrestore(&l->spin, flags);
		atomic_long_inc(&l->spin_ops);

		if ((i & 15) == 0)
			cond_resched();
	}
	return 0;
}

/* ---- Completions ---- */

// A ring of threads passes a token: each waits for its completion and
// completes the next one's. A lost wake-up stops the ring for good.
struct Ring {
	struct completion hop[kMaxThreads];
	int n;
	int laps;
	atomic_t hops;
	atomic_t timeouts;
};

int ring_worker(void *arg, int index)
{
	auto *r = static_cast<Ring *>(arg);

	for (int lap = 0; lap < r->laps; lap++) {
		if (!wait_for_completion_timeout(&r->hop[index], 10 * HZ)) {
			atomic_inc(&r->timeouts);
			return 0;
		}
		atomic_inc(&r->hops);
		complete(&r->hop[(index + 1) % r->n]);
	}
	return 0;
}

/* ---- RCU ---- */

struct Item {
	struct rcu_head rcu;
	unsigned long gen;
	volatile int alive;
};

struct RcuState {
	unsigned long deadline;
	Item *cur;
	atomic_t queued;
	atomic_t callbacks;
	atomic_t dead_seen;
	atomic_t readers_running;
};

RcuState *rcu_state_for_callbacks;

void item_free(struct rcu_head *head)
{
	auto *it = container_of(head, Item, rcu);

	// A reader that still holds it would see this.
	it->alive = 0;
	atomic_inc(&rcu_state_for_callbacks->callbacks);
	kfree(it);
}

int rcu_worker(void *arg, int index)
{
	auto *s = static_cast<RcuState *>(arg);
	unsigned long gen = 0;

	while (time_before(jiffies, s->deadline)) {
		if (index == 0 || index == 1) {
			// Writers: replace, then free the old one after readers.
			auto *it = static_cast<Item *>(kzalloc(sizeof(Item), GFP_KERNEL));
			if (!it)
				continue;
			it->gen = ++gen;
			it->alive = 1;
			Item *old = __atomic_exchange_n(&s->cur, it, __ATOMIC_ACQ_REL);
			if (!old)
				continue;
			if (gen & 1) {
				atomic_inc(&s->queued);
				call_rcu(&old->rcu, item_free);
			} else {
				synchronize_rcu();
				old->alive = 0;
				kfree(old);
			}
		} else {
			rcu_read_lock();
			Item *it = rcu_dereference(s->cur);
			for (int spin = 0; it && spin < 200; spin++) {
				if (!it->alive) {
					atomic_inc(&s->dead_seen);
					break;
				}
				cpu_relax();
			}
			rcu_read_unlock();
			if ((++gen & 7) == 0)
				cond_resched();
		}
	}
	return 0;
}

} // namespace

KTEST_ON_REQUEST(stress, sleeping_locks_and_spinlocks_lose_no_update)
{
	auto *l = static_cast<Locks *>(kzalloc(sizeof(Locks), GFP_KERNEL));
	KASSERT_TRUE(l);
	mutex_init(&l->mutex);
	init_rwsem(&l->rwsem);
	rt_mutex_init(&l->rtm);
	spin_lock_init(&l->spin);
	l->deadline = jiffies + kRunJiffies;

	KEXPECT_TRUE(run_crew(nr_stress_threads(), lock_worker, l), "a thread did not finish");
	KEXPECT_EQ((s64)l->mutex_counter, atomic_long_read(&l->mutex_ops));
	KEXPECT_EQ((s64)l->rtm_counter, atomic_long_read(&l->rtm_ops));
	KEXPECT_EQ((s64)l->spin_counter, atomic_long_read(&l->spin_ops));
	KEXPECT_EQ((s64)l->rw_a, atomic_long_read(&l->rw_writes));
	KEXPECT_EQ((s64)l->rw_b, atomic_long_read(&l->rw_writes));
	KEXPECT_EQ(atomic_read(&l->torn_reads), 0, "a reader saw a writer's half-done update");
	KEXPECT_GT(atomic_long_read(&l->mutex_ops), 0);
	pr_info("stress: %lld mutex, %lld rt_mutex, %lld spinlock sections, %lld rwsem writes\n",
		(long long)atomic_long_read(&l->mutex_ops), (long long)atomic_long_read(&l->rtm_ops),
		(long long)atomic_long_read(&l->spin_ops), (long long)atomic_long_read(&l->rw_writes));
	kfree(l);
}

KTEST_ON_REQUEST(stress, completion_ring_loses_no_wakeup)
{
	auto *r = static_cast<Ring *>(kzalloc(sizeof(Ring), GFP_KERNEL));
	KASSERT_TRUE(r);
	r->n = nr_stress_threads();
	r->laps = 200;
	for (int i = 0; i < r->n; i++)
		init_completion(&r->hop[i]);
	// The token starts at thread 0, once every thread waits or will.
	complete(&r->hop[0]);

	KEXPECT_TRUE(run_crew(r->n, ring_worker, r), "a thread did not finish");
	KEXPECT_EQ(atomic_read(&r->timeouts), 0, "a wake-up was lost");
	KEXPECT_EQ(atomic_read(&r->hops), r->n * r->laps);
	kfree(r);
}

KTEST_ON_REQUEST(stress, rcu_grace_periods_wait_for_older_readers)
{
	auto *s = static_cast<RcuState *>(kzalloc(sizeof(RcuState), GFP_KERNEL));
	KASSERT_TRUE(s);
	rcu_state_for_callbacks = s;
	s->deadline = jiffies + kRunJiffies;

	int n = nr_stress_threads();
	if (n < 3)
		n = 3;
	KEXPECT_TRUE(run_crew(n, rcu_worker, s), "a thread did not finish");
	Item *last = s->cur;
	s->cur = nullptr;
	kfree(last);
	rcu_barrier();
	KEXPECT_EQ(atomic_read(&s->dead_seen), 0, "a reader saw an item freed under it");
	KEXPECT_EQ(atomic_read(&s->callbacks), atomic_read(&s->queued), "each callback runs exactly once");
	KEXPECT_GT(atomic_read(&s->queued), 0);
	pr_info("stress: %d RCU callbacks\n", atomic_read(&s->callbacks));
	kfree(s);
}

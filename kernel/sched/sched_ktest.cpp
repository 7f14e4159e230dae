// The scheduler on the booted machine: kernel threads start, stop and
// park; sleeping locks hand over between threads without lost wake-ups or
// counter drift; a priority-inheriting lock boosts its owner; real-time
// tasks preempt fair ones; and the cost of a switch between two kernel
// threads, in TSC cycles.

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rtmutex.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/semaphore.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <asm/tsc.h>

namespace {

int return_arg(void *arg)
{
	return (int)(long)arg;
}

int wait_for_stop(void *arg)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
	}
	return 42;
}

atomic_t parked_runs;

int park_loop(void *arg)
{
	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		atomic_inc(&parked_runs);
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

} // namespace

KTEST(sched, kthread_runs_its_function_and_stop_returns_its_result)
{
	struct task_struct *t = kthread_create(wait_for_stop, nullptr, "ktest-stop");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(strcmp(t->comm, "ktest-stop"), 0);
	KEXPECT_TRUE(t->flags & PF_KTHREAD);
	wake_up_process(t);
	schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(kthread_stop(t), 42);
}

KTEST(sched, kthread_stopped_before_running_returns_eintr)
{
	struct task_struct *t = kthread_create(return_arg, (void *)7L, "ktest-never");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(kthread_stop(t), -EINTR, "the function must not run");
}

KTEST(sched, kthread_long_name_is_cut_in_comm)
{
	struct task_struct *t = kthread_create(return_arg, nullptr, "ktest-%s", "a-very-long-name");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(strlen(t->comm), (size_t)15);
	char buf[64];
	get_kthread_comm(buf, sizeof(buf), t);
	KEXPECT_EQ(strcmp(buf, "ktest-a-very-long-name"), 0);
	kthread_stop(t);
}

KTEST(sched, park_and_unpark)
{
	atomic_set(&parked_runs, 0);
	struct task_struct *t = kthread_run(park_loop, nullptr, "ktest-park");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(kthread_park(t), 0);
	KEXPECT_EQ(task_state(t), (unsigned int)TASK_PARKED);
	int before = atomic_read(&parked_runs);
	wake_up_process(t); // a stray wake-up does not end the park
	schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(atomic_read(&parked_runs), before);
	kthread_unpark(t);
	kthread_stop(t);
}

/* ---- Contention ---- */

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 300;

struct Shared {
	struct mutex mutex;
	struct rw_semaphore rwsem;
	struct semaphore sem;
	struct rt_mutex rtm;
	spinlock_t lock;
	long mutex_counter;
	long rwsem_counter;
	long sem_counter;
	long rtm_counter;
	long spin_counter;
	atomic_t readers_inside;
	atomic_t writer_inside;
	atomic_t violations;
	atomic_t done;
	struct completion all_done;
};

int contender(void *arg)
{
	auto *s = static_cast<Shared *>(arg);

	for (int i = 0; i < kRounds; i++) {
		mutex_lock(&s->mutex);
		long v = s->mutex_counter;
		if ((i & 7) == 0)
			schedule_timeout_uninterruptible(0); // yield inside the section
		cond_resched();
		s->mutex_counter = v + 1;
		mutex_unlock(&s->mutex);

		if (i % 4 == 0) {
			down_write(&s->rwsem);
			if (atomic_read(&s->readers_inside) || atomic_inc_return(&s->writer_inside) != 1)
				atomic_inc(&s->violations);
			s->rwsem_counter++;
			cond_resched();
			atomic_dec(&s->writer_inside);
			up_write(&s->rwsem);
		} else {
			down_read(&s->rwsem);
			atomic_inc(&s->readers_inside);
			if (atomic_read(&s->writer_inside))
				atomic_inc(&s->violations);
			cond_resched();
			atomic_dec(&s->readers_inside);
			up_read(&s->rwsem);
		}

		down(&s->sem);
		s->sem_counter++;
		up(&s->sem);

		rt_mutex_lock(&s->rtm);
		s->rtm_counter++;
		rt_mutex_unlock(&s->rtm);

		spin_lock(&s->lock);
		s->spin_counter++;
		spin_unlock(&s->lock);
		if ((i & 31) == 0)
			yield();
	}
	if (atomic_inc_return(&s->done) == kThreads)
		complete(&s->all_done);
	return 0;
}

} // namespace

KTEST(sched, threads_contending_on_sleeping_locks_lose_no_update)
{
	auto *s = static_cast<Shared *>(kzalloc(sizeof(Shared), GFP_KERNEL));
	KASSERT_TRUE(s);
	mutex_init(&s->mutex);
	init_rwsem(&s->rwsem);
	sema_init(&s->sem, 1);
	rt_mutex_init(&s->rtm);
	spin_lock_init(&s->lock);
	init_completion(&s->all_done);

	struct task_struct *threads[kThreads];
	for (int i = 0; i < kThreads; i++) {
		threads[i] = kthread_run(contender, s, "ktest-lock/%d", i);
		KASSERT_FALSE(IS_ERR(threads[i]));
		get_task_struct(threads[i]);
	}
	wait_for_completion(&s->all_done);
	for (int i = 0; i < kThreads; i++) {
		kthread_stop(threads[i]);
		put_task_struct(threads[i]);
	}
	const long want = (long)kThreads * kRounds;
	KEXPECT_EQ(s->mutex_counter, want, "mutex sections lost updates");
	KEXPECT_EQ(s->rwsem_counter, want / 4, "rwsem writers lost updates");
	KEXPECT_EQ(s->sem_counter, want);
	KEXPECT_EQ(s->rtm_counter, want);
	KEXPECT_EQ(s->spin_counter, want);
	KEXPECT_EQ(atomic_read(&s->violations), 0, "a writer shared the rwsem");
	kfree(s);
}

/* ---- Priority inheritance ---- */

namespace {

struct PiState {
	struct rt_mutex lock;
	struct completion owner_holds;
	struct completion release;
	struct completion waiter_got_it;
	int boosted_prio;
};

int pi_owner(void *arg)
{
	auto *st = static_cast<PiState *>(arg);

	rt_mutex_lock(&st->lock);
	complete(&st->owner_holds);
	wait_for_completion(&st->release);
	st->boosted_prio = current->prio;
	rt_mutex_unlock(&st->lock);
	return current->prio;
}

int pi_waiter(void *arg)
{
	auto *st = static_cast<PiState *>(arg);

	rt_mutex_lock(&st->lock);
	rt_mutex_unlock(&st->lock);
	complete(&st->waiter_got_it);
	return 0;
}

} // namespace

KTEST(sched, rt_mutex_boosts_its_owner_to_the_waiters_priority)
{
	PiState st;
	rt_mutex_init(&st.lock);
	init_completion(&st.owner_holds);
	init_completion(&st.release);
	init_completion(&st.waiter_got_it);

	struct task_struct *owner = kthread_create(pi_owner, &st, "ktest-pi-owner");
	KASSERT_FALSE(IS_ERR(owner));
	get_task_struct(owner);
	wake_up_process(owner);
	wait_for_completion(&st.owner_holds);
	KEXPECT_EQ(owner->prio, DEFAULT_PRIO);

	struct task_struct *waiter = kthread_create(pi_waiter, &st, "ktest-pi-waiter");
	KASSERT_FALSE(IS_ERR(waiter));
	sched_set_fifo(waiter);
	int waiter_prio = waiter->prio;
	wake_up_process(waiter);
	// The waiter blocks on the lock and lends its priority to the owner.
	for (int i = 0; i < 100 && owner->prio != waiter_prio; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(owner->prio, waiter_prio, "the owner runs at the waiter's priority");
	KEXPECT_TRUE(owner->sched_class != nullptr);
	complete(&st.release);
	wait_for_completion(&st.waiter_got_it);
	KEXPECT_EQ(st.boosted_prio, waiter_prio);
	for (int i = 0; i < 100 && owner->prio != DEFAULT_PRIO; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(owner->prio, DEFAULT_PRIO, "the boost ends with the unlock");
	kthread_stop(owner);
	put_task_struct(owner);
}

/* ---- Classes ---- */

namespace {

volatile int fair_progress;

int rt_spinner(void *arg)
{
	auto *done = static_cast<struct completion *>(arg);
	int seen = fair_progress;
	// Runs without sleeping: nothing fair may run meanwhile.
	for (int i = 0; i < 200000; i++)
		cpu_relax();
	int after = fair_progress;
	complete(done);
	return after - seen;
}

} // namespace

KTEST(sched, woken_real_time_task_preempts_and_runs_before_fair_work)
{
	DECLARE_COMPLETION(done);
	struct task_struct *t = kthread_create(rt_spinner, &done, "ktest-rt");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);
	// Same CPU as this thread, so the two compete for it.
	migrate_disable();
	kthread_bind(t, (unsigned int)smp_processor_id());
	sched_set_fifo(t);
	KEXPECT_TRUE(t->prio < MAX_RT_PRIO);
	fair_progress = 0;
	wake_up_process(t);
	// The real-time task runs to completion at this thread's next
	// rescheduling point (at once when the kernel preempts fully), before
	// this fair thread gets the CPU back.
	cond_resched();
	fair_progress = 1;
	migrate_enable();
	wait_for_completion(&done);
	KEXPECT_EQ(kthread_stop(t), 0, "fair work ran while the real-time task spun");
	put_task_struct(t);
}

/* ---- RCU from threads ---- */

namespace {

struct RcuItem {
	struct rcu_head rcu;
	atomic_t *freed;
};

void rcu_item_free(struct rcu_head *head)
{
	auto *item = container_of(head, RcuItem, rcu);
	atomic_inc(item->freed);
	kfree(item);
}

} // namespace

KTEST(sched, call_rcu_callbacks_run_once_each_after_a_grace_period)
{
	atomic_t freed;
	atomic_set(&freed, 0);
	for (int i = 0; i < 16; i++) {
		auto *item = static_cast<RcuItem *>(kzalloc(sizeof(RcuItem), GFP_KERNEL));
		KASSERT_TRUE(item);
		item->freed = &freed;
		call_rcu(&item->rcu, rcu_item_free);
	}
	rcu_barrier();
	KEXPECT_EQ(atomic_read(&freed), 16);
	synchronize_rcu();
	KEXPECT_EQ(atomic_read(&freed), 16, "no callback ran twice");
}

/* ---- Benchmark ---- */

namespace {

struct PingPong {
	struct task_struct *peer;
	volatile int turn;
	int rounds;
};

int pong(void *arg)
{
	auto *pp = static_cast<PingPong *>(arg);

	for (int i = 0; i < pp->rounds; i++) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		while (pp->turn != 1) {
			schedule();
			set_current_state(TASK_UNINTERRUPTIBLE);
		}
		__set_current_state(TASK_RUNNING);
		pp->turn = 0;
		wake_up_process(pp->peer);
	}
	return 0;
}

// Hands the turn to the peer and waits for it back, for every round;
// returns the TSC cycles it took.
unsigned long long ping_rounds(PingPong *pp, struct task_struct *t)
{
	unsigned long long start = rdtsc();

	for (int i = 0; i < pp->rounds; i++) {
		pp->turn = 1;
		set_current_state(TASK_UNINTERRUPTIBLE);
		wake_up_process(t);
		while (pp->turn != 0) {
			schedule();
			set_current_state(TASK_UNINTERRUPTIBLE);
		}
		__set_current_state(TASK_RUNNING);
	}
	return rdtsc() - start;
}

} // namespace

KTEST(sched, context_switch_cost_between_two_kernel_threads)
{
	PingPong pp;
	pp.peer = current;
	pp.turn = 0;
	pp.rounds = 2000;
	struct task_struct *t = kthread_run(pong, &pp, "ktest-pong");
	KASSERT_FALSE(IS_ERR(t));
	get_task_struct(t);

	unsigned long long cycles = ping_rounds(&pp, t);
	// Two switches per round.
	pr_info("sched: context switch between two kernel threads: %llu TSC cycles\n",
		cycles / (2ULL * pp.rounds));
	kthread_stop(t);
	put_task_struct(t);
	KEXPECT_TRUE(cycles > 0);
}

// The same ping-pong with the two threads on two CPUs: each wake-up goes
// through the other CPU's wake list and an interrupt (or its polling
// shortcut).
KTEST(sched, cross_cpu_wakeup_cost)
{
	if (num_online_cpus() < 2)
		return;
	PingPong pp;
	pp.peer = current;
	pp.turn = 0;
	pp.rounds = 500;

	struct cpumask saved;
	cpumask_copy(&saved, current->cpus_ptr);
	preempt_disable();
	unsigned int self = (unsigned int)smp_processor_id();
	preempt_enable();
	set_cpus_allowed_ptr(current, cpumask_of(self));
	unsigned int other = cpumask_first(cpu_online_mask);
	if (other == self)
		other = cpumask_next((int)other, cpu_online_mask);

	struct task_struct *t = kthread_create(pong, &pp, "ktest-xpong");
	KASSERT_FALSE(IS_ERR(t));
	kthread_bind(t, other);
	get_task_struct(t);
	unsigned long long cycles = ping_rounds(&pp, t);
	pr_info("sched: cross-CPU wake-up (CPU%u -> CPU%u): %llu TSC cycles\n", self, other,
		cycles / (2ULL * pp.rounds));
	kthread_stop(t);
	put_task_struct(t);
	set_cpus_allowed_ptr(current, &saved);
	KEXPECT_TRUE(cycles > 0);
}

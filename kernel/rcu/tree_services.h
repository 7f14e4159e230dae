/*
 * What tree RCU needs from the interrupt, deferred-work, thread and
 * scheduler code around it, declared under the names those services
 * carry. Until they exist, the kernel image links placeholder definitions
 * that are enough for the single boot task; the host build links real
 * threads from the hosted layer.
 *
 * Also small RCU-private building blocks on top of them: simple wait
 * queues, one-thread work runners for the expedited machinery and a
 * timer record for the offloading threads' deferred wake-ups.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/irq_work.h>

struct kernel_param;
struct notifier_block;

typedef void (*smp_call_func_t)(void *info);

extern "C" {
/* Present once the lock-up detectors exist. */
void touch_softlockup_watchdog(void) __weak;

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char *namefmt, ...) __printf(4, 5);
bool kthread_should_stop(void);
int kthread_stop(struct task_struct *k);
bool kthread_should_park(void);
void kthread_parkme(void);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);

void resched_cpu(int cpu);
void set_tsk_need_resched(struct task_struct *t);
bool task_curr(const struct task_struct *p);
int task_cpu(const struct task_struct *p);
bool idle_cpu(int cpu);
void cond_resched(void);
long schedule_timeout_idle(long timeout);
long schedule_timeout_uninterruptible(long timeout);

void open_softirq(int nr, void (*action)(void));
void raise_softirq(unsigned int nr);
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);
void tick_dep_set_cpu(int cpu, int bit);
void tick_dep_clear_cpu(int cpu, int bit);
bool tick_nohz_full_cpu(int cpu);
void sched_show_task(struct task_struct *p);
void dump_cpu_task(int cpu);
void cpus_read_lock(void);
void cpus_read_unlock(void);
}

#define kthread_create(threadfn, data, namefmt, ...)                           \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

/* Context tests on the preemption count. */
static inline bool rcu_in_nmi(void)
{
	return preempt_count() & NMI_MASK;
}

static inline bool rcu_in_hardirq(void)
{
	return preempt_count() & HARDIRQ_MASK;
}

static inline bool rcu_in_serving_softirq(void)
{
	return preempt_count() & SOFTIRQ_OFFSET;
}

static inline bool rcu_in_task_context(void)
{
	return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET));
}

/*
 * Simple wait queues: sleepers in arrival order, woken one or all at a
 * time under the queue's lock. Conditions are re-checked after every
 * wake-up, so a spurious wake-up only costs a loop.
 */
struct rcu_swait_queue {
	raw_spinlock_t lock;
	struct list_head task_list;
};

struct rcu_swait_entry {
	struct task_struct *task;
	struct list_head node;
};

static inline void rcu_swait_init(struct rcu_swait_queue *q)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

static inline bool rcu_swait_active(struct rcu_swait_queue *q)
{
	return !list_empty_careful(&q->task_list);
}

static inline void rcu_swake_up(struct rcu_swait_queue *q, bool all)
{
	unsigned long flags;
	struct list_head *pos;

	/* Pairs with the barrier of the sleeper's set_current_state(). */
	smp_mb();
	raw_spin_lock_irqsave(&q->lock, flags);
	for (pos = q->task_list.next; pos != &q->task_list; pos = pos->next) {
		wake_up_process(container_of(pos, struct rcu_swait_entry, node)->task);
		if (!all)
			break;
	}
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

static inline void rcu_swake_up_one(struct rcu_swait_queue *q)
{
	rcu_swake_up(q, false);
}

static inline void rcu_swake_up_all(struct rcu_swait_queue *q)
{
	rcu_swake_up(q, true);
}

/*
 * Sleep in `state` until cond() holds or `timeout` jiffies pass
 * (MAX_SCHEDULE_TIMEOUT: no limit). Returns the jiffies left (at least 1)
 * when cond() held, 0 on timeout.
 */
template <typename Cond>
static long rcu_swait_event_timeout(struct rcu_swait_queue *q, Cond cond, unsigned int state,
				    long timeout)
{
	struct rcu_swait_entry e = {current, {&e.node, &e.node}};
	bool done;

	for (;;) {
		raw_spin_lock_irq(&q->lock);
		if (list_empty(&e.node))
			list_add_tail(&e.node, &q->task_list);
		set_current_state(state);
		raw_spin_unlock_irq(&q->lock);
		done = cond();
		if (done || !timeout)
			break;
		if (timeout == MAX_SCHEDULE_TIMEOUT)
			schedule();
		else
			timeout = schedule_timeout(timeout);
	}
	raw_spin_lock_irq(&q->lock);
	list_del_init(&e.node);
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&q->lock);
	if (done)
		return timeout ? timeout : 1;
	return cond() ? 1 : 0;
}

template <typename Cond>
static inline void rcu_swait_event(struct rcu_swait_queue *q, Cond cond, unsigned int state)
{
	(void)rcu_swait_event_timeout(q, cond, state, MAX_SCHEDULE_TIMEOUT);
}

/*
 * A worker: one kernel thread that runs queued work items in order, with
 * flushing. The expedited grace periods use one per leaf and a driver.
 */
struct rcu_kwork;
typedef void (*rcu_kwork_fn)(struct rcu_kwork *work);

struct rcu_kwork {
	struct list_head node;
	rcu_kwork_fn func;
	unsigned long queued_seq;
};

struct rcu_kworker {
	raw_spinlock_t lock;
	struct list_head work_list;
	struct task_struct *task;
	struct rcu_swait_queue wq;    /* the worker sleeps here */
	struct rcu_swait_queue done;  /* flushers sleep here */
	unsigned long queued;         /* items queued so far */
	unsigned long finished;       /* items finished so far */
};

static inline void rcu_kwork_init(struct rcu_kwork *work, rcu_kwork_fn func)
{
	INIT_LIST_HEAD(&work->node);
	work->func = func;
	work->queued_seq = 0;
}

extern "C" {
struct rcu_kworker *rcu_kworker_create(const char *name);
void rcu_kworker_destroy(struct rcu_kworker *worker);
bool rcu_kworker_queue(struct rcu_kworker *worker, struct rcu_kwork *work);
void rcu_kworker_flush(struct rcu_kworker *worker, struct rcu_kwork *work);
}

/*
 * A one-shot timer record for the offloading threads' deferred wake-ups.
 * Until the timer wheel exists the RCU core and the tick fire a due timer
 * (rcu_timer_fire_if_due), which is within a tick of its expiry.
 */
struct rcu_timer {
	unsigned long expires;
	bool pending;
	void (*func)(struct rcu_timer *t);
};

static inline void rcu_timer_setup(struct rcu_timer *t, void (*func)(struct rcu_timer *))
{
	t->expires = 0;
	t->pending = false;
	t->func = func;
}

static inline bool rcu_timer_pending(const struct rcu_timer *t)
{
	return READ_ONCE(t->pending);
}

static inline void rcu_timer_mod(struct rcu_timer *t, unsigned long expires)
{
	WRITE_ONCE(t->expires, expires);
	WRITE_ONCE(t->pending, true);
}

static inline bool rcu_timer_del(struct rcu_timer *t)
{
	bool was = READ_ONCE(t->pending);
	WRITE_ONCE(t->pending, false);
	return was;
}

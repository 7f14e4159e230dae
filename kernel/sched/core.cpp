/*
 * The scheduler core: per-CPU runqueues and their locks, the generic queue
 * operations over the class table, rescheduling requests, wake-ups, the
 * schedule path with the context switch, new tasks, priorities and
 * affinity, the tick, and the start-up of the scheduler.
 */
#include <kavro/bitops.h>
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/process.h>
#include <kavro/topology.h>
#include <kavro/uaccess.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kernel_stat.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/sched/isolation.h>
#include <kavro/kstrtox.h>
#include <kavro/ratelimit.h>
#include <kavro/sched/task.h>
#include <kavro/smp.h>
#include <kavro/stop_machine.h>
#include <kavro/syscalls.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/wait_bit.h>
#include <kavro/workqueue.h>
#include <asm/current.h>

#include "../../init/boot_stages.h"
#include "loadavg.h"
#include "sched.h"
#include "eevdf.h"

extern "C" {

DEFINE_PER_CPU_SHARED_ALIGNED(struct rq, runqueues);
static void balance_push(struct rq *rq);
struct balance_callback balance_push_callback = {nullptr, balance_push};
bool scheduler_running;

struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next);
void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
void mmgrab_lazy_tlb(struct mm_struct *mm);
void mmdrop_lazy_tlb_sched(struct mm_struct *mm);
extern struct mm_struct init_mm;
void calc_global_load(void);
// The tickless side of the tick (kernel/time).
bool tick_nohz_full_cpu(int cpu);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
void tick_nohz_full_kick_cpu(int cpu);

/* ---- System-wide counters for the statistics files ---- */

unsigned int nr_running(void)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_online_cpu(cpu)
		sum += READ_ONCE(cpu_rq(cpu)->nr_running);
	return sum;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(cpu_rq(cpu)->nr_switches);
	return sum;
}

unsigned int nr_iowait(void)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += atomic_read(&cpu_rq(cpu)->nr_iowait);
	return sum;
}

/* ---- Runqueue locking ---- */

void raw_spin_rq_lock_nested(struct rq *rq, int subclass)
{
	raw_spin_lock(&rq->__lock);
}

bool raw_spin_rq_trylock(struct rq *rq)
{
	return raw_spin_trylock(&rq->__lock);
}

void raw_spin_rq_unlock(struct rq *rq)
{
	raw_spin_unlock(&rq->__lock);
}

static inline void rq_lock(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock(rq);
	rq_pin_lock(rq, rf);
}

static inline void rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		struct rq *rq = task_rq(p);

		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		rf->flags = _raw_spin_lock_irqsave(&p->pi_lock);
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

static inline void __task_rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	if (rq1 == rq2) {
		raw_spin_rq_lock(rq1);
	} else {
		if (rq1->cpu > rq2->cpu) {
			struct rq *t = rq1;
			rq1 = rq2;
			rq2 = t;
		}
		raw_spin_rq_lock(rq1);
		raw_spin_rq_lock_nested(rq2, 1);
	}
	rq1->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
	rq2->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_rq_unlock(rq1);
	if (rq1 != rq2)
		raw_spin_rq_unlock(rq2);
}

// With this_rq locked, takes busiest too, in the fixed order: this_rq's
// lock is dropped first, so the caller re-checks what it decided before.
// Returns 1 (this_rq was released meanwhile).
int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	lockdep_assert_rq_held(this_rq);
	raw_spin_rq_unlock(this_rq);
	double_rq_lock(this_rq, busiest);
	return 1;
}

void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (this_rq != busiest)
		raw_spin_rq_unlock(busiest);
}

} // extern "C"

TaskRqLockGuard::~TaskRqLockGuard()
{
	task_rq_unlock(rq_, p_, &rf_);
}

extern "C" {

int task_cpu(const struct task_struct *p)
{
	return READ_ONCE(p->cpu);
}

/* ---- Runqueue clock ---- */

// The load-tracking clock runs slower on a CPU of smaller capacity or at
// a lower frequency, so that the same work counts the same everywhere.
// While the CPU is idle it does not run: it is synchronised to the task
// clock and the idle point is published for lockless remote readers.
static void update_rq_clock_pelt(struct rq *rq, s64 delta)
{
	if (unlikely(is_idle_task(rq->curr))) {
		rq->clock_pelt = rq->clock_task;
		WRITE_ONCE(rq->clock_idle, rq->clock);
		smp_wmb();
		WRITE_ONCE(rq->clock_pelt_idle, rq->clock_pelt - rq->lost_idle_time);
		return;
	}
	int cpu = cpu_of(rq);

	delta = (s64)(((u64)delta * arch_scale_cpu_capacity(cpu)) >> SCHED_CAPACITY_SHIFT);
	delta = (s64)(((u64)delta * arch_scale_freq_capacity(cpu)) >> SCHED_CAPACITY_SHIFT);
	rq->clock_pelt += (u64)delta;
}

void update_rq_clock(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	if (sched_feat.warn_double_clock)
		WARN_ON_ONCE(rq->clock_update_flags & RQCF_UPDATED);
	rq->clock_update_flags |= RQCF_UPDATED;
	s64 delta = (s64)(sched_clock_cpu(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	rq->clock_task += (u64)delta;
	update_rq_clock_pelt(rq, delta);
}

/* ---- High-resolution tick ---- */

// The slice-end timer of a runqueue, armed by the classes between ticks
// (HRTICK, HRTICK_DL). It only ever runs on its own CPU.
static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	struct rq_flags rf;

	WARN_ON_ONCE(cpu_of(rq) != smp_processor_id());
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	rq_unlock(rq, &rf);
	return HRTIMER_NORESTART;
}

static void hrtick_clear(struct rq *rq)
{
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
}

static void __hrtick_restart(struct rq *rq)
{
	hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
}

// On the runqueue's CPU, from the call descriptor.
static void __hrtick_start(void *arg)
{
	struct rq *rq = static_cast<struct rq *>(arg);
	struct rq_flags rf;

	rq_lock(rq, &rf);
	__hrtick_restart(rq);
	rq_unlock(rq, &rf);
}

void hrtick_start(struct rq *rq, u64 delay)
{
	struct hrtimer *timer = &rq->hrtick_timer;
	// Shorter slices are not timed: the timer must not flood the CPU.
	s64 delta = (s64)max_t(u64, delay, 10000ULL);

	lockdep_assert_rq_held(rq);
	rq->hrtick_time = ktime_add_ns(timer->base->get_time(), (u64)delta);
	if (rq == this_rq())
		__hrtick_restart(rq);
	else
		smp_call_function_single_async(cpu_of(rq), &rq->hrtick_csd);
}

bool hrtick_enabled(struct rq *rq)
{
	if (!cpu_active(cpu_of(rq)))
		return false;
	return rq->hrtick_timer.base && rq->hrtick_timer.base->cpu_base->hres_active;
}

static void hrtick_rq_init(struct rq *rq)
{
	rq->hrtick_csd.node = {};
	rq->hrtick_csd.func = __hrtick_start;
	rq->hrtick_csd.info = rq;
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	rq->hrtick_timer.function = hrtick;
}

/* ---- Queue operations ---- */

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_CLOCK_FRESH))
		update_rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
	if (!(flags & ENQUEUE_RESTORE_STATE))
		p->sched_info.last_queued = rq_clock(rq);
}

bool dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_CLOCK_FRESH))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE_STATE) && p->sched_info.last_queued) {
		p->sched_info.run_delay += rq_clock(rq) - p->sched_info.last_queued;
		p->sched_info.last_queued = 0;
	}
	return p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->on_rq, RQ_STATE_QUEUED);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ONCE(flags & DEQUEUE_SLEEP, "flags & DEQUEUE_SLEEP");
	WRITE_ONCE(p->on_rq, RQ_STATE_MOVING);
	dequeue_task(rq, p, flags);
}

static inline bool sched_contributes(unsigned int state)
{
	return (state & 0x8402) == 0x0002;
}

void block_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (dequeue_task(rq, p, DEQUEUE_SLEEP | flags)) {
		if (p->sched_contributes_to_load)
			rq->nr_uninterruptible++;
		if (p->in_iowait)
			atomic_inc(&rq->nr_iowait);
		// From here a waker may take the task to another CPU.
		__atomic_store_n(&p->on_rq, 0, __ATOMIC_RELEASE);
	}
}

void add_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running += count;
}

void sub_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running -= count;
}

/* ---- Rescheduling ---- */

static inline void set_tsk_need_resched_bit(struct task_struct *p)
{
	set_bit(TIF_NEED_RESCHED, &p->thread_info.flags);
}

static inline void clear_tsk_need_resched(struct task_struct *p)
{
	clear_bit(TIF_NEED_RESCHED, &p->thread_info.flags);
}

void set_tsk_need_resched(struct task_struct *p)
{
	set_tsk_need_resched_bit(p);
}

bool need_resched(void)
{
	return test_tsk_need_resched(current);
}

// Sets need-resched on a remote CPU's task; false when that CPU polls the
// flag and needs no interrupt.
static bool set_nr_and_not_polling(struct task_struct *p)
{
	unsigned long old = __atomic_fetch_or(&p->thread_info.flags, _TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);

	return !(old & _TIF_POLLING_NRFLAG);
}

void smp_send_reschedule(int cpu);

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	int cpu;

	lockdep_assert_rq_held(rq);
	if (test_tsk_need_resched(curr))
		return;
	cpu = cpu_of(rq);
	if (cpu == smp_processor_id()) {
		set_tsk_need_resched_bit(curr);
		set_preempt_need_resched();
		return;
	}
	if (set_nr_and_not_polling(curr))
		smp_send_reschedule(cpu);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	flags = _raw_spin_lock_irqsave(&rq->__lock);
	if (cpu_online(cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
}

void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->sched_class == rq->curr->sched_class)
		rq->curr->sched_class->wakeup_preempt(rq, p, flags);
	else if (sched_class_above(p->sched_class, rq->curr->sched_class))
		resched_curr(rq);
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq->clock_update_flags |= RQCF_SKIP_REQUESTED;
}

/* ---- Balance callbacks ---- */

void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq))
{
	lockdep_assert_rq_held(rq);
	if (unlikely(head->next || rq->balance_callback == &balance_push_callback))
		return;
	head->func = func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

static struct balance_callback *__splice_balance_callbacks(struct rq *rq, bool split)
{
	struct balance_callback *head = rq->balance_callback;

	if (!head)
		return nullptr;
	if (split && head == &balance_push_callback)
		return nullptr;
	rq->balance_callback = nullptr;
	return head;
}

static void do_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	while (head) {
		void (*func)(struct rq *rq) = head->func;
		struct balance_callback *next = head->next;

		head->next = nullptr;
		head = next;
		if (func)
			func(rq);
	}
}

void __balance_callbacks(struct rq *rq)
{
	do_balance_callbacks(rq, __splice_balance_callbacks(rq, false));
}

/* ---- Affinity and placement ---- */

static inline bool is_per_cpu_kthread(struct task_struct *p)
{
	return (p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1;
}

bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if (p->migration_disabled)
		return cpu_online(cpu);
	if (!(p->flags & PF_KTHREAD))
		return cpu_active(cpu);
	// A CPU's own threads run there until it is gone; any other kernel
	// thread, even one bound there alone (a worker made for a pool that has
	// lost its CPU), must not arrive once the CPU has begun to die: it would
	// land after the wait for an empty queue and be left behind.
	if (kthread_is_per_cpu(p))
		return cpu_online(cpu);
	if (cpu_dying(cpu))
		return false;
	return cpu_online(cpu);
}

static struct cpumask *__do_set_cpus_allowed_dropping_user(struct task_struct *p, const struct cpumask *new_mask);
static void migrate_disable_switch(struct rq *rq, struct task_struct *p);

int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest_cpu;

	for_each_cpu(dest_cpu, p->cpus_ptr) {
		if (is_cpu_allowed(p, (int)dest_cpu))
			return (int)dest_cpu;
	}
	// No allowed CPU is usable: widen the mask to every possible CPU
	// (there are no cpusets to try first), dropping the user's own. The
	// runqueue lock may be held here, where a deferred free could wake a
	// worker onto it: the mask is freed at once (no reader goes without
	// pi_lock).
	kfree(__do_set_cpus_allowed_dropping_user(p, cpu_possible_mask));
	if (p->mm)
		pr_info("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
	for_each_cpu(dest_cpu, p->cpus_ptr) {
		if (is_cpu_allowed(p, (int)dest_cpu))
			return (int)dest_cpu;
	}
	return smp_processor_id();
}

static int select_task_rq(struct task_struct *p, int cpu, int *wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !p->migration_disabled) {
		cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
		*wake_flags |= WAKE_RQ_CHOSEN;
	} else {
		cpu = (int)cpumask_any(p->cpus_ptr);
	}
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

static inline void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	// The task's runqueue changes once its queue pointers are in place.
	smp_wmb();
	WRITE_ONCE(p->cpu, (int)cpu);
	p->wake_cpu = (int)cpu;
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	if ((unsigned int)task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, (int)new_cpu);
		p->se.nr_migrations++;
	}
	__set_task_cpu(p, new_cpu);
}

/* ---- Wake-ups ---- */

static void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
	int en_flags = ENQUEUE_WOKEN | ENQUEUE_CLOCK_FRESH;

	lockdep_assert_rq_held(rq);
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WAKE_RQ_CHOSEN)
		en_flags |= ENQUEUE_RQ_CHOSEN;
	if (wake_flags & WAKE_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	else if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);

	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);

	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, rf);
	}
	if (rq->idle_stamp) {
		s64 delta = (s64)(rq_clock(rq) - rq->idle_stamp);
		s64 avg = (s64)rq->avg_idle;
		avg += (delta - avg) / 8;
		if ((u64)avg > 2 * rq->max_idle_balance_cost)
			avg = (s64)(2 * rq->max_idle_balance_cost);
		rq->avg_idle = (u64)avg;
		rq->idle_stamp = 0;
	}
}

// The task is still on a runqueue: it has not finished sleeping or is a
// delayed-dequeue fair task. Making it runnable again is enough.
static int ttwu_runnable(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	int ret = 0;
	struct rq *rq = __task_rq_lock(p, &rf);

	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->se.sched_delayed)
			enqueue_task(rq, p, ENQUEUE_CLOCK_FRESH | ENQUEUE_DELAYED_TASK);
		if (!task_on_cpu(rq, p))
			wakeup_preempt(rq, p, wake_flags);
		WRITE_ONCE(p->__state, TASK_RUNNING);
		ret = 1;
	}
	__task_rq_unlock(rq, &rf);
	return ret;
}

/* ---- The remote wake list ---- */

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

static bool ttwu_queue_cond(struct task_struct *p, int cpu)
{
	if (p->sched_class == &stop_sched_class)
		return false;
	if (!cpu_active(cpu))
		return false;
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	// Another cache domain: leave its runqueue lines where they are.
	if (!cpus_share_cache(smp_processor_id(), cpu))
		return true;
	if (cpu == smp_processor_id())
		return false;
	// An idle target (or one whose last task is switching away) does the
	// work itself instead of the waker taking its lock.
	return !READ_ONCE(cpu_rq(cpu)->nr_running);
}

static bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags)
{
	if (!ttwu_queue_cond(p, cpu))
		return false;
	struct rq *rq = cpu_rq(cpu);

	sched_clock_cpu(cpu);
	p->sched_remote_wakeup = !!(wake_flags & WAKE_MIGRATED);
	WRITE_ONCE(rq->ttwu_pending, 1);
	__smp_call_single_queue(cpu, &p->wake_entry.llist);
	return true;
}

// The wake-ups queued on this CPU, activated under one lock.
void sched_ttwu_pending(void *arg)
{
	struct llist_node *llist = static_cast<struct llist_node *>(arg);
	struct rq *rq = this_rq();
	struct rq_flags rf;

	if (!llist)
		return;
	rf.flags = _raw_spin_lock_irqsave(&rq->__lock);
	rq_pin_lock(rq, &rf);
	update_rq_clock(rq);
	while (llist) {
		struct llist_node *next = llist->next;
		auto *p = container_of(llist, struct task_struct, wake_entry.llist);

		if (WARN_ON_ONCE(__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))) {
			while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
				cpu_relax();
		}
		if (WARN_ON_ONCE(task_cpu(p) != cpu_of(rq)))
			set_task_cpu(p, (unsigned int)cpu_of(rq));
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WAKE_MIGRATED : 0, &rf);
		llist = next;
	}
	// Only now: an idle test never sees both counts at zero meanwhile.
	WRITE_ONCE(rq->ttwu_pending, 0);
	rq_unpin_lock(rq, &rf);
	raw_spin_unlock_irqrestore(&rq->__lock, rf.flags);
}

// Sets need-resched on a polling idle task; false when it does not poll.
static bool set_nr_if_polling(struct task_struct *p)
{
	unsigned long val = READ_ONCE(p->thread_info.flags);

	for (;;) {
		if (!(val & _TIF_POLLING_NRFLAG))
			return false;
		if (val & _TIF_NEED_RESCHED)
			return true;
		if (__atomic_compare_exchange_n(&p->thread_info.flags, &val, val | _TIF_NEED_RESCHED, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
	}
}

// A CPU polling in its idle loop finds its call queue through the flag;
// others need the interrupt.
bool call_function_single_prep_ipi(int cpu)
{
	return !set_nr_if_polling(cpu_rq(cpu)->idle);
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	if (!READ_ONCE(rq->curr) || rq->curr != rq->idle)
		return;
	flags = _raw_spin_lock_irqsave(&rq->__lock);
	if (rq->curr == rq->idle)
		resched_curr(rq);
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
}

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (ttwu_queue_wakelist(p, cpu, wake_flags))
		return;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags, &rf);
	rq_unlock(rq, &rf);
}

static bool ttwu_state_match(struct task_struct *p, unsigned int state, int *success)
{
	if (READ_ONCE(p->__state) & state) {
		*success = 1;
		return true;
	}
	if (p->saved_state & state) {
		p->saved_state = TASK_RUNNING;
		*success = 1;
	}
	return false;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	int cpu, success = 0;
	unsigned long flags;

	wake_flags |= WAKE_TTWU;
	preempt_disable();
	if (p == current) {
		WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
		if (ttwu_state_match(p, state, &success))
			WRITE_ONCE(p->__state, TASK_RUNNING);
		goto out;
	}

	flags = _raw_spin_lock_irqsave(&p->pi_lock);
	smp_mb();
	if (!ttwu_state_match(p, state, &success))
		goto unlock;

	smp_rmb();
	if (READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))
		goto unlock;

	// Orders the on_rq test before the reads below; pairs with block_task.
	smp_rmb();
	WRITE_ONCE(p->__state, TASK_WAKING);

	// Its CPU is still switching away from it: that CPU can activate it
	// once done, and this one need not wait.
	if (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags))
		goto unlock;

	// Wait until the CPU that ran the task has switched away from it.
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	cpu = select_task_rq(p, p->wake_cpu, &wake_flags);
	if (task_cpu(p) != cpu) {
		if (p->in_iowait)
			atomic_dec(&task_rq(p)->nr_iowait);
		wake_flags |= WAKE_MIGRATED;
		set_task_cpu(p, (unsigned int)cpu);
	}
	ttwu_queue(p, cpu, wake_flags);
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
out:
	if (success) {
		struct rq *rq = this_rq();
		rq->ttwu_count++;
		if (task_cpu(p) == smp_processor_id())
			rq->ttwu_local++;
	}
	preempt_enable();
	return success;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

/* ---- New tasks ---- */

int sched_rr_timeslice = RR_TIMESLICE;

static void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	p->se.vlag = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
	p->se.sched_delayed = 0;
	p->se.rel_deadline = 0;
	p->se.cfs_rq = nullptr;
	p->se.my_q = nullptr;
	p->se.parent = nullptr;
	p->se.depth = 0;
	memset(&p->dl, 0, sizeof(p->dl));
	p->dl_server = nullptr;
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	p->rt.on_rq = 0;
	p->rt.on_list = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	p->migration_pending = nullptr;
	p->wake_entry.llist.next = nullptr;
	p->wake_entry.u_flags = CSD_TYPE_TTWU;
	INIT_HLIST_HEAD(&p->preempt_notifiers);
}

void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	__sched_fork(clone_flags, p);
	p->__state = TASK_NEW;
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (task_has_rt_policy(p) || p->policy == SCHED_DEADLINE) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->se.custom_slice = 0;
		p->se.slice = sysctl_sched_base_slice;
		p->sched_reset_on_fork = 0;
	}
	if (dl_prio(p->prio))
		return -EAGAIN;
	if (rt_prio(p->prio))
		p->sched_class = &rt_sched_class;
	else
		p->sched_class = &fair_sched_class;

	init_entity_runnable_average(&p->se);
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	return 0;
}

int sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs)
{
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);

	__set_task_cpu(p, (unsigned int)smp_processor_id());
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return 0;
}

void sched_post_fork(struct task_struct *p) {}
void sched_cancel_fork(struct task_struct *p) {}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	int wake_flags = WAKE_FORK;

	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	p->recent_used_cpu = task_cpu(p);
	__set_task_cpu(p, (unsigned int)select_task_rq(p, task_cpu(p), &wake_flags));
	struct rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	activate_task(rq, p, ENQUEUE_CLOCK_FRESH | ENQUEUE_FIRST);
	wakeup_preempt(rq, p, wake_flags);
	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, &rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, &rf);
	}
	task_rq_unlock(rq, p, &rf);
}

/* ---- The schedule path ---- */

static void __schedule_bug(struct task_struct *prev)
{
	pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	dump_stack();
}

void put_prev_task(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	prev->sched_class->put_prev_task(rq, prev, next);
}

void set_next_task(struct rq *rq, struct task_struct *next)
{
	next->sched_class->set_next_task(rq, next, false);
}

void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	WARN_ON_ONCE(rq->curr != prev);
	prev->dl_server = nullptr;
	next->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (next == prev)
		return;
	prev->sched_class->put_prev_task(rq, prev, next);
	next->sched_class->set_next_task(rq, next, true);
}

#define RETRY_TASK ((struct task_struct *)-1UL)

static struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	const struct sched_class *klass;
	struct task_struct *p;

	rq->dl_server = nullptr;

	if (likely(!sched_class_above(prev->sched_class, &fair_sched_class) &&
		   rq->nr_running == rq->cfs.h_nr_queued)) {
		p = fair_sched_class.pick_next_task(rq, prev);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p) {
			// About to go idle: pull from a busier CPU first.
			rq_unpin_lock(rq, rf);
			int pulled = sched_balance_newidle(rq);
			rq_repin_lock(rq, rf);
			if (pulled || rq->nr_running)
				goto restart;
			p = idle_sched_class.pick_task(rq);
			put_prev_set_next_task(rq, prev, p);
		}
		return p;
	}

restart:
	for_class_range(klass, prev->sched_class, &idle_sched_class) {
		if (klass->balance && klass->balance(rq, prev, rf))
			break;
	}
	for_each_class(klass) {
		if (klass->pick_next_task) {
			p = klass->pick_next_task(rq, prev);
			if (p)
				return p;
		} else {
			p = klass->pick_task(rq);
			if (p) {
				put_prev_set_next_task(rq, prev, p);
				return p;
			}
		}
	}
	BUG();
}

static struct rq *finish_task_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	unsigned int prev_state;

	if (WARN_ONCE(preempt_count() != 2, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
		      current->pid, preempt_count()))
		preempt_count_set(2);

	rq->prev_mm = nullptr;
	prev_state = READ_ONCE(prev->__state);
	// After this store the task may run elsewhere; pairs with the wake-up's wait.
	__atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);

	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	local_irq_enable();

	fire_sched_in_preempt_notifiers(current);
	if (mm)
		mmdrop_lazy_tlb_sched(mm);

	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

static struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next,
				 struct rq_flags *rf)
{
	next->on_cpu = 1;

	if (!next->mm) {
		enter_lazy_tlb(prev->active_mm, next);
		next->active_mm = prev->active_mm;
		if (prev->mm)
			mmgrab_lazy_tlb(prev->active_mm);
		else
			prev->active_mm = nullptr;
	} else {
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
		if (!prev->mm) {
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
	}

	rq_unpin_lock(rq, rf);
	fire_sched_out_preempt_notifiers(prev, next);
	prev = __switch_to_asm(prev, next);
	barrier();
	return finish_task_switch(prev);
}

static void __schedule(int sched_mode)
{
	struct task_struct *prev, *next;
	unsigned long *switch_count;
	unsigned int prev_state;
	struct rq_flags rf;
	struct rq *rq;

	rq = this_rq();
	prev = rq->curr;

	if (unlikely(task_stack_end_corrupted(prev)))
		panic("corrupted stack end detected inside scheduler\n");
	if (unlikely(preempt_count() != 1)) {
		__schedule_bug(prev);
		preempt_count_set(1);
	}
	rq->sched_count++;

	local_irq_disable();
	rcu_note_context_switch(sched_mode > 0);
	if (sched_feat.hrtick || sched_feat.hrtick_dl)
		hrtick_clear(rq);

	// The lock is a full barrier: it orders the caller's store of its
	// sleeping state before the signal test below.
	rq_lock(rq, &rf);
	smp_mb();

	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCF_UPDATED;
	rq->last_seen_need_resched_ns = 0;

	switch_count = &prev->nivcsw;
	prev_state = READ_ONCE(prev->__state);
	if (sched_mode == SCHED_MODE_IDLE) {
		if (!rq->nr_running) {
			next = prev;
			goto picked;
		}
	} else if (sched_mode == SCHED_MODE_NONE && prev_state) {
		if (signal_pending_state(prev_state, prev)) {
			WRITE_ONCE(prev->__state, TASK_RUNNING);
		} else {
			int flags = DEQUEUE_CLOCK_FRESH;

			prev->sched_contributes_to_load = sched_contributes(prev_state);
			if (prev_state & TASK_SPECIAL_STATES)
				flags |= DEQUEUE_SPECIAL_STATE;
			block_task(rq, prev, flags);
		}
		switch_count = &prev->nvcsw;
	}

	next = pick_next_task(rq, prev, &rf);
picked:
	clear_tsk_need_resched(prev);
	clear_preempt_need_resched();
	rq->last_seen_need_resched_ns = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		WRITE_ONCE(rq->curr, next);
		++*switch_count;
		migrate_disable_switch(rq, prev);
		rq = context_switch(rq, prev, next, &rf);
	} else {
		rq_unpin_lock(rq, &rf);
		__balance_callbacks(rq);
		raw_spin_rq_unlock(rq);
		local_irq_enable();
	}
}

void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(prev);
	preempt_enable();
}

// Called with preemption disabled: the dead task must not be preempted
// between setting its state and its last switch.
__noreturn void do_task_dead(void)
{
	unsigned long flags = _raw_spin_lock_irqsave(&current->pi_lock);

	current->__state = TASK_DEAD;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	current->flags |= PF_NOFREEZE;
	__schedule(SCHED_MODE_NONE);
	BUG();
	for (;;)
		cpu_relax();
}

// Workqueue concurrency management: a worker about to block lets its
// pool wake another, and counts as running again once it is back.
static inline void sched_submit_work(struct task_struct *tsk)
{
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_sleeping(tsk);
}

static inline void sched_update_worker(struct task_struct *tsk)
{
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

void schedule(void)
{
	struct task_struct *tsk = current;

	if (!task_is_running(tsk))
		sched_submit_work(tsk);
	do {
		preempt_disable();
		__schedule(SCHED_MODE_NONE);
		preempt_enable_no_resched();
	} while (need_resched());
	sched_update_worker(tsk);
}

void schedule_idle(void)
{
	do {
		__schedule(SCHED_MODE_IDLE);
	} while (need_resched());
}

void schedule_preempt_disabled(void)
{
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

static void preempt_schedule_common(void)
{
	do {
		preempt_disable();
		__schedule(SCHED_MODE_PREEMPT);
		preempt_enable_no_resched();
	} while (need_resched());
}

void preempt_schedule(void)
{
	if (likely(!preemptible()))
		return;
	preempt_schedule_common();
}

void preempt_schedule_notrace(void)
{
	preempt_schedule();
}

// From the return-to-kernel path of an interrupt, with interrupts off.
void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		preempt_disable();
		local_irq_enable();
		__schedule(SCHED_MODE_PREEMPT);
		local_irq_disable();
		preempt_enable_no_resched();
	} while (need_resched());
}

int __cond_resched(void)
{
	if (should_resched(0) && !irqs_disabled()) {
		preempt_schedule_common();
		return 1;
	}
	return 0;
}

void set_preempt_need_resched_cpu(void)
{
	set_preempt_need_resched();
}

void do_sched_yield(void)
{
	struct rq *rq;

	local_irq_disable();
	rq = this_rq();
	raw_spin_rq_lock(rq);
	rq->yld_count++;
	if (current->sched_class->yield_task)
		current->sched_class->yield_task(rq);
	preempt_disable();
	raw_spin_rq_unlock(rq);
	local_irq_enable();
	preempt_enable_no_resched();
	schedule();
}

// Gives up the CPU to tasks of the same class that are due; returns at
// once when there are none.
void yield(void)
{
	do_sched_yield();
}

int io_schedule_prepare(void)
{
	int old_iowait = current->in_iowait;

	current->in_iowait = 1;
	return old_iowait;
}

void io_schedule_finish(int token)
{
	current->in_iowait = token;
}

void io_schedule(void)
{
	int token = io_schedule_prepare();

	schedule();
	io_schedule_finish(token);
}

long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);

	io_schedule_finish(token);
	return ret;
}

/* ---- Timed sleeps ---- */

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

static void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = container_of(t, struct process_timer, timer);

	wake_up_process(timeout->task);
}

long schedule_timeout(long timeout)
{
	struct process_timer timer;
	unsigned long expire;

	switch (timeout) {
	case MAX_SCHEDULE_TIMEOUT:
		schedule();
		goto out;
	default:
		if (timeout < 0) {
			pr_err("%s: wrong timeout value %lx\n", __func__, timeout);
			dump_stack();
			__set_current_state(TASK_RUNNING);
			goto out;
		}
	}

	expire = (unsigned long)timeout + jiffies;
	timer.task = current;
	timer_setup_on_stack(&timer.timer, process_timeout, 0);
	mod_timer(&timer.timer, expire);
	schedule();
	timer_delete_sync(&timer.timer);
	timeout = (long)(expire - jiffies);
out:
	return timeout < 0 ? 0 : timeout;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

/* ---- Priorities and weights ---- */

void set_load_weight(struct task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight lw;

	if (task_has_idle_policy(p)) {
		lw.weight = scale_load(WEIGHT_IDLEPRIO);
		lw.inv_weight = WMULT_IDLEPRIO;
	} else {
		lw.weight = scale_load((unsigned long)sched_prio_to_weight[prio]);
		lw.inv_weight = sched_prio_to_wmult[prio];
	}
	if (update_load && p->sched_class->reweight_task)
		p->sched_class->reweight_task(task_rq(p), p, &lw);
	else
		p->se.load = lw;
}

static int __normal_prio(int policy, int rt_prio, int nice)
{
	if (policy == SCHED_DEADLINE)
		return -1;
	if (policy == SCHED_FIFO || policy == SCHED_RR)
		return MAX_RT_PRIO - 1 - rt_prio;
	return NICE_TO_PRIO(nice);
}

static int normal_prio(struct task_struct *p)
{
	return __normal_prio((int)p->policy, (int)p->rt_priority, PRIO_TO_NICE(p->static_prio));
}

static int effective_prio(struct task_struct *p)
{
	p->normal_prio = normal_prio(p);
	if (!rt_or_dl_prio(p->prio))
		return p->normal_prio;
	return p->prio;
}

const struct sched_class *__setscheduler_class(int policy, int prio)
{
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

// Changes a task's class or priority: dequeue, change, enqueue, with the
// running task put back and made current again around it.
static void change_prio_locked(struct rq *rq, struct task_struct *p, int new_prio,
			       const struct sched_class *new_class, int queue_flag)
{
	const struct sched_class *prev_class = p->sched_class;
	int oldprio = p->prio;
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);

	// A new priority or class moves the task in its queue; only an
	// unchanged one keeps its place.
	int flags = DEQUEUE_SAVE_STATE | DEQUEUE_CLOCK_FRESH;
	if (oldprio != new_prio || prev_class != new_class)
		flags |= DEQUEUE_REPOSITION;

	update_rq_clock(rq);
	if (queued)
		dequeue_task(rq, p, flags);
	if (running)
		put_prev_task(rq, p, p);

	p->prio = new_prio;
	p->sched_class = new_class;
	if (prev_class != new_class && new_class->switching_to)
		new_class->switching_to(rq, p);

	if (queued)
		enqueue_task(rq, p, queue_flag | flags);
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);
}

void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	int prio = pi_task ? pi_task->prio : p->normal_prio;
	if (pi_task && p->normal_prio < prio)
		prio = p->normal_prio;
	struct rq_flags rf;

	if (p->pi_top_task == pi_task && prio == p->prio)
		return;
	struct rq *rq = __task_rq_lock(p, &rf);
	p->pi_top_task = pi_task;
	if (prio != p->prio) {
		int queue_flag = prio < p->prio ? 0 : ENQUEUE_AT_HEAD;
		change_prio_locked(rq, p, prio, __setscheduler_class((int)p->policy, prio), queue_flag);
	}
	// A push or pull the change asked for runs before the lock goes.
	__balance_callbacks(rq);
	__task_rq_unlock(rq, &rf);
}

void rt_mutex_pre_schedule(void)
{
	WARN_ON_ONCE(current->sched_rt_mutex);
	current->sched_rt_mutex = 1;
}

void rt_mutex_schedule(void)
{
	schedule();
}

void rt_mutex_post_schedule(void)
{
	WARN_ON_ONCE(!current->sched_rt_mutex);
	current->sched_rt_mutex = 0;
}

void set_user_nice(struct task_struct *p, long nice)
{
	struct rq_flags rf;

	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	struct rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (rt_or_dl_task(p) && !task_has_rt_policy(p) && p->policy != SCHED_DEADLINE) {
		p->static_prio = NICE_TO_PRIO((int)nice);
	} else if (task_has_rt_policy(p) || p->policy == SCHED_DEADLINE) {
		p->static_prio = NICE_TO_PRIO((int)nice);
	} else {
		bool queued = task_on_rq_queued(p);
		bool running = task_current(rq, p);
		int old_prio = p->prio;

		if (queued)
			dequeue_task(rq, p, DEQUEUE_SAVE_STATE | DEQUEUE_CLOCK_FRESH);
		if (running)
			put_prev_task(rq, p, p);
		p->static_prio = NICE_TO_PRIO((int)nice);
		set_load_weight(p, true);
		p->prio = effective_prio(p);
		if (queued)
			enqueue_task(rq, p, ENQUEUE_RESTORE_STATE | ENQUEUE_CLOCK_FRESH);
		if (running)
			set_next_task(rq, p);
		p->sched_class->prio_changed(rq, p, old_prio);
	}
	task_rq_unlock(rq, p, &rf);
}

/* ---- Affinity ---- */

// Waits until p is off its CPU and, if match_state is given, still sleeps
// in that state; returns the context-switch count that proves it, 0 if p
// changed state meanwhile.
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	for (;;) {
		struct rq_flags rf;
		struct rq *rq = task_rq(p);

		while (task_on_cpu(rq, p)) {
			if (match_state && !(READ_ONCE(p->__state) & match_state))
				return 0;
			cpu_relax();
		}
		rq = task_rq_lock(p, &rf);
		bool running = task_on_cpu(rq, p);
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (!match_state || (READ_ONCE(p->__state) & match_state))
			ncsw = p->nvcsw | LONG_MIN;
		task_rq_unlock(rq, p, &rf);
		if (!ncsw)
			return 0;
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		if (unlikely(queued)) {
			// Preempted while sleeping; give it a tick to get going.
			schedule_timeout_uninterruptible(1);
			continue;
		}
		return ncsw;
	}
}

// The request takes the task's old user mask for its caller to free.
static inline void exchange_user_mask(struct task_struct *p, struct affinity_context *ctx)
{
	struct cpumask *old = p->user_cpus_ptr;

	p->user_cpus_ptr = ctx->user_mask;
	ctx->user_mask = old;
}

void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
	// A pin only narrows the mask the task is placed by.
	if (ctx->flags & (AFFINITY_MIGRATE_DISABLE | AFFINITY_MIGRATE_ENABLE)) {
		p->cpus_ptr = ctx->new_mask;
		return;
	}
	cpumask_copy(&p->cpus_mask, ctx->new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(ctx->new_mask);
	if (ctx->flags & AFFINITY_USER)
		exchange_user_mask(p, ctx);
}

// Applies a mask with the task's locks held (only the runqueue lock, from
// the schedule path, for a pin: the task is still on its CPU there, so no
// waker reads the mask yet).
static void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq *rq = task_rq(p);
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);

	if (ctx->flags & AFFINITY_MIGRATE_DISABLE)
		WARN_ONCE(!p->on_cpu, "!p->on_cpu");
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE_STATE | DEQUEUE_CLOCK_FRESH);
	if (running)
		put_prev_task(rq, p, p);
	if (p->sched_class->set_cpus_allowed)
		p->sched_class->set_cpus_allowed(p, ctx);
	else
		set_cpus_allowed_common(p, ctx);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE_STATE | ENQUEUE_CLOCK_FRESH);
	if (running)
		set_next_task(rq, p);
}

// The user mask's memory doubles as its RCU head once it is let go.
union cpumask_rcuhead {
	struct cpumask cpumask;
	struct rcu_head rcu;
};

// With the task's locks held: the mask replaces the user's as well; the
// old user mask is returned for the caller to free.
static struct cpumask *__do_set_cpus_allowed_dropping_user(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = {new_mask, nullptr, AFFINITY_USER};

	__do_set_cpus_allowed(p, &ac);
	return ac.user_mask;
}

// For a task that does not run yet (a kernel thread being bound): the mask
// applies without moving it, and the user's own mask goes.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);

	update_rq_clock(rq);
	struct cpumask *old = __do_set_cpus_allowed_dropping_user(p, new_mask);

	task_rq_unlock(rq, p, &rf);
	// The caller may still hold pi_lock of its own.
	if (old)
		kvfree_call_rcu(&reinterpret_cast<union cpumask_rcuhead *>(old)->rcu, old);
}

static struct cpumask *alloc_user_cpus_ptr(int node)
{
	size_t size = max(cpumask_size(), sizeof(struct rcu_head));

	return (struct cpumask *)kmalloc_node(size, GFP_KERNEL, node);
}

// At fork: the child keeps the mask its parent's user asked for.
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node)
{
	struct cpumask *user_mask = nullptr;

	dst->user_cpus_ptr = nullptr;
	if (!READ_ONCE(src->user_cpus_ptr))
		return 0;
	user_mask = alloc_user_cpus_ptr(node);
	if (!user_mask)
		return -ENOMEM;
	unsigned long flags = _raw_spin_lock_irqsave(&src->pi_lock);

	if (src->user_cpus_ptr) {
		cpumask_copy(user_mask, src->user_cpus_ptr);
		dst->user_cpus_ptr = user_mask;
		user_mask = nullptr;
	}
	raw_spin_unlock_irqrestore(&src->pi_lock, flags);
	kfree(user_mask);
	return 0;
}

void release_user_cpus_ptr(struct task_struct *p)
{
	kfree(p->user_cpus_ptr);
	p->user_cpus_ptr = nullptr;
}

// Moves a queued task that is not running from rq (locked) to new_cpu;
// returns the new runqueue, locked.
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
	deactivate_task(rq, p, DEQUEUE_CLOCK_FRESH);
	set_task_cpu(p, (unsigned int)new_cpu);
	raw_spin_rq_unlock(rq);
	rq = cpu_rq(new_cpu);
	raw_spin_rq_lock(rq);
	WARN_ON_ONCE(task_cpu(p) != new_cpu);
	update_rq_clock(rq);
	activate_task(rq, p, ENQUEUE_CLOCK_FRESH);
	wakeup_preempt(rq, p, 0);
	return rq;
}

struct set_affinity_pending;

struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
	struct set_affinity_pending *pending;
};

// One affinity change waiting for its task to leave a CPU it may no longer
// use. It lives on the stack of the first caller, which returns only once
// every later caller sharing it has let go.
struct set_affinity_pending {
	refcount_t refs;
	unsigned int stop_pending;
	struct completion done;
	struct cpu_stop_work stop_work;
	struct migration_arg arg;
};

// Runs in the stopper of the CPU the task was on: above every class, so
// the task cannot be running here while it is moved.
static int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct set_affinity_pending *pending = arg->pending;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	bool complete = false;
	struct rq_flags rf;

	local_irq_save(rf.flags);
	// Queued wake-ups land before the mask is enforced.
	flush_smp_call_function_queue();
	raw_spin_lock(&p->pi_lock);
	raw_spin_rq_lock(rq);
	WARN_ON_ONCE(pending && pending != p->migration_pending);
	if (task_rq(p) == rq) {
		if (is_migration_disabled(p))
			goto out;
		if (pending) {
			p->migration_pending = nullptr;
			complete = true;
			if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
				goto out;
		}
		if (task_on_rq_queued(p)) {
			update_rq_clock(rq);
			if (is_cpu_allowed(p, arg->dest_cpu))
				rq = move_queued_task(rq, &rf, p, arg->dest_cpu);
		} else {
			p->wake_cpu = arg->dest_cpu;
		}
	} else if (pending) {
		// It moved on its own; done if where it went is allowed.
		if (cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
			p->migration_pending = nullptr;
			complete = true;
			goto out;
		}
		// Otherwise chase it to its new CPU with the same work.
		WARN_ON_ONCE(!pending->stop_pending);
		preempt_disable();
		raw_spin_rq_unlock(rq);
		raw_spin_unlock(&p->pi_lock);
		local_irq_restore(rf.flags);
		stop_one_cpu_nowait((unsigned int)task_cpu(p), migration_cpu_stop, &pending->arg, &pending->stop_work);
		preempt_enable();
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = false;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock(&p->pi_lock);
	local_irq_restore(rf.flags);
	if (complete)
		complete_all(&pending->done);
	return 0;
}

#define MIGRATE_FLAG_PUSH 0x1

// Takes the running task of rq for a stopper push, or none when a push is
// already queued or the task cannot move.
struct task_struct *get_push_task(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	lockdep_assert_rq_held(rq);
	if (rq->push_busy)
		return nullptr;
	if (p->nr_cpus_allowed == 1)
		return nullptr;
	if (p->migration_disabled)
		return nullptr;
	rq->push_busy = true;
	get_task_struct(p);
	return p;
}

// Runs in the stopper of the task's CPU, queued by a class that wants its
// running task elsewhere: the class picks the target and returns it locked.
int push_cpu_stop(void *arg)
{
	struct task_struct *p = static_cast<struct task_struct *>(arg);
	struct rq *lowest_rq = nullptr, *rq = this_rq();
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);

	raw_spin_rq_lock(rq);
	if (task_rq(p) != rq)
		goto out_unlock;
	if (p->migration_disabled) {
		p->migration_flags |= MIGRATE_FLAG_PUSH;
		goto out_unlock;
	}
	p->migration_flags &= ~MIGRATE_FLAG_PUSH;
	if (p->sched_class->find_lock_rq)
		lowest_rq = p->sched_class->find_lock_rq(p, rq);
	if (!lowest_rq)
		goto out_unlock;
	// The task may have left while find_lock_rq dropped our lock.
	if (task_rq(p) == rq) {
		deactivate_task(rq, p, 0);
		set_task_cpu(p, (unsigned int)lowest_rq->cpu);
		activate_task(lowest_rq, p, 0);
		resched_curr(lowest_rq);
	}
	double_unlock_balance(rq, lowest_rq);
out_unlock:
	rq->push_busy = false;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	return 0;
}

// Moves the task off a CPU it may no longer use, with rq and pi_lock held
// (both released): a sleeping task is placed by its next wake-up, a queued
// one is moved now, and a running one (or one being woken) by its CPU's
// stopper. Concurrent changes share one pending request, and every caller
// returns once the task is inside the newest mask.
static int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu,
			    unsigned int flags)
{
	struct set_affinity_pending my_pending = {}, *pending = nullptr;
	bool stop_pending, complete = false;

	if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
		struct task_struct *push_task = nullptr;

		// A push refused while the task was pinned is retried now.
		if ((flags & AFFINITY_MIGRATE_ENABLE) && (p->migration_flags & MIGRATE_FLAG_PUSH) && !rq->push_busy) {
			rq->push_busy = true;
			push_task = get_task_struct(p);
		}
		pending = (struct set_affinity_pending *)p->migration_pending;
		if (pending && !pending->stop_pending) {
			p->migration_pending = nullptr;
			complete = true;
		}
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (push_task)
			stop_one_cpu_nowait((unsigned int)rq->cpu, push_cpu_stop, p, &rq->push_work);
		preempt_enable();
		if (complete)
			complete_all(&pending->done);
		return 0;
	}

	if (!(flags & AFFINITY_MIGRATE_ENABLE)) {
		if (!p->migration_pending) {
			refcount_set(&my_pending.refs, 1);
			init_completion(&my_pending.done);
			my_pending.arg = (struct migration_arg){p, dest_cpu, &my_pending};
			p->migration_pending = &my_pending;
		} else {
			pending = (struct set_affinity_pending *)p->migration_pending;
			refcount_inc(&pending->refs);
			// The stopper must see the newest destination.
			pending->arg.dest_cpu = dest_cpu;
		}
	}
	pending = (struct set_affinity_pending *)p->migration_pending;
	// Only an enable can find none: nothing asked the task to move.
	if (WARN_ON_ONCE(!pending)) {
		task_rq_unlock(rq, p, rf);
		return -EINVAL;
	}

	if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKEUP_PENDING) {
		stop_pending = pending->stop_pending;
		if (!stop_pending)
			pending->stop_pending = true;
		if (flags & AFFINITY_MIGRATE_ENABLE)
			p->migration_flags &= ~MIGRATE_FLAG_PUSH;
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (!stop_pending)
			stop_one_cpu_nowait((unsigned int)cpu_of(rq), migration_cpu_stop, &pending->arg,
					    &pending->stop_work);
		preempt_enable();
		// The current task cannot wait for itself to move.
		if (flags & AFFINITY_MIGRATE_ENABLE)
			return 0;
	} else {
		if (!is_migration_disabled(p)) {
			if (task_on_rq_queued(p))
				rq = move_queued_task(rq, rf, p, dest_cpu);
			if (!pending->stop_pending) {
				p->migration_pending = nullptr;
				complete = true;
			}
		}
		task_rq_unlock(rq, p, rf);
		if (complete)
			complete_all(&pending->done);
	}

	wait_for_completion(&pending->done);
	if (refcount_dec_and_test(&pending->refs))
		wake_up_var(&pending->refs);
	// The owner's stack holds the request: it outlives every waiter.
	wait_var_event(&my_pending.refs, !refcount_read(&my_pending.refs));
	WARN_ON_ONCE(my_pending.stop_pending);
	return 0;
}

// With pi_lock and the runqueue lock held; releases both.
static int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
					 struct rq_flags *rf)
{
	bool kthread = p->flags & PF_KTHREAD;
	const struct cpumask *cpu_valid_mask = cpu_active_mask;
	unsigned int dest_cpu;
	int ret = 0;

	update_rq_clock(rq);
	// A kernel thread or a pinned task may use a CPU that is on its way
	// up or down.
	if (kthread || is_migration_disabled(p))
		cpu_valid_mask = cpu_online_mask;
	// Every possible CPU runs every task here.
	if (!kthread && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
		ret = -EINVAL;
		goto out;
	}
	// Kernel-thread binding may have raced with the caller's own test.
	if ((ctx->flags & AFFINITY_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (!(ctx->flags & AFFINITY_MIGRATE_ENABLE)) {
		if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
			if (ctx->flags & AFFINITY_USER)
				exchange_user_mask(p, ctx);
			goto out;
		}
		if (WARN_ON_ONCE(p == current && is_migration_disabled(p) &&
				 !cpumask_test_cpu(task_cpu(p), ctx->new_mask))) {
			ret = -EBUSY;
			goto out;
		}
	}
	// Handed out round-robin per calling CPU, so a group of tasks given
	// the same mask spreads over it.
	dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, ctx->new_mask);
	if (dest_cpu >= nr_cpu_ids) {
		ret = -EINVAL;
		goto out;
	}
	__do_set_cpus_allowed(p, ctx);
	return affine_move_task(rq, p, rf, (int)dest_cpu, ctx->flags);
out:
	task_rq_unlock(rq, p, rf);
	return ret;
}

// A change made by the kernel keeps within what the task's user asked for,
// where the two overlap.
int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);

	if (p->user_cpus_ptr && !(ctx->flags & (AFFINITY_USER | AFFINITY_MIGRATE_ENABLE | AFFINITY_MIGRATE_DISABLE)) &&
	    cpumask_and(&rq->scratch_mask, ctx->new_mask, p->user_cpus_ptr))
		ctx->new_mask = &rq->scratch_mask;
	return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = {new_mask, nullptr, 0};

	return __set_cpus_allowed_ptr(p, &ac);
}

/* ---- Pinning a task to its CPU ---- */

// The task may still sleep and be preempted; it only stays on this CPU.
void migrate_disable(void)
{
	struct task_struct *p = current;

	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	preempt_disable();
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	struct task_struct *p = current;
	struct affinity_context ac = {&p->cpus_mask, nullptr, AFFINITY_MIGRATE_ENABLE};

	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	preempt_disable();
	// Switched out while pinned: the wide mask comes back first, and a
	// move the pin held off starts now.
	if (p->cpus_ptr != &p->cpus_mask)
		__set_cpus_allowed_ptr(p, &ac);
	// Only then may the task be moved again.
	barrier();
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
}

// In the schedule path: a pinned task that leaves its CPU is placed only
// there until it re-enables migration.
static void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
	struct affinity_context ac = {cpumask_of((unsigned int)rq->cpu), nullptr, AFFINITY_MIGRATE_DISABLE};

	if (likely(!p->migration_disabled))
		return;
	if (p->cpus_ptr != &p->cpus_mask)
		return;
	__do_set_cpus_allowed(p, &ac);
}

/* ---- Inspection ---- */

bool task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

bool idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (rq->curr != rq->idle)
		return false;
	if (rq->nr_running)
		return false;
	if (rq->ttwu_pending)
		return false;
	return true;
}

bool available_idle_cpu(int cpu)
{
	return idle_cpu(cpu);
}

struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

struct task_struct *cpu_curr_snapshot(int cpu)
{
	smp_mb();
	return READ_ONCE(cpu_curr(cpu));
}

// Runs func with the task unable to start or stop running: under its
// pi_lock, and under its runqueue lock unless it is fully asleep.
int task_call_func(struct task_struct *p, int (*func)(struct task_struct *t, void *arg), void *arg)
{
	struct rq *rq = nullptr;
	struct rq_flags rf;
	int ret;

	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	unsigned int state = READ_ONCE(p->__state);
	smp_rmb();
	if (state == TASK_RUNNING || state == TASK_WAKING || p->on_rq)
		rq = __task_rq_lock(p, &rf);
	ret = func(p, arg);
	if (rq)
		__task_rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	return ret;
}

static char task_state_char(unsigned int state)
{
	static const char letters[] = "RSDTtXZPI";

	if (state == TASK_IDLE)
		return 'I';
	state &= (TASK_LIGHT_SLEEP | TASK_DEEP_SLEEP | TASK_STOP | TASK_TRACE | EXIT_DEAD | EXIT_ZOMBIE |
		  TASK_PARK);
	if (!state)
		return 'R';
	return letters[__builtin_ffs((int)state)];
}

void sched_show_task(struct task_struct *p)
{
	pr_info("task:%-15.15s state:%c stack:0 pid:%-5d ppid:%-6d flags:0x%08x\n", p->comm,
		task_state_char(READ_ONCE(p->__state)), p->pid,
		p->real_parent ? p->real_parent->pid : 0, p->flags);
}

void dump_cpu_task(int cpu)
{
	struct task_struct *p = cpu_curr_snapshot(cpu);

	pr_info("Task dump for CPU %d:\n", cpu);
	if (p)
		sched_show_task(p);
}

int task_prio(const struct task_struct *p)
{
	return p->prio - MAX_RT_PRIO;
}

/* ---- The tick ---- */

/* ---- Resched latency ---- */

int sysctl_resched_latency_warn_ms = 100;
int sysctl_resched_latency_warn_once = 1;
static bool resched_latency_warned;

static int __init setup_resched_latency_warn_ms(char *str)
{
	long val;

	if (kstrtol(str, 0, &val)) {
		pr_warn("Unable to set resched_latency_warn_ms\n");
		return 1;
	}
	sysctl_resched_latency_warn_ms = (int)val;
	return 1;
}
__setup("resched_latency_warn_ms=", setup_resched_latency_warn_ms);

// How long the current task's need-resched has gone unserved, once past
// the threshold; 0 otherwise. Runqueue locked, from the tick.
static u64 cpu_resched_latency(struct rq *rq)
{
	int latency_warn_ms = READ_ONCE(sysctl_resched_latency_warn_ms);
	u64 resched_latency, now = rq_clock(rq);

	if (sysctl_resched_latency_warn_once && resched_latency_warned)
		return 0;
	if (!test_tsk_need_resched(rq->curr) || !latency_warn_ms)
		return 0;
	if (system_state == SYSTEM_BOOTING)
		return 0;
	if (!rq->last_seen_need_resched_ns) {
		rq->last_seen_need_resched_ns = now;
		rq->ticks_without_resched = 0;
		return 0;
	}
	rq->ticks_without_resched++;
	resched_latency = now - rq->last_seen_need_resched_ns;
	if (resched_latency <= (u64)latency_warn_ms * NSEC_PER_MSEC)
		return 0;
	resched_latency_warned = true;
	return resched_latency;
}

static void resched_latency_warn(int cpu, u64 latency)
{
	static DEFINE_RATELIMIT_STATE(latency_check_ratelimit, 60 * 60 * HZ, 1);

	if (!__ratelimit(&latency_check_ratelimit))
		return;
	WARN(1, "sched: CPU %d need_resched set for > %llu ns (%d ticks) without schedule\n", cpu,
	     (unsigned long long)latency, cpu_rq(cpu)->ticks_without_resched);
}

/* ---- The tick ---- */

void sched_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr;
	struct rq_flags rf;
	u64 resched_latency = 0;

	// The clock is re-anchored from the first tick on: code before the
	// scheduler starts reads it too.
	sched_clock_tick();
	if (!scheduler_running)
		return;
	rq_lock(rq, &rf);
	curr = rq->curr;
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	if (sched_feat.latency_warn)
		resched_latency = cpu_resched_latency(rq);
	calc_global_load_tick(rq);
	rq_unlock(rq, &rf);
	if (resched_latency)
		resched_latency_warn(cpu, resched_latency);

	if (curr->flags & PF_WQ_WORKER)
		wq_worker_tick(curr);
	rq->idle_balance = idle_cpu(cpu);
	sched_balance_trigger(rq);
}

/* ---- Remote kicks ---- */

void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = task_cpu(p);

	if (cpu != smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
	preempt_enable();
}

// A timer being queued goes to a busy CPU nearby rather than waking an
// idle one.
int get_nohz_timer_target(void)
{
	int i, cpu = smp_processor_id(), default_cpu = -1;
	struct sched_domain *sd;
	const struct cpumask *hk_mask = housekeeping_cpumask(HK_TYPE_TIMER);

	if (housekeeping_test_cpu(cpu, HK_TYPE_TIMER)) {
		if (!idle_cpu(cpu))
			return cpu;
		default_cpu = cpu;
	}
	rcu_read_lock();
	for_each_domain(cpu, sd) {
		unsigned int c;

		for_each_cpu_and(c, sched_domain_span(sd), hk_mask) {
			i = (int)c;
			if (cpu == i)
				continue;
			if (!idle_cpu(i)) {
				rcu_read_unlock();
				return i;
			}
		}
	}
	rcu_read_unlock();
	if (default_cpu == -1)
		default_cpu = housekeeping_any_cpu(HK_TYPE_TIMER);
	return default_cpu;
}

// Makes an idle CPU look at its timers again (a new one may be due before
// its next event).
void wake_up_nohz_cpu(int cpu)
{
	if (!cpu_online((unsigned int)cpu))
		return;
	if (tick_nohz_full_cpu(cpu)) {
		if (cpu != smp_processor_id() || tick_nohz_tick_stopped())
			tick_nohz_full_kick_cpu(cpu);
		return;
	}
	if (cpu == smp_processor_id())
		return;
	struct rq *rq = cpu_rq(cpu);

	if (set_nr_and_not_polling(rq->idle))
		smp_send_reschedule(cpu);
}

// Asked by the tickless code whether this runqueue can do without the
// periodic tick: not while the tick has to share the CPU out.
bool sched_can_stop_tick(struct rq *rq)
{
	if (rq->dl.dl_nr_running)
		return false;
	if (rq->rt.rr_nr_running) {
		if (rq->rt.rr_nr_running == 1)
			return true;
		return false;
	}
	if (rq->rt.rt_nr_running - rq->rt.rr_nr_running)
		return true;
	if (rq->cfs.h_nr_queued > 1)
		return false;
	return true;
}

/* ---- Remote tick of CPUs running without their own ---- */

enum { TICK_REMOTE_OFFLINE, TICK_REMOTE_OFFLINING, TICK_REMOTE_RUNNING };

struct tick_work {
	int cpu;
	atomic_t state;
	struct delayed_work work;
} ____cacheline_aligned;

static struct tick_work *tick_work_cpu;

// Statistics of a CPU whose own tick is stopped while it runs one task:
// charged from a housekeeping CPU once a second.
static void sched_tick_remote(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct tick_work *twork = container_of(dwork, struct tick_work, work);
	int cpu = twork->cpu;
	struct rq *rq = cpu_rq(cpu);
	int os;

	if (tick_nohz_tick_stopped_cpu(cpu)) {
		struct rq_flags rf;

		local_irq_disable();
		rq_lock(rq, &rf);
		if (cpu_online(cpu)) {
			struct task_struct *curr = rq->curr;

			update_rq_clock(rq);
			if (!is_idle_task(curr)) {
				u64 delta = rq_clock_task(rq) - curr->se.exec_start;

				WARN_ON_ONCE(delta > (u64)NSEC_PER_SEC * 3);
			}
			curr->sched_class->task_tick(rq, curr, 0);
			calc_load_nohz_remote(rq);
		}
		rq_unlock(rq, &rf);
		local_irq_enable();
	}
	// A CPU going down gets one more run, which ends the cycle.
	os = atomic_read(&twork->state);
	while (os != TICK_REMOTE_RUNNING && !atomic_try_cmpxchg(&twork->state, &os, os - 1))
		;
	WARN_ON_ONCE(os == TICK_REMOTE_OFFLINE);
	if (os == TICK_REMOTE_RUNNING)
		queue_delayed_work(system_unbound_wq, dwork, HZ);
}

static bool sched_tick_remote_wanted(int cpu)
{
	return housekeeping_enabled(HK_TYPE_TICK) && !housekeeping_test_cpu(cpu, HK_TYPE_TICK);
}

void sched_tick_start(int cpu)
{
	if (!sched_tick_remote_wanted(cpu))
		return;
	if (WARN_ON_ONCE(!tick_work_cpu))
		return;
	struct tick_work *twork = &tick_work_cpu[cpu];
	int os = atomic_xchg(&twork->state, TICK_REMOTE_RUNNING);

	WARN_ON_ONCE(os == TICK_REMOTE_RUNNING);
	if (os == TICK_REMOTE_OFFLINE) {
		twork->cpu = cpu;
		INIT_DELAYED_WORK(&twork->work, sched_tick_remote);
		queue_delayed_work(system_unbound_wq, &twork->work, HZ);
	}
}

void sched_tick_stop(int cpu)
{
	if (!sched_tick_remote_wanted(cpu))
		return;
	if (WARN_ON_ONCE(!tick_work_cpu))
		return;
	struct tick_work *twork = &tick_work_cpu[cpu];
	// The queued work sees the change at its next run and stops.
	int os = atomic_xchg(&twork->state, TICK_REMOTE_OFFLINING);

	WARN_ON_ONCE(os != TICK_REMOTE_RUNNING);
}

int __init sched_tick_offload_init(void)
{
	tick_work_cpu = static_cast<struct tick_work *>(kcalloc(nr_cpu_ids, sizeof(struct tick_work), GFP_KERNEL));
	BUG_ON(!tick_work_cpu);
	return 0;
}

/* ---- Start-up ---- */

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	__sched_fork(0, idle);
	flags = _raw_spin_lock_irqsave(&idle->pi_lock);
	raw_spin_rq_lock(rq);
	idle->__state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY | PF_IDLE;
	cpumask_clear(&idle->cpus_mask);
	cpumask_set_cpu((unsigned int)cpu, &idle->cpus_mask);
	idle->cpus_ptr = &idle->cpus_mask;
	idle->nr_cpus_allowed = 1;
	__set_task_cpu(idle, (unsigned int)cpu);
	rq->idle = idle;
	WRITE_ONCE(rq->curr, idle);
	idle->on_cpu = 1;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "swapper/%d", cpu);
}

void __init sched_init(void)
{
	BUG_ON(&idle_sched_class != &fair_sched_class + 1 || &fair_sched_class != &rt_sched_class + 1 ||
	       &rt_sched_class != &dl_sched_class + 1 || &dl_sched_class != &stop_sched_class + 1);

	wait_bit_init();
	init_defrootdomain();
	init_sched_fair_class();
	init_sched_rt_class();

	unsigned int i;
	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);

		raw_spin_lock_init(&rq->__lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + LOAD_FREQ;
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		init_rt_rq(&rq->rt);
		rq->rt.rq = rq;
		init_dl_rq(&rq->dl);
		rq->cpu = (int)i;
		rq->online = 0;
		per_cpu(sd_llc_id, i) = (int)i;
		rq->rd = nullptr;
		rq->sd = nullptr;
		rq_attach_root(rq, &def_root_domain);
		rq->cpu_capacity = SCHED_CAPACITY_SCALE;
		// Every CPU pushes tasks away until it is activated.
		rq->balance_callback = &balance_push_callback;
		rcuwait_init(&rq->hotplug_wait);
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * 500000ULL;
		rq->max_idle_balance_cost = 500000ULL;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		atomic_set(&rq->nr_iowait, 0);
		hrtick_rq_init(rq);
	}

	set_load_weight(&init_task, false);
	init_task.cpus_ptr = &init_task.cpus_mask;
	cpumask_setall(&init_task.cpus_mask);
	init_task.nr_cpus_allowed = (int)nr_cpu_ids;
	init_task.sched_class = &fair_sched_class;

	// The boot task becomes this CPU's idle task once it has started the
	// first threads; until then it is scheduled as the CPU's current task.
	init_idle(current, smp_processor_id());
	// The boot CPU takes tasks at once.
	this_rq()->balance_callback = nullptr;
	// The boot task runs on the kernel's own page tables, borrowed like
	// every kernel thread's, and holds them with a lazy reference.
	mmgrab_lazy_tlb(&init_mm);
	enter_lazy_tlb(&init_mm, current);
	preempt_dynamic_init();
	scheduler_running = true;
}

/* ---- CPUs coming and going ---- */

void set_rq_online(struct rq *rq)
{
	const struct sched_class *cls;

	if (rq->online)
		return;
	if (rq->rd)
		cpumask_set_cpu((unsigned int)cpu_of(rq), rq->rd->online);
	rq->online = 1;
	for_each_class(cls) {
		if (cls->rq_online)
			cls->rq_online(rq);
	}
}

void set_rq_offline(struct rq *rq)
{
	const struct sched_class *cls;

	if (!rq->online)
		return;
	update_rq_clock(rq);
	for_each_class(cls) {
		if (cls->rq_offline)
			cls->rq_offline(rq);
	}
	if (rq->rd)
		cpumask_clear_cpu((unsigned int)cpu_of(rq), rq->rd->online);
	rq->online = 0;
}

// Runs on the starting CPU, interrupts off, before it is online.
int sched_cpu_starting(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	rq->calc_load_update = calc_load_update;
	update_max_interval();
	sched_tick_start((int)cpu);
	return 0;
}

/* ---- Push mode: a dying CPU sends every task it may not keep away ---- */

static DEFINE_PER_CPU(struct cpu_stop_work, push_work);

static int __balance_push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	if (task_rq(p) == rq && task_on_rq_queued(p)) {
		int cpu = select_fallback_rq(rq->cpu, p);

		rq = move_queued_task(rq, &rf, p, cpu);
	}
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	put_task_struct(p);
	return 0;
}

// At the end of every schedule on a CPU in push mode: the task that now
// runs leaves through the stopper unless it belongs to this CPU.
static void balance_push(struct rq *rq)
{
	struct task_struct *push_task = rq->curr;

	lockdep_assert_rq_held(rq);
	// It stays installed until push mode is switched off.
	rq->balance_callback = &balance_push_callback;
	if (!cpu_dying((unsigned int)rq->cpu) || rq != this_rq())
		return;
	if (is_per_cpu_kthread(push_task) || push_task->migration_disabled) {
		// The hotplug thread waits for the queue to empty.
		if (!rq->nr_running && !rq->nr_pinned && rcuwait_active(&rq->hotplug_wait)) {
			raw_spin_rq_unlock(rq);
			rcuwait_wake_up(&rq->hotplug_wait);
			raw_spin_rq_lock(rq);
		}
		return;
	}
	get_task_struct(push_task);
	preempt_disable();
	raw_spin_rq_unlock(rq);
	stop_one_cpu_nowait((unsigned int)rq->cpu, __balance_push_cpu_stop, push_task, this_cpu_ptr(&push_work));
	preempt_enable();
	raw_spin_rq_lock(rq);
}

static void balance_push_set(int cpu, bool on)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags = _raw_spin_lock_irqsave(&rq->__lock);

	if (on) {
		WARN_ON_ONCE(rq->balance_callback);
		rq->balance_callback = &balance_push_callback;
	} else if (rq->balance_callback == &balance_push_callback) {
		rq->balance_callback = nullptr;
	}
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
}

// The CPU takes tasks from now on: placement may choose it.
int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	balance_push_set((int)cpu, false);
	set_cpu_active(cpu, true);
	flags = _raw_spin_lock_irqsave(&rq->__lock);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, rq->rd->span));
		set_rq_online(rq);
	}
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
	return 0;
}

// The CPU stops taking tasks; from here it runs only its own kernel
// threads and pushes the rest away.
int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	set_cpu_active(cpu, false);
	balance_push_set((int)cpu, true);
	// Every wake-up that could still pick this CPU has finished.
	synchronize_rcu();
	flags = _raw_spin_lock_irqsave(&rq->__lock);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, rq->rd->span));
		set_rq_offline(rq);
	}
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
	return 0;
}

// In the dying CPU's hotplug thread: waits until it is the last task
// there and nothing pinned remains.
int sched_cpu_wait_empty(unsigned int cpu)
{
	struct rq *rq = this_rq();

	rcuwait_wait_event(&rq->hotplug_wait, rq->nr_running == 1 && !rq->nr_pinned, TASK_UNINTERRUPTIBLE);
	return 0;
}

// Names every task still queued on a CPU that should have none left.
static void dump_rq_tasks(struct rq *rq, const char *loglvl)
{
	struct task_struct *p;
	int cpu = cpu_of(rq);

	lockdep_assert_rq_held(rq);
	printk("%sCPU%d enqueued tasks (%u total):\n", loglvl, cpu, rq->nr_running);
	rcu_read_lock();
	for (p = task_list_first(); p; p = task_list_next(p)) {
		if (task_cpu(p) != cpu || !task_on_rq_queued(p))
			continue;
		printk("%s\tpid: %d, name: %s\n", loglvl, p->pid, p->comm);
	}
	rcu_read_unlock();
}

// On the dying CPU in the stop-machine context.
int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	sched_tick_stop((int)cpu);
	unsigned long flags = _raw_spin_lock_irqsave(&rq->__lock);

	if (rq->nr_running != 1 || rq->nr_pinned) {
		WARN(true, "Dying CPU not properly vacated!");
		dump_rq_tasks(rq, KERN_WARNING);
	}
	calc_load_migrate(rq);
	update_max_interval();
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
	hrtick_clear(rq);
	return 0;
}

// The idle task of a CPU going offline leaves any borrowed address space.
void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;

	BUG_ON(cpu_online((unsigned int)smp_processor_id()));
	BUG_ON(current != this_rq()->idle);
	// The control CPU gives the borrowed one back (finish_cpu).
	if (mm != &init_mm)
		switch_mm_irqs_off(mm, &init_mm, current);
}

// Once every CPU is up: the slice scaling follows the number of CPUs.
void sched_init_domains(const struct cpumask *cpu_map);

void __init sched_init_smp(void)
{
	sched_cpu_activate((unsigned int)smp_processor_id());
	sched_init_domains(cpu_active_mask);
	sched_init_granularity();
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

} // extern "C"

SYSCALL_DEFINE0(sched_yield)
{
	do_sched_yield();
	return 0;
}

/* ---- Affinity system calls ---- */

// Another user's task needs CAP_SYS_NICE.
static bool may_set_affinity(struct task_struct *p)
{
	return check_same_owner(p) || capable(CAP_SYS_NICE);
}

// Applies an affinity request within the CPUs the task may use at all
// (every possible one: there are no cpusets).
int __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx)
{
	struct cpumask new_mask;

	cpumask_and(&new_mask, ctx->new_mask, cpu_possible_mask);
	ctx->new_mask = &new_mask;
	ctx->flags |= AFFINITY_CHECK;
	return __set_cpus_allowed_ptr(p, ctx);
}

// The affinity call once the mask is in kernel memory. The task keeps what
// was asked for as its user mask: later changes by the kernel (a CPU coming
// back, a worker rebinding) stay within it.
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	struct task_struct *p = find_get_task_by_pid(pid);
	long ret;

	if (!p)
		return -ESRCH;
	if (p->flags & PF_NO_SETAFFINITY) {
		ret = -EINVAL;
	} else if (!may_set_affinity(p)) {
		ret = -EPERM;
	} else {
		struct affinity_context ac = {in_mask, alloc_user_cpus_ptr(NUMA_NO_NODE), AFFINITY_USER};

		if (!ac.user_mask) {
			ret = -ENOMEM;
		} else {
			cpumask_copy(ac.user_mask, in_mask);
			ret = __sched_setaffinity(p, &ac);
			// The task's previous user mask, exchanged under its locks.
			kfree(ac.user_mask);
		}
	}
	put_task_struct(p);
	return ret;
}

SYSCALL_DEFINE3(sched_setaffinity, pid_t, pid, unsigned int, len, UserPtr<unsigned long>, user_mask_ptr)
{
	struct cpumask new_mask;

	cpumask_clear(&new_mask);
	if (copy_from_user(cpumask_bits(&new_mask), user_mask_ptr, min_t(unsigned int, len, sizeof(new_mask))))
		return -EFAULT;
	return sched_setaffinity(pid, &new_mask);
}

SYSCALL_DEFINE3(sched_getaffinity, pid_t, pid, unsigned int, len, UserPtr<unsigned long>, user_mask_ptr)
{
	unsigned int retlen = min_t(unsigned int, len, cpumask_size());
	struct cpumask mask;

	if ((len * BITS_PER_BYTE) < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	struct task_struct *p = find_get_task_by_pid(pid);

	if (!p)
		return -ESRCH;
	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	cpumask_and(&mask, &p->cpus_mask, cpu_active_mask);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	if (copy_to_user(user_mask_ptr, cpumask_bits(&mask), retlen))
		return -EFAULT;
	return retlen;
}

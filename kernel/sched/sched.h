/*
 * The scheduler's private declarations: runqueues, the class operations
 * table, the per-class sub-queues and the primitives the classes share.
 */
#pragma once

#include <kavro/rcuwait.h>
#include <kavro/stop_machine.h>

#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/hrtimer.h>
#include <kavro/smp.h>
#include <kavro/irqflags.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/percpu-defs.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/rbtree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/jiffies.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/dump_stack.h>
#include <kavro/math64.h>
#include <kavro/sprintf.h>
#include <kavro/sched/topology.h>
#include <kavro/irq_work.h>

#include "cpupri.h"

struct rq;
struct rq_flags;

// Host test builds link against a C library that has these names too.
#ifdef KAVRO_HOSTED_BUILD
#define sched_param kavro_sched_param
#define sched_setscheduler kavro_sched_setscheduler
#define sched_setaffinity kavro_sched_setaffinity
#endif

/* The priority argument of the scheduling-policy calls. */
struct sched_param {
	int sched_priority;
};

struct sched_attr;

extern "C" {
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
/* Checks (with user), then applies a policy and its parameters; pi lets an inherited boost stand. */
int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi);
}

/* Enqueue and dequeue flags (same bit, related meaning on both sides). */
#define ENQUEUE_WOKEN 0x001
#define ENQUEUE_RESTORE_STATE 0x002
#define ENQUEUE_REPOSITION 0x004
#define ENQUEUE_CLOCK_FRESH 0x008
#define ENQUEUE_AT_HEAD 0x010
#define ENQUEUE_REFILL 0x020
#define ENQUEUE_MIGRATED 0x040
#define ENQUEUE_FIRST 0x080
#define ENQUEUE_IN_MIGRATION 0x100
#define ENQUEUE_DELAYED_TASK 0x200
#define ENQUEUE_RQ_CHOSEN 0x400

#define DEQUEUE_SLEEP 0x001
#define DEQUEUE_SAVE_STATE 0x002
#define DEQUEUE_REPOSITION 0x004
#define DEQUEUE_CLOCK_FRESH 0x008
#define DEQUEUE_SPECIAL_STATE 0x010
#define DEQUEUE_IN_MIGRATION 0x100
#define DEQUEUE_DELAYED_TASK 0x200

/* Wake flags. */
#define WAKE_EXEC 0x02
#define WAKE_FORK 0x04
#define WAKE_TTWU 0x08
#define WAKE_SYNC 0x10
#define WAKE_MIGRATED 0x20
#define WAKE_CURRENT_CPU 0x40
#define WAKE_RQ_CHOSEN 0x80

/* Modes of __schedule. */
#define SCHED_MODE_IDLE -1
#define SCHED_MODE_NONE 0
#define SCHED_MODE_PREEMPT 1

/* Runqueue clock update flags. */
#define RQCF_SKIP_REQUESTED 0x1
#define RQCF_ACT_SKIP 0x2
#define RQCF_UPDATED 0x4

/* Fixed-point scales. */
#define SCHED_FIXEDPOINT_SHIFT 10
#define SCHED_FIXEDPOINT_SCALE (1L << SCHED_FIXEDPOINT_SHIFT)
#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1L << SCHED_CAPACITY_SHIFT)

// The CPUs are alike and their frequency is not measured: every CPU runs
// at full capacity and full speed as far as load tracking is concerned.
static inline unsigned long arch_scale_cpu_capacity(int cpu)
{
	return SCHED_CAPACITY_SCALE;
}

static inline unsigned long arch_scale_freq_capacity(int cpu)
{
	return SCHED_CAPACITY_SCALE;
}
#define NICE_0_LOAD_SHIFT (SCHED_FIXEDPOINT_SHIFT + SCHED_FIXEDPOINT_SHIFT)
#define NICE_0_LOAD (1L << NICE_0_LOAD_SHIFT)
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765
#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32


/* Scaled weight <-> plain weight. */
static inline unsigned long scale_load(unsigned long w)
{
	return w << SCHED_FIXEDPOINT_SHIFT;
}

/* down(w): w >> 10, at least 2 unless w is 0. */
static inline unsigned long scale_load_down(unsigned long w)
{
	unsigned long v = w >> SCHED_FIXEDPOINT_SHIFT;

	if (w)
		v = v > 2UL ? v : 2UL;
	return v;
}

extern "C" {
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
}

/* An affinity change request: what the task may use from now on. */
#define AFFINITY_CHECK 0x01
#define AFFINITY_MIGRATE_DISABLE 0x02
#define AFFINITY_MIGRATE_ENABLE 0x04
#define AFFINITY_USER 0x08

struct affinity_context {
	const struct cpumask *new_mask;
	// Exchanged with the task's own user mask under AFFINITY_USER.
	struct cpumask *user_mask;
	unsigned int flags;
};

static inline bool is_migration_disabled(struct task_struct *p)
{
	return p->migration_disabled;
}

/* A deferred callback run after the current scheduling operation. */
struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};

struct rq_flags {
	unsigned long flags;
	unsigned int cookie;
	unsigned int clock_update_flags;
};

/* The class operations table; slot order is fixed. */
struct __aligned(64) sched_class {
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	bool (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*wakeup_preempt)(struct rq *rq, struct task_struct *p, int flags);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct task_struct *(*pick_task)(struct rq *rq);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p, struct task_struct *next);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *rq, struct task_struct *p);
	void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switching_to)(struct rq *rq, struct task_struct *p);
	void (*switched_from)(struct rq *rq, struct task_struct *p);
	void (*switched_to)(struct rq *rq, struct task_struct *p);
	void (*reweight_task)(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
	void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *p);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p);
};

/*
 * The five tables lie in one section in precedence order, so a class is
 * above another exactly when its table comes first.
 */
#define DEFINE_SCHED_CLASS(name)                                               \
	extern "C" const struct sched_class name##_sched_class __used          \
		__section("__" #name "_sched_class")

extern "C" {
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
extern const struct sched_class __sched_class_highest[];
extern const struct sched_class __sched_class_lowest[];
}

#define for_class_range(class, _from, _to) for (class = (_from); class < (_to); class++)
#define for_each_class(class) for_class_range(class, __sched_class_highest, __sched_class_lowest)

static inline bool sched_class_above(const struct sched_class *a, const struct sched_class *b)
{
	return a < b;
}

/* The fair class's queue on one CPU. */
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	unsigned int h_nr_queued;
	unsigned int h_nr_runnable;
	unsigned int idle_nr_running;
	unsigned int idle_h_nr_running;
	unsigned int h_nr_delayed;
	s64 avg_vruntime;
	u64 avg_load;
	u64 min_vruntime;
	struct rb_root_cached tasks_timeline;
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_avg avg;
	struct {
		raw_spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed;
	int idle;
	struct rq *rq;
};

/* One list per real-time priority and a bitmap of the non-empty ones. */
struct rt_prio_array {
	DECLARE_BITMAP(bitmap, MAX_RT_PRIO + 1);
	struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr;
		int next;
	} highest_prio;
	bool overloaded;
	struct plist_head pushable_tasks;
	int rt_queued;
	struct rq *rq;
};

/* The deadline queue: no deadline tasks are created yet, it stays empty.
   The bandwidth fields follow the global real-time limit. Bandwidths are
   fractions with 20 fraction bits. */
struct dl_rq {
	unsigned int dl_nr_running;
	u64 running_bw; // active utilisation
	u64 this_bw;    // every deadline entity assigned here
	u64 extra_bw;   // the limit minus this CPU's share of the admitted total
	u64 max_bw;     // the limit itself
	u64 bw_ratio;   // period / runtime with 8 fraction bits
};

/* The deadline bandwidth of a root domain. */
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;       // admissible per CPU; all ones when unlimited
	u64 total_bw; // admitted so far
};

struct rq {
	raw_spinlock_t __lock;
	unsigned int nr_running;
	unsigned int ttwu_pending;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	unsigned long nr_uninterruptible;
	struct task_struct *curr;
	struct sched_dl_entity *dl_server;
	struct task_struct *idle;
	struct cpuidle_state *idle_state; // the idle state this CPU is in, or NULL
	struct task_struct *stop;
	unsigned long next_balance;
	// This CPU was idle at its last tick.
	unsigned char idle_balance;
	// An active balance is queued on this CPU's stopper (to push_cpu).
	int active_balance;
	int push_cpu;
	struct cpu_stop_work active_balance_work;
	// A stopper push of the running task is queued (push_work).
	int push_busy;
	struct cpu_stop_work push_work;
	struct mm_struct *prev_mm;
	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task;
	u64 clock_pelt;
	u64 lost_idle_time;
	u64 clock_pelt_idle;
	u64 clock_idle;
	atomic_t nr_iowait;
	u64 last_seen_need_resched_ns;
	int ticks_without_resched;
	// The slice-end timer and the call that arms it from another CPU.
	call_single_data_t hrtick_csd;
	struct hrtimer hrtick_timer;
	ktime_t hrtick_time;
	unsigned long cpu_capacity;
	struct balance_callback *balance_callback;
	int cpu;
	int online;
	struct root_domain *rd;
	struct sched_domain *sd;
	struct list_head cfs_tasks;
	struct sched_avg avg_rt;
	struct sched_avg avg_dl;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	u64 prev_steal_time;
	unsigned long calc_load_update;
	long calc_load_active;
	// Tasks queued here with migration disabled.
	unsigned int nr_pinned;
	// A mask to build in, under the runqueue lock.
	struct cpumask scratch_mask;
	// The hotplug thread of a dying CPU waits here for the queue to empty.
	struct rcuwait hotplug_wait;
	unsigned int yld_count;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;
};

extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(struct rq, runqueues);
extern struct balance_callback balance_push_callback;
}

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

static inline int cpu_of(struct rq *rq)
{
	return rq->cpu;
}

static inline raw_spinlock_t *rq_lockp(struct rq *rq)
{
	return &rq->__lock;
}

static inline void lockdep_assert_rq_held(struct rq *rq)
{
	WARN_ON_ONCE(!raw_spin_is_locked(&rq->__lock));
}

static inline int task_on_rq_queued(const struct task_struct *p)
{
	return READ_ONCE(p->on_rq) == RQ_STATE_QUEUED;
}

static inline int task_on_rq_migrating(const struct task_struct *p)
{
	return READ_ONCE(p->on_rq) == RQ_STATE_MOVING;
}

static inline bool task_current(struct rq *rq, struct task_struct *p)
{
	return rq->curr == p;
}

static inline bool task_on_cpu(struct rq *rq, struct task_struct *p)
{
	return p->on_cpu;
}

static inline u64 rq_clock(struct rq *rq)
{
	return rq->clock;
}

static inline u64 rq_clock_task(struct rq *rq)
{
	return rq->clock_task;
}

static inline u64 rq_clock_pelt(struct rq *rq)
{
	return rq->clock_pelt - rq->lost_idle_time;
}

static inline void rq_clock_skip_update(struct rq *rq)
{
	rq->clock_update_flags |= RQCF_SKIP_REQUESTED;
}

static inline void rq_pin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
	rf->clock_update_flags = 0;
	WARN_ONCE(rq->balance_callback && rq->balance_callback != &balance_push_callback,
		  "rq->balance_callback && rq->balance_callback != &balance_push_callback");
}

static inline void rq_unpin_lock(struct rq *rq, struct rq_flags *rf)
{
	if (rq->clock_update_flags > RQCF_ACT_SKIP)
		rf->clock_update_flags = RQCF_UPDATED;
}

static inline void rq_repin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags |= rf->clock_update_flags;
}

static inline int task_has_rt_policy(const struct task_struct *p)
{
	return p->policy == SCHED_FIFO || p->policy == SCHED_RR;
}

static inline int task_has_idle_policy(const struct task_struct *p)
{
	return p->policy == SCHED_IDLE;
}

static inline bool rt_prio(int prio)
{
	return prio < MAX_RT_PRIO && prio >= 0;
}

static inline bool rt_task(const struct task_struct *p)
{
	return rt_prio(p->prio);
}

static inline bool fair_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}

static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return &task_rq(p)->cfs;
}

static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq;
}

static inline bool entity_is_task(struct sched_entity *se)
{
	return !se->my_q;
}

extern "C" {
/* Runqueue locking. */
void raw_spin_rq_lock_nested(struct rq *rq, int subclass);
bool raw_spin_rq_trylock(struct rq *rq);
void raw_spin_rq_unlock(struct rq *rq);
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
int double_lock_balance(struct rq *this_rq, struct rq *busiest);
void double_unlock_balance(struct rq *this_rq, struct rq *busiest);
struct task_struct *get_push_task(struct rq *rq);
int push_cpu_stop(void *arg);

void update_rq_clock(struct rq *rq);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void block_task(struct rq *rq, struct task_struct *p, int flags);
void add_nr_running(struct rq *rq, unsigned int count);
void sub_nr_running(struct rq *rq, unsigned int count);
void resched_curr(struct rq *rq);
void hrtick_start(struct rq *rq, u64 delay);
bool hrtick_enabled(struct rq *rq);
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags);
void set_task_cpu(struct task_struct *p, unsigned int cpu);
void queue_balance_callback(struct rq *rq, struct balance_callback *head,
			    void (*func)(struct rq *rq));
void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next);
int select_fallback_rq(int cpu, struct task_struct *p);
bool is_cpu_allowed(struct task_struct *p, int cpu);
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);
int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx);
int __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx);
/* The affinity call once the mask is in kernel memory. */
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask);
bool available_idle_cpu(int cpu);

void set_load_weight(struct task_struct *p, bool update_load);

/* Run-time accounting for the classes other than fair. */
s64 update_curr_common(struct rq *rq);

/* Classes' set-up. */
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_rt_rq(struct rt_rq *rt_rq);
void init_sched_fair_class(void);
// Load balancing (balance.cpp).
void sched_balance_trigger(struct rq *rq);
int sched_balance_newidle(struct rq *this_rq);
void update_max_interval(void);
void init_sched_rt_class(void);
void rto_push_irq_work_func(struct irq_work *work);
void init_idle(struct task_struct *idle, int cpu);
void sched_init_granularity(void);

/* Load average. */
void calc_global_load_tick(struct rq *this_rq);
long calc_load_fold_active(struct rq *this_rq, long adjust);

/* Load tracking of the running classes. */
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);

extern unsigned int sysctl_sched_base_slice;
extern unsigned int normalized_sysctl_sched_base_slice;
extern unsigned int sysctl_sched_tunable_scaling;
/* The round-robin slice, 100 ms, in ticks. */
#define RR_TIMESLICE (100 * HZ / 1000)
extern int sched_rr_timeslice;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;

/* Deadline bandwidth: the global real-time limit in 20-bit fractions. */
#define BW_SHIFT 20
#define BW_UNIT (1 << BW_SHIFT)
#define RATIO_SHIFT 8
#define RUNTIME_INF ((u64)~0ULL)
unsigned long to_ratio(u64 period, u64 runtime);
u64 dl_limit_bw(u64 period_ns, u64 runtime_ns);
u64 dl_limit_ratio(u64 period_ns, u64 runtime_ns);
bool __dl_overflow(struct dl_bw *dl_b, unsigned long cap, u64 old_bw, u64 new_bw);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_rq_bw_ratio(struct dl_rq *dl_rq);
int dl_bw_cpus(int cpu);
int sched_dl_global_validate(void);
void sched_dl_do_global(void);
extern bool scheduler_running;
}

static inline void raw_spin_rq_lock(struct rq *rq)
{
	raw_spin_rq_lock_nested(rq, 0);
}

static inline bool test_tsk_need_resched(struct task_struct *p)
{
	return test_bit(TIF_NEED_RESCHED, &p->thread_info.flags);
}

extern "C" {
void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf);
/* Runs the balance callbacks queued under the runqueue lock, which is still held. */
void __balance_callbacks(struct rq *rq);
void put_prev_task(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task(struct rq *rq, struct task_struct *next);
/* The class a task of this policy and effective priority belongs to. */
const struct sched_class *__setscheduler_class(int policy, int prio);
/* Tells the classes about a class or priority change made under the runqueue lock. */
void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio);
}

/* Scoped runqueue lock of a task (pi_lock, then its runqueue). */
class TaskRqLockGuard {
public:
	explicit TaskRqLockGuard(struct task_struct *p) : p_(p) { rq_ = task_rq_lock(p, &rf_); }
	~TaskRqLockGuard();
	TaskRqLockGuard(const TaskRqLockGuard &) = delete;
	TaskRqLockGuard &operator=(const TaskRqLockGuard &) = delete;
	struct rq *rq() const { return rq_; }
	struct rq_flags *rf() { return &rf_; }

private:
	struct task_struct *p_;
	struct rq *rq_;
	struct rq_flags rf_;
};

/* Scoped lock of one runqueue with interrupts saved. */
class RqLockIrqSaveGuard {
public:
	explicit RqLockIrqSaveGuard(struct rq *rq) : rq_(rq)
	{
		local_irq_save(rf_.flags);
		raw_spin_rq_lock_nested(rq_, 0);
		rq_pin_lock(rq_, &rf_);
	}
	~RqLockIrqSaveGuard()
	{
		rq_unpin_lock(rq_, &rf_);
		raw_spin_rq_unlock(rq_);
		local_irq_restore(rf_.flags);
	}
	RqLockIrqSaveGuard(const RqLockIrqSaveGuard &) = delete;
	RqLockIrqSaveGuard &operator=(const RqLockIrqSaveGuard &) = delete;
	struct rq_flags *rf() { return &rf_; }

private:
	struct rq *rq_;
	struct rq_flags rf_;
};

/* Load-average sampling period: every 5 s and a tick. */
#define LOAD_FREQ (5 * HZ + 1)

/* ---- Scheduling domains and root domains ---- */

#define to_cpumask(bitmap) ((struct cpumask *)(bitmap))

struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;
	int id;
	unsigned long cpumask[]; /* the balance mask */
};

struct sched_group {
	struct sched_group *next;
	atomic_t ref;
	unsigned int group_weight;
	unsigned int cores;
	struct sched_group_capacity *sgc;
	int asym_prefer_cpu;
	int flags;
	unsigned long cpumask[];
};

struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
	int nr_idle_scan;
};

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int imb_numa_nr;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long last_decay_max_lb_cost;
	const char *name;
	union {
		void *private_;
		struct callback_head rcu;
	};
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	unsigned long span[];
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd)
{
	return to_cpumask(sd->span);
}

static inline struct cpumask *sched_group_span(struct sched_group *sg)
{
	return to_cpumask(sg->cpumask);
}

static inline struct cpumask *group_balance_mask(struct sched_group *sg)
{
	return to_cpumask(sg->sgc->cpumask);
}

struct root_domain {
	atomic_t refcount;
	atomic_t rto_count;
	struct callback_head rcu;
	cpumask_var_t span;
	cpumask_var_t online;
	bool overloaded;
	bool overutilized;
	// The real-time push chain: a request travelling over rto_mask.
	struct irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;
	int rto_cpu;
	atomic_t rto_loop_next;
	atomic_t rto_loop_start;
	cpumask_var_t rto_mask;
	struct cpupri cpupri;
	struct dl_bw dl_bw;
	u64 visit_gen; // the last pass over all root domains that saw this one
};

struct sched_domain_attr {
	int relax_domain_level;
};

extern "C" {
extern struct root_domain def_root_domain;
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_share_id);
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
int init_rootdomain(struct root_domain *rd);
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
void init_defrootdomain(void);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
int group_balance_cpu(struct sched_group *sg);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
bool cpus_share_cache(int this_cpu, int that_cpu);
}

#define for_each_domain(cpu, __sd) for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

/* Preempt notifiers, fired in the switch path only while someone uses them. */
extern "C" {
extern struct static_key_false preempt_notifier_key;
void __fire_sched_in_preempt_notifiers(struct task_struct *curr);
void __fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next);
void preempt_dynamic_init(void);
}

static inline void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	if (static_branch_unlikely(&preempt_notifier_key))
		__fire_sched_in_preempt_notifiers(curr);
}

static inline void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	if (static_branch_unlikely(&preempt_notifier_key))
		__fire_sched_out_preempt_notifiers(curr, next);
}

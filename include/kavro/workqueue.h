/*
 * Deferred work: functions handed to pools of kernel threads (kworkers)
 * that run them later in process context.
 *
 * A work item's `data` word packs its state. Bit 0 says it is pending
 * (queued, or its timer armed, or held by a canceller); bit 2 says the
 * rest of the word is the pool workqueue it is queued through. Off queue
 * the word holds the disable count and the id of the pool it last ran on.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/smp.h>
#include <kavro/timer.h>
#include <kavro/types.h>

struct work_struct;
struct workqueue_struct;
struct cpumask;
struct task_struct;
typedef void (*work_func_t)(struct work_struct *work);

enum work_bits {
	WORK_STRUCT_PENDING_BIT = 0,
	WORK_STRUCT_INACTIVE_BIT = 1,
	WORK_STRUCT_PWQ_BIT = 2,
	WORK_STRUCT_LINKED_BIT = 3,
	WORK_STRUCT_FLAG_BITS = 4,
	WORK_STRUCT_COLOR_SHIFT = 4,
	WORK_STRUCT_COLOR_BITS = 4,
	WORK_STRUCT_PWQ_SHIFT = 8,
	WORK_OFFQ_FLAG_SHIFT = 4,
	WORK_OFFQ_BH_BIT = 4,
	WORK_OFFQ_FLAG_END = 5,
	WORK_OFFQ_DISABLE_SHIFT = 5,
	WORK_OFFQ_DISABLE_BITS = 16,
	WORK_OFFQ_POOL_SHIFT = 21,
	WORK_OFFQ_POOL_BITS = 31,
};

#define WORK_STRUCT_PENDING (1UL << WORK_STRUCT_PENDING_BIT)
#define WORK_STRUCT_INACTIVE (1UL << WORK_STRUCT_INACTIVE_BIT)
#define WORK_STRUCT_PWQ (1UL << WORK_STRUCT_PWQ_BIT)
#define WORK_STRUCT_LINKED (1UL << WORK_STRUCT_LINKED_BIT)
#define WORK_STRUCT_FLAG_MASK ((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_PWQ_MASK (~((1UL << WORK_STRUCT_PWQ_SHIFT) - 1))
#define WORK_OFFQ_BH (1UL << WORK_OFFQ_BH_BIT)
#define WORK_OFFQ_FLAG_MASK (((1UL << WORK_OFFQ_FLAG_END) - 1) & ~((1UL << WORK_OFFQ_FLAG_SHIFT) - 1))
#define WORK_OFFQ_DISABLE_MASK (((1UL << WORK_OFFQ_DISABLE_BITS) - 1) << WORK_OFFQ_DISABLE_SHIFT)
#define WORK_OFFQ_LEFT (64 - WORK_OFFQ_POOL_SHIFT)
#define WORK_OFFQ_POOL_NONE ((1UL << WORK_OFFQ_POOL_BITS) - 1)
#define WORK_STRUCT_NO_POOL (WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)
#define WORK_NR_COLORS (1 << WORK_STRUCT_COLOR_BITS)
#define WORK_CPU_UNBOUND 8192

static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFFE00000UL, "a fresh item names no pool");

#define WORK_BUSY_PENDING 1U
#define WORK_BUSY_RUNNING 2U

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

#define __WORK_INITIALIZER(n, f)                                               \
	{ .data = ATOMIC_LONG_INIT((long)WORK_STRUCT_NO_POOL),                 \
	  .entry = LIST_HEAD_INIT((n).entry), .func = (f) }

#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

#define INIT_WORK(_work, _func)                                                \
	do {                                                                   \
		atomic_long_set(&(_work)->data, (long)WORK_STRUCT_NO_POOL);    \
		(_work)->entry.next = &(_work)->entry;                         \
		(_work)->entry.prev = &(_work)->entry;                         \
		(_work)->func = (_func);                                       \
	} while (0)
#define INIT_WORK_ONSTACK(_work, _func) INIT_WORK(_work, _func)

#define work_pending(work) (atomic_long_read(&(work)->data) & WORK_STRUCT_PENDING)

/* A work item queued after a delay in jiffies, through its timer. */
struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

struct rcu_work {
	struct work_struct work;
	struct rcu_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	struct work_struct work;
};

extern "C" void delayed_work_timer_fn(struct timer_list *t);

#define INIT_DELAYED_WORK(_work, _func)                                        \
	do {                                                                   \
		INIT_WORK(&(_work)->work, (_func));                            \
		timer_setup(&(_work)->timer, delayed_work_timer_fn, TIMER_IRQSAFE); \
		(_work)->wq = nullptr;                                         \
		(_work)->cpu = WORK_CPU_UNBOUND;                               \
	} while (0)
#define INIT_DEFERRABLE_WORK(_work, _func)                                     \
	do {                                                                   \
		INIT_WORK(&(_work)->work, (_func));                            \
		timer_setup(&(_work)->timer, delayed_work_timer_fn,            \
			    TIMER_IRQSAFE | TIMER_DEFERRABLE);                 \
		(_work)->wq = nullptr;                                         \
		(_work)->cpu = WORK_CPU_UNBOUND;                               \
	} while (0)
#define INIT_RCU_WORK(_work, _func) INIT_WORK(&(_work)->work, (_func))

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

static inline struct rcu_work *to_rcu_work(struct work_struct *work)
{
	return container_of(work, struct rcu_work, work);
}

enum wq_flags {
	WQ_BH = 1 << 0,
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	WQ_POWER_EFFICIENT = 1 << 7,
	__WQ_DESTROYING = 1 << 15,
	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,
	__WQ_LEGACY = 1 << 18,
	__WQ_BH_ALLOWS = WQ_BH | WQ_HIGHPRI,
};

enum wq_consts {
	WQ_MAX_ACTIVE = 512,
	WQ_UNBOUND_MAX_ACTIVE = WQ_MAX_ACTIVE,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
	WQ_DFL_MIN_ACTIVE = 8,
};

enum wq_affn_scope {
	WQ_AFFN_DFL,
	WQ_AFFN_CPU,
	WQ_AFFN_SMT,
	WQ_AFFN_CACHE,
	WQ_AFFN_NUMA,
	WQ_AFFN_SYSTEM,
	WQ_AFFN_NR_TYPES,
};

/* Attributes of an unbound workqueue and of a worker pool. */
struct workqueue_attrs {
	int nice;
	struct cpumask *cpumask;
	struct cpumask *__pod_cpumask;
	bool affn_strict;
	enum wq_affn_scope affn_scope;
	bool ordered;
};

#define WQ_NAME_LEN 32

extern "C" {
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;
extern struct workqueue_struct *system_bh_wq;
extern struct workqueue_struct *system_bh_highpri_wq;

__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags,
							 int max_active, ...);
void destroy_workqueue(struct workqueue_struct *wq);

struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);

void __flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
void __warn_flushing_systemwide_wq(void);

bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool disable_work(struct work_struct *work);
bool disable_work_sync(struct work_struct *work);
bool enable_work(struct work_struct *work);
bool disable_delayed_work(struct delayed_work *dwork);
bool disable_delayed_work_sync(struct delayed_work *dwork);
bool enable_delayed_work(struct delayed_work *dwork);

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active);
struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);

/* Runs func as a work item on every online CPU and waits for all; 0 or -ENOMEM. */
int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
void workqueue_softirq_action(bool highpri);
void workqueue_softirq_dead(unsigned int cpu);

/* Scheduler hooks for tasks with PF_WQ_WORKER. */
void wq_worker_running(struct task_struct *task);
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);
}

#define alloc_ordered_workqueue(fmt, flags, args...)                           \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##args)

#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, name)

static inline void flush_workqueue(struct workqueue_struct *wq)
{
	__flush_workqueue(wq);
}

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				    unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}

static inline long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	return work_on_cpu_key(cpu, fn, arg, nullptr);
}

static inline long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	return work_on_cpu_safe_key(cpu, fn, arg, nullptr);
}

static inline bool delayed_work_pending(struct delayed_work *dwork)
{
	return work_pending(&dwork->work);
}

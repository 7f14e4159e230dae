/*
 * The workqueue engine's own objects: worker pools, their workers and the
 * pool workqueues that link a workqueue to the pools serving it. Shared by
 * the engine, its in-kernel tests and the rules the host tests check.
 */
#pragma once

#include <kavro/completion.h>
#include <kavro/idr.h>
#include <kavro/jiffies.h>
#include <kavro/irq_work.h>
#include <kavro/kthread.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

enum worker_pool_flags {
	POOL_BH = 1 << 0,
	POOL_MANAGER_ACTIVE = 1 << 1,
	POOL_DISASSOCIATED = 1 << 2,
	POOL_BH_DRAINING = 1 << 3,
};

enum worker_flags {
	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};

static_assert(WORKER_NOT_RUNNING == 0x1c8, "the flags that keep a worker out of nr_running");

enum wq_internal_consts {
	NR_STD_WORKER_POOLS = 2,
	UNBOUND_POOL_HASH_ORDER = 6,
	BUSY_WORKER_HASH_ORDER = 6,
	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * HZ,
	MAYDAY_INITIAL_TIMEOUT = 2,
	MAYDAY_INTERVAL = 25,
	CREATE_COOLDOWN = 250,
	RESCUER_NICE_LEVEL = -20,
	HIGHPRI_NICE_LEVEL = -20,
	WORKER_ID_LEN = 42,
	WORKER_DESC_LEN = 32,
};

enum pool_workqueue_stats {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_INTENSIVE,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	PWQ_NR_STATS,
};

struct worker_pool {
	raw_spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	bool cpu_stall;
	int nr_running;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct work_struct idle_cull_work;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	struct worker *manager;
	struct list_head workers;
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;
	struct rcu_head rcu;
};

struct worker {
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	u64 current_at;
	unsigned int current_color;
	int sleeping;
	work_func_t last_func;
	struct list_head scheduled;
	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;
};

struct alignas(1 << WORK_STRUCT_PWQ_SHIFT) pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	bool plugged;
	int nr_active;
	struct list_head inactive_works;
	struct list_head pending_node;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	u64 stats[PWQ_NR_STATS];
	struct kthread_work release_work;
	struct rcu_head rcu;
};

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct wq_node_nr_active {
	int max;
	atomic_t nr;
	raw_spinlock_t lock;
	struct list_head pending_pwqs;
};

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays;
	struct worker *rescuer;
	int nr_drainers;
	int max_active;
	int min_active;
	int saved_max_active;
	int saved_min_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	void *wq_dev;
	char name[WQ_NAME_LEN];
	struct rcu_head rcu;
	unsigned int flags;
	struct pool_workqueue **cpu_pwq;
	struct wq_node_nr_active *node_nr_active[];
};

/*
 * Pure rules of the engine, kept apart so that the host tests can check
 * them without threads.
 */

/* Whether a pool keeps more idle workers than it needs. */
static inline bool wq_too_many_workers(int nr_workers, int nr_idle, bool manager_active)
{
	int idle = nr_idle + (manager_active ? 1 : 0);
	int busy = nr_workers - idle;

	return idle > 2 && (idle - 2) * MAX_IDLE_WORKERS_RATIO >= busy;
}

/*
 * Changes a worker's flags and says how the pool's nr_running moves: -1
 * when the worker leaves concurrency management, +1 when it returns to it.
 */
static inline int wq_worker_flags_delta(unsigned int old_flags, unsigned int new_flags)
{
	bool was = !(old_flags & WORKER_NOT_RUNNING);
	bool now = !(new_flags & WORKER_NOT_RUNNING);

	return (int)now - (int)was;
}

/* The share of max_active a node gets from its CPUs of the effective mask. */
static inline int wq_node_max_share(int max_active, int min_active, int node_cpus, int total_cpus)
{
	int share = (max_active * node_cpus + total_cpus - 1) / total_cpus;

	if (share < min_active)
		share = min_active;
	if (share > max_active)
		share = max_active;
	return share;
}

static inline int work_next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

extern "C" {
int format_worker_id(char *buf, size_t size, struct worker *worker, struct worker_pool *pool);
struct worker *current_wq_worker(void);
}

// Workqueues: work items handed to pools of kernel threads (kworkers).
//
// Every CPU has two pools of worker threads (normal and high priority) and
// two BH pools whose single worker runs from the tasklet softirqs; unbound
// workqueues share pools chosen by their attributes. A work item is owned
// through its PENDING bit; while queued its data word names the pool
// workqueue (the link between one workqueue and one pool) it went through,
// off queue the pool it last ran on, so that an item never runs twice at
// once. Concurrency management keeps one runnable worker per CPU pool:
// the scheduler tells the pool when a worker blocks (another is woken if
// work waits) and when it runs again.

#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/wait.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/err.h>
#include <kavro/hardirq.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq_work.h>
#include <kavro/jhash.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/list.h>
#include <kavro/mmzone.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rculist.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/time64.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/workqueue.h>

#include "workqueue_internal.h"
#include "../init/boot_stages.h"

extern "C" {
void cpus_read_lock(void);
void cpus_read_unlock(void);
extern unsigned long loops_per_jiffy;
}

#define pr_fmt(fmt) fmt

namespace {

constexpr int BH_WORKER_MAX_RESTART = 10;
constexpr unsigned long BH_WORKER_JIFFIES = 1;

// A CPU's pair of pools: normal, then high priority.
struct std_worker_pools {
	struct worker_pool pools[NR_STD_WORKER_POOLS];
};
struct bh_pool_kicks {
	struct irq_work works[NR_STD_WORKER_POOLS];
};
DEFINE_PER_CPU(struct std_worker_pools, bh_worker_pools);
DEFINE_PER_CPU(struct std_worker_pools, cpu_worker_pools);
DEFINE_PER_CPU(struct bh_pool_kicks, bh_pool_irq_works);
DEFINE_PER_CPU(int, wq_rr_cpu_last);

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_RAW_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
bool workqueue_freezing;
bool wq_online;
bool wq_topo_initialized;
DEFINE_IDR(worker_pool_idr);
struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
struct kmem_cache *pwq_cache;
struct kthread_worker *pwq_release_worker;
DECLARE_WAIT_QUEUE_HEAD(manager_wait);

cpumask_var_t wq_online_cpumask;
cpumask_var_t wq_unbound_cpumask;
cpumask_var_t wq_requested_unbound_cpumask;
cpumask_var_t wq_isolated_cpumask;
struct workqueue_attrs *unbound_wq_update_pwq_attrs_buf;
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];

struct wq_pod_type {
	int nr_pods;
	cpumask_var_t *pod_cpus;
	int *pod_node;
	int *cpu_pod;
};
struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
enum wq_affn_scope wq_affn_dfl = WQ_AFFN_CACHE;

const char *const wq_affn_names[WQ_AFFN_NR_TYPES] = {
	"default", "cpu", "smt", "cache", "numa", "system",
};

} // namespace

extern "C" {

bool wq_power_efficient;
bool wq_debug_force_rr_cpu;
unsigned long wq_cpu_intensive_thresh_us = ~0UL;

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;
struct workqueue_struct *system_bh_wq;
struct workqueue_struct *system_bh_highpri_wq;

}

module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named(cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);

namespace {

void idle_cull_fn(struct work_struct *work);
void idle_worker_timeout(struct timer_list *t);
void pool_mayday_timeout(struct timer_list *t);
bool kick_pool(struct worker_pool *pool);
void pwq_release_workfn(struct kthread_work *work);
void put_pwq_unlocked(struct pool_workqueue *pwq);
int init_rescuer(struct workqueue_struct *wq);
struct worker *create_worker(struct worker_pool *pool);
void wq_adjust_max_active(struct workqueue_struct *wq);
void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu);

#define for_each_bh_worker_pool(pool, cpu)                                     \
	for ((pool) = &per_cpu(bh_worker_pools, cpu).pools[0];                \
	     (pool) < &per_cpu(bh_worker_pools, cpu).pools[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_cpu_worker_pool(pool, cpu)                                    \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu).pools[0];               \
	     (pool) < &per_cpu(cpu_worker_pools, cpu).pools[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pwq(pwq, wq) list_for_each_entry_rcu((pwq), &(wq)->pwqs, pwqs_node)

// ---------------------------------------------------------------------
// The data word
// ---------------------------------------------------------------------

inline unsigned long work_color_to_flags(int color)
{
	return (unsigned long)color << WORK_STRUCT_COLOR_SHIFT;
}

inline int get_work_color(unsigned long work_data)
{
	return (int)((work_data >> WORK_STRUCT_COLOR_SHIFT) & ((1UL << WORK_STRUCT_COLOR_BITS) - 1));
}

inline unsigned long get_work_data(struct work_struct *work)
{
	return (unsigned long)atomic_long_read(&work->data);
}

inline void set_work_data(struct work_struct *work, unsigned long data)
{
	atomic_long_set(&work->data, (long)data);
}

inline void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long flags)
{
	set_work_data(work, (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | flags);
}

inline void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
	set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags | WORK_STRUCT_PENDING);
}

inline void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
	// Orders the item's earlier stores before a queueing that sees the
	// pending bit clear, and this store before the function's loads.
	smp_wmb();
	set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags);
	smp_mb();
}

inline struct pool_workqueue *work_struct_pwq(unsigned long data)
{
	return (struct pool_workqueue *)(data & WORK_STRUCT_PWQ_MASK);
}

inline struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = get_work_data(work);

	return (data & WORK_STRUCT_PWQ) ? work_struct_pwq(data) : nullptr;
}

// The pool the item is queued on or last ran on; RCU read lock held.
struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = get_work_data(work);
	int pool_id;

	if (data & WORK_STRUCT_PWQ)
		return work_struct_pwq(data)->pool;
	pool_id = (int)(data >> WORK_OFFQ_POOL_SHIFT);
	if ((unsigned long)pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_idr, (unsigned long)pool_id);
}

struct work_offq_data {
	u32 pool_id;
	u32 disable;
	u32 flags;
};

inline void work_offqd_unpack(struct work_offq_data *offqd, unsigned long data)
{
	WARN_ON_ONCE(data & WORK_STRUCT_PWQ);
	offqd->pool_id = (u32)(data >> WORK_OFFQ_POOL_SHIFT);
	offqd->disable = (u32)((data & WORK_OFFQ_DISABLE_MASK) >> WORK_OFFQ_DISABLE_SHIFT);
	offqd->flags = (u32)(data & WORK_OFFQ_FLAG_MASK);
}

inline unsigned long work_offqd_pack_flags(struct work_offq_data *offqd)
{
	return ((unsigned long)offqd->disable << WORK_OFFQ_DISABLE_SHIFT) | offqd->flags;
}

// For queueing paths that hold PENDING: a disabled item is given back.
bool clear_pending_if_disabled(struct work_struct *work)
{
	unsigned long data = get_work_data(work);
	struct work_offq_data offqd;

	if (likely((data & WORK_STRUCT_PWQ) || !(data & WORK_OFFQ_DISABLE_MASK)))
		return false;
	work_offqd_unpack(&offqd, data);
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	return true;
}

// ---------------------------------------------------------------------
// Workers and pools
// ---------------------------------------------------------------------

inline bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !pool->nr_running;
}

inline bool may_start_working(struct worker_pool *pool)
{
	return pool->nr_idle;
}

inline bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && pool->nr_running <= 1;
}

inline bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

inline bool too_many_workers(struct worker_pool *pool)
{
	return wq_too_many_workers(pool->nr_workers, pool->nr_idle, pool->flags & POOL_MANAGER_ACTIVE);
}

// Pool lock held: keeps nr_running equal to the workers without a
// NOT_RUNNING flag.
inline void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;

	pool->nr_running += wq_worker_flags_delta(worker->flags, worker->flags | flags);
	worker->flags |= flags;
}

inline void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;

	pool->nr_running += wq_worker_flags_delta(worker->flags, worker->flags & ~flags);
	worker->flags &= ~flags;
}

inline struct hlist_head *busy_bucket(struct worker_pool *pool, struct work_struct *work)
{
	u64 h = (u64)(unsigned long)work * 0x61c8864680b583ebULL;

	return &pool->busy_hash[h >> (64 - BUSY_WORKER_HASH_ORDER)];
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;

	hlist_for_each_entry(worker, busy_bucket(pool, work), hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (list_empty(&pool->idle_list))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.pprev)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
	WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

// Moves work and the items linked behind it to the tail of head.
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	struct work_struct *n;

	list_for_each_entry_safe_from(work, n, nullptr, entry)
	{
		list_move_tail(&work->entry, head);
		if (!(get_work_data(work) & WORK_STRUCT_LINKED))
			break;
	}
	if (nextp)
		*nextp = n;
}

// Gives the item (and its linked followers) to the worker that runs it
// already, or to worker; false when another worker took it.
bool assign_work(struct work_struct *work, struct worker *worker, struct work_struct **nextp)
{
	struct worker_pool *pool = worker->pool;
	struct worker *collision;

	collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nextp);
		return false;
	}
	move_linked_works(work, &worker->scheduled, nextp);
	return true;
}

// ---------------------------------------------------------------------
// Activation and the max-active limits
// ---------------------------------------------------------------------

struct wq_node_nr_active *wq_node_nr_active(struct workqueue_struct *wq, int node)
{
	if (!(wq->flags & WQ_UNBOUND))
		return nullptr;
	if (node == NUMA_NO_NODE)
		node = (int)nr_node_ids;
	return wq->node_nr_active[node];
}

void __pwq_activate_work(struct pool_workqueue *pwq, struct work_struct *work)
{
	unsigned long data = get_work_data(work);

	WARN_ON_ONCE(!(data & WORK_STRUCT_INACTIVE));
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	set_work_data(work, get_work_data(work) & ~WORK_STRUCT_INACTIVE);
}

bool tryinc_node_nr_active(struct wq_node_nr_active *nna)
{
	int max = READ_ONCE(nna->max);
	int old = atomic_read(&nna->nr);

	for (;;) {
		if (old >= max)
			return false;
		if (atomic_try_cmpxchg(&nna->nr, &old, old + 1))
			return true;
	}
}

bool pwq_tryinc_nr_active(struct pool_workqueue *pwq, bool fill)
{
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(wq, pool->node);
	bool obtained = false;

	if (!nna) {
		obtained = pwq->nr_active < READ_ONCE(wq->max_active);
		goto out;
	}
	if (unlikely(pwq->plugged))
		return false;
	if (!list_empty(&pwq->pending_node) && likely(!fill))
		goto out;
	obtained = tryinc_node_nr_active(nna);
	if (obtained)
		goto out;

	raw_spin_lock(&nna->lock);
	if (list_empty(&pwq->pending_node)) {
		list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
	} else if (likely(!fill)) {
		raw_spin_unlock(&nna->lock);
		goto out;
	}
	// Pairs with the decrement in the release: either it sees this
	// waiter or this retry sees the freed slot.
	smp_mb();
	obtained = tryinc_node_nr_active(nna);
	if (obtained && likely(!fill))
		list_del_init(&pwq->pending_node);
	raw_spin_unlock(&nna->lock);
out:
	if (obtained)
		pwq->nr_active++;
	return obtained;
}

bool pwq_activate_first_inactive(struct pool_workqueue *pwq, bool fill)
{
	struct work_struct *work;

	if (list_empty(&pwq->inactive_works))
		return false;
	work = list_first_entry(&pwq->inactive_works, struct work_struct, entry);
	if (!pwq_tryinc_nr_active(pwq, fill))
		return false;
	__pwq_activate_work(pwq, work);
	return true;
}

// Hands a freed node slot to a waiting pool workqueue; caller_pool locked.
void node_activate_pending_pwq(struct wq_node_nr_active *nna, struct worker_pool *caller_pool)
{
	struct worker_pool *locked_pool = caller_pool;
	struct pool_workqueue *pwq;
	struct work_struct *work;

	raw_spin_lock(&nna->lock);
retry:
	pwq = list_first_entry_or_null(&nna->pending_pwqs, struct pool_workqueue, pending_node);
	if (!pwq)
		goto out_unlock;
	if (pwq->pool != locked_pool) {
		raw_spin_unlock(&locked_pool->lock);
		locked_pool = pwq->pool;
		if (!raw_spin_trylock(&locked_pool->lock)) {
			raw_spin_unlock(&nna->lock);
			raw_spin_lock(&locked_pool->lock);
			raw_spin_lock(&nna->lock);
			goto retry;
		}
	}
	work = list_first_entry_or_null(&pwq->inactive_works, struct work_struct, entry);
	if (!work) {
		list_del_init(&pwq->pending_node);
		goto retry;
	}
	if (tryinc_node_nr_active(nna)) {
		pwq->nr_active++;
		__pwq_activate_work(pwq, work);
		if (list_empty(&pwq->inactive_works))
			list_del_init(&pwq->pending_node);
		else
			list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
		if (pwq->pool != caller_pool)
			kick_pool(pwq->pool);
	}
out_unlock:
	raw_spin_unlock(&nna->lock);
	if (locked_pool != caller_pool) {
		raw_spin_unlock(&locked_pool->lock);
		raw_spin_lock(&caller_pool->lock);
	}
}

void pwq_dec_nr_active(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(pwq->wq, pool->node);

	pwq->nr_active--;
	if (!nna) {
		pwq_activate_first_inactive(pwq, false);
		return;
	}
	if (atomic_dec_return(&nna->nr) >= READ_ONCE(nna->max))
		return;
	if (!list_empty(&nna->pending_pwqs))
		node_activate_pending_pwq(nna, pool);
}

// A pool workqueue's last reference: its release cannot run under the
// pool lock, so it goes to the release thread.
void put_pwq(struct pool_workqueue *pwq)
{
	if (WARN_ON_ONCE(pwq->refcnt <= 0))
		return;
	if (--pwq->refcnt)
		return;
	kthread_queue_work(pwq_release_worker, &pwq->release_work);
}

void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long work_data)
{
	int color = get_work_color(work_data);

	if (!(work_data & WORK_STRUCT_INACTIVE))
		pwq_dec_nr_active(pwq);
	pwq->nr_in_flight[color]--;
	if (likely(pwq->flush_color != color))
		goto out_put;
	if (pwq->nr_in_flight[color])
		goto out_put;
	pwq->flush_color = -1;
	if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
		complete(&pwq->wq->first_flusher->done);
out_put:
	put_pwq(pwq);
}

// ---------------------------------------------------------------------
// Queueing
// ---------------------------------------------------------------------

void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		 unsigned long extra_flags)
{
	WARN_ON_ONCE(!(get_work_data(work) & WORK_STRUCT_PENDING));
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
}

// Chained work: the current worker runs an item of this same queue.
bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

int wq_select_unbound_cpu(int cpu)
{
	int new_cpu;

	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu((unsigned int)cpu, wq_unbound_cpumask))
			return cpu;
	} else {
		pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
	}
	new_cpu = (int)cpumask_next_and(this_cpu_read(wq_rr_cpu_last), wq_unbound_cpumask, cpu_online_mask);
	if (unlikely(new_cpu >= (int)nr_cpu_ids)) {
		new_cpu = (int)cpumask_first_and(wq_unbound_cpumask, cpu_online_mask);
		if (unlikely(new_cpu >= (int)nr_cpu_ids))
			return cpu;
	}
	this_cpu_write(wq_rr_cpu_last, new_cpu);
	return new_cpu;
}

void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	struct pool_workqueue *pwq;
	struct worker_pool *last_pool, *pool;
	unsigned int work_flags;
	unsigned int req_cpu = (unsigned int)cpu;

	if (unlikely(wq->flags & (__WQ_DESTROYING | __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))))
		return;
	rcu_read_lock();
retry:
	if (req_cpu == WORK_CPU_UNBOUND) {
		if (wq->flags & WQ_UNBOUND)
			cpu = wq_select_unbound_cpu(raw_smp_processor_id());
		else
			cpu = raw_smp_processor_id();
	}
	pwq = rcu_dereference(*per_cpu_ptr(wq->cpu_pwq, cpu));
	pool = pwq->pool;

	last_pool = get_work_pool(work);
	if (last_pool && last_pool != pool && !(wq->flags & __WQ_ORDERED)) {
		struct worker *worker;

		raw_spin_lock(&last_pool->lock);
		worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
			pool = pwq->pool;
			WARN_ON_ONCE(pool != last_pool);
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pool->lock);
		}
	} else {
		raw_spin_lock(&pool->lock);
	}

	// An unbound pool workqueue without references is being replaced;
	// look again until its successor is installed.
	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			raw_spin_unlock(&pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry)))
		goto out;

	pwq->nr_in_flight[pwq->work_color]++;
	work_flags = (unsigned int)work_color_to_flags(pwq->work_color);

	if (list_empty(&pwq->inactive_works) && pwq_tryinc_nr_active(pwq, false)) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		insert_work(pwq, work, &pool->worklist, work_flags);
		kick_pool(pool);
	} else {
		work_flags |= WORK_STRUCT_INACTIVE;
		insert_work(pwq, work, &pwq->inactive_works, work_flags);
	}
out:
	raw_spin_unlock(&pool->lock);
	rcu_read_unlock();
}

void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			  unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	// A zero delay never waits for the next tick.
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer_global(timer);
	else
		add_timer_on(timer, cpu);
}

} // namespace

extern "C" {

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	bool ret = false;
	unsigned long irq_flags;

	local_irq_save(irq_flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data) &&
	    !clear_pending_if_disabled(work)) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(irq_flags);
	return ret;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned long irq_flags;
	bool ret = false;

	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	local_irq_save(irq_flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data) &&
	    !clear_pending_if_disabled(work)) {
		int cpu = WORK_CPU_UNBOUND;

		if (node >= 0 && node < MAX_NUMNODES && node_online(node)) {
			if (node == cpu_to_node(raw_smp_processor_id())) {
				cpu = raw_smp_processor_id();
			} else {
				unsigned int c = cpumask_first_and(cpumask_of_node(node), cpu_online_mask);

				cpu = c < nr_cpu_ids ? (int)c : WORK_CPU_UNBOUND;
			}
		}
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(irq_flags);
	return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);

	// Runs in the timer softirq with interrupts possibly on.
	unsigned long flags;

	local_irq_save(flags);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	struct work_struct *work = &dwork->work;
	bool ret = false;
	unsigned long irq_flags;

	local_irq_save(irq_flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data) &&
	    !clear_pending_if_disabled(work)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(irq_flags);
	return ret;
}

} // extern "C"

namespace {

enum work_cancel_flags {
	WORK_CANCEL_DELAYED = 1 << 0,
	WORK_CANCEL_DISABLE = 1 << 1,
};

// Steals PENDING: 1 from a queued item or an armed timer, 0 from an idle
// item, -EAGAIN while the item is in flux. Interrupts stay off on 0 and 1.
int try_to_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	local_irq_save(*irq_flags);

	if (cflags & WORK_CANCEL_DELAYED) {
		struct delayed_work *dwork = to_delayed_work(work);

		if (likely(timer_delete(&dwork->timer)))
			return 1;
	}
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data))
		return 0;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool)
		goto fail;
	raw_spin_lock(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq && pwq->pool == pool) {
		unsigned long work_data = get_work_data(work);

		// Barriers linked to an inactive item must not stay behind on
		// the inactive list.
		if (work_data & WORK_STRUCT_INACTIVE)
			move_linked_works(work, &pwq->pool->worklist, nullptr);
		list_del_init(&work->entry);
		set_work_pool_and_keep_pending(work, pool->id,
					       (pool->flags & POOL_BH) ? WORK_OFFQ_BH : 0);
		pwq_dec_nr_in_flight(pwq, work_data);
		raw_spin_unlock(&pool->lock);
		rcu_read_unlock();
		return 1;
	}
	raw_spin_unlock(&pool->lock);
fail:
	rcu_read_unlock();
	local_irq_restore(*irq_flags);
	return -EAGAIN;
}

bool work_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags)
{
	int ret;

	for (;;) {
		ret = try_to_grab_pending(work, cflags, irq_flags);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

} // namespace

extern "C" bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				    unsigned long delay)
{
	unsigned long irq_flags;
	bool ret;

	ret = work_grab_pending(&dwork->work, WORK_CANCEL_DELAYED, &irq_flags);
	if (!clear_pending_if_disabled(&dwork->work))
		__queue_delayed_work(cpu, wq, dwork, delay);
	local_irq_restore(irq_flags);
	return ret;
}

namespace {

void rcu_work_rcufn(struct rcu_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags;

	local_irq_save(flags);
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

} // namespace

extern "C" bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;

	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&work->data))
		return false;
	// An RCU work item cannot be disabled.
	if (WARN_ON_ONCE(clear_pending_if_disabled(work)))
		return false;
	rwork->wq = wq;
	call_rcu_hurry(&rwork->rcu, rcu_work_rcufn);
	return true;
}

// ---------------------------------------------------------------------
// Running work
// ---------------------------------------------------------------------

namespace {

bool kick_bh_pool(struct worker_pool *pool)
{
	int cpu = pool->cpu;

	if (cpu != smp_processor_id() && !(pool->flags & POOL_BH_DRAINING)) {
		struct irq_work *w = &per_cpu(bh_pool_irq_works, cpu).works[pool->attrs->nice < 0 ? 1 : 0];

		irq_work_queue_on(w, cpu);
		return true;
	}
	raise_softirq_irqoff(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
	return true;
}

// Wakes an idle worker when the pool has work and none running. Pool
// lock held.
bool kick_pool(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);
	struct task_struct *p;

	if (!need_more_worker(pool) || !worker)
		return false;
	if (pool->flags & POOL_BH)
		return kick_bh_pool(pool);

	p = worker->task;
	// An unbound worker outside its pod is pointed back on wake-up.
	if (!pool->attrs->affn_strict &&
	    !cpumask_test_cpu((unsigned int)task_cpu(p), pool->attrs->__pod_cpumask)) {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
		unsigned int wake_cpu = cpumask_any_and_distribute(pool->attrs->__pod_cpumask, cpu_online_mask);

		if (wake_cpu < nr_cpu_ids) {
			p->wake_cpu = (int)wake_cpu;
			get_work_pwq(work)->stats[PWQ_STAT_REPATRIATED]++;
		}
	}
	wake_up_process(p);
	return true;
}

void process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	unsigned long work_data;
	int rcu_start_depth;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && raw_smp_processor_id() != pool->cpu);

	hlist_add_head(&worker->hentry, busy_bucket(pool, work));
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	if (worker->task)
		worker->current_at = worker->task->se.sum_exec_runtime;
	work_data = get_work_data(work);
	worker->current_color = (unsigned int)get_work_color(work_data);
	strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);

	list_del_init(&work->entry);
	if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	// Chains execution for workers outside concurrency management.
	kick_pool(pool);

	set_work_pool_and_clear_pending(work, pool->id, (pool->flags & POOL_BH) ? WORK_OFFQ_BH : 0);
	pwq->stats[PWQ_STAT_STARTED]++;
	raw_spin_unlock_irq(&pool->lock);

	rcu_start_depth = current->rcu_read_lock_nesting;
	worker->current_func(work);
	pwq->stats[PWQ_STAT_COMPLETED]++;

	if (unlikely((worker->task && (preempt_count() & ~PREEMPT_NEED_RESCHED)) ||
		     rcu_start_depth != current->rcu_read_lock_nesting)) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
		       "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       current->comm, current->pid, preempt_count(), 0, 0, rcu_start_depth,
		       current->rcu_read_lock_nesting, (void *)worker->current_func);
		dump_stack();
	}

	// A self-requeueing item must not hold the CPU.
	if (worker->task)
		cond_resched();

	raw_spin_lock_irq(&pool->lock);
	worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = INT_MAX;
	pwq_dec_nr_in_flight(pwq, work_data);
}

void process_scheduled_works(struct worker *worker)
{
	struct work_struct *work;
	bool first = true;

	while ((work = list_first_entry_or_null(&worker->scheduled, struct work_struct, entry))) {
		if (first) {
			worker->pool->watchdog_ts = jiffies;
			first = false;
		}
		process_one_work(worker, work);
	}
}

// A worker takes the pool's items in turn, in concurrency management,
// while more() says so. Pool lock held.
template <typename More> void work_through_worklist(struct worker *worker, More more)
{
	struct worker_pool *pool = worker->pool;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
	do {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);

		if (assign_work(work, worker, nullptr))
			process_scheduled_works(worker);
	} while (more());
	worker_set_flags(worker, WORKER_PREP);
}

inline void set_pf_worker(bool val)
{
	MutexGuard g(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
}

// Creates workers until the pool no longer needs one. Pool lock held on
// entry and exit, dropped meanwhile.
void maybe_create_worker(struct worker_pool *pool)
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	// If creating takes long, the rescuers are called.
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	timer_delete_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&manager_wait);
	return true;
}

void worker_detach_from_pool(struct worker *worker);

int worker_thread(void *__worker)
{
	struct worker *worker = (struct worker *)__worker;
	struct worker_pool *pool = worker->pool;

	set_pf_worker(true);
woke_up:
	raw_spin_lock_irq(&pool->lock);
	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&pool->lock);
		set_pf_worker(false);
		worker->pool = nullptr;
		ida_free(&pool->worker_ida, (unsigned int)worker->id);
		return 0;
	}
	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;
	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;

	work_through_worklist(worker, [pool] { return keep_working(pool); });
sleep:
	worker_enter_idle(worker);
	__set_current_state(TASK_IDLE);
	raw_spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

// Runs a BH pool's work from softirq context, bounded per invocation.
void bh_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	int nr_restarts = BH_WORKER_MAX_RESTART;
	unsigned long end = jiffies + BH_WORKER_JIFFIES;

	raw_spin_lock_irq(&pool->lock);
	worker_leave_idle(worker);
	if (!need_more_worker(pool))
		goto done;
	work_through_worklist(worker, [&] { return keep_working(pool) && --nr_restarts && time_before(jiffies, end); });
done:
	worker_enter_idle(worker);
	kick_pool(pool);
	raw_spin_unlock_irq(&pool->lock);
}

void bh_pool_kick_normal(struct irq_work *irq_work)
{
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
}

void bh_pool_kick_highpri(struct irq_work *irq_work)
{
	raise_softirq_irqoff(HI_SOFTIRQ);
}

// ---------------------------------------------------------------------
// Attaching, creating and culling workers
// ---------------------------------------------------------------------

const struct cpumask *pool_allowed_cpus(struct worker_pool *pool)
{
	if (pool->cpu < 0 && pool->attrs->affn_strict)
		return pool->attrs->__pod_cpumask;
	return pool->attrs->cpumask;
}

void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	MutexGuard g(&wq_pool_attach_mutex);

	if (pool->flags & POOL_DISASSOCIATED) {
		worker->flags |= WORKER_UNBOUND;
	} else {
		WARN_ON_ONCE(pool->flags & POOL_BH);
		kthread_set_per_cpu(worker->task, pool->cpu);
	}
	if (worker->rescue_wq)
		set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool));
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
}

void unbind_worker(struct worker *worker)
{
	kthread_set_per_cpu(worker->task, -1);
	if (cpumask_intersects(wq_unbound_cpumask, cpu_active_mask))
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, wq_unbound_cpumask) < 0);
	else
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

void worker_detach_from_pool(struct worker *worker)
{
	MutexGuard g(&wq_pool_attach_mutex);

	unbind_worker(worker);
	list_del(&worker->node);
	worker->pool = nullptr;
}

struct worker *alloc_worker(int node)
{
	struct worker *worker = (struct worker *)kzalloc_node(sizeof(*worker), GFP_KERNEL, node);

	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		worker->flags = WORKER_PREP;
		worker->current_color = INT_MAX;
	}
	return worker;
}

struct worker *create_worker(struct worker_pool *pool)
{
	struct worker *worker;
	int id;

	id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
		return nullptr;
	}
	worker = alloc_worker(pool->node);
	if (!worker) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		goto fail;
	}
	worker->id = id;

	if (!(pool->flags & POOL_BH)) {
		char id_buf[WORKER_ID_LEN];

		format_worker_id(id_buf, sizeof(id_buf), worker, pool);
		worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "%s", id_buf);
		if (IS_ERR(worker->task)) {
			if (PTR_ERR(worker->task) == -EINTR)
				pr_err("workqueue: Interrupted when creating a worker thread \"%s\"\n", id_buf);
			else
				pr_err_once("workqueue: Failed to create a worker thread: %pe", worker->task);
			goto fail;
		}
		set_user_nice(worker->task, pool->attrs->nice);
		kthread_bind_mask(worker->task, pool_allowed_cpus(pool));
	}

	worker_attach_to_pool(worker, pool);

	raw_spin_lock_irq(&pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	// The thread waits in its start-up until this wake-up.
	if (worker->task)
		wake_up_process(worker->task);
	raw_spin_unlock_irq(&pool->lock);
	return worker;
fail:
	ida_free(&pool->worker_ida, (unsigned int)id);
	kfree(worker);
	return nullptr;
}

void set_worker_dying(struct worker *worker, struct list_head *list)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	worker->flags |= WORKER_DIE;
	list_move(&worker->entry, list);
	get_task_struct(worker->task);
}

void reap_dying_workers(struct list_head *cull_list)
{
	struct worker *worker, *tmp;

	list_for_each_entry_safe(worker, tmp, cull_list, entry)
	{
		list_del_init(&worker->entry);
		kthread_stop_put(worker->task);
		kfree(worker);
	}
}

void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = from_timer(pool, t, idle_timer);
	bool do_cull = false;

	if (work_pending(&pool->idle_cull_work))
		return;
	raw_spin_lock_irq(&pool->lock);
	if (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;

		do_cull = !time_before(jiffies, expires);
		if (!do_cull)
			mod_timer(&pool->idle_timer, expires);
	}
	raw_spin_unlock_irq(&pool->lock);
	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

void idle_cull_fn(struct work_struct *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);
	struct worker *worker, *tmp;

	// Holding the attach mutex keeps a worker already on its way out
	// from passing its detach before the cull has detached it.
	mutex_lock(&wq_pool_attach_mutex);
	raw_spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		unsigned long expires;

		worker = list_last_entry(&pool->idle_list, struct worker, entry);
		expires = worker->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		set_worker_dying(worker, &cull_list);
	}
	raw_spin_unlock_irq(&pool->lock);
	list_for_each_entry_safe(worker, tmp, &cull_list, entry)
	{
		unbind_worker(worker);
		list_del(&worker->node);
		worker->pool = nullptr;
	}
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);
}

// ---------------------------------------------------------------------
// Rescuers
// ---------------------------------------------------------------------

void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;

	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		// Pins an unbound pool workqueue whose base reference may go
		// away during an attribute change.
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
		pwq->stats[PWQ_STAT_MAYDAY]++;
	}
}

void pool_mayday_timeout(struct timer_list *t)
{
	struct worker_pool *pool = from_timer(pool, t, mayday_timer);
	struct work_struct *work;

	raw_spin_lock_irq(&pool->lock);
	raw_spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	raw_spin_unlock(&wq_mayday_lock);
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

int rescuer_thread(void *__rescuer)
{
	struct worker *rescuer = (struct worker *)__rescuer;
	struct workqueue_struct *wq = rescuer->rescue_wq;
	bool should_stop;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	set_pf_worker(true);
repeat:
	set_current_state(TASK_IDLE);
	// Read before the list is emptied, so the list is empty on exit.
	should_stop = kthread_should_stop();

	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		struct work_struct *work, *n;

		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);
		raw_spin_lock_irq(&pool->lock);

		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		list_for_each_entry_safe(work, n, &pool->worklist, entry)
		{
			if (get_work_pwq(work) == pwq && assign_work(work, rescuer, &n))
				pwq->stats[PWQ_STAT_RESCUED]++;
		}
		if (!list_empty(&rescuer->scheduled)) {
			process_scheduled_works(rescuer);
			// Chains of items relieving memory pressure need not
			// wait for the next mayday interval.
			if (pwq->nr_active && need_to_create_worker(pool)) {
				raw_spin_lock(&wq_mayday_lock);
				if (wq->rescuer && list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				raw_spin_unlock(&wq_mayday_lock);
			}
		}
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);

		WARN_ON_ONCE(pool->flags & POOL_BH);
		worker_detach_from_pool(rescuer);
		rescuer->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);

		raw_spin_lock_irq(&pool->lock);
		put_pwq(pwq);
		raw_spin_unlock_irq(&pool->lock);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		set_pf_worker(false);
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

} // namespace

// ---------------------------------------------------------------------
// Scheduler hooks (concurrency management)
// ---------------------------------------------------------------------

extern "C" {

struct worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return (struct worker *)kthread_data(current);
	return nullptr;
}

void wq_worker_running(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	if (!READ_ONCE(worker->sleeping))
		return;
	// Preemption off: nr_running is changed on the pool's own CPU.
	preempt_disable();
	if (!(worker->flags & WORKER_NOT_RUNNING))
		worker->pool->nr_running++;
	preempt_enable();
	worker->current_at = worker->task->se.sum_exec_runtime;
	WRITE_ONCE(worker->sleeping, 0);
}

void wq_worker_sleeping(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_probe_data(task);
	struct worker_pool *pool;

	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	pool = worker->pool;
	// Preempted before the running hook: still counted as asleep.
	if (READ_ONCE(worker->sleeping))
		return;
	WRITE_ONCE(worker->sleeping, 1);
	raw_spin_lock_irq(&pool->lock);
	// An unbind may have come in between.
	if (worker->flags & WORKER_NOT_RUNNING) {
		raw_spin_unlock_irq(&pool->lock);
		return;
	}
	pool->nr_running--;
	if (kick_pool(pool) && worker->current_pwq)
		worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	raw_spin_unlock_irq(&pool->lock);
}

void wq_worker_tick(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct pool_workqueue *pwq = worker->current_pwq;
	struct worker_pool *pool = worker->pool;

	if (!pwq)
		return;
	pwq->stats[PWQ_STAT_CPU_TIME] += TICK_USEC;
	if (!wq_cpu_intensive_thresh_us)
		return;
	if ((worker->flags & WORKER_NOT_RUNNING) || READ_ONCE(worker->sleeping) ||
	    worker->task->se.sum_exec_runtime - worker->current_at < wq_cpu_intensive_thresh_us * NSEC_PER_USEC)
		return;

	raw_spin_lock(&pool->lock);
	worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
	if (kick_pool(pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	raw_spin_unlock(&pool->lock);
}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	return worker->last_func;
}

int format_worker_id(char *buf, size_t size, struct worker *worker, struct worker_pool *pool)
{
	if (worker->rescue_wq)
		return scnprintf(buf, size, "kworker/R-%s", worker->rescue_wq->name);
	if (pool) {
		if (pool->cpu >= 0)
			return scnprintf(buf, size, "kworker/%d:%d%s", pool->cpu, worker->id,
					 pool->attrs->nice < 0 ? "H" : "");
		return scnprintf(buf, size, "kworker/u%d:%d", pool->id, worker->id);
	}
	return scnprintf(buf, size, "kworker/dying");
}

void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	MutexGuard g(&wq_pool_attach_mutex);

	if (!(task->flags & PF_WQ_WORKER)) {
		strscpy(buf, task->comm, size);
		return;
	}
	struct worker *worker = (struct worker *)kthread_data(task);
	struct worker_pool *pool = worker->pool;
	int off = format_worker_id(buf, size, worker, pool);

	if (pool) {
		raw_spin_lock_irq(&pool->lock);
		if (worker->desc[0] != '\0') {
			if (worker->current_work)
				scnprintf(buf + off, size - off, "+%s", worker->desc);
			else
				scnprintf(buf + off, size - off, "-%s", worker->desc);
		}
		raw_spin_unlock_irq(&pool->lock);
	}
}

void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	va_list args;

	if (worker) {
		va_start(args, fmt);
		vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
		va_end(args);
	}
}

struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();

	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->rescue_wq;
}

} // extern "C"

// ---------------------------------------------------------------------
// Flushing
// ---------------------------------------------------------------------

namespace {

struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

	complete(&barr->done);
}

void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
		       struct worker *worker)
{
	unsigned int work_flags = 0;
	unsigned int work_color;
	struct list_head *head;

	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	set_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&barr->work.data);
	init_completion(&barr->done);
	barr->task = current;
	// Barriers do not count against max-active.
	work_flags |= WORK_STRUCT_INACTIVE;

	if (worker) {
		head = worker->scheduled.next;
		work_color = worker->current_color;
	} else {
		unsigned long *bits = (unsigned long *)&target->data;

		head = target->entry.next;
		work_flags |= *bits & WORK_STRUCT_LINKED;
		work_color = (unsigned int)get_work_color(*bits);
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}
	pwq->nr_in_flight[work_color]++;
	work_flags |= (unsigned int)work_color_to_flags((int)work_color);
	insert_work(pwq, &barr->work, head, work_flags);
}

void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	work_func_t target_func = target_work ? target_work->func : nullptr;
	struct worker *worker;

	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;
	worker = current_wq_worker();
	WARN_ONCE(current->flags & PF_MEMALLOC,
		  "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
		  current->pid, current->comm, target_wq->name, (void *)target_func);
	WARN_ONCE(worker && ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM),
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker ? worker->current_pwq->wq->name : "", worker ? (void *)worker->current_func : nullptr,
		  target_wq->name, (void *)target_func);
}

bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	struct pool_workqueue *pwq;

	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	for_each_pwq(pwq, wq)
	{
		struct worker_pool *pool = pwq->pool;

		raw_spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		raw_spin_unlock_irq(&pool->lock);
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

} // namespace

extern "C" void __flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher = {
		.list = LIST_HEAD_INIT(this_flusher.list),
		.flush_color = -1,
		.done = COMPLETION_INITIALIZER(this_flusher.done),
	};
	int next_color;

	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	next_color = work_next_color(wq->work_color);
	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				// Nothing in flight: done at once.
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		// The colour space is full: wait for a free colour.
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;
	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		struct wq_flusher *next, *tmp;

		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list)
		{
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

extern "C" void __warn_flushing_systemwide_wq(void)
{
	pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
	dump_stack();
}

namespace {

bool pwq_is_empty(struct pool_workqueue *pwq)
{
	return !pwq->nr_active && list_empty(&pwq->inactive_works);
}

} // namespace

extern "C" void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	struct pool_workqueue *pwq;

	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	__flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq)
	{
		bool drained;

		raw_spin_lock_irq(&pwq->pool->lock);
		drained = pwq_is_empty(pwq);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, __func__, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

namespace {

bool start_flush_work(struct work_struct *work, struct wq_barrier *barr, bool from_cancel)
{
	struct worker *worker = nullptr;
	struct worker_pool *pool;
	struct pool_workqueue *pwq;
	struct workqueue_struct *wq;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}
	raw_spin_lock_irq(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}
	wq = pwq->wq;
	if (!from_cancel)
		check_flush_dependency(wq, work);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

bool __flush_work(struct work_struct *work, bool from_cancel)
{
	struct wq_barrier barr;

	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	if (!start_flush_work(work, &barr, from_cancel))
		return false;

	// A BH item runs in softirq context: a canceller waits by spinning.
	if (from_cancel) {
		unsigned long data = get_work_data(work);

		WARN_ON_ONCE(data & WORK_STRUCT_PWQ);
		if (data & WORK_OFFQ_BH) {
			while (!try_wait_for_completion(&barr.done)) {
				if (!in_hardirq())
					local_bh_disable(), local_bh_enable();
				cpu_relax();
			}
			return true;
		}
	}
	wait_for_completion(&barr.done);
	return true;
}

bool __cancel_work(struct work_struct *work, u32 cflags)
{
	struct work_offq_data offqd;
	unsigned long irq_flags;
	int ret;

	ret = work_grab_pending(work, cflags, &irq_flags);
	work_offqd_unpack(&offqd, get_work_data(work));
	if (cflags & WORK_CANCEL_DISABLE) {
		if (offqd.disable < (1U << WORK_OFFQ_DISABLE_BITS) - 1)
			offqd.disable++;
		else
			WARN_ONCE(true, "workqueue: work disable count overflowed\n");
	}
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	local_irq_restore(irq_flags);
	return ret;
}

} // namespace

extern "C" bool enable_work(struct work_struct *work)
{
	struct work_offq_data offqd;
	unsigned long irq_flags;

	work_grab_pending(work, 0, &irq_flags);
	work_offqd_unpack(&offqd, get_work_data(work));
	if (offqd.disable)
		offqd.disable--;
	else
		WARN_ONCE(true, "workqueue: work disable count underflowed\n");
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	local_irq_restore(irq_flags);
	return !offqd.disable;
}

namespace {

bool __cancel_work_sync(struct work_struct *work, u32 cflags)
{
	bool ret;

	// The item stays disabled while a running instance is waited for, so
	// a self-requeueing item cannot come back meanwhile.
	ret = __cancel_work(work, cflags | WORK_CANCEL_DISABLE);
	if (get_work_data(work) & WORK_OFFQ_BH)
		WARN_ON_ONCE(in_hardirq());
	else
		might_resched();
	if (wq_online)
		__flush_work(work, true);
	if (!(cflags & WORK_CANCEL_DISABLE))
		enable_work(work);
	return ret;
}

} // namespace

extern "C" {

bool flush_work(struct work_struct *work)
{
	might_resched();
	return __flush_work(work, false);
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	local_irq_disable();
	if (timer_delete_sync(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (test_bit(WORK_STRUCT_PENDING_BIT, (unsigned long *)&rwork->work.data)) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

bool cancel_work(struct work_struct *work)
{
	return __cancel_work(work, 0);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED);
}

bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work_sync(work, 0);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED);
}

bool disable_work(struct work_struct *work)
{
	return __cancel_work(work, WORK_CANCEL_DISABLE);
}

bool disable_work_sync(struct work_struct *work)
{
	return __cancel_work_sync(work, WORK_CANCEL_DISABLE);
}

bool disable_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}

bool disable_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}

bool enable_delayed_work(struct delayed_work *dwork)
{
	return enable_work(&dwork->work);
}

} // extern "C"

// ---------------------------------------------------------------------
// Attributes, pools and pool workqueues
// ---------------------------------------------------------------------

extern "C" {

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	if (attrs) {
		free_cpumask_var(attrs->cpumask);
		free_cpumask_var(attrs->__pod_cpumask);
		kfree(attrs);
	}
}

struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	struct workqueue_attrs *attrs = (struct workqueue_attrs *)kzalloc(sizeof(*attrs), GFP_KERNEL);

	if (!attrs)
		goto fail;
	if (!alloc_cpumask_var(&attrs->cpumask, GFP_KERNEL))
		goto fail;
	if (!alloc_cpumask_var(&attrs->__pod_cpumask, GFP_KERNEL))
		goto fail;
	cpumask_copy(attrs->cpumask, cpu_possible_mask);
	attrs->affn_scope = WQ_AFFN_DFL;
	return attrs;
fail:
	free_workqueue_attrs(attrs);
	return nullptr;
}

} // extern "C"

namespace {

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	cpumask_copy(to->__pod_cpumask, from->__pod_cpumask);
	to->affn_strict = from->affn_strict;
	to->affn_scope = from->affn_scope;
	to->ordered = from->ordered;
}

void wqattrs_clear_for_pool(struct workqueue_attrs *attrs)
{
	attrs->affn_scope = WQ_AFFN_NR_TYPES;
	attrs->ordered = false;
	if (attrs->affn_strict)
		cpumask_copy(attrs->cpumask, cpu_possible_mask);
}

inline u32 jhash_1word(u32 a, u32 initval)
{
	u32 b = 0, c = 0;

	a += JHASH_INITVAL + (1 << 2) + initval;
	b += JHASH_INITVAL + (1 << 2) + initval;
	c += JHASH_INITVAL + (1 << 2) + initval;
	__jhash_final(a, b, c);
	return c;
}

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = 0;
	u32 words = (u32)BITS_TO_LONGS(nr_cpu_ids) * (sizeof(long) / sizeof(u32));

	hash = jhash_1word((u32)attrs->nice, hash);
	hash = jhash_1word(attrs->affn_strict, hash);
	hash = jhash2((const u32 *)cpumask_bits(attrs->__pod_cpumask), words, hash);
	if (!attrs->affn_strict)
		hash = jhash2((const u32 *)cpumask_bits(attrs->cpumask), words, hash);
	return hash;
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	if (a->nice != b->nice)
		return false;
	if (a->affn_strict != b->affn_strict)
		return false;
	if (!cpumask_equal(a->__pod_cpumask, b->__pod_cpumask))
		return false;
	if (!a->affn_strict && !cpumask_equal(a->cpumask, b->cpumask))
		return false;
	return true;
}

void wqattrs_actualize_cpumask(struct workqueue_attrs *attrs, const struct cpumask *unbound_cpumask)
{
	cpumask_and(attrs->cpumask, attrs->cpumask, unbound_cpumask);
	if (unlikely(cpumask_empty(attrs->cpumask)))
		cpumask_copy(attrs->cpumask, unbound_cpumask);
}

const struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs)
{
	enum wq_affn_scope scope;
	struct wq_pod_type *pt;

	if (attrs->affn_scope == WQ_AFFN_DFL)
		scope = wq_affn_dfl;
	else
		scope = attrs->affn_scope;
	pt = &wq_pod_types[scope];
	if (!WARN_ON_ONCE(attrs->affn_scope == WQ_AFFN_NR_TYPES) && likely(pt->nr_pods))
		return pt;
	// Before the topology is known every scope is the system's one pod.
	pt = &wq_pod_types[WQ_AFFN_SYSTEM];
	BUG_ON(!pt->nr_pods);
	return pt;
}

void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, int cpu)
{
	const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
	int pod = pt->cpu_pod[cpu];

	cpumask_and(attrs->__pod_cpumask, pt->pod_cpus[pod], attrs->cpumask);
	if (!cpumask_intersects(attrs->__pod_cpumask, wq_online_cpumask))
		cpumask_copy(attrs->__pod_cpumask, attrs->cpumask);
}

int init_worker_pool(struct worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &b : pool->busy_hash)
		INIT_HLIST_HEAD(&b);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	pool->attrs = alloc_workqueue_attrs();
	if (!pool->attrs)
		return -ENOMEM;
	wqattrs_clear_for_pool(pool->attrs);
	return 0;
}

int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);

	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

void rcu_free_pool(struct rcu_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);

	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

void put_unbound_pool(struct worker_pool *pool)
{
	struct worker *worker;
	LIST_HEAD(cull_list);

	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	// Become the last manager; the pool is freed with the flag set.
	for (;;) {
		wait_event(manager_wait, !(pool->flags & POOL_MANAGER_ACTIVE));
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
			pool->flags |= POOL_MANAGER_ACTIVE;
			break;
		}
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	while ((worker = first_idle_worker(pool)))
		set_worker_dying(worker, &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);
	list_for_each_entry(worker, &cull_list, entry)
	{
		unbind_worker(worker);
		list_del(&worker->node);
		worker->pool = nullptr;
	}
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);

	timer_delete_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	timer_delete_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

// Finds or makes the unbound pool for attrs; wq_pool_mutex held.
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_NUMA];
	u32 hash = wqattrs_hash(attrs);
	struct hlist_head *bucket = &unbound_pool_hash[(hash * 0x61c88647U) >> (32 - UNBOUND_POOL_HASH_ORDER)];
	struct worker_pool *pool;
	int pod, node = NUMA_NO_NODE;

	hlist_for_each_entry(pool, bucket, hash_node)
	{
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}
	for (pod = 0; pod < pt->nr_pods; pod++) {
		if (cpumask_subset(attrs->__pod_cpumask, pt->pod_cpus[pod])) {
			node = pt->pod_node[pod];
			break;
		}
	}
	pool = (struct worker_pool *)kzalloc_node(sizeof(*pool), GFP_KERNEL, node);
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;
	pool->node = node;
	copy_workqueue_attrs(pool->attrs, attrs);
	wqattrs_clear_for_pool(pool->attrs);
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (wq_online && !create_worker(pool))
		goto fail;
	hlist_add_head(&pool->hash_node, bucket);
	return pool;
fail:
	if (pool) {
		if (pool->attrs)
			put_unbound_pool(pool);
		else
			kfree(pool);
	}
	return nullptr;
}

void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	BUG_ON((unsigned long)pwq & ~WORK_STRUCT_PWQ_MASK);
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pending_node);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	kthread_init_work(&pwq->release_work, pwq_release_workfn);
}

// Links pwq into its workqueue (once); the queue's mutex held.
void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	list_add_tail_rcu(&pwq->pwqs_node, &wq->pwqs);
}

struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	pwq = (struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, int cpu, struct pool_workqueue *pwq)
{
	struct pool_workqueue **slot = cpu >= 0 ? per_cpu_ptr(wq->cpu_pwq, cpu) : &wq->dfl_pwq;
	struct pool_workqueue *old_pwq;

	link_pwq(pwq);
	old_pwq = *slot;
	rcu_assign_pointer(*slot, pwq);
	return old_pwq;
}

void pwq_release_workfn(struct kthread_work *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	// A pool workqueue never linked frees only itself.
	if (!list_empty(&pwq->pwqs_node)) {
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		// The next pool workqueue of an ordered queue waited for this
		// one's items.
		if (!is_last && (wq->flags & __WQ_ORDERED)) {
			struct pool_workqueue *next = list_first_entry(&wq->pwqs, struct pool_workqueue, pwqs_node);

			raw_spin_lock_irq(&next->pool->lock);
			if (next->plugged) {
				next->plugged = false;
				if (pwq_activate_first_inactive(next, true))
					kick_pool(next->pool);
			}
			raw_spin_unlock_irq(&next->pool->lock);
		}
		mutex_unlock(&wq->mutex);
	}
	if (wq->flags & WQ_UNBOUND) {
		mutex_lock(&wq_pool_mutex);
		put_unbound_pool(pool);
		mutex_unlock(&wq_pool_mutex);
	}
	if (!list_empty(&pwq->pending_node)) {
		struct wq_node_nr_active *nna = wq_node_nr_active(wq, pool->node);

		raw_spin_lock_irq(&nna->lock);
		list_del_init(&pwq->pending_node);
		raw_spin_unlock_irq(&nna->lock);
	}
	call_rcu(&pwq->rcu, [](struct rcu_head *rcu) {
		kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
	});
	if (is_last)
		call_rcu(&wq->rcu, [](struct rcu_head *rcu) {
			struct workqueue_struct *w = container_of(rcu, struct workqueue_struct, rcu);

			if (w->flags & WQ_UNBOUND)
				for (int n = 0; n <= (int)nr_node_ids; n++)
					kfree(w->node_nr_active[n]);
			free_percpu(w->cpu_pwq);
			free_workqueue_attrs(w->unbound_attrs);
			kfree(w);
		});
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (pwq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		put_pwq(pwq);
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
}

struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[];
};

void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (ctx) {
		unsigned int cpu;

		for_each_possible_cpu(cpu)
			put_pwq_unlocked(ctx->pwq_tbl[cpu]);
		put_pwq_unlocked(ctx->dfl_pwq);
		free_workqueue_attrs(ctx->attrs);
		kfree(ctx);
	}
}

struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
						const struct workqueue_attrs *attrs,
						const struct cpumask *unbound_cpumask)
{
	struct apply_wqattrs_ctx *ctx;
	struct workqueue_attrs *new_attrs;
	unsigned int cpu;

	if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
		return (struct apply_wqattrs_ctx *)ERR_PTR(-EINVAL);
	ctx = (struct apply_wqattrs_ctx *)kzalloc(sizeof(*ctx) + nr_cpu_ids * sizeof(ctx->pwq_tbl[0]),
						  GFP_KERNEL);
	new_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	wqattrs_actualize_cpumask(new_attrs, unbound_cpumask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for_each_possible_cpu(cpu) {
		if (new_attrs->ordered) {
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
		} else {
			wq_calc_pod_cpumask(new_attrs, (int)cpu);
			ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
			if (!ctx->pwq_tbl[cpu])
				goto out_free;
		}
	}
	// What the queue keeps: the request restricted to possible CPUs.
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->attrs = new_attrs;

	// New items of an ordered queue wait until the old pool
	// workqueue's items have run.
	if ((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))
		ctx->dfl_pwq->plugged = true;
	ctx->wq = wq;
	return ctx;
out_free:
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return (struct apply_wqattrs_ctx *)ERR_PTR(-ENOMEM);
}

void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	unsigned int cpu;

	mutex_lock(&ctx->wq->mutex);
	copy_workqueue_attrs(ctx->wq->unbound_attrs, ctx->attrs);
	for_each_possible_cpu(cpu)
		ctx->pwq_tbl[cpu] = install_unbound_pwq(ctx->wq, (int)cpu, ctx->pwq_tbl[cpu]);
	ctx->dfl_pwq = install_unbound_pwq(ctx->wq, -1, ctx->dfl_pwq);
	wq_update_node_max_active(ctx->wq, -1);
	if (ctx->wq->rescuer)
		set_cpus_allowed_ptr(ctx->wq->rescuer->task, ctx->wq->dfl_pwq->pool->attrs->__pod_cpumask);
	mutex_unlock(&ctx->wq->mutex);
}

int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct apply_wqattrs_ctx *ctx;

	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	ctx = apply_wqattrs_prepare(wq, attrs, wq_unbound_cpumask);
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	unsigned int cpu;
	int ret;

	wq->cpu_pwq = alloc_percpu(struct pool_workqueue *);
	if (!wq->cpu_pwq)
		goto enomem;

	if (!(wq->flags & WQ_UNBOUND)) {
		for_each_possible_cpu(cpu) {
			struct worker_pool *pool = (wq->flags & WQ_BH) ? &per_cpu(bh_worker_pools, cpu).pools[highpri]
								      : &per_cpu(cpu_worker_pools, cpu).pools[highpri];
			struct pool_workqueue **pwq_p = per_cpu_ptr(wq->cpu_pwq, cpu);

			*pwq_p = (struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);
			if (!*pwq_p)
				goto enomem;
			init_pwq(*pwq_p, wq, pool);
			mutex_lock(&wq->mutex);
			link_pwq(*pwq_p);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}

	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	return ret;
enomem:
	if (wq->cpu_pwq) {
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq = *per_cpu_ptr(wq->cpu_pwq, cpu);

			if (pwq) {
				if (!list_empty(&pwq->pwqs_node))
					list_del_rcu(&pwq->pwqs_node);
				kmem_cache_free(pwq_cache, pwq);
			}
		}
		free_percpu(wq->cpu_pwq);
		wq->cpu_pwq = nullptr;
	}
	return -ENOMEM;
}

// ---------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------

void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu)
{
	struct cpumask *effective;
	int min_active = READ_ONCE(wq->min_active);
	int max_active = READ_ONCE(wq->max_active);
	int total_cpus, node;

	if (!wq_topo_initialized)
		return;
	effective = wq->dfl_pwq->pool->attrs->__pod_cpumask;
	if (off_cpu >= 0 && !cpumask_test_cpu((unsigned int)off_cpu, effective))
		off_cpu = -1;
	total_cpus = (int)cpumask_weight_and(effective, cpu_online_mask);
	if (off_cpu >= 0)
		total_cpus--;
	if (!total_cpus) {
		for_each_node(node)
			wq_node_nr_active(wq, node)->max = min_active;
		wq_node_nr_active(wq, NUMA_NO_NODE)->max = max_active;
		return;
	}
	for_each_node(node) {
		int node_cpus = (int)cpumask_weight_and(effective, cpumask_of_node(node));

		if (off_cpu >= 0 && cpu_to_node(off_cpu) == node)
			node_cpus--;
		wq_node_nr_active(wq, node)->max = wq_node_max_share(max_active, min_active, node_cpus, total_cpus);
	}
	wq_node_nr_active(wq, NUMA_NO_NODE)->max = max_active;
}

void wq_adjust_max_active(struct workqueue_struct *wq)
{
	bool activated;
	int new_max, new_min;

	if ((wq->flags & WQ_FREEZABLE) && workqueue_freezing) {
		new_max = 0;
		new_min = 0;
	} else {
		new_max = wq->saved_max_active;
		new_min = wq->saved_min_active;
	}
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;
	WRITE_ONCE(wq->max_active, new_max);
	WRITE_ONCE(wq->min_active, new_min);
	if (wq->flags & WQ_UNBOUND)
		wq_update_node_max_active(wq, -1);
	if (!new_max)
		return;
	// One item per pool workqueue per pass: slots are filled in turn.
	do {
		struct pool_workqueue *pwq;

		activated = false;
		for_each_pwq(pwq, wq)
		{
			unsigned long irq_flags;

			raw_spin_lock_irqsave(&pwq->pool->lock, irq_flags);
			if (pwq_activate_first_inactive(pwq, true)) {
				activated = true;
				kick_pool(pwq->pool);
			}
			raw_spin_unlock_irqrestore(&pwq->pool->lock, irq_flags);
		}
	} while (activated);
}

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
	return clamp_t(int, max_active, 1, WQ_MAX_ACTIVE);
}

int init_rescuer(struct workqueue_struct *wq)
{
	struct worker *rescuer;
	int ret;

	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	rescuer = alloc_worker(NUMA_NO_NODE);
	if (!rescuer) {
		pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(rescuer_thread, rescuer, "kworker/R-%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		ret = (int)PTR_ERR(rescuer->task);
		pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name,
		       rescuer->task);
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	if (wq->flags & WQ_UNBOUND)
		kthread_bind_mask(rescuer->task, wq->dfl_pwq->pool->attrs->__pod_cpumask);
	else
		kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

} // namespace

// ---------------------------------------------------------------------
// Creating and destroying workqueues
// ---------------------------------------------------------------------

extern "C" {

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	struct workqueue_struct *wq;
	size_t wq_size;
	int name_len;
	va_list args;

	if (flags & WQ_BH) {
		if (WARN_ON_ONCE(flags & ~__WQ_BH_ALLOWS))
			return nullptr;
		if (WARN_ON_ONCE(max_active))
			return nullptr;
	}
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	wq_size = sizeof(*wq);
	if (flags & WQ_UNBOUND)
		wq_size += sizeof(wq->node_nr_active[0]) * (nr_node_ids + 1);
	wq = (struct workqueue_struct *)kzalloc(wq_size, GFP_KERNEL);
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	va_start(args, max_active);
	name_len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);
	if (name_len >= WQ_NAME_LEN)
		pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);

	if (flags & WQ_BH) {
		max_active = INT_MAX;
	} else {
		max_active = max_active ?: WQ_DFL_ACTIVE;
		max_active = wq_clamp_max_active(max_active, flags, wq->name);
	}
	wq->flags = flags;
	wq->max_active = max_active;
	wq->min_active = min(max_active, (int)WQ_DFL_MIN_ACTIVE);
	wq->saved_max_active = wq->max_active;
	wq->saved_min_active = wq->min_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (flags & WQ_UNBOUND) {
		for (int n = 0; n <= (int)nr_node_ids; n++) {
			int node = n < (int)nr_node_ids ? n : NUMA_NO_NODE;
			struct wq_node_nr_active *nna =
				(struct wq_node_nr_active *)kzalloc_node(sizeof(struct wq_node_nr_active), GFP_KERNEL, node);

			if (!nna)
				goto err_free_node_nr_active;
			nna->max = WQ_DFL_MIN_ACTIVE;
			atomic_set(&nna->nr, 0);
			raw_spin_lock_init(&nna->lock);
			INIT_LIST_HEAD(&nna->pending_pwqs);
			wq->node_nr_active[n] = nna;
		}
	}

	mutex_lock(&wq_pool_mutex);
	if (alloc_and_link_pwqs(wq) < 0) {
		mutex_unlock(&wq_pool_mutex);
		goto err_free_node_nr_active;
	}
	mutex_lock(&wq->mutex);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
	list_add_tail_rcu(&wq->list, &workqueues);
	if (wq_online && init_rescuer(wq) < 0) {
		mutex_unlock(&wq_pool_mutex);
		destroy_workqueue(wq);
		return nullptr;
	}
	mutex_unlock(&wq_pool_mutex);
	return wq;

err_free_node_nr_active:
	if (flags & WQ_UNBOUND)
		for (int n = 0; n <= (int)nr_node_ids; n++)
			kfree(wq->node_nr_active[n]);
	free_workqueue_attrs(wq->unbound_attrs);
err_free_wq:
	kfree(wq);
	return nullptr;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	unsigned int cpu;

	mutex_lock(&wq->mutex);
	wq->flags |= __WQ_DESTROYING;
	mutex_unlock(&wq->mutex);

	drain_workqueue(wq);

	if (wq->rescuer) {
		struct worker *rescuer = wq->rescuer;

		raw_spin_lock_irq(&wq_mayday_lock);
		wq->rescuer = nullptr;
		raw_spin_unlock_irq(&wq_mayday_lock);
		// The rescuer empties the mayday list before it exits.
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq)
	{
		bool busy = false;

		raw_spin_lock_irq(&pwq->pool->lock);
		for (int i = 0; i < WORK_NR_COLORS; i++)
			busy |= pwq->nr_in_flight[i] != 0;
		busy |= pwq != wq->dfl_pwq && pwq->refcnt > 1;
		busy |= !pwq_is_empty(pwq);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (busy) {
			WARN_ON(1);
			pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			pr_warn("  pwq on pool %d: refcnt=%d active=%d\n", pwq->pool->id, pwq->refcnt,
				pwq->nr_active);
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			return;
		}
	}
	mutex_unlock(&wq->mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	// Each base reference put; the last release frees the queue.
	rcu_read_lock();
	for_each_possible_cpu(cpu) {
		struct pool_workqueue **slot = per_cpu_ptr(wq->cpu_pwq, cpu);

		pwq = *slot;
		*slot = nullptr;
		put_pwq_unlocked(pwq);
	}
	put_pwq_unlocked(wq->dfl_pwq);
	wq->dfl_pwq = nullptr;
	rcu_read_unlock();
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	int ret;

	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	ret = apply_workqueue_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & (WQ_BH | __WQ_ORDERED)))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_lock(&wq->mutex);
	wq->saved_max_active = max_active;
	if (wq->flags & WQ_UNBOUND)
		wq->saved_min_active = min(wq->saved_min_active, max_active);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

void workqueue_set_min_active(struct workqueue_struct *wq, int min_active)
{
	if (WARN_ON((wq->flags & (WQ_BH | WQ_UNBOUND | __WQ_ORDERED)) != WQ_UNBOUND))
		return;
	mutex_lock(&wq->mutex);
	wq->saved_min_active = clamp(min_active, 0, wq->saved_max_active);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool ret;

	rcu_read_lock();
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = smp_processor_id();
	pwq = *per_cpu_ptr(wq->cpu_pwq, cpu);
	ret = !list_empty(&pwq->inactive_works);
	preempt_enable();
	rcu_read_unlock();
	return ret;
}

unsigned int work_busy(struct work_struct *work)
{
	struct worker_pool *pool;
	unsigned long irq_flags;
	unsigned int ret = 0;

	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	rcu_read_lock();
	pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock_irqsave(&pool->lock, irq_flags);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		raw_spin_unlock_irqrestore(&pool->lock, irq_flags);
	}
	rcu_read_unlock();
	return ret;
}

// ---------------------------------------------------------------------
// State dumps
// ---------------------------------------------------------------------

namespace {

void show_pwq(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;

	pr_info("  pwq %d: cpus=%*pbl node=%d flags=0x%x nice=%d active=%d refcnt=%d%s\n", pool->id,
		cpumask_pr_args(pool->attrs->cpumask), pool->node, pool->flags, pool->attrs->nice, pwq->nr_active,
		pwq->refcnt, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");
	for (auto &b : pool->busy_hash)
		hlist_for_each_entry(worker, &b, hentry)
			if (worker->current_pwq == pwq)
				pr_info("    in-flight: %d:%ps\n", worker->task ? worker->task->pid : -1,
					(void *)worker->current_func);
	list_for_each_entry(work, &pool->worklist, entry)
		if (get_work_pwq(work) == pwq)
			pr_info("    pending: %ps\n", (void *)work->func);
	list_for_each_entry(work, &pwq->inactive_works, entry)
		pr_info("    inactive: %ps\n", (void *)work->func);
}

void show_one_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool idle = true;
	unsigned long irq_flags;

	for_each_pwq(pwq, wq)
		if (!pwq_is_empty(pwq)) {
			idle = false;
			break;
		}
	if (idle)
		return;
	pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
	for_each_pwq(pwq, wq)
	{
		raw_spin_lock_irqsave(&pwq->pool->lock, irq_flags);
		if (pwq->nr_active || !list_empty(&pwq->inactive_works))
			show_pwq(pwq);
		raw_spin_unlock_irqrestore(&pwq->pool->lock, irq_flags);
	}
}

} // namespace

// The busy workqueues with what they run and hold (SysRq and stall reports).
extern "C" void show_all_workqueues(void)
{
	struct workqueue_struct *wq;

	rcu_read_lock();
	pr_info("Showing busy workqueues and worker pools:\n");
	list_for_each_entry_rcu(wq, &workqueues, list)
		show_one_workqueue(wq);
	rcu_read_unlock();
}

// ---------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------

int schedule_on_each_cpu(work_func_t func)
{
	unsigned int cpu;
	struct work_struct *works = alloc_percpu(struct work_struct);

	if (!works)
		return -ENOMEM;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(works, cpu);

		INIT_WORK(work, func);
		schedule_work_on((int)cpu, work);
	}
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(works, cpu));
	cpus_read_unlock();
	free_percpu(works);
	return 0;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

} // extern "C"

namespace {

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);

	wfc->ret = wfc->fn(wfc->arg);
}

} // namespace

extern "C" {

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
	struct work_for_cpu wfc = {.fn = fn, .arg = arg, .ret = 0};

	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
	long ret = -ENODEV;

	cpus_read_lock();
	if (cpu_online((unsigned int)cpu))
		ret = work_on_cpu_key(cpu, fn, arg, key);
	cpus_read_unlock();
	return ret;
}

// ---------------------------------------------------------------------
// BH entry points
// ---------------------------------------------------------------------

void workqueue_softirq_action(bool highpri)
{
	struct worker_pool *pool = &this_cpu_ptr(&bh_worker_pools)->pools[highpri];

	if (need_more_worker(pool) && !list_empty(&pool->workers))
		bh_worker(list_first_entry(&pool->workers, struct worker, node));
}

} // extern "C"

namespace {

struct wq_drain_dead_softirq_work {
	struct work_struct work;
	struct worker_pool *pool;
	struct completion done;
};

void drain_dead_softirq_workfn(struct work_struct *work)
{
	struct wq_drain_dead_softirq_work *dead_work = container_of(work, struct wq_drain_dead_softirq_work, work);
	struct worker_pool *pool = dead_work->pool;
	bool repeat;

	raw_spin_lock_irq(&pool->lock);
	pool->flags |= POOL_BH_DRAINING;
	raw_spin_unlock_irq(&pool->lock);
	bh_worker(list_first_entry(&pool->workers, struct worker, node));
	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_BH_DRAINING;
	repeat = need_more_worker(pool);
	raw_spin_unlock_irq(&pool->lock);

	if (repeat) {
		if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
			queue_work(system_bh_highpri_wq, work);
		else
			queue_work(system_bh_wq, work);
	} else {
		complete(&dead_work->done);
	}
}

} // namespace

extern "C" void workqueue_softirq_dead(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = &per_cpu(bh_worker_pools, cpu).pools[i];
		struct wq_drain_dead_softirq_work dead_work;

		if (!need_more_worker(pool))
			continue;
		INIT_WORK_ONSTACK(&dead_work.work, drain_dead_softirq_workfn);
		dead_work.pool = pool;
		init_completion(&dead_work.done);
		if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
			queue_work(system_bh_highpri_wq, &dead_work.work);
		else
			queue_work(system_bh_wq, &dead_work.work);
		wait_for_completion(&dead_work.done);
	}
}

// ---------------------------------------------------------------------
// Freezing
// ---------------------------------------------------------------------

extern "C" {

void freeze_workqueues_begin(void)
{
	struct workqueue_struct *wq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		wq_adjust_max_active(wq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
	bool busy = false;
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock();
		for_each_pwq(pwq, wq)
		{
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				break;
			}
		}
		rcu_read_unlock();
		if (busy)
			break;
	}
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	struct workqueue_struct *wq;

	mutex_lock(&wq_pool_mutex);
	if (workqueue_freezing) {
		workqueue_freezing = false;
		list_for_each_entry(wq, &workqueues, list) {
			mutex_lock(&wq->mutex);
			wq_adjust_max_active(wq);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

} // extern "C"

// ---------------------------------------------------------------------
// CPU hotplug
// ---------------------------------------------------------------------

namespace {

void unbound_wq_update_pwq(struct workqueue_struct *wq, int cpu)
{
	struct pool_workqueue *old_pwq = nullptr, *pwq;
	struct workqueue_attrs *target_attrs;

	if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
		return;
	target_attrs = unbound_wq_update_pwq_attrs_buf;
	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
	wqattrs_actualize_cpumask(target_attrs, wq_unbound_cpumask);
	wq_calc_pod_cpumask(target_attrs, cpu);
	if (wqattrs_equal(target_attrs, (*per_cpu_ptr(wq->cpu_pwq, cpu))->pool->attrs))
		return;
	pwq = alloc_unbound_pwq(wq, target_attrs);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		raw_spin_lock_irq(&wq->dfl_pwq->pool->lock);
		get_pwq(wq->dfl_pwq);
		raw_spin_unlock_irq(&wq->dfl_pwq->pool->lock);
		pwq = wq->dfl_pwq;
	}
	mutex_lock(&wq->mutex);
	old_pwq = install_unbound_pwq(wq, cpu, pwq);
	mutex_unlock(&wq->mutex);
	put_pwq_unlocked(old_pwq);
}

void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;

	list_for_each_entry(worker, &pool->workers, node) {
		kthread_set_per_cpu(worker->task, pool->cpu);
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool)) < 0);
	}
	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;

		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
	raw_spin_unlock_irq(&pool->lock);
}

void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	static cpumask_t cpumask;
	struct worker *worker;

	if (!cpumask_test_cpu((unsigned int)cpu, pool->attrs->cpumask))
		return;
	cpumask_and(&cpumask, pool->attrs->cpumask, cpu_online_mask);
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

void update_unbound_pwqs_of_pod(int cpu, int off_cpu)
{
	struct workqueue_struct *wq;

	list_for_each_entry(wq, &workqueues, list) {
		struct workqueue_attrs *attrs = wq->unbound_attrs;

		if (attrs) {
			const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
			unsigned int tcpu;

			for_each_cpu(tcpu, pt->pod_cpus[pt->cpu_pod[cpu]])
				unbound_wq_update_pwq(wq, (int)tcpu);
			mutex_lock(&wq->mutex);
			wq_update_node_max_active(wq, off_cpu);
			mutex_unlock(&wq->mutex);
		}
	}
}

} // namespace

extern "C" {

int workqueue_prepare_cpu(unsigned int cpu)
{
	struct worker_pool *pool;

	for_each_cpu_worker_pool(pool, cpu) {
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

int workqueue_online_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	int pi;

	mutex_lock(&wq_pool_mutex);
	cpumask_set_cpu(cpu, wq_online_cpumask);
	for (pi = 0; (pool = (struct worker_pool *)idr_get_next(&worker_pool_idr, &pi)); pi++) {
		if (pool->flags & POOL_BH)
			continue;
		mutex_lock(&wq_pool_attach_mutex);
		if (pool->cpu == (int)cpu)
			rebind_workers(pool);
		else if (pool->cpu < 0)
			restore_unbound_workers_cpumask(pool, (int)cpu);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	update_unbound_pwqs_of_pod((int)cpu, -1);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	struct worker *worker;

	// The workers' scheduler hooks run on this CPU with preemption off
	// and must see WORKER_UNBOUND consistently.
	if (WARN_ON((int)cpu != smp_processor_id()))
		return -1;

	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		// Concurrency management is off for this pool from now on.
		pool->nr_running = 0;
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			unbind_worker(worker);
		mutex_unlock(&wq_pool_attach_mutex);
	}

	mutex_lock(&wq_pool_mutex);
	cpumask_clear_cpu(cpu, wq_online_cpumask);
	update_unbound_pwqs_of_pod((int)cpu, (int)cpu);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

} // extern "C"

// ---------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------

namespace {

bool cpus_dont_share(int cpu0, int cpu1)
{
	return false;
}

bool cpus_share_smt(int cpu0, int cpu1)
{
	return cpumask_test_cpu((unsigned int)cpu0, topology_sibling_cpumask((unsigned int)cpu1));
}

// Threads of one package share the last-level cache on the machines
// this kernel knows the topology of.
bool cpus_share_llc(int cpu0, int cpu1)
{
	return cpumask_test_cpu((unsigned int)cpu0, topology_core_cpumask((unsigned int)cpu1));
}

bool cpus_share_numa(int cpu0, int cpu1)
{
	return cpu_to_node(cpu0) == cpu_to_node(cpu1);
}

void init_pod_type(struct wq_pod_type *pt, bool (*cpus_share_pod)(int, int))
{
	unsigned int cur, pre;

	pt->nr_pods = 0;
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(pt->cpu_pod[0]), GFP_KERNEL);
	BUG_ON(!pt->cpu_pod);
	for_each_possible_cpu(cur) {
		for_each_possible_cpu(pre) {
			if (pre >= cur) {
				pt->cpu_pod[cur] = pt->nr_pods++;
				break;
			}
			if (cpus_share_pod((int)cur, (int)pre)) {
				pt->cpu_pod[cur] = pt->cpu_pod[pre];
				break;
			}
		}
	}
	pt->pod_cpus = (cpumask_var_t *)kcalloc(pt->nr_pods, sizeof(pt->pod_cpus[0]), GFP_KERNEL);
	pt->pod_node = (int *)kcalloc(pt->nr_pods, sizeof(pt->pod_node[0]), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node);
	for (int pod = 0; pod < pt->nr_pods; pod++)
		BUG_ON(!zalloc_cpumask_var(&pt->pod_cpus[pod], GFP_KERNEL));
	for_each_possible_cpu(cur) {
		cpumask_set_cpu(cur, pt->pod_cpus[pt->cpu_pod[cur]]);
		pt->pod_node[pt->cpu_pod[cur]] = cpu_to_node((int)cur);
	}
}

void __init init_cpu_worker_pool(struct worker_pool *pool, int cpu, int nice)
{
	BUG_ON(init_worker_pool(pool));
	pool->cpu = cpu;
	cpumask_copy(pool->attrs->cpumask, cpumask_of((unsigned int)cpu));
	cpumask_copy(pool->attrs->__pod_cpumask, cpumask_of((unsigned int)cpu));
	pool->attrs->nice = nice;
	pool->attrs->affn_strict = true;
	pool->node = cpu_to_node(cpu);
	mutex_lock(&wq_pool_mutex);
	BUG_ON(worker_pool_assign_id(pool));
	mutex_unlock(&wq_pool_mutex);
}

} // namespace

extern "C" {

void __init workqueue_init_early(void)
{
	struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_SYSTEM];
	int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
	void (*irq_work_fns[NR_STD_WORKER_POOLS])(struct irq_work *) = {bh_pool_kick_normal,
									  bh_pool_kick_highpri};
	unsigned int cpu;

	BUG_ON(!alloc_cpumask_var(&wq_online_cpumask, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&wq_unbound_cpumask, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&wq_requested_unbound_cpumask, GFP_KERNEL));
	BUG_ON(!zalloc_cpumask_var(&wq_isolated_cpumask, GFP_KERNEL));
	cpumask_copy(wq_online_cpumask, cpu_online_mask);
	cpumask_copy(wq_unbound_cpumask, cpu_possible_mask);
	cpumask_copy(wq_requested_unbound_cpumask, wq_unbound_cpumask);

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      1 << WORK_STRUCT_PWQ_SHIFT, SLAB_PANIC, nullptr);
	unbound_wq_update_pwq_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!pwq_cache || !unbound_wq_update_pwq_attrs_buf);

	// Until the topology is known every CPU is in the system's pod.
	pt->pod_cpus = (cpumask_var_t *)kcalloc(1, sizeof(pt->pod_cpus[0]), GFP_KERNEL);
	pt->pod_node = (int *)kcalloc(1, sizeof(pt->pod_node[0]), GFP_KERNEL);
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(pt->cpu_pod[0]), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node || !pt->cpu_pod);
	BUG_ON(!zalloc_cpumask_var(&pt->pod_cpus[0], GFP_KERNEL));
	cpumask_copy(pt->pod_cpus[0], cpu_possible_mask);
	pt->pod_node[0] = NUMA_NO_NODE;
	pt->nr_pods = 1;

	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		int i = 0;

		for_each_bh_worker_pool(pool, cpu) {
			init_cpu_worker_pool(pool, (int)cpu, std_nice[i]);
			pool->flags |= POOL_BH;
			init_irq_work(&per_cpu(bh_pool_irq_works, cpu).works[i], irq_work_fns[i]);
			i++;
		}
		i = 0;
		for_each_cpu_worker_pool(pool, cpu)
			init_cpu_worker_pool(pool, (int)cpu, std_nice[i++]);
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;
		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		attrs->ordered = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_pwr_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	system_bh_wq = alloc_workqueue("events_bh", WQ_BH, 0);
	system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_BH | WQ_HIGHPRI, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_freezable_wq || !system_power_efficient_wq || !system_freezable_power_efficient_wq ||
	       !system_bh_wq || !system_bh_highpri_wq);
}

void __init workqueue_init(void)
{
	struct workqueue_struct *wq;
	struct worker_pool *pool;
	unsigned int cpu;
	int bkt;

	pwq_release_worker = kthread_create_worker(0, "pool_workqueue_release");
	BUG_ON(IS_ERR(pwq_release_worker));

	if (wq_cpu_intensive_thresh_us == ~0UL) {
		unsigned long thresh = 10 * USEC_PER_MSEC;
		unsigned long bogo = max_t(unsigned long, loops_per_jiffy / 500000 * HZ, 1);

		if (bogo < 4000)
			thresh = min_t(unsigned long, thresh * 4000 / bogo, USEC_PER_SEC);
		pr_debug("wq_cpu_intensive_thresh: lpj=%lu BogoMIPS=%lu thresh_us=%lu\n", loops_per_jiffy, bogo,
			 thresh);
		wq_cpu_intensive_thresh_us = thresh;
	}

	mutex_lock(&wq_pool_mutex);
	for_each_possible_cpu(cpu) {
		for_each_bh_worker_pool(pool, cpu)
			pool->node = cpu_to_node((int)cpu);
		for_each_cpu_worker_pool(pool, cpu)
			pool->node = cpu_to_node((int)cpu);
	}
	list_for_each_entry(wq, &workqueues, list) {
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	}
	mutex_unlock(&wq_pool_mutex);

	// The BH workers stand for each CPU's softirq context and are not
	// touched by hotplug.
	for_each_possible_cpu(cpu) {
		for_each_bh_worker_pool(pool, cpu)
			BUG_ON(!create_worker(pool));
	}
	for_each_online_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}
	for (bkt = 0; bkt < (1 << UNBOUND_POOL_HASH_ORDER); bkt++)
		hlist_for_each_entry(pool, &unbound_pool_hash[bkt], hash_node)
			BUG_ON(!create_worker(pool));

	wq_online = true;
}

void __init workqueue_init_topology(void)
{
	struct workqueue_struct *wq;
	unsigned int cpu;

	init_pod_type(&wq_pod_types[WQ_AFFN_CPU], cpus_dont_share);
	init_pod_type(&wq_pod_types[WQ_AFFN_SMT], cpus_share_smt);
	init_pod_type(&wq_pod_types[WQ_AFFN_CACHE], cpus_share_llc);
	init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], cpus_share_numa);
	wq_topo_initialized = true;

	mutex_lock(&wq_pool_mutex);
	list_for_each_entry(wq, &workqueues, list) {
		for_each_online_cpu(cpu)
			unbound_wq_update_pwq(wq, (int)cpu);
		if (wq->flags & WQ_UNBOUND) {
			mutex_lock(&wq->mutex);
			wq_update_node_max_active(wq, -1);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

} // extern "C"

/*
 * Tree RCU state: one global record, a tree of nodes whose leaves each
 * cover a range of CPUs, and one record per CPU. Quiescent states are
 * reported at the leaves and propagate towards the root.
 */
#pragma once

#include <kavro/bitmap.h>
#include <kavro/jiffies.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcutree.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

#include "rcu.h"
#include "tree_services.h"

/* Static shape: up to 8192 CPUs, 16 per leaf, 64 children per inner node. */
#define RCU_FANOUT 64
#define RCU_FANOUT_LEAF 16
#define RCU_NUM_LVLS 3
#define NUM_RCU_LVL_0 1
#define NUM_RCU_LVL_1 8
#define NUM_RCU_LVL_2 512
#define NUM_RCU_NODES (NUM_RCU_LVL_0 + NUM_RCU_LVL_1 + NUM_RCU_LVL_2)
#define RCU_MAX_CPUS 8192

/* gp_flags */
#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2
#define RCU_GP_FLAG_OVLD 0x4

/* gp_state */
#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_ONOFF 3
#define RCU_GP_INIT 4
#define RCU_GP_WAIT_FQS 5
#define RCU_GP_DOING_FQS 6
#define RCU_GP_CLEANUP 7
#define RCU_GP_CLEANED 8

/* rcu_cpu_kthread_status */
#define RCU_KTHREAD_RUNNING 1
#define RCU_KTHREAD_WAITING 2
#define RCU_KTHREAD_OFFCPU 3
#define RCU_KTHREAD_YIELDING 4

/* Deferred wake-up levels of the offloading threads. */
#define RCU_NOCB_WAKE_NOT 0
#define RCU_NOCB_WAKE_BYPASS 1
#define RCU_NOCB_WAKE_LAZY 2
#define RCU_NOCB_WAKE 3
#define RCU_NOCB_WAKE_FORCE 4

/* The RCU softirq. */
#define RCU_SOFTIRQ 9

/* Tick dependency bits RCU sets. */
#define TICK_DEP_BIT_RCU 4
#define TICK_DEP_BIT_RCU_EXP 5

struct rcu_node;

/* A work item for one expedited grace period (per node or for the driver). */
struct rcu_exp_work {
	unsigned long rew_s;
	struct rcu_kwork rew_work;
};

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	struct rcu_kworker *exp_kworker;
	unsigned long cbovldmask;
	unsigned long ffmask;
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks;
	struct rcu_node *parent;
	struct list_head blkd_tasks;
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	/* Present for diagnostics; nothing boosts readers in this system. */
	struct list_head *boost_tasks;
	struct rt_mutex *boost_mtx;
	unsigned long boost_time;
	struct task_struct *boost_kthread_task;
	unsigned int boost_kthread_status;
	unsigned long n_boosts;
	struct mutex kthread_mutex;
	struct rcu_swait_queue nocb_gp_wq[2];
	raw_spinlock_t fqslock;
	spinlock_t exp_lock;
	unsigned long exp_seq_rq;
	struct rcu_swait_queue exp_wq[4];
	struct rcu_exp_work rew;
	bool exp_need_flush;
	raw_spinlock_t exp_poll_lock;
	unsigned long exp_seq_poll_rq;
	struct work_struct exp_poll_wq;
};

union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

struct rcu_snap_record {
	unsigned long gp_seq;
	u64 cputime_irq;
	u64 cputime_softirq;
	u64 cputime_system;
	unsigned long nr_hardirqs;
	unsigned int nr_softirqs;
	unsigned long long nr_csw;
	unsigned long jiffies;
};

struct rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool cpu_started;
	bool gpwrap;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;
	struct irq_work defer_qs_iw;
	int defer_qs_iw_pending;
	struct work_struct strict_work;
	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_force_qs_snap;
	long blimit;
	int watching_snap;
	bool rcu_need_heavy_qs;
	bool rcu_urgent_qs;
	bool rcu_forced_tick;
	bool rcu_forced_tick_exp;
	unsigned long barrier_seq_snap;
	struct rcu_head barrier_head;
	int exp_watching_snap;

	/* Callback offloading. */
	struct rcu_swait_queue nocb_cb_wq;
	struct rcu_swait_queue nocb_state_wq;
	struct task_struct *nocb_gp_kthread;
	raw_spinlock_t nocb_lock;
	int nocb_defer_wakeup;
	struct rcu_timer nocb_timer;
	unsigned long nocb_gp_adv_time;
	struct mutex nocb_gp_kthread_mutex;
	raw_spinlock_t nocb_bypass_lock;
	struct rcu_cblist nocb_bypass;
	unsigned long nocb_bypass_first;
	unsigned long nocb_nobypass_last;
	int nocb_nobypass_count;
	raw_spinlock_t nocb_gp_lock;
	u8 nocb_gp_sleep;
	u8 nocb_gp_bypass;
	u8 nocb_gp_gp;
	unsigned long nocb_gp_seq;
	unsigned long nocb_gp_loops;
	struct rcu_swait_queue nocb_gp_wq;
	bool nocb_cb_sleep;
	struct task_struct *nocb_cb_kthread;
	struct list_head nocb_head_rdp;
	struct list_head nocb_entry_rdp;
	struct rcu_data *nocb_toggling_rdp;
	struct rcu_data *nocb_gp_rdp;

	struct task_struct *rcu_cpu_kthread_task;
	unsigned int rcu_cpu_kthread_status;
	char rcu_cpu_has_work;
	unsigned long rcuc_activity;

	unsigned int softirq_snap;
	struct irq_work rcu_iw;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_state;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_state;
	unsigned long last_fqs_resched;
	unsigned long last_sched_clock;
	struct rcu_snap_record snap_record;
	long lazy_len;
	int cpu;
};

/* The wait-heads that mark the batches of direct synchronous waiters. */
#define SR_NORMAL_GP_WAIT_HEAD_MAX 5
/* Waiters woken by the grace-period thread itself; the rest by a work item. */
#define SR_MAX_USERS_WAKE_FROM_GP 5

struct sr_wait_node {
	atomic_t inuse;
	struct rcu_head node;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS + 1];
	int ncpus;
	int n_online_cpus;
	unsigned long gp_seq;
	unsigned long gp_max;
	struct task_struct *gp_kthread;
	struct rcu_swait_queue gp_wq;
	short gp_flags;
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	unsigned long gp_seq_polled;
	unsigned long gp_seq_polled_snap;
	unsigned long gp_seq_polled_exp_snap;
	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct rcu_completion barrier_completion;
	unsigned long barrier_sequence;
	raw_spinlock_t barrier_lock;
	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct rcu_swait_queue expedited_wq;
	int ncpus_snap;
	u8 cbovld;
	u8 cbovldnext;
	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	int nr_fqs_jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	const char *name;
	char abbr;
	raw_spinlock_t ofl_lock;
	struct rcu_head *srs_next;
	struct rcu_head *srs_wait_tail;
	struct rcu_head *srs_done_tail;
	struct sr_wait_node srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX];
	struct work_struct srs_cleanup_work;
	atomic_t srs_cleanups_pending;
	struct mutex nocb_mutex;
	int nocb_is_setup;
};

extern "C" {
extern struct rcu_state rcu_state;
extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;
extern int rcu_scheduler_fully_active;
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern long qovld;
extern long qovld_calc;
extern bool use_softirq;
extern bool enable_rcu_lazy;
extern int kthread_prio;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern int gp_preinit_delay;
extern int gp_init_delay;
extern int gp_cleanup_delay;
extern bool rcu_kick_kthreads;
extern int nohz_full_patience_delay;
extern int nohz_full_patience_delay_jiffies;
extern struct rcu_kworker *rcu_exp_gp_kworker;
extern int rcu_cpu_stall_cputime;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern int rcu_normal_wake_from_gp;

struct rcu_data *rcu_data_of(int cpu);
void rcu_init_geometry(void);
void rcutree_affinity_setting(unsigned int cpu, int outgoing);
int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu);

bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_advance_cbs_nowake(struct rcu_node *rnp, struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
void note_gp_changes(struct rcu_data *rdp);
bool rcu_gp_in_progress(void);
void rcu_gp_kthread_wake(void);
void swake_up_one_online(struct rcu_swait_queue *wq);

/* Grace-period thread steps. */
bool rcu_gp_init(void);
void rcu_gp_fqs_loop(void);
void rcu_gp_fqs(bool first_time);
void rcu_gp_cleanup(void);
int rcu_gp_kthread(void *unused);
bool rcu_gp_should_stop(void);
void rcu_gp_kthread_stop(void);
void force_qs_rnp(int (*f)(struct rcu_data *rdp));
int rcu_watching_snap_save(struct rcu_data *rdp);
int rcu_watching_snap_recheck(struct rcu_data *rdp);
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf);
void rcu_disable_urgency_upon_qs(struct rcu_data *rdp);
void rcu_gp_slow(int delay);
void rcu_gp_slow_register(atomic_t *rgssp);
void rcu_gp_slow_unregister(atomic_t *rgssp);
void rcu_gp_set_torture_wait(int duration);
void adjust_jiffies_till_sched_qs(void);
int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp);
int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp);

/* Quiescent states and callbacks on the current CPU. */
void rcu_qs(void);
void rcu_core(void);
void rcu_core_si(void);
void invoke_rcu_core(void);
void rcu_do_batch(struct rcu_data *rdp);
void rcu_check_quiescent_state(struct rcu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps,
		       unsigned long flags);
bool rcu_is_cpu_rrupt_from_idle(void);
void __call_rcu_common(struct rcu_head *head, rcu_callback_t func, bool lazy);
void rcu_synchronize_before_scheduler(void);
void __synchronize_rcu(void);
void synchronize_rcu_normal(void);
void __rcu_barrier(void);
void rcu_barrier_entrain(struct rcu_data *rdp);
bool rcu_sr_normal_gp_init(void);
void rcu_sr_normal_gp_cleanup(void);
void rcu_sr_normal_gp_cleanup_work(struct work_struct *work);
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
int rcu_cpu_kthread_should_run(unsigned int cpu);
void rcu_cpu_kthread(unsigned int cpu);
void rcu_cpu_kthread_setup(unsigned int cpu);
void rcu_cpu_kthread_park(unsigned int cpu);

/* Preemptible readers. */
void rcu_preempt_deferred_qs(struct task_struct *t);
void rcu_preempt_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags);
void rcu_preempt_deferred_qs_handler(struct irq_work *iwp);
bool rcu_preempt_need_deferred_qs(struct task_struct *t);
bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);
bool rcu_preempt_has_tasks(struct rcu_node *rnp);
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp);
void rcu_flavor_sched_clock_irq(int user);
void strict_work_handler(struct work_struct *work);
void dump_blkd_tasks(struct rcu_node *rnp, int ncheck);

/* Expedited grace periods. */
void rcu_report_exp_rdp(struct rcu_data *rdp);
void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake);
void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags);
void rcu_exp_handler(void *unused);
void rcu_spawn_rnp_kthreads(struct rcu_node *rnp);
void rcu_start_exp_gp_kworker(void);
void sync_rcu_do_polled_gp(struct work_struct *wp);
bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp);
void rcu_exp_print_stall(unsigned long jiffies_start);

/* Stall detection. */
void check_cpu_stall(struct rcu_data *rdp);
void record_gp_stall_check_time(void);
void rcu_iw_handler(struct irq_work *iwp);
bool rcu_stall_is_suppressed(void);
void rcu_check_stall_panic(void);
void rcu_stall_kick_kthreads(void);

/* Callback offloading. */
bool rcu_nocb_flush_bypass(struct rcu_data *rdp, struct rcu_head *rhp, unsigned long j, bool lazy);
bool call_rcu_nocb(struct rcu_data *rdp, struct rcu_head *head, rcu_callback_t func,
		   unsigned long flags, bool lazy);
void __call_rcu_nocb_wake(struct rcu_data *rdp, bool was_alldone, unsigned long flags);
bool do_nocb_deferred_wakeup(struct rcu_data *rdp);
bool rcu_nocb_need_deferred_wakeup(struct rcu_data *rdp, int level);
void rcu_spawn_cpu_nocb_kthread(int cpu);
void rcu_boot_init_nocb_percpu_data(struct rcu_data *rdp);
void rcu_nocb_lock(struct rcu_data *rdp);
void rcu_nocb_unlock(struct rcu_data *rdp);
void rcu_nocb_unlock_irqrestore(struct rcu_data *rdp, unsigned long flags);
void show_rcu_nocb_state(struct rcu_data *rdp);

/* kvfree batching. */
void kfree_rcu_batch_init(void);
}

static inline struct rcu_node *rcu_get_root(void)
{
	return &rcu_state.node[0];
}

#define rcu_first_leaf_node() (rcu_state.level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rnp) ((rnp)->level == rcu_num_lvls - 1)
#define rcu_is_last_leaf_node(rnp) ((rnp) == &rcu_state.node[rcu_num_nodes - 1])
#define rcu_for_each_node_breadth_first(rnp)                                   \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp)                                            \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu)                              \
	for ((cpu) = (rnp)->grplo; (cpu) <= (rnp)->grphi; (cpu)++)
/* CPU numbers of the bits set in a leaf mask. */
#define for_each_leaf_node_cpu_mask(rnp, cpu, mask)                            \
	for ((cpu) = (rnp)->grplo; (cpu) <= (rnp)->grphi; (cpu)++)             \
		if ((mask) & (1UL << ((cpu) - (rnp)->grplo)))
#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->grplo))

#define RCU_NSEC_PER_MSEC 1000000L
#define RCU_NSEC_PER_SEC 1000000000L
#define RCU_MSEC_PER_SEC 1000

/* Milliseconds to jiffies, rounded up. */
static inline unsigned long rcu_msecs_to_jiffies(unsigned long ms)
{
	return (ms * HZ + RCU_MSEC_PER_SEC - 1) / RCU_MSEC_PER_SEC;
}

static inline unsigned long rcu_jiffies_to_msecs(unsigned long j)
{
	return j * (RCU_MSEC_PER_SEC / HZ);
}

/* Preemption and bottom-half disable counts of the preemption count. */
#define PREEMPT_MASK_LOW16 0xffff

/* CPUs of a leaf that are online for RCU now. */
static inline unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->qsmaskinitnext);
}

static inline bool rcu_rdp_cpu_online(struct rcu_data *rdp)
{
	return !!(rdp->grpmask & rcu_rnp_online_cpus(rdp->mynode));
}

static inline struct rcu_data *this_rcu_data(void)
{
	return rcu_data_of(smp_processor_id());
}

/* Node locks: every acquisition is followed by a full barrier, so that a
 * lock hand-off between CPUs orders everything either CPU did. */
#define raw_spin_lock_rcu_node(rnp)                                            \
	do {                                                                   \
		raw_spin_lock(&(rnp)->lock);                                   \
		smp_mb();                                                      \
	} while (0)
#define raw_spin_unlock_rcu_node(rnp) raw_spin_unlock(&(rnp)->lock)
#define raw_spin_lock_irq_rcu_node(rnp)                                        \
	do {                                                                   \
		raw_spin_lock_irq(&(rnp)->lock);                               \
		smp_mb();                                                      \
	} while (0)
#define raw_spin_unlock_irq_rcu_node(rnp) raw_spin_unlock_irq(&(rnp)->lock)
#define raw_spin_lock_irqsave_rcu_node(rnp, flags)                             \
	do {                                                                   \
		raw_spin_lock_irqsave(&(rnp)->lock, flags);                    \
		smp_mb();                                                      \
	} while (0)
#define raw_spin_unlock_irqrestore_rcu_node(rnp, flags)                        \
	raw_spin_unlock_irqrestore(&(rnp)->lock, flags)

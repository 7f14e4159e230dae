/*
 * Tasks RCU: the per-flavour record and its per-CPU callback queues,
 * shared by the classic, rude and trace flavours.
 */
#pragma once

#include <kavro/completion.h>
#include <kavro/mutex.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcuwait.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

struct rcu_tasks;
typedef void (*rcu_tasks_gp_func_t)(struct rcu_tasks *rtp);
typedef void (*pregp_func_t)(struct list_head *hop);
typedef void (*pertask_func_t)(struct task_struct *t, struct list_head *hop);
typedef void (*postscan_func_t)(struct list_head *hop);
typedef void (*holdouts_func_t)(struct list_head *hop, bool ndrpt, bool *frptp);
typedef void (*postgp_func_t)(struct rcu_tasks *rtp);

struct rcu_tasks_percpu {
	struct rcu_segcblist cblist;
	raw_spinlock_t lock;
	unsigned long rtp_jiffies;
	unsigned long rtp_n_lock_retries;
	/* Stands for the lazy timer until timers exist: runs when due. */
	struct delayed_work lazy_timer;
	unsigned int urgent_gp;
	struct work_struct rtp_work;
	struct rcu_head barrier_q_head;
	struct list_head rtp_blkd_tasks;
	struct list_head rtp_exit_list;
	int cpu;
	int index;
	struct rcu_tasks *rtpp;
};

struct rcu_tasks {
	struct rcuwait cbs_wait;
	raw_spinlock_t cbs_gbl_lock;
	struct mutex tasks_gp_mutex;
	int gp_state;
	int gp_sleep;
	int init_fract;
	unsigned long gp_jiffies;
	unsigned long gp_start;
	unsigned long tasks_gp_seq;
	unsigned long n_ipis;
	unsigned long n_ipis_fails;
	struct task_struct *kthread_ptr;
	unsigned long lazy_jiffies;
	rcu_tasks_gp_func_t gp_func;
	pregp_func_t pregp_func;
	pertask_func_t pertask_func;
	postscan_func_t postscan_func;
	holdouts_func_t holdouts_func;
	postgp_func_t postgp_func;
	call_rcu_func_t call_func;
	unsigned int wait_state;
	/* Indexed by CPU number; allocated by the queue set-up. */
	struct rcu_tasks_percpu *rtpcpu;
	struct rcu_tasks_percpu **rtpcp_array;
	int percpu_enqueue_shift;
	int percpu_enqueue_lim;
	int percpu_dequeue_lim;
	unsigned long percpu_dequeue_gpseq;
	struct mutex barrier_q_mutex;
	atomic_t barrier_q_count;
	struct completion barrier_q_completion;
	unsigned long barrier_q_seq;
	unsigned long barrier_q_start;
	const char *name;
	const char *kname;
};

/* Grace-period states (gp_state). */
#define RTGS_INIT 0
#define RTGS_WAIT_WAIT_CBS 1
#define RTGS_WAIT_GP 2
#define RTGS_PRE_WAIT_GP 3
#define RTGS_SCAN_TASKLIST 4
#define RTGS_POST_SCAN_TASKLIST 5
#define RTGS_WAIT_SCAN_HOLDOUTS 6
#define RTGS_SCAN_HOLDOUTS 7
#define RTGS_POST_GP 8
#define RTGS_WAIT_READERS 9
#define RTGS_INVOKE_CBS 10
#define RTGS_WAIT_CBS 11

extern "C" {
extern struct rcu_tasks rcu_tasks;
extern struct rcu_tasks rcu_tasks_rude;
extern struct rcu_tasks rcu_tasks_trace;
extern int rcu_task_cpu_ids;
extern bool rcu_task_cb_adjust;
extern int rcu_task_enqueue_lim;
extern int rcu_task_contend_lim;
extern int rcu_task_collapse_lim;
extern int rcu_task_lazy_lim;
extern int rcu_tasks_lazy_ms;
extern int rcu_task_stall_info;
extern int rcu_task_ipi_delay;

void cblist_init_generic(struct rcu_tasks *rtp);
void rcu_tasks_one_gp(struct rcu_tasks *rtp, bool midboot);
int rcu_tasks_kthread(void *arg);
/* The thread's set-up before its first pass (lazy timers, publication). */
void rcu_tasks_kthread_prepare(struct rcu_tasks *rtp);
const char *tasks_gp_state_getname(struct rcu_tasks *rtp);
}

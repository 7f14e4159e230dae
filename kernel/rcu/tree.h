/*
 * Tree RCU state: one global record, a tree of nodes whose leaves each
 * cover a range of CPUs, and one record per CPU. Quiescent states are
 * reported at the leaves and propagate towards the root.
 */
#pragma once

#include <kavro/rcu_segcblist.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

#include "rcu.h"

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

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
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
	raw_spinlock_t fqslock;
};

union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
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
	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_force_qs_snap;
	long blimit;
	unsigned long barrier_seq_snap;
	struct rcu_head barrier_head;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_state;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_state;
	unsigned long last_fqs_resched;
	unsigned long last_sched_clock;
	int cpu;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS + 1];
	int ncpus;
	int n_online_cpus;
	unsigned long gp_seq;
	unsigned long gp_max;
	struct task_struct *gp_kthread;
	struct rcuwait gp_wq;
	short gp_flags;
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	unsigned long gp_seq_polled;
	unsigned long gp_seq_polled_snap;
	unsigned long barrier_sequence;
	raw_spinlock_t barrier_lock;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	const char *name;
	char abbr;
	raw_spinlock_t ofl_lock;
};

extern "C" {
extern struct rcu_state rcu_state;
extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern int rcu_scheduler_fully_active;

struct rcu_data *rcu_data_of(int cpu);
void rcu_init_geometry(void);
void rcu_init(void);
void rcu_scheduler_starting(void);
int rcutree_prepare_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
void note_gp_changes(struct rcu_data *rdp);
bool rcu_gp_in_progress(void);
unsigned long rcu_get_gp_seq(void);
void rcu_gp_kthread_wake(void);

/* Grace-period thread steps. */
bool rcu_gp_init(void);
void rcu_gp_cleanup(void);
int rcu_gp_kthread(void *unused);
bool rcu_gp_should_stop(void);
void rcu_gp_kthread_stop(void);

/* Quiescent states and callbacks on the current CPU. */
void rcu_qs(void);
void rcu_core(void);
void __call_rcu_common(struct rcu_head *head, rcu_callback_t func, bool lazy);
void rcu_synchronize_before_scheduler(void);
}

#define rcu_first_leaf_node() (rcu_state.level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rnp) ((rnp)->level == rcu_num_lvls - 1)
#define rcu_for_each_node_breadth_first(rnp)                                   \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp)                                            \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)

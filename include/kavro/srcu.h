/*
 * Sleepable RCU: readers may sleep. Each domain has its own readers, grace
 * periods and callbacks. Readers count entries and exits on per-CPU
 * counters in two halves selected by an index; an updater waits until the
 * half new readers no longer use drains, flips the index, and waits for
 * the other. A domain starts with one callback list and grows a node tree
 * shaped like tree RCU's when it sees lock contention or a large machine.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/cache.h>
#include <kavro/completion.h>
#include <kavro/mutex.h>
#include <kavro/percpu-defs.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

struct srcu_node;
struct srcu_struct;

/* One per possible CPU: reader counters and this CPU's callbacks. */
struct srcu_data {
	atomic_long_t srcu_lock_count[2];
	atomic_long_t srcu_unlock_count[2];
	int srcu_nmi_safety;

	/*
	 * Padding puts `lock` on its own cache line, apart from the counters
	 * the readers write, when the array starts on a line.
	 */
	char __pad_counters[L1_CACHE_BYTES - 4 * sizeof(atomic_long_t) - sizeof(int)];
	spinlock_t lock;
	struct rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	/* The delay timer: when it fires it queues `work`. */
	struct delayed_work delay_work;
	struct work_struct work;
	struct rcu_head srcu_barrier_head;
	struct srcu_node *mynode;
	unsigned long grpmask;
	int cpu;
	struct srcu_struct *ssp;
};

/* The node tree; index 0 is the root. */
struct srcu_node {
	spinlock_t lock;
	unsigned long srcu_have_cbs[4];
	unsigned long srcu_data_have_cbs[4];
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_node *srcu_parent;
	int grplo;
	int grphi;
};

/* Size states. */
#define SRCU_SIZE_SMALL 0
#define SRCU_SIZE_ALLOC 1
#define SRCU_SIZE_WAIT_BARRIER 2
#define SRCU_SIZE_WAIT_CALL 3
#define SRCU_SIZE_WAIT_CBS1 4
#define SRCU_SIZE_WAIT_CBS2 5
#define SRCU_SIZE_WAIT_CBS3 6
#define SRCU_SIZE_WAIT_CBS4 7
#define SRCU_SIZE_BIG 8

/* Grace-period phases of srcu_gp_seq. */
#define SRCU_STATE_IDLE 0
#define SRCU_STATE_SCAN1 1
#define SRCU_STATE_SCAN2 2

#define SRCU_MAX_LEVELS 4

/* Update-side state, one per domain. */
struct srcu_usage {
	struct srcu_node *node;
	struct srcu_node *level[SRCU_MAX_LEVELS];
	int srcu_size_state;
	struct mutex srcu_cb_mutex;
	spinlock_t lock;
	struct mutex srcu_gp_mutex;
	unsigned long srcu_gp_seq;
	/* Its phase bits double as the not-yet-initialised mark of a static domain. */
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_gp_start;
	unsigned long srcu_last_gp_end;
	unsigned long srcu_size_jiffies;
	unsigned long srcu_n_lock_retries;
	unsigned long srcu_n_exp_nodelay;
	bool sda_is_static;
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	struct completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	unsigned long reschedule_jiffies;
	unsigned long reschedule_count;
	struct delayed_work work;
	struct srcu_struct *srcu_ssp;
};

struct srcu_struct {
	unsigned int srcu_idx;
	/* Indexed by CPU number. */
	struct srcu_data *sda;
	struct {
	} dep_map;
	struct srcu_usage *srcu_sup;
};

/* The counters of a new domain start 100 grace periods before the wrap. */
#define SRCU_GP_SEQ_INITIAL_VAL ((unsigned long)-400)
/* Phase 3 of the initial value: a static domain not yet initialised. */
#define SRCU_GP_SEQ_INITIAL_VAL_UNINIT ((unsigned long)-401)

/*
 * Statically defined domains: the srcu_struct, its per-CPU data
 * <name>_srcu_data and its update-side record <name>_srcu_usage. The rest
 * is set up at first use.
 */
#define __SRCU_USAGE_INIT(name)                                                \
	{                                                                      \
		.srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL,                        \
		.srcu_gp_seq_needed = SRCU_GP_SEQ_INITIAL_VAL_UNINIT,          \
		.srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL,             \
	}

#define __DEFINE_SRCU(name, qualifier)                                         \
	static DEFINE_PER_CPU(struct srcu_data, name##_srcu_data);                               \
	static struct srcu_usage name##_srcu_usage = __SRCU_USAGE_INIT(name##_srcu_usage); \
	qualifier struct srcu_struct name = {0, &name##_srcu_data, {}, &name##_srcu_usage}

#define DEFINE_SRCU(name) __DEFINE_SRCU(name, )
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

extern "C" {
[[nodiscard]] int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);
bool srcu_readers_active(struct srcu_struct *ssp);
void srcu_init(void);
int srcu_bootup_announce(void);
int init_srcu_module_notifier(void);

/* Boot parameters ("srcutree."). */
extern unsigned long exp_holdoff;
extern unsigned long counter_wrap_check;
extern int convert_to_big;
extern int big_cpu_lim;
extern int small_contention_lim;
extern unsigned long srcu_retry_check_delay;
extern unsigned long srcu_max_nodelay_phase;
extern unsigned long srcu_max_nodelay;
}

static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	return __srcu_read_lock(ssp);
}

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	__srcu_read_unlock(ssp, idx);
}

#define srcu_dereference(p, ssp) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)

/* Scoped read-side section. */
class SrcuReadGuard {
public:
	explicit SrcuReadGuard(struct srcu_struct *ssp) : ssp_(ssp), idx_(srcu_read_lock(ssp)) {}
	~SrcuReadGuard() { srcu_read_unlock(ssp_, idx_); }
	SrcuReadGuard(const SrcuReadGuard &) = delete;
	SrcuReadGuard &operator=(const SrcuReadGuard &) = delete;

private:
	struct srcu_struct *ssp_;
	int idx_;
};

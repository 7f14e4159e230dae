/*
 * Read-copy update: the reader side and the callback interface. A reader
 * only counts its nesting in its task, so it may be preempted; a grace
 * period has passed once every CPU has been seen outside a reader and
 * every reader preempted before it began has left. Publication is a release
 * store and reading a published pointer an acquire load, so a reader that
 * sees a pointer also sees what was written before it was published.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/preempt.h>
#include <kavro/types.h>

typedef void (*rcu_callback_t)(struct rcu_head *head);

extern "C" {
void call_rcu(struct rcu_head *head, rcu_callback_t func);
void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
void rcu_barrier(void);
void kvfree_call_rcu(struct rcu_head *head, void *ptr);
void kvfree_rcu_barrier(void);
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
}

/* A full polled cookie: normal and expedited grace-period numbers. */
struct rcu_gp_oldstate {
	unsigned long rgos_norm;
	unsigned long rgos_exp;
};

extern "C" {
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
unsigned long start_poll_synchronize_rcu_expedited(void);
void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
bool rcu_is_watching(void);
}

/* Boot phases as RCU sees them (`rcu_scheduler_active`). */
#define RCU_SCHEDULER_INACTIVE 0 /* one task; synchronous waits return at once */
#define RCU_SCHEDULER_INIT 1     /* the scheduler is starting */
#define RCU_SCHEDULER_RUNNING 2

/* A polled-grace-period cookie that always reads as completed. */
#define RCU_GET_STATE_COMPLETED 0x1

struct rcu_synchronize;
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

extern "C" {
extern int rcu_scheduler_active;
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;

bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
void rcu_async_hurry(void);
void rcu_async_relax(void);
bool rcu_async_should_hurry(void);
bool rcu_inkernel_boot_has_ended(void);
void rcu_end_inkernel_boot(void);
int rcu_set_runtime_mode(void);
unsigned long get_completed_synchronize_rcu(void);
void rcupdate_announce_bootup_oddness(void);
void wakeme_after_rcu(struct rcu_head *head);
void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array);
void rcu_early_boot_tests(void);
void rcu_test_sync_prims(void);
}

static __always_inline void rcu_read_lock(void)
{
	__rcu_read_lock();
}

static __always_inline void rcu_read_unlock(void)
{
	__rcu_read_unlock();
}

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

/* Frees ptr, which embeds an rcu_head named rhf, after a grace period. */
#define kfree_rcu(ptr, rhf) kvfree_call_rcu(&((ptr)->rhf), (void *)(ptr))

/* A scoped RCU read-side section. */
class [[nodiscard]] RcuReadGuard {
public:
	RcuReadGuard() { rcu_read_lock(); }
	~RcuReadGuard() { rcu_read_unlock(); }
	RcuReadGuard(const RcuReadGuard &) = delete;
	RcuReadGuard &operator=(const RcuReadGuard &) = delete;
};

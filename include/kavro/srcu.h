/*
 * Sleepable RCU: readers may sleep. Each domain has its own readers and
 * grace periods. Readers count entries and exits on per-CPU counters in
 * two halves selected by an index; an updater waits until the half new
 * readers no longer use drains, flips the index, and waits for the other.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/mutex.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct srcu_data {
	atomic_long_t srcu_lock_count[2];
	atomic_long_t srcu_unlock_count[2];
	int srcu_nmi_safety;
	int cpu;
	struct srcu_struct *ssp;
};

/* Size states. */
#define SRCU_SIZE_SMALL 0
#define SRCU_SIZE_ALLOC 1
#define SRCU_SIZE_WAIT_BARRIER 2
#define SRCU_SIZE_WAIT_CALL 3
#define SRCU_SIZE_BIG 8

/* Grace-period phases of srcu_gp_seq. */
#define SRCU_STATE_IDLE 0
#define SRCU_STATE_SCAN1 1
#define SRCU_STATE_SCAN2 2

struct srcu_usage {
	int srcu_size_state;
	struct mutex srcu_cb_mutex;
	raw_spinlock_t lock;
	struct mutex srcu_gp_mutex;
	unsigned long srcu_gp_seq;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	unsigned long srcu_gp_start;
	unsigned long srcu_last_gp_end;
	unsigned long srcu_n_exp_nodelay;
	bool sda_is_static;
	struct srcu_struct *srcu_ssp;
};

struct srcu_struct {
	unsigned int srcu_idx;
	struct srcu_data *sda;
	struct srcu_usage *srcu_sup;
};

/* The counters of a new domain start 100 grace periods before the wrap. */
#define SRCU_GP_SEQ_INITIAL_VAL ((unsigned long)-400)

extern "C" {
[[nodiscard]] int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
bool srcu_readers_active(struct srcu_struct *ssp);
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

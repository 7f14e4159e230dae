/*
 * Approximate per-CPU counters: each CPU gathers small deltas privately
 * and folds them into the shared 64-bit total once they reach the batch,
 * so a quick read is off by at most about batch x CPUs.
 */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/list.h>
#include <kavro/percpu.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	struct list_head list;
	s32 *counters;
};

extern "C" {
extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
					     u32 nr_counters, struct lock_class_key *key);
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch);
void percpu_counter_sync(struct percpu_counter *fbc);
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
}

[[nodiscard]] static inline int percpu_counter_init_many(struct percpu_counter *fbc, s64 value,
							 gfp_t gfp, u32 nr_counters)
{
	return __percpu_counter_init_many(fbc, value, gfp, nr_counters, nullptr);
}

[[nodiscard]] static inline int percpu_counter_init(struct percpu_counter *fbc, s64 value, gfp_t gfp)
{
	return __percpu_counter_init_many(fbc, value, gfp, 1, nullptr);
}

static inline void percpu_counter_destroy(struct percpu_counter *fbc)
{
	percpu_counter_destroy_many(fbc, 1);
}

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}

static inline bool percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount)
{
	return __percpu_counter_limited_add(fbc, limit, amount, percpu_counter_batch);
}

static inline void percpu_counter_inc(struct percpu_counter *fbc)
{
	percpu_counter_add(fbc, 1);
}

static inline void percpu_counter_dec(struct percpu_counter *fbc)
{
	percpu_counter_add(fbc, -1);
}

static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add(fbc, -amount);
}

/* The shared total alone: cheap, and off by up to about batch x CPUs. */
static inline s64 percpu_counter_read(struct percpu_counter *fbc)
{
	return __atomic_load_n(&fbc->count, __ATOMIC_RELAXED);
}

/* As above, never negative: a rough total may dip below zero. */
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = percpu_counter_read(fbc);
	return ret >= 0 ? ret : 0;
}

static inline s64 percpu_counter_sum(struct percpu_counter *fbc)
{
	return __percpu_counter_sum(fbc);
}

static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
	return fbc->counters != nullptr;
}

/*
 * Grace-period sequence numbers: a counter in the upper bits and a phase
 * in the two low bits (0 idle, 1 in progress). Every comparison is in
 * wrap-around order, so the counter may wrap freely.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/types.h>

#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)

/* Starting value: 300 grace periods before the counter wraps. */
#define RCU_SEQ_GP_START ((unsigned long)-1200)

#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (unsigned long)((a) - (b)))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (unsigned long)((a) - (b)))

static inline unsigned long rcu_seq_ctr(unsigned long s)
{
	return s >> RCU_SEQ_CTR_SHIFT;
}

static inline int rcu_seq_state(unsigned long s)
{
	return (int)(s & RCU_SEQ_STATE_MASK);
}

static inline unsigned long rcu_seq_current(unsigned long *sp)
{
	return READ_ONCE(*sp);
}

/* Warnings of the sequence helpers, counted for tests and diagnostics. */
extern "C" unsigned long rcu_seq_warnings;

static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (rcu_seq_state(*sp) != 1)
		rcu_seq_warnings++;
}

static inline void rcu_seq_set_state(unsigned long *sp, int newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) + (unsigned long)newstate);
}

static inline unsigned long rcu_seq_endval(unsigned long *sp)
{
	return (*sp | RCU_SEQ_STATE_MASK) + 1;
}

static inline void rcu_seq_end(unsigned long *sp)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!rcu_seq_state(*sp))
		rcu_seq_warnings++;
	WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

/* The value *sp will hold once a grace period that starts after now has ended. */
static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	unsigned long s = (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return s;
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_GE(READ_ONCE(*sp), s);
}

/* Also true for a cookie taken more than one counter wrap ago. */
static inline bool rcu_seq_done_exact(unsigned long *sp, unsigned long s)
{
	unsigned long cur_s = READ_ONCE(*sp);
	return ULONG_CMP_GE(cur_s, s) ||
	       ULONG_CMP_LT(cur_s, s - 10);
}

static inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}

static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}

static inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}

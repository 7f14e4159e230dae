/*
 * Read-copy update: the reader side and the callback interface. Readers
 * are marked by disabling preemption; a grace period has passed once every
 * CPU has been seen outside such a section. Publication is a release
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
void synchronize_rcu(void);
void rcu_barrier(void);
void kvfree_call_rcu(struct rcu_head *head, void *ptr);
}

static __always_inline void rcu_read_lock(void)
{
	preempt_disable();
}

static __always_inline void rcu_read_unlock(void)
{
	preempt_enable();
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

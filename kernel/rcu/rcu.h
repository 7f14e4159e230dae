/* Declarations shared by the RCU flavours. */
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/rcuwait.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

/*
 * A one-shot wait used by synchronous grace-period waits: the waiter sleeps
 * until the callback marks it done. It plays the part of a completion
 * until the scheduler's completions exist.
 */
struct rcu_completion {
	raw_spinlock_t lock;
	unsigned int done;
	struct task_struct *waiter;
};

static inline void rcu_completion_init(struct rcu_completion *c)
{
	raw_spin_lock_init(&c->lock);
	c->done = 0;
	c->waiter = nullptr;
}

/* The lock keeps the waiter (and its record) in place until the wake-up is done. */
static inline void rcu_completion_complete(struct rcu_completion *c)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&c->lock, flags);
	c->done = 1;
	if (c->waiter)
		wake_up_process(c->waiter);
	raw_spin_unlock_irqrestore(&c->lock, flags);
}

static inline void rcu_completion_wait(struct rcu_completion *c, unsigned int state)
{
	raw_spin_lock_irq(&c->lock);
	c->waiter = current;
	while (!c->done) {
		set_current_state(state);
		raw_spin_unlock_irq(&c->lock);
		schedule();
		raw_spin_lock_irq(&c->lock);
	}
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&c->lock);
}

struct rcu_synchronize {
	struct rcu_head head;
	struct rcu_completion completion;
};

extern "C" {
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int rcu_task_stall_timeout;
extern int rcu_task_stall_info_mult;
}

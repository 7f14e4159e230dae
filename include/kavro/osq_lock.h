/*
 * Optimistic spin queue: admits one spinner at a time to watch a sleeping
 * lock's owner. Contenders queue on per-CPU nodes and may leave the queue
 * from the middle when they must reschedule.
 */
#pragma once

#include <kavro/types.h>

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; /* 1 once the predecessor has granted the queue head */
	int cpu;    /* encoded CPU number: CPU + 1 */
};

struct optimistic_spin_queue {
	/* Encoded CPU number of the last node; 0 when the queue is empty. */
	atomic_t tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED {{OSQ_UNLOCKED_VAL}}

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	__atomic_store_n(&lock->tail.counter, OSQ_UNLOCKED_VAL, __ATOMIC_RELAXED);
}

static inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return __atomic_load_n(&lock->tail.counter, __ATOMIC_RELAXED) != OSQ_UNLOCKED_VAL;
}

extern "C" {
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);
}

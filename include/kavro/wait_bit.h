/*
 * Waiting for a bit to clear or a variable to change, through one shared
 * table of wait-queue heads hashed by address: no head inside every
 * object, keys filter out unrelated waiters sharing a head.
 */
#pragma once

#include <kavro/bitops.h>
#include <kavro/sched.h>
#include <kavro/wait.h>

struct wait_bit_key {
	unsigned long *flags;
	int bit_nr;
	unsigned long timeout;
};

struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;
};

typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

extern "C" {
void wait_bit_init(void);
struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit);
struct wait_queue_head *__var_waitqueue(void *p);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f *action,
				    unsigned int mode, unsigned long timeout);
int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f *action,
				 unsigned int mode);
void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit);
void wake_up_bit(unsigned long *word, int bit);
void wake_up_var(void *var);
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
}

static inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	might_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned int mode)
{
	might_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned int mode, unsigned long timeout)
{
	might_resched();
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	might_resched();
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned int mode)
{
	might_resched();
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}

/* Clears a lock bit and wakes its waiters; the barrier pairs with prepare_to_wait's. */
static inline void clear_and_wake_up_bit(int bit, unsigned long *word)
{
	clear_bit_unlock(bit, word);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(word, bit);
}

/* Sleeps until `condition` holds; wake_up_var(var) re-tests it. */
#define wait_var_event(var, condition)                                         \
	do {                                                                   \
		might_resched();                                               \
		if (condition)                                                 \
			break;                                                 \
		struct wait_bit_queue_entry __wbq_entry;                       \
		struct wait_queue_head *__wq_head = __var_waitqueue(var);      \
		init_wait_var_entry(&__wbq_entry, var, 0);                     \
		for (;;) {                                                     \
			prepare_to_wait(__wq_head, &__wbq_entry.wq_entry,      \
					TASK_UNINTERRUPTIBLE);                 \
			if (condition)                                         \
				break;                                         \
			schedule();                                            \
		}                                                              \
		finish_wait(__wq_head, &__wbq_entry.wq_entry);                 \
	} while (0)

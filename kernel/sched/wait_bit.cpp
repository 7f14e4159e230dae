/*
 * Bit and variable waits over one shared table of 256 wait-queue heads:
 * the address (and bit) hashed by the 64-bit golden-ratio multiplier
 * picks the head, the key in every entry filters out the waiters of other
 * addresses that share it.
 */
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/sched.h>
#include <kavro/wait_bit.h>

#define WAIT_TABLE_BITS 8
#define WAIT_TABLE_SIZE (1 << WAIT_TABLE_BITS)
#define GOLDEN_RATIO_64 0x61C8864680B583EBull

static struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

static inline unsigned int hash_64(u64 val)
{
	return (unsigned int)((val * GOLDEN_RATIO_64) >> (64 - WAIT_TABLE_BITS));
}

extern "C" {

void __init wait_bit_init(void)
{
	for (int i = 0; i < WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(bit_wait_table + i);
}

struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit)
{
	u64 val = ((u64)(unsigned long)word << 6) | (u64)(s64)bit;

	return &bit_wait_table[hash_64(val)];
}

struct wait_queue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[hash_64((u64)(unsigned long)p)];
}

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wait_bit = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, key->flags))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wbq_entry = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	*wbq_entry = {};
	wbq_entry->key.flags = (unsigned long *)var;
	wbq_entry->key.bit_nr = -1;
	wbq_entry->wq_entry.flags = (unsigned int)flags;
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

static void init_wait_bit_entry(struct wait_bit_queue_entry *wbq_entry, unsigned long *word, int bit)
{
	wbq_entry->key.flags = word;
	wbq_entry->key.bit_nr = bit;
	wbq_entry->key.timeout = 0;
	wbq_entry->wq_entry.flags = 0;
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode)
{
	int ret = 0;

	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit(wbq_entry->key.bit_nr, wbq_entry->key.flags))
			ret = (*action)(&wbq_entry->key, (int)mode);
	} while (test_bit_acquire(wbq_entry->key.bit_nr, wbq_entry->key.flags) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode)
{
	int ret = 0;

	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit(wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
			ret = action(&wbq_entry->key, (int)mode);
			// A failed wait must not consume a wake-up meant for the
			// next locker: leave the queue now.
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!test_and_set_bit(wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		} else if (ret) {
			return ret;
		}
	}
}

int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_queue_head *wq_head = bit_waitqueue(word, bit);
	struct wait_bit_queue_entry wq_entry;

	init_wait_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit(wq_head, &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f *action,
				    unsigned int mode, unsigned long timeout)
{
	struct wait_queue_head *wq_head = bit_waitqueue(word, bit);
	struct wait_bit_queue_entry wq_entry;

	init_wait_bit_entry(&wq_entry, word, bit);
	wq_entry.key.timeout = jiffies + timeout;
	return __wait_on_bit(wq_head, &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_queue_head *wq_head = bit_waitqueue(word, bit);
	struct wait_bit_queue_entry wq_entry;

	init_wait_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit_lock(wq_head, &wq_entry, action, mode);
}

void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit)
{
	struct wait_bit_key key = {word, bit, 0};

	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(unsigned long *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void wake_up_var(void *var)
{
	__wake_up_bit(__var_waitqueue(var), (unsigned long *)var, -1);
}

int bit_wait(struct wait_bit_key *word, int mode)
{
	schedule();
	if (signal_pending_state((unsigned int)mode, current))
		return -EINTR;
	return 0;
}

int bit_wait_io(struct wait_bit_key *word, int mode)
{
	io_schedule();
	if (signal_pending_state((unsigned int)mode, current))
		return -EINTR;
	return 0;
}

int bit_wait_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);

	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	schedule_timeout((long)(word->timeout - now));
	if (signal_pending_state((unsigned int)mode, current))
		return -EINTR;
	return 0;
}

} // extern "C"

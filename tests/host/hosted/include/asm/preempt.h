/*
 * Hosted layer: each host thread has its own preemption count, a
 * thread-local word changed in line as the image's per-CPU count is. Host
 * threads are scheduled by the host, so no reschedule is ever pending.
 *
 * The operations name the variable instead of going through a pointer to
 * it. With the sanitizer's null checks GCC 12 (-O1) folds the check of a
 * thread-local's address into the flags of the add that forms the address
 * and may later turn that add into a lea, which sets no flags: the check
 * then reads the flags of the arithmetic before it, and a count that
 * dropped to 0 was reported as a store to a null pointer.
 */
#pragma once

extern constinit thread_local int hosted_preempt_count;

#define PREEMPT_NEED_RESCHED ((int)0x80000000)
#define PREEMPT_ENABLED 0
#define PREEMPT_DISABLED 1

/*
 * For the hosted layer's own interrupt and softirq entries. The address is
 * passed through an empty asm, so a dereference is checked with a plain
 * test rather than with the flags of the address arithmetic (see above).
 */
static inline int *preempt_count_ptr(void)
{
	int *p = &hosted_preempt_count;

	__asm__("" : "+r"(p));
	return p;
}

static inline int preempt_count(void)
{
	return hosted_preempt_count;
}

static inline void preempt_count_set(int pc)
{
	hosted_preempt_count = pc;
}

extern "C" void set_preempt_need_resched(void);
static inline void clear_preempt_need_resched(void) {}
static inline bool test_preempt_need_resched(void)
{
	return false;
}

static inline void __preempt_count_add(int val)
{
	hosted_preempt_count += val;
}

static inline void __preempt_count_sub(int val)
{
	hosted_preempt_count -= val;
}

static inline bool __preempt_count_dec_and_test(void)
{
	--hosted_preempt_count;
	return false;
}

static inline bool should_resched(int preempt_offset)
{
	return false;
}

/*
 * Hosted layer: each host thread has its own preemption count. Host
 * threads are scheduled by the host, so no reschedule is ever pending.
 */
#pragma once

extern "C" int *hosted_preempt_count_ptr(void);

#define PREEMPT_NEED_RESCHED ((int)0x80000000)
#define PREEMPT_ENABLED 0
#define PREEMPT_DISABLED 1

static inline int *preempt_count_ptr(void)
{
	return hosted_preempt_count_ptr();
}

static inline int preempt_count(void)
{
	return __atomic_load_n(preempt_count_ptr(), __ATOMIC_RELAXED);
}

static inline void preempt_count_set(int pc)
{
	*preempt_count_ptr() = pc;
}

extern "C" void set_preempt_need_resched(void);
static inline void clear_preempt_need_resched(void) {}
static inline bool test_preempt_need_resched(void)
{
	return false;
}

static inline void __preempt_count_add(int val)
{
	*preempt_count_ptr() += val;
}

static inline void __preempt_count_sub(int val)
{
	*preempt_count_ptr() -= val;
}

static inline bool __preempt_count_dec_and_test(void)
{
	--*preempt_count_ptr();
	return false;
}

static inline bool should_resched(int preempt_offset)
{
	return false;
}

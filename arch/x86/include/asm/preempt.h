/*
 * Where the running CPU keeps its preemption count.
 *
 * Bit 31 of the count is the CPU's need-resched indication, stored
 * inverted (clear = a reschedule is pending), so that "count reached zero
 * and a reschedule is pending" is the single test of a decrement to zero.
 */
#pragma once

#include <asm/percpu.h>

/* Each CPU's own count, in its per-CPU area. */
extern "C" int __preempt_count;

#define PREEMPT_NEED_RESCHED ((int)0x80000000)
#define PREEMPT_ENABLED PREEMPT_NEED_RESCHED
#define PREEMPT_DISABLED (1 + PREEMPT_ENABLED)

static inline int *preempt_count_ptr(void)
{
	return arch_raw_cpu_ptr(&__preempt_count);
}

static __always_inline int preempt_count(void)
{
	return arch_this_cpu_read(__preempt_count) & ~PREEMPT_NEED_RESCHED;
}

/* Replaces the count and keeps the pending-reschedule bit. */
static __always_inline void preempt_count_set(int pc)
{
	int old, new_;

	do {
		old = arch_this_cpu_read(__preempt_count);
		new_ = (old & PREEMPT_NEED_RESCHED) | (pc & ~PREEMPT_NEED_RESCHED);
	} while (!__sync_bool_compare_and_swap(preempt_count_ptr(), old, new_));
}

static __always_inline void set_preempt_need_resched(void)
{
	arch_this_cpu_and(__preempt_count, ~PREEMPT_NEED_RESCHED);
}

static __always_inline void clear_preempt_need_resched(void)
{
	arch_this_cpu_or(__preempt_count, PREEMPT_NEED_RESCHED);
}

static __always_inline bool test_preempt_need_resched(void)
{
	return !(arch_this_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
}

static __always_inline void __preempt_count_add(int val)
{
	arch_this_cpu_add(__preempt_count, val);
}

static __always_inline void __preempt_count_sub(int val)
{
	arch_this_cpu_add(__preempt_count, -val);
}

/* One instruction: true when the count is zero and a reschedule is pending. */
static __always_inline bool __preempt_count_dec_and_test(void)
{
	bool zero;

	asm volatile("decl %%gs:%0" : "+m"(__preempt_count), "=@ccz"(zero) : : "memory");
	return zero;
}

/* Whether the count is exactly `offset` with a reschedule pending. */
static __always_inline bool should_resched(int preempt_offset)
{
	return arch_this_cpu_read(__preempt_count) == preempt_offset;
}

/* Where the running CPU keeps its preemption count. */
#pragma once

/* One CPU runs until secondary CPUs are brought up; then this moves per-CPU. */
extern "C" int __preempt_count;

static inline int *preempt_count_ptr(void)
{
	return &__preempt_count;
}

/* Hosted layer: each host thread has its own preemption count. */
#pragma once

extern "C" int *hosted_preempt_count_ptr(void);

static inline int *preempt_count_ptr(void)
{
	return hosted_preempt_count_ptr();
}

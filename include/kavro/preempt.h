/*
 * Preemption control. Until the scheduler exists the boot task is the only
 * task and nothing preempts it; the count is kept so that the checks that
 * read it (printk's context tests, initcall balance checks) already work.
 */
#pragma once

#include <kavro/compiler.h>
#include <asm/preempt.h>

static __always_inline int preempt_count(void)
{
	return READ_ONCE(*preempt_count_ptr());
}

#define preempt_disable()                                                      \
	do {                                                                   \
		(*preempt_count_ptr())++;                                             \
		barrier();                                                     \
	} while (0)
#define preempt_enable()                                                       \
	do {                                                                   \
		barrier();                                                     \
		(*preempt_count_ptr())--;                                             \
	} while (0)
#define preempt_enable_no_resched() preempt_enable()
#define preempt_count_set(v) WRITE_ONCE(*preempt_count_ptr(), (v))

/*
 * Preemption control. The count lives per CPU (<asm/preempt.h>); dropping
 * it to zero with a reschedule pending preempts the running task.
 */
#pragma once

#include <kavro/compiler.h>
#include <asm/preempt.h>

extern "C" void preempt_schedule(void);

#define preempt_disable()                                                      \
	do {                                                                   \
		__preempt_count_add(1);                                        \
		barrier();                                                     \
	} while (0)
#define preempt_enable_no_resched()                                            \
	do {                                                                   \
		barrier();                                                     \
		__preempt_count_sub(1);                                        \
	} while (0)
#define preempt_enable()                                                       \
	do {                                                                   \
		barrier();                                                     \
		if (unlikely(__preempt_count_dec_and_test()))                  \
			preempt_schedule();                                    \
	} while (0)
#define preempt_count_inc() __preempt_count_add(1)
#define preempt_count_dec() __preempt_count_sub(1)
#define preempt_disable_notrace() preempt_disable()
#define preempt_enable_notrace() preempt_enable()
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

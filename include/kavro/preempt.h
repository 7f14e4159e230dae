/*
 * Preemption control. The count lives per CPU (<asm/preempt.h>); dropping
 * it to zero with a reschedule pending preempts the running task.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/preempt.h>

extern "C" {
void preempt_schedule(void);
void preempt_schedule_notrace(void);
/*
 * What the end of a preemption-disabled section calls with a reschedule
 * pending: preempt_schedule when the kernel preempts fully, a function
 * that does nothing in the other models (kernel/sched/preempt.cpp).
 */
extern void (*preempt_schedule_call)(void);
extern void (*preempt_schedule_notrace_call)(void);
}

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
			preempt_schedule_call();                               \
	} while (0)
#define preempt_count_inc() __preempt_count_add(1)
#define preempt_count_dec() __preempt_count_sub(1)
#define preempt_disable_notrace() preempt_disable()
#define preempt_enable_notrace()                                               \
	do {                                                                   \
		barrier();                                                     \
		if (unlikely(__preempt_count_dec_and_test()))                  \
			preempt_schedule_notrace_call();                       \
	} while (0)
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

/*
 * Preemption models: none (a task gives up the CPU only when it sleeps,
 * returns to user mode or reaches cond_resched), voluntary (also at
 * might_sleep) and full (also at the end of every preemption-disabled
 * section and on return from an interrupt to kernel code). Chosen with
 * "preempt=" at boot; voluntary otherwise.
 */
enum {
	preempt_dynamic_undefined = -1,
	preempt_dynamic_none = 0,
	preempt_dynamic_voluntary = 1,
	preempt_dynamic_full = 2,
};

struct preempt_notifier;

/* Called around the context switches of the task that registered them. */
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};

struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};

static inline void preempt_notifier_init(struct preempt_notifier *notifier, struct preempt_ops *ops)
{
	notifier->link.next = nullptr;
	notifier->link.pprev = nullptr;
	notifier->ops = ops;
}

extern "C" {
extern int preempt_dynamic_mode;
bool preempt_model_none(void);
bool preempt_model_voluntary(void);
bool preempt_model_full(void);
/* 0, 1 or 2 for "none", "voluntary" or "full"; -EINVAL otherwise. */
int sched_dynamic_mode(const char *str);
void sched_dynamic_update(int mode);
void sched_dynamic_klp_enable(void);
void sched_dynamic_klp_disable(void);
int klp_cond_resched(void);
/* The interrupt-exit check in the full model: preempts when it may. */
void raw_irqentry_exit_cond_resched(void);
void irqentry_exit_cond_resched(void);

/* Notifiers work while at least one user has counted itself in. */
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
/* Adds a notifier to the current task. */
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);
}

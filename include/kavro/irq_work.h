/* Work run soon in hard-interrupt context, queued from any context. */
#pragma once

#include <kavro/llist.h>
#include <kavro/smp_types.h>
#include <kavro/atomic.h>
#include <kavro/types.h>


struct irq_work {
	struct __call_single_node node;
	void (*func)(struct irq_work *);
	struct task_struct *irqwait;
};

#define IRQ_WORK_PENDING 0x01
#define IRQ_WORK_BUSY 0x02
#define IRQ_WORK_LAZY 0x04
#define IRQ_WORK_HARD_IRQ 0x08
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->node = {};
	work->func = func;
	work->irqwait = nullptr;
}

static inline bool irq_work_is_pending(struct irq_work *work)
{
	return atomic_read(&work->node.a_flags) & IRQ_WORK_PENDING;
}

static inline bool irq_work_is_busy(struct irq_work *work)
{
	return atomic_read(&work->node.a_flags) & IRQ_WORK_BUSY;
}

extern "C" {
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
void irq_work_single(void *arg);
bool irq_work_needs_cpu(void);
void irq_work_sync(struct irq_work *work);
/* The architecture's self-interrupt for irq_work, where it has one. */
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
}

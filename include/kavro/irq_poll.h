/*
 * Interrupt polling: a storage or RDMA driver's interrupt handler
 * schedules its poll instance and masks the device interrupt; a softirq
 * then calls the driver's poll function with a weight, within a budget
 * per run, until the driver has caught up and completes the instance.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct irq_poll;
typedef int(irq_poll_fn)(struct irq_poll *, int);

struct irq_poll {
	struct list_head list;
	unsigned long state;
	int weight;
	irq_poll_fn *poll;
};

enum {
	/* Scheduled, or owned by a disabler. */
	IRQ_POLL_F_SCHED = 0,
	/* Disabling in progress. */
	IRQ_POLL_F_DISABLE = 1,
};

extern "C" {
extern int irq_poll_budget;

void irq_poll_sched(struct irq_poll *iop);
void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll_fn);
void irq_poll_complete(struct irq_poll *iop);
void __irq_poll_complete(struct irq_poll *iop);
void irq_poll_enable(struct irq_poll *iop);
void irq_poll_disable(struct irq_poll *iop);

int irq_poll_setup(void);
/* The softirq handler: polls this CPU's scheduled instances. */
void irq_poll_softirq(void);
int irq_poll_cpu_dead(unsigned int cpu);
}

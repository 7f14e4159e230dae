/* Interrupt affinity notification. */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/kref.h>
#include <kavro/workqueue.h>

/*
 * Installed on an interrupt to hear about affinity changes: each change
 * queues `work`, which calls notify() with the new mask in process context.
 * release() runs when the last reference (kref) goes.
 */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

extern "C" {
/*
 * Installs notify on irq (NULL removes the current notifier, dropping its
 * reference): 0, or -EINVAL for an interrupt that does not exist or is
 * per-CPU.
 */
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
}

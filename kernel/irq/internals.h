/* What the files of the interrupt core share and nobody else calls. */
#pragma once

#include <kavro/irq.h>
#include <kavro/irqdomain.h>

extern "C" {
extern bool noirqdebug;
struct irq_desc *alloc_desc_for(unsigned int irq);
irqreturn_t handle_irq_event(struct irq_desc *desc);
// The /proc/irq directories of a line and of its named handlers.
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
void __irq_disable(struct irq_desc *desc, bool mask);
void irq_enable(struct irq_desc *desc);
bool irq_may_run(struct irq_desc *desc);
void irq_set_thread_affinity(struct irq_desc *desc);
}

static inline unsigned int &irqs_state(struct irq_desc *desc)
{
	return desc->core_internal_state__do_not_mess_with_it;
}
static inline unsigned int &irq_settings(struct irq_desc *desc)
{
	return desc->status_use_accessors;
}
static inline void irq_state_set_disabled(struct irq_desc *desc)
{
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
}
static inline void irq_state_set_masked(struct irq_desc *desc)
{
	irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
}
static inline bool irq_settings_can_autoenable(struct irq_desc *desc)
{
	return !(desc->status_use_accessors & IRQ_NOAUTOEN);
}
static inline bool irq_settings_is_per_cpu_devid(struct irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_PER_CPU_DEVID;
}
static inline bool irq_settings_no_debug(struct irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_NO_DEBUG;
}

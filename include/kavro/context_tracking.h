/*
 * Context tracking: the transitions between kernel, idle, user and
 * interrupt context that tell RCU when a CPU holds no reader. All of them
 * run with interrupts disabled unless stated and never sleep.
 */
#pragma once

#include <kavro/context_tracking_state.h>

extern "C" {
void ct_idle_enter(void);
void ct_idle_exit(void);
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
void ct_user_enter(enum ctx_state state);
void ct_user_exit(enum ctx_state state);
void user_enter_callable(void);
void user_exit_callable(void);
void __ct_user_enter(enum ctx_state state);
void __ct_user_exit(enum ctx_state state);
void ct_cpu_track_user(int cpu);
}

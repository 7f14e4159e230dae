/*
 * Per-CPU context-tracking record: which context a CPU runs in (kernel,
 * idle, user, guest) and whether RCU watches it. The low two bits of
 * `state` hold the context; the rest is a counter that moves in steps of
 * 4, and RCU watches the CPU exactly while bit 2 is set. Remote readers
 * sample `state` to learn that a CPU passed through an extended quiescent
 * state without interrupting it.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/types.h>

enum ctx_state {
	CT_STATE_DISABLED = -1,
	CT_STATE_KERNEL = 0,
	CT_STATE_IDLE = 1,
	CT_STATE_USER = 2,
	CT_STATE_GUEST = 3,
	CT_STATE_MAX = 4,
};

#define CT_STATE_MASK 0x3
#define CT_RCU_WATCHING 0x4
#define CT_RCU_WATCHING_MASK (~CT_STATE_MASK)
/* nmi_nesting while the CPU runs kernel code at task level. */
#define CT_NESTING_IRQ_NONIDLE (1L << 62)

struct context_tracking {
	bool active;
	int recursion;
	atomic_t state;
	long nesting;
	long nmi_nesting;
};

extern "C" {
struct context_tracking *ct_of(int cpu);
extern long context_tracking_key;
}

static inline int ct_rcu_watching_cpu_acquire(int cpu)
{
	return __atomic_load_n(&ct_of(cpu)->state.counter, __ATOMIC_ACQUIRE) & CT_RCU_WATCHING_MASK;
}

static inline int ct_state_cpu(int cpu)
{
	return atomic_read(&ct_of(cpu)->state) & CT_STATE_MASK;
}

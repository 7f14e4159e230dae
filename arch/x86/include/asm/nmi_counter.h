/*
 * A per-CPU cycle counter that raises an NMI when it overflows: what the
 * hard-lockup detector runs on. This machine drives no performance
 * counters, so creation fails with -ENODEV and the detector stays off;
 * the record is what the detector's overflow callback is handed.
 */
#pragma once

#include <kavro/types.h>

struct pt_regs;
struct nmi_counter;

typedef void (*nmi_counter_handler_t)(struct nmi_counter *counter, void *data, struct pt_regs *regs);

struct nmi_counter {
	unsigned int cpu;
	u64 period;                 // cycles between two NMIs
	nmi_counter_handler_t handler;
	unsigned int interrupts;    // NMIs in the current tick (throttling)
	bool enabled;
};

extern "C" {
/* Whether an NMI-capable cycle counter exists here at all. */
bool nmi_counter_available(void);
/* A disabled counter on this CPU, or an error pointer. */
struct nmi_counter *nmi_counter_create(unsigned int cpu, u64 period, nmi_counter_handler_t handler);
void nmi_counter_enable(struct nmi_counter *counter);
void nmi_counter_disable(struct nmi_counter *counter);
void nmi_counter_release(struct nmi_counter *counter);
}

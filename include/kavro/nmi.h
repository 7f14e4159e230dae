/* Backtraces of other CPUs, requested through non-maskable interrupts. */
#pragma once

#include <kavro/compiler.h>

struct cpumask;
struct pt_regs;

extern "C" {
/* Non-zero: CPUs interrupted while idle print their registers too. */
extern bool backtrace_idle;

/*
 * Asks the CPUs in mask, less exclude_cpu (-1 for none), for a backtrace;
 * raise sends the NMIs. Waits about ten seconds at most for the answers.
 */
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask));
/* From an NMI handler (or the requester): true if this CPU owed a backtrace. */
bool nmi_cpu_backtrace(struct pt_regs *regs);
}

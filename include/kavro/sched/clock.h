/* The scheduler's per-CPU clock. */
#pragma once

#include <kavro/types.h>

extern "C" {
/*
 * Nanoseconds since boot on this CPU's clock; the raw counter until the
 * clock has been set up. Callable from any context, NMIs included.
 */
u64 local_clock(void);
u64 local_clock_noinstr(void);
u64 running_clock(void);
// Any CPU's clock; reading another CPU's moves the lagging one of the two
// forward to the other's value.
u64 sched_clock_cpu(int cpu);
int sched_clock_stable(void);
// Re-anchors this CPU's clock to monotonic time (interrupts off).
void sched_clock_tick(void);
void sched_clock_tick_stable(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
// The raw counter is not synchronised across CPUs (for good).
void clear_sched_clock_stable(void);
void sched_clock_init(void);
extern u64 __sched_clock_offset;
}

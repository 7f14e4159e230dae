/* The scheduler's per-CPU clock. */
#pragma once

#include <kavro/types.h>

extern "C" {
/*
 * Nanoseconds since boot on this CPU's clock; 0 until the clock has been
 * set up. Callable from any context, NMIs included.
 */
u64 local_clock(void);
}

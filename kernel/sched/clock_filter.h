/* The per-CPU filtering step of the unstable scheduler clock (clock.cpp). */
#pragma once

#include <kavro/types.h>

// Wrap-safe comparisons: clock values are compared by their signed
// difference, so a counter that wraps still orders correctly.
static constexpr u64 sched_clock_wrap_min(u64 x, u64 y)
{
	return (s64)(x - y) < 0 ? x : y;
}

static constexpr u64 sched_clock_wrap_max(u64 x, u64 y)
{
	return (s64)(x - y) > 0 ? x : y;
}

/*
 * The value a CPU hands out when its raw counter reads `now`, its last
 * stamp was (`tick_raw`, `gtod`) and it last handed out `old`: the
 * anchor plus the raw time since, never below the last value or the
 * anchor, and never more than one tick past the anchor unless the last
 * value already was.
 */
static constexpr u64 sched_clock_filter(u64 now, u64 tick_raw, u64 gtod, u64 old, u64 tick_ns)
{
	s64 delta = (s64)(now - tick_raw);

	if (delta < 0)
		delta = 0;
	u64 clock = gtod + (u64)delta;
	u64 min_clock = sched_clock_wrap_max(gtod, old);
	u64 max_clock = sched_clock_wrap_max(old, gtod + tick_ns);

	return sched_clock_wrap_min(sched_clock_wrap_max(clock, min_clock), max_clock);
}

/*
 * Deadline bandwidth arithmetic: reservations are fractions of a CPU with
 * 20 fraction bits, and a root domain admits new ones only while their sum
 * fits under the global real-time limit on its CPUs. Kept apart from the
 * class so that the host tests check the same code.
 */
#include <kavro/math64.h>

#include "sched.h"

extern "C" {

unsigned long to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1UL << BW_SHIFT;
	// Nothing can be reserved in a zero period; the callers never ask.
	if (period == 0)
		return 0;
	return (unsigned long)div64_u64(runtime << BW_SHIFT, period);
}

// The admissible bandwidth per CPU under a limit of runtime in period
// (nanoseconds): all ones for an unlimited runtime, which turns admission
// control off.
u64 dl_limit_bw(u64 period_ns, u64 runtime_ns)
{
	if (runtime_ns == RUNTIME_INF)
		return RUNTIME_INF;
	return to_ratio(period_ns, runtime_ns);
}

// period / runtime with 8 fraction bits: how much faster than wall time a
// reclaiming task may use up its runtime. 1.0 when unlimited.
u64 dl_limit_ratio(u64 period_ns, u64 runtime_ns)
{
	if (runtime_ns == RUNTIME_INF)
		return 1ULL << RATIO_SHIFT;
	return to_ratio(runtime_ns, period_ns) >> (BW_SHIFT - RATIO_SHIFT);
}

// Would replacing old_bw by new_bw take the domain's total over what cap
// (capacity units, 1024 a CPU) may carry?
bool __dl_overflow(struct dl_bw *dl_b, unsigned long cap, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != RUNTIME_INF && ((dl_b->bw * cap) >> SCHED_CAPACITY_SHIFT) < dl_b->total_bw - old_bw + new_bw;
}

} // extern "C"

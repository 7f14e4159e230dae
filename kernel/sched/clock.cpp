// The scheduler's view of time: the architecture's scheduler clock, which
// also stamps the log. Every CPU's TSC is synchronised here (one CPU runs
// until secondary CPUs exist), so the local clock is the scheduler clock.

#include <kavro/init.h>
#include <kavro/types.h>
#include <kavro/sched/clock.h>

extern "C" {

u64 sched_clock(void);

u64 local_clock(void)
{
	return sched_clock();
}

void __init sched_clock_init(void)
{
}

} // extern "C"

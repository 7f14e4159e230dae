// For in-kernel tests that take a CPU down and bring it back.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/smp.h>

extern "C" bool arch_cpu_is_hotpluggable(int cpu);

// The highest online CPU other than the caller's that may go offline (the
// boot CPU may not), or nr_cpu_ids when there is none.
static inline unsigned int ktest_offlinable_cpu(void)
{
	unsigned int me = (unsigned int)raw_smp_processor_id(), pick = nr_cpu_ids, c;

	for_each_online_cpu(c)
		if (c != me && arch_cpu_is_hotpluggable((int)c))
			pick = c;
	return pick;
}

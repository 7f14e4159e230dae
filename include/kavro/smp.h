/* Which CPU is running. */
#pragma once

extern "C" {
/* Number of the CPU running the caller; stable while preemption is off. */
int smp_processor_id(void);
/* One more than the highest possible CPU number. */
extern unsigned int nr_cpu_ids;
}

#define raw_smp_processor_id() smp_processor_id()

/* Most CPUs the kernel is built for; sizes the few fixed per-CPU arrays. */
#ifndef NR_CPUS
#define NR_CPUS 512
#endif

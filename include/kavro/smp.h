/* Which CPU is running. */
#pragma once

extern "C" {
/* Number of the CPU running the caller; stable while preemption is off. */
int smp_processor_id(void);
}

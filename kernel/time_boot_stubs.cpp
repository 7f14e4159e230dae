/*
 * The tick counter, until the timer subsystem defines and advances it.
 * Before the first timer interrupt nothing advances it, which is what the
 * boot task sees then anyway.
 */
#include <kavro/jiffies.h>

extern "C" {
/* Starts five minutes before the 32-bit wrap so that wrap bugs show early. */
volatile unsigned long jiffies = (unsigned long)(unsigned int)(-300 * HZ);
}

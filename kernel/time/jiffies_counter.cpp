// The tick counter itself. jiffies is the same 64-bit word as jiffies_64
// on this machine.

#include <kavro/jiffies.h>

extern "C" {
volatile u64 jiffies_64 __attribute__((aligned(8))) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
}

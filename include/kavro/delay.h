/* Busy-wait delays, for contexts that cannot sleep. */
#pragma once

extern "C" {
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
}

/* Fixed-point logarithms: results are scaled by 2^24. */
#pragma once

#include <kavro/types.h>

extern "C" {
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);
}

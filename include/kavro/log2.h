/* Integer base-2 logarithms. */
#pragma once

#include <kavro/types.h>

/* Index of the highest set bit; -1 for 0. */
static inline int ilog2(u64 n)
{
	return n ? 63 - __builtin_clzll(n) : -1;
}

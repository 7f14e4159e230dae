/* Comparison helpers of the moderation algorithms. */
#pragma once

#include <kavro/dim.h>

namespace dim_internal {

inline int abs_int(int v)
{
	return v < 0 ? -v : v;
}

/* 100 * |val - ref| / ref above the threshold (ref not 0). */
inline bool is_significant_diff(int val, int ref)
{
	return ref && (100LL * abs_int(val - ref) / ref) > DIM_SIGNIFICANT_PCT;
}

} // namespace dim_internal

/*
 * Division by a run-time constant as a multiplication and shifts: the
 * divisor is prepared once, each quotient then costs no divide.
 */
#pragma once

#include <kavro/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

/* For divisors that need a wider multiplier or a chosen precision. */
struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

extern "C" {
struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
}

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);

	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

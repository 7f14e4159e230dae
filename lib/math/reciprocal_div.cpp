// Precomputed reciprocals that turn a division by a run-time constant
// into a multiplication and shifts.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/reciprocal_div.h>

extern "C" {

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));

	m /= d;
	++m;
	R.m = (u32)m;
	R.sh1 = (u8)min(l, 1);
	R.sh2 = (u8)max(l - 1, 0);
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R;
	u32 l, post_shift;
	u64 mhigh, mlow;

	l = fls(d - 1);
	// 2^(32 + l) does not fit in 64 bits for such divisors; the caller
	// has to divide by them some other way.
	if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
		 "reciprocal_value_adv")) {
		// Nothing meaningful can be returned; avoid shifting by 64.
		R.m = 0;
		R.sh = 0;
		R.exp = 32;
		R.is_wide_m = false;
		return R;
	}
	post_shift = l;
	mlow = (1ULL << (32 + l)) / d;
	mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;

	// Shrink the multiplier while both bounds still give the same
	// result, so the multiply and the shift are as small as they can be.
	while (post_shift > 0) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;

		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
		post_shift--;
	}

	R.m = (u32)mhigh;
	R.sh = (u8)post_shift;
	R.exp = (u8)l;
	R.is_wide_m = mhigh > U32_MAX;
	return R;
}

} // extern "C"

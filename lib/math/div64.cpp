// Division by repeated subtraction, for quotients known to be small.

#include <kavro/math64.h>

extern "C" {

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		// The compiler must not turn this loop back into the
		// division it exists to avoid.
		__asm__("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

} // extern "C"

// Integer power modulo 2^64.

#include <kavro/math.h>

extern "C" {

u64 int_pow(u64 base, unsigned int exp)
{
	u64 result = 1;

	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}
	return result;
}

} // extern "C"

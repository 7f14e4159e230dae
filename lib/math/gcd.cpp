// Greatest common divisor by the binary method: shifts and subtractions
// only, no division.

#include <kavro/bitops.h>
#include <kavro/gcd.h>

extern "C" {

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	// The common power of two is r's lowest set bit; both operands are
	// made odd and it is put back at the end.
	b >>= __ffs(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __ffs(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __ffs(r);

		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		a -= b;
	}
}

} // extern "C"

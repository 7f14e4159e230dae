// Best rational approximation of a fraction whose terms must stay under
// given maxima, by continued fractions (used to program clock dividers).

#include <kavro/kernel.h>
#include <kavro/rational.h>

extern "C" {

void rational_best_approximation(unsigned long given_numerator,
				 unsigned long given_denominator,
				 unsigned long max_numerator,
				 unsigned long max_denominator,
				 unsigned long *best_numerator,
				 unsigned long *best_denominator)
{
	// n/d is the rest of the fraction still to expand; n0/d0 is the
	// convergent before last and n1/d1 the last one.
	unsigned long n = given_numerator, d = given_denominator;
	unsigned long n0 = 0, d0 = 1, n1 = 1, d1 = 0;

	while (d != 0) {
		unsigned long dp, a, n2, d2;

		a = n / d;
		dp = d;
		d = n % d;
		n = dp;

		n2 = n0 + a * n1;
		d2 = d0 + a * d1;

		if (n2 > max_numerator || d2 > max_denominator) {
			unsigned long t = ULONG_MAX;

			// The largest semi-convergent within both maxima.
			if (d1)
				t = (max_denominator - d0) / d1;
			if (n1)
				t = min(t, (max_numerator - n0) / n1);

			// With no earlier convergent (d1 is 0) the
			// semi-convergent is all there is; otherwise it wins
			// only when it lies closer than the last convergent.
			if (!d1 || 2u * t > a || (2u * t == a && d0 * dp > d1 * d)) {
				n1 = n0 + t * n1;
				d1 = d0 + t * d1;
			}
			break;
		}
		n0 = n1;
		n1 = n2;
		d0 = d1;
		d1 = d2;
	}
	*best_numerator = n1;
	*best_denominator = d1;
}

} // extern "C"

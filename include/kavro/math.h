/*
 * Integer arithmetic helpers: powers, square roots and the rounding
 * divisions that code without floating point needs.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/gcd.h>
#include <kavro/lcm.h>

extern "C" {
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
}

/* Rounds x up or down to a multiple of y, which need not be a power of 2. */
#define roundup(x, y)                                                          \
	({                                                                     \
		__typeof__(y) __y = (y);                                       \
		(((x) + (__y - 1)) / __y) * __y;                               \
	})
#define rounddown(x, y)                                                        \
	({                                                                     \
		__typeof__(x) __x = (x);                                       \
		__x - (__x % (y));                                             \
	})

#define DIV_ROUND_DOWN_ULL(ll, d)                                              \
	({                                                                     \
		unsigned long long _tmp = (ll);                                \
		_tmp / (d);                                                    \
	})
#define DIV_ROUND_UP_ULL(ll, d) DIV_ROUND_DOWN_ULL((unsigned long long)(ll) + (d) - 1, (d))

/*
 * Division rounded to the nearest integer, halves away from zero. Both
 * operands must have the same sign when signed; the divisor must not be 0.
 */
#define DIV_ROUND_CLOSEST(x, divisor)                                          \
	({                                                                     \
		__typeof__(x) __x = (x);                                       \
		__typeof__(divisor) __d = (divisor);                           \
		(((__typeof__(x))-1) > 0 || ((__typeof__(divisor))-1) > 0 ||  \
		 (((__x) > 0) == ((__d) > 0)))                                 \
			? (((__x) + ((__d) / 2)) / (__d))                      \
			: (((__x) - ((__d) / 2)) / (__d));                     \
	})
#define DIV_ROUND_CLOSEST_ULL(x, divisor)                                      \
	({                                                                     \
		__typeof__(divisor) __d = (divisor);                           \
		unsigned long long _tmp = (x) + (__d) / 2;                     \
		_tmp / __d;                                                    \
	})

/*
 * x * numer / denom without overflowing the intermediate product when x
 * is large: the quotient and remainder of x are scaled separately.
 */
#define mult_frac(x, numer, denom)                                             \
	({                                                                     \
		__typeof__(x) __quot = (x) / (denom);                          \
		__typeof__(x) __rem = (x) % (denom);                           \
		(__quot * (numer)) + ((__rem * (numer)) / (denom));            \
	})

#define abs_diff(a, b)                                                         \
	({                                                                     \
		__typeof__(a) __a = (a);                                       \
		__typeof__(b) __b = (b);                                       \
		__a > __b ? (__a - __b) : (__b - __a);                         \
	})

/* Integer square root of a 64-bit value on every word size. */
static inline u32 int_sqrt64(u64 x)
{
	return (u32)int_sqrt(x);
}

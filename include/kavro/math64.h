/*
 * 64-bit division helpers. On this 64-bit machine a 64-bit divide is one
 * instruction, so most are inline; the names exist so that code reads the
 * same as where the division would be costly.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/math.h>

/* Divides n in place by a 32-bit base; the value is the remainder. */
#define do_div(n, base)                                                        \
	({                                                                     \
		u32 __base = (base);                                           \
		u32 __rem = (u32)((n) % __base);                               \
		(n) = (n) / __base;                                            \
		__rem;                                                         \
	})

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	*remainder = (u32)(dividend % divisor);
	return dividend / divisor;
}

static inline s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	*remainder = (s32)(dividend % divisor);
	return dividend / divisor;
}

static inline u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	*remainder = dividend % divisor;
	return dividend / divisor;
}

static inline u64 div64_u64(u64 dividend, u64 divisor)
{
	return dividend / divisor;
}

static inline s64 div64_s64(s64 dividend, s64 divisor)
{
	return dividend / divisor;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
	return dividend / divisor;
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
	return dividend / divisor;
}

#define div64_ul(x, y) div64_u64((x), (y))
#define div64_long(x, y) div64_s64((x), (y))

/* (a * mul) >> shift with a 128-bit intermediate, so nothing is lost. */
static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	return (u64)(((unsigned __int128)a * mul) >> shift);
}

static inline u64 mul_u64_u64_shr(u64 a, u64 mul, unsigned int shift)
{
	return (u64)(((unsigned __int128)a * mul) >> shift);
}

static inline u64 mul_u32_u32(u32 a, u32 b)
{
	return (u64)a * b;
}

/*
 * a * b / c with a 128-bit product; the quotient must fit in 64 bits. The
 * division is done bit by bit: a 128-bit division would be a call into the
 * compiler's run-time library, which the kernel does not link.
 */
static inline u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	unsigned __int128 n = (unsigned __int128)a * b;
	u64 hi = (u64)(n >> 64), lo = (u64)n;

	if (!hi)
		return lo / c;
	u64 r = hi % c, q = 0;

	for (int i = 63; i >= 0; i--) {
		bool carry = r >> 63;

		r = (r << 1) | ((lo >> i) & 1);
		q <<= 1;
		if (carry || r >= c) {
			r -= c;
			q |= 1;
		}
	}
	return q;
}

#define DIV64_U64_ROUND_UP(ll, d)                                              \
	({                                                                     \
		u64 _tmp = (d);                                                \
		div64_u64((ll) + _tmp - 1, _tmp);                              \
	})
#define DIV64_U64_ROUND_CLOSEST(dividend, divisor)                             \
	({                                                                     \
		u64 _tmp = (divisor);                                          \
		div64_u64((dividend) + _tmp / 2, _tmp);                        \
	})
#define DIV_U64_ROUND_CLOSEST(dividend, divisor)                               \
	({                                                                     \
		u32 _tmp = (divisor);                                          \
		div_u64((u64)(dividend) + _tmp / 2, _tmp);                     \
	})

extern "C" {
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
}

/* Helpers shared by the multi-precision sources. */
#pragma once

#include <kavro/mpi.h>
#include <kavro/string.h>

namespace mpi_detail {

constexpr mpi_limb_t half_mask = 0xffffffffUL;

/*
 * Full 64 x 64 -> 128-bit product from four 32 x 32 partial products, so
 * the arithmetic needs nothing beyond portable 64-bit operations.
 */
inline void umul_ppmm(mpi_limb_t &hi, mpi_limb_t &lo, mpi_limb_t u, mpi_limb_t v)
{
	mpi_limb_t ul = u & half_mask, uh = u >> 32;
	mpi_limb_t vl = v & half_mask, vh = v >> 32;
	mpi_limb_t x0 = ul * vl, x1 = ul * vh, x2 = uh * vl, x3 = uh * vh;

	x1 += x0 >> 32; /* cannot overflow: at most (2^32-1)^2 + 2^32-1 */
	x1 += x2;
	if (x1 < x2)
		x3 += 1UL << 32;
	hi = x3 + (x1 >> 32);
	lo = (x1 << 32) | (x0 & half_mask);
}

/*
 * Divides the two-limb n1:n0 by d, which must have its top bit set, with
 * n1 < d; the quotient limb is built from two half-limb divisions by the
 * divisor's upper half, each corrected at most twice.
 */
inline void udiv_qrnnd(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d)
{
	mpi_limb_t d1 = d >> 32, d0 = d & half_mask;
	mpi_limb_t q1 = n1 / d1, r1 = n1 - q1 * d1;
	mpi_limb_t m = q1 * d0;

	r1 = (r1 << 32) | (n0 >> 32);
	if (r1 < m) {
		q1--;
		r1 += d;
		if (r1 >= d && r1 < m) { /* no carry out of the add, still short */
			q1--;
			r1 += d;
		}
	}
	r1 -= m;

	mpi_limb_t q0 = r1 / d1, r0 = r1 - q0 * d1;
	m = q0 * d0;
	r0 = (r0 << 32) | (n0 & half_mask);
	if (r0 < m) {
		q0--;
		r0 += d;
		if (r0 >= d && r0 < m) {
			q0--;
			r0 += d;
		}
	}
	r0 -= m;
	q = (q1 << 32) | q0;
	r = r0;
}

inline unsigned count_leading_zeros(mpi_limb_t x)
{
	return x ? (unsigned)__builtin_clzl(x) : BITS_PER_MPI_LIMB;
}

inline void copy_limbs(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n)
{
	for (mpi_size_t i = 0; i < n; i++)
		d[i] = s[i];
}

inline void zero_limbs(mpi_ptr_t d, mpi_size_t n)
{
	for (mpi_size_t i = 0; i < n; i++)
		d[i] = 0;
}

/* Drops zero top limbs from a length. */
inline mpi_size_t normalized_size(const mpi_limb_t *d, mpi_size_t n)
{
	while (n > 0 && d[n - 1] == 0)
		n--;
	return n;
}

/* res = s1 + limb over size limbs (size >= 1); returns the carry. */
inline mpi_limb_t add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb)
{
	mpi_limb_t x = s1[0] + limb;
	res[0] = x;
	if (x < limb) {
		for (mpi_size_t i = 1; i < size; i++) {
			x = s1[i] + 1;
			res[i] = x;
			if (x != 0) {
				if (res != s1)
					copy_limbs(res + i + 1, s1 + i + 1, size - i - 1);
				return 0;
			}
		}
		return 1;
	}
	if (res != s1)
		copy_limbs(res + 1, s1 + 1, size - 1);
	return 0;
}

/* res = s1 - limb over size limbs (size >= 1); returns the borrow. */
inline mpi_limb_t sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb)
{
	mpi_limb_t x = s1[0];
	res[0] = x - limb;
	if (x < limb) {
		for (mpi_size_t i = 1; i < size; i++) {
			x = s1[i];
			res[i] = x - 1;
			if (x != 0) {
				if (res != s1)
					copy_limbs(res + i + 1, s1 + i + 1, size - i - 1);
				return 0;
			}
		}
		return 1;
	}
	if (res != s1)
		copy_limbs(res + 1, s1 + 1, size - 1);
	return 0;
}

/* res = s1 + s2 with s1_size >= s2_size >= 1; returns the carry. */
inline mpi_limb_t add_uneven(mpi_ptr_t res, mpi_ptr_t s1, mpi_size_t s1_size, mpi_ptr_t s2,
			     mpi_size_t s2_size)
{
	mpi_limb_t cy = mpihelp_add_n(res, s1, s2, s2_size);
	if (s1_size > s2_size)
		cy = add_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
	return cy;
}

/* res = s1 - s2 with s1_size >= s2_size >= 1; returns the borrow. */
inline mpi_limb_t sub_uneven(mpi_ptr_t res, mpi_ptr_t s1, mpi_size_t s1_size, mpi_ptr_t s2,
			     mpi_size_t s2_size)
{
	mpi_limb_t cy = mpihelp_sub_n(res, s1, s2, s2_size);
	if (s1_size > s2_size)
		cy = sub_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
	return cy;
}

/* Grows a number only when it lacks room. */
[[nodiscard]] inline int ensure_limbs(MPI a, mpi_size_t n)
{
	return a->alloced < n ? mpi_resize(a, (unsigned)n) : 0;
}

/* Clears memory that may have held a secret, in a way the compiler keeps. */
inline void wipe(void *p, size_t n)
{
	memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace mpi_detail

/*
 * Elliptic-curve arithmetic on the NIST prime curves: digit-vector
 * integers with the curves' fast reductions, Jacobian and co-Z point
 * formulas, the regular Montgomery ladder, Shamir's two-scalar product,
 * key checks and generation, and the ECDH shared secret.
 */

#include <kavro/crypto/internal/ecc.h>
#include <kavro/crypto/rng.h>
#include <kavro/crypto/utils.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

#include "ecc_curve_defs.h"

typedef unsigned __int128 u128;

/* ---- digit vectors ---- */

void vli_clear(u64 *vli, unsigned int ndigits)
{
	for (unsigned int i = 0; i < ndigits; i++)
		vli[i] = 0;
}

bool vli_test_bit(const u64 *vli, unsigned int bit)
{
	return vli[bit / 64] & (1ull << (bit % 64));
}

unsigned int vli_num_digits(const u64 *vli, unsigned int ndigits)
{
	int i = (int)ndigits - 1;
	while (i >= 0 && vli[i] == 0)
		i--;
	return i + 1;
}

void vli_set(u64 *dest, const u64 *src, unsigned int ndigits)
{
	for (unsigned int i = 0; i < ndigits; i++)
		dest[i] = src[i];
}

void vli_rshift1(u64 *vli, unsigned int ndigits)
{
	u64 carry = 0;
	for (int i = (int)ndigits - 1; i >= 0; i--) {
		u64 temp = vli[i];
		vli[i] = (temp >> 1) | carry;
		carry = temp << 63;
	}
}

u64 vli_add(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u64 carry = 0;
	for (unsigned int i = 0; i < ndigits; i++) {
		u64 sum = left[i] + right[i] + carry;
		if (sum != left[i])
			carry = sum < left[i];
		result[i] = sum;
	}
	return carry;
}

u64 vli_usub(u64 *result, const u64 *left, u64 right, unsigned int ndigits)
{
	u64 borrow = right;
	for (unsigned int i = 0; i < ndigits; i++) {
		u64 diff = left[i] - borrow;
		if (diff != left[i])
			borrow = diff > left[i];
		result[i] = diff;
	}
	return borrow;
}

/* left × a 32-bit factor: n + 1 digits. */
void vli_umult(u64 *result, const u64 *left, u32 right, unsigned int ndigits)
{
	u128 r01 = 0;
	for (unsigned int k = 0; k < ndigits; k++) {
		r01 += (u128)left[k] * right;
		result[k] = (u64)r01;
		r01 >>= 64;
	}
	result[ndigits] = (u64)r01;
}

/* Column-wise products, each column summed in 192 bits. */
void vli_square(u64 *result, const u64 *left, unsigned int ndigits)
{
	u128 r01 = 0;
	u64 r2 = 0;
	for (unsigned int k = 0; k < ndigits * 2 - 1; k++) {
		unsigned int min = k < ndigits ? 0 : (k + 1) - ndigits;
		for (unsigned int i = min; i <= k && i <= k - i; i++) {
			u128 product = (u128)left[i] * left[k - i];
			if (i < k - i) {
				r2 += (u64)(product >> 127);
				product <<= 1;
			}
			r01 += product;
			r2 += r01 < product;
		}
		result[k] = (u64)r01;
		r01 = (r01 >> 64) | ((u128)r2 << 64);
		r2 = 0;
	}
	result[ndigits * 2 - 1] = (u64)r01;
}

/* p = 2^(64n) - c, c below 2^32: fold the upper half times c into the lower. */
void vli_mmod_special(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	u64 c = -mod[0];
	u64 t[ECC_MAX_DIGITS * 2];
	u64 r[ECC_MAX_DIGITS * 2];

	vli_set(r, product, ndigits * 2);
	while (!vli_is_zero(r + ndigits, ndigits)) {
		vli_clear(t, ndigits * 2);
		vli_umult(t, r + ndigits, (u32)c, ndigits);
		vli_clear(r + ndigits, ndigits);
		vli_add(r, r, t, ndigits * 2);
	}
	while (vli_cmp(r, mod, ndigits) >= 0)
		vli_sub(r, r, mod, ndigits);
	vli_set(result, r, ndigits);
}

/*
 * p = 2^(64n - 1) + c: the exact remainder by long division, which is what
 * the fast form computes; no curve of this kernel has such a prime.
 */
void vli_mmod_special2(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	vli_mmod_slow(result, product, mod, ndigits);
}

/* Barrett: mu = floor(2^(128n) / p) follows the modulus as n + 1 digits. */
void vli_mmod_barrett(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	const u64 *mu = mod + ndigits;
	u64 q[ECC_MAX_DIGITS * 2];
	u64 r[ECC_MAX_DIGITS * 2];

	vli_mult(q, product + ndigits, mu, ndigits);
	if (mu[ndigits])
		vli_add(q + ndigits, q + ndigits, product + ndigits, ndigits);
	vli_mult(r, mod, q + ndigits, ndigits);
	vli_sub(r, product, r, ndigits * 2);
	while (!vli_is_zero(r + ndigits, ndigits) || vli_cmp(r, mod, ndigits) != -1) {
		u64 carry = vli_sub(r, r, mod, ndigits);
		vli_usub(r + ndigits, r + ndigits, carry, ndigits);
	}
	vli_set(result, r, ndigits);
}

/* P-192: p = 2^192 - 2^64 - 1; the upper words added back in three shifted copies. */
void vli_mmod_fast_192(u64 *result, const u64 *product, const u64 *p)
{
	const unsigned int n = 3;
	u64 tmp[3];
	int carry;

	vli_set(result, product, n);
	vli_set(tmp, &product[3], n);
	carry = (int)vli_add(result, result, tmp, n);
	tmp[0] = 0;
	tmp[1] = product[3];
	tmp[2] = product[4];
	carry += (int)vli_add(result, result, tmp, n);
	tmp[0] = tmp[1] = product[5];
	tmp[2] = 0;
	carry += (int)vli_add(result, result, tmp, n);
	while (carry || vli_cmp(p, result, n) != 1)
		carry -= (int)vli_sub(result, result, p, n);
}

/*
 * The Solinas reductions of P-256 and P-384 on 32-bit words: each output
 * word is a signed sum of product words in the pattern fixed by the prime,
 * carried in 64 bits; the small signed overflow is then taken out with
 * whole additions or subtractions of p.
 */
struct solinas_term {
	int coef;
	signed char idx[12]; /* product word per output word, least significant first; -1 none */
};

#define W(...) { __VA_ARGS__ }
constexpr solinas_term p256_terms[] = {
	{ 1, W(0, 1, 2, 3, 4, 5, 6, 7) },
	{ 2, W(-1, -1, -1, 11, 12, 13, 14, 15) },
	{ 2, W(-1, -1, -1, 12, 13, 14, 15, -1) },
	{ 1, W(8, 9, 10, -1, -1, -1, 14, 15) },
	{ 1, W(9, 10, 11, 13, 14, 15, 13, 8) },
	{ -1, W(11, 12, 13, -1, -1, -1, 8, 10) },
	{ -1, W(12, 13, 14, 15, -1, -1, 9, 11) },
	{ -1, W(13, 14, 15, 8, 9, 10, -1, 12) },
	{ -1, W(14, 15, -1, 9, 10, 11, -1, 13) },
};

constexpr solinas_term p384_terms[] = {
	{ 1, W(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11) },
	{ 2, W(-1, -1, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1) },
	{ 1, W(12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23) },
	{ 1, W(21, 22, 23, 12, 13, 14, 15, 16, 17, 18, 19, 20) },
	{ 1, W(-1, 23, -1, 20, 12, 13, 14, 15, 16, 17, 18, 19) },
	{ 1, W(-1, -1, -1, -1, 20, 21, 22, 23, -1, -1, -1, -1) },
	{ 1, W(20, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1, -1) },
	{ -1, W(23, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22) },
	{ -1, W(-1, 20, 21, 22, 23, -1, -1, -1, -1, -1, -1, -1) },
	{ -1, W(-1, -1, -1, 23, 23, -1, -1, -1, -1, -1, -1, -1) },
};
#undef W

template <size_t nterms>
void vli_mmod_solinas(u64 *result, const u64 *product, const u64 *p, unsigned int ndigits,
		      const solinas_term (&terms)[nterms])
{
	const unsigned int nwords = ndigits * 2;
	u32 c[ECC_MAX_DIGITS * 4];
	for (unsigned int i = 0; i < nwords * 2; i++)
		c[i] = (u32)(product[i / 2] >> (32 * (i % 2)));

	s64 carry = 0;
	for (unsigned int j = 0; j < nwords; j++) {
		s64 acc = carry;
		for (const auto &t : terms)
			if (t.idx[j] >= 0)
				acc += t.coef * (s64)c[(int)t.idx[j]];
		u32 word = (u32)acc;
		carry = (acc - (s64)word) / ((s64)1 << 32);
		if (j & 1)
			result[j / 2] |= (u64)word << 32;
		else
			result[j / 2] = word;
	}
	while (carry < 0)
		carry += (s64)vli_add(result, result, p, ndigits);
	while (carry > 0 || vli_cmp(result, p, ndigits) >= 0)
		carry -= (s64)vli_sub(result, result, p, ndigits);
}

/*
 * P-521: p = 2^521 - 1, so the bits above 521 fold onto the low ones. A
 * factor need not be below p (the random initial Z of the ladder is 576
 * bits), so the product may have up to 1152 bits: fold until nothing is
 * left above bit 520 (three rounds at most), then take out p once.
 */
void vli_mmod_fast_521(u64 *result, const u64 *product, const u64 *p)
{
	const unsigned int n = 9, len = 2 * n + 2;
	u64 t[len] = {}, high[len];

	vli_set(t, product, 2 * n);
	for (;;) {
		u64 above = t[n - 1] >> 9;
		for (unsigned int i = n; i < len; i++)
			above |= t[i];
		if (!above)
			break;
		vli_clear(high, len);
		for (unsigned int i = 0; i + n < len; i++)
			high[i] = (t[i + n - 1] >> 9) | (t[i + n] << 55);
		t[n - 1] &= 0x1ff;
		vli_clear(t + n, len - n);
		vli_add(t, t, high, len);
	}
	while (vli_cmp(t, p, n) >= 0)
		vli_sub(t, t, p, n);
	vli_set(result, t, n);
}

/* ---- points ---- */

#define ECC_POINT_INIT(x, y, ndigits) { x, y, (u8)(ndigits) }

/* (x1, y1, z1) = 2 (x1, y1, z1) in Jacobian form, for a = -3. */
void ecc_point_double_jacobian(u64 *x1, u64 *y1, u64 *z1, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	const unsigned int n = curve->g.ndigits;
	u64 t4[ECC_MAX_DIGITS], t5[ECC_MAX_DIGITS];

	if (vli_is_zero(z1, n))
		return;
	vli_mod_square_fast(t4, y1, curve);   /* y1^2 */
	vli_mod_mult_fast(t5, x1, t4, curve); /* A = x1 y1^2 */
	vli_mod_square_fast(t4, t4, curve);   /* y1^4 */
	vli_mod_mult_fast(y1, y1, z1, curve); /* z3 = y1 z1 */
	vli_mod_square_fast(z1, z1, curve);   /* z1^2 */
	vli_mod_add(x1, x1, z1, p, n);	      /* x1 + z1^2 */
	vli_mod_add(z1, z1, z1, p, n);	      /* 2 z1^2 */
	vli_mod_sub(z1, x1, z1, p, n);	      /* x1 - z1^2 */
	vli_mod_mult_fast(x1, x1, z1, curve); /* x1^2 - z1^4 */
	vli_mod_add(z1, x1, x1, p, n);
	vli_mod_add(x1, x1, z1, p, n); /* 3 (x1^2 - z1^4) */
	if (vli_test_bit(x1, 0)) {
		u64 carry = vli_add(x1, x1, p, n);
		vli_rshift1(x1, n);
		x1[n - 1] |= carry << 63;
	} else {
		vli_rshift1(x1, n);
	}
	/* B = 3/2 (x1^2 - z1^4) */
	vli_mod_square_fast(z1, x1, curve); /* B^2 */
	vli_mod_sub(z1, z1, t5, p, n);
	vli_mod_sub(z1, z1, t5, p, n);	      /* x3 = B^2 - 2A */
	vli_mod_sub(t5, t5, z1, p, n);	      /* A - x3 */
	vli_mod_mult_fast(x1, x1, t5, curve); /* B (A - x3) */
	vli_mod_sub(t4, x1, t4, p, n);	      /* y3 = B (A - x3) - y1^4 */
	vli_set(x1, z1, n);
	vli_set(z1, y1, n);
	vli_set(y1, t4, n);
}

/* (x1, y1) ← (x1 z^2, y1 z^3) */
void apply_z(u64 *x1, u64 *y1, const u64 *z, const struct ecc_curve *curve)
{
	u64 t1[ECC_MAX_DIGITS];
	vli_mod_square_fast(t1, z, curve);
	vli_mod_mult_fast(x1, x1, t1, curve);
	vli_mod_mult_fast(t1, t1, z, curve);
	vli_mod_mult_fast(y1, y1, t1, curve);
}

/* (x1, y1) ← 2P and (x2, y2) ← P with one common Z. */
void xycz_initial_double(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const u64 *p_initial_z,
			 const struct ecc_curve *curve)
{
	const unsigned int n = curve->g.ndigits;
	u64 z[ECC_MAX_DIGITS];

	vli_set(x2, x1, n);
	vli_set(y2, y1, n);
	vli_clear(z, n);
	z[0] = 1;
	if (p_initial_z)
		vli_set(z, p_initial_z, n);
	apply_z(x1, y1, z, curve);
	ecc_point_double_jacobian(x1, y1, z, curve);
	apply_z(x2, y2, z, curve);
}

/* Co-Z addition: (P, Q) → (P', P + Q), P' and P + Q sharing a new Z. */
void xycz_add(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	const unsigned int n = curve->g.ndigits;
	u64 t5[ECC_MAX_DIGITS];

	vli_mod_sub(t5, x2, x1, p, n);
	vli_mod_square_fast(t5, t5, curve);   /* A = (x2 - x1)^2 */
	vli_mod_mult_fast(x1, x1, t5, curve); /* B = x1 A */
	vli_mod_mult_fast(x2, x2, t5, curve); /* C = x2 A */
	vli_mod_sub(y2, y2, y1, p, n);	      /* y2 - y1 */
	vli_mod_square_fast(t5, y2, curve);   /* D = (y2 - y1)^2 */
	vli_mod_sub(t5, t5, x1, p, n);
	vli_mod_sub(t5, t5, x2, p, n);	      /* x3 = D - B - C */
	vli_mod_sub(x2, x2, x1, p, n);	      /* C - B */
	vli_mod_mult_fast(y1, y1, x2, curve); /* y1 (C - B) */
	vli_mod_sub(x2, x1, t5, p, n);	      /* B - x3 */
	vli_mod_mult_fast(y2, y2, x2, curve); /* (y2 - y1)(B - x3) */
	vli_mod_sub(y2, y2, y1, p, n);	      /* y3 */
	vli_set(x2, t5, n);
}

/* Conjugate co-Z addition: (P, Q) → (P - Q, P + Q). */
void xycz_add_c(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	const unsigned int n = curve->g.ndigits;
	u64 t5[ECC_MAX_DIGITS], t6[ECC_MAX_DIGITS], t7[ECC_MAX_DIGITS];

	vli_mod_sub(t5, x2, x1, p, n);
	vli_mod_square_fast(t5, t5, curve);   /* A */
	vli_mod_mult_fast(x1, x1, t5, curve); /* B */
	vli_mod_mult_fast(x2, x2, t5, curve); /* C */
	vli_mod_add(t5, y2, y1, p, n);	      /* y2 + y1 */
	vli_mod_sub(y2, y2, y1, p, n);	      /* y2 - y1 */
	vli_mod_sub(t6, x2, x1, p, n);	      /* C - B */
	vli_mod_mult_fast(y1, y1, t6, curve); /* E = y1 (C - B) */
	vli_mod_add(t6, x1, x2, p, n);	      /* B + C */
	vli_mod_square_fast(x2, y2, curve);   /* D = (y2 - y1)^2 */
	vli_mod_sub(x2, x2, t6, p, n);	      /* x3 = D - (B + C) */
	vli_mod_sub(t7, x1, x2, p, n);	      /* B - x3 */
	vli_mod_mult_fast(y2, y2, t7, curve);
	vli_mod_sub(y2, y2, y1, p, n);	    /* y3 = (y2 - y1)(B - x3) - E */
	vli_mod_square_fast(t7, t5, curve); /* F = (y2 + y1)^2 */
	vli_mod_sub(t7, t7, t6, p, n);	    /* x3' = F - (B + C) */
	vli_mod_sub(t6, t7, x1, p, n);	    /* x3' - B */
	vli_mod_mult_fast(t6, t6, t5, curve);
	vli_mod_sub(y1, t6, y1, p, n); /* y3' = (y2 + y1)(x3' - B) - E */
	vli_set(x1, t7, n);
}

int __ecc_is_key_valid(const struct ecc_curve *curve, const u64 *private_key,
		       unsigned int ndigits)
{
	u64 one[ECC_MAX_DIGITS] = { 1 };
	u64 res[ECC_MAX_DIGITS];

	if (!private_key)
		return -EINVAL;
	if (curve->g.ndigits != ndigits)
		return -EINVAL;
	/* 1 < key < n - 2 */
	if (vli_cmp(one, private_key, ndigits) != -1)
		return -EINVAL;
	vli_sub(res, curve->n, one, ndigits);
	vli_sub(res, res, one, ndigits);
	if (vli_cmp(res, private_key, ndigits) != 1)
		return -EINVAL;
	return 0;
}

constexpr struct ecc_curve make_curve(const char *name, u32 nbits, const u64 *gx, const u64 *gy,
				      unsigned int ndigits, const u64 *p, const u64 *n,
				      const u64 *a, const u64 *b)
{
	return { name, nbits, { const_cast<u64 *>(gx), const_cast<u64 *>(gy), (u8)ndigits }, p,
		 n, a, b };
}

constexpr struct ecc_curve nist_p192 = make_curve("nist_192", 192, nist_p192_g_x, nist_p192_g_y,
						  3, nist_p192_p, nist_p192_n, nist_p192_a,
						  nist_p192_b);
constexpr struct ecc_curve nist_p256 = make_curve("nist_256", 256, nist_p256_g_x, nist_p256_g_y,
						  4, nist_p256_p, nist_p256_n, nist_p256_a,
						  nist_p256_b);
constexpr struct ecc_curve nist_p384 = make_curve("nist_384", 384, nist_p384_g_x, nist_p384_g_y,
						  6, nist_p384_p, nist_p384_n, nist_p384_a,
						  nist_p384_b);
constexpr struct ecc_curve nist_p521 = make_curve("nist_521", 521, nist_p521_g_x, nist_p521_g_y,
						  9, nist_p521_p, nist_p521_n, nist_p521_a,
						  nist_p521_b);
constexpr struct ecc_curve ecc_25519 = { "curve25519", 255,
					 { const_cast<u64 *>(curve25519_g_x), nullptr, 4 },
					 curve25519_p, nullptr, curve25519_a, nullptr };

} // namespace

extern "C" {

bool vli_is_zero(const u64 *vli, unsigned int ndigits)
{
	for (unsigned int i = 0; i < ndigits; i++)
		if (vli[i])
			return false;
	return true;
}

unsigned int vli_num_bits(const u64 *vli, unsigned int ndigits)
{
	unsigned int num_digits = vli_num_digits(vli, ndigits);
	if (!num_digits)
		return 0;
	u64 digit = vli[num_digits - 1];
	unsigned int i = 0;
	for (; digit; i++)
		digit >>= 1;
	return (num_digits - 1) * 64 + i;
}

int vli_cmp(const u64 *left, const u64 *right, unsigned int ndigits)
{
	for (int i = (int)ndigits - 1; i >= 0; i--) {
		if (left[i] > right[i])
			return 1;
		if (left[i] < right[i])
			return -1;
	}
	return 0;
}

u64 vli_sub(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u64 borrow = 0;
	for (unsigned int i = 0; i < ndigits; i++) {
		u64 diff = left[i] - right[i] - borrow;
		if (diff != left[i])
			borrow = diff > left[i];
		result[i] = diff;
	}
	return borrow;
}

void vli_from_be64(u64 *dest, const void *src, unsigned int ndigits)
{
	const u8 *s = (const u8 *)src;
	for (unsigned int i = 0; i < ndigits; i++) {
		u64 v = 0;
		for (unsigned int k = 0; k < 8; k++)
			v = (v << 8) | s[8 * (ndigits - 1 - i) + k];
		dest[i] = v;
	}
}

void vli_from_le64(u64 *dest, const void *src, unsigned int ndigits)
{
	const u8 *s = (const u8 *)src;
	for (unsigned int i = 0; i < ndigits; i++) {
		u64 v = 0;
		for (int k = 7; k >= 0; k--)
			v = (v << 8) | s[8 * i + k];
		dest[i] = v;
	}
}

void ecc_digits_from_bytes(const u8 *in, unsigned int nbytes, u64 *out, unsigned int ndigits)
{
	unsigned int o = nbytes & 7;
	unsigned int num_digits = (nbytes + 7) / 8;
	u64 msd = 0;

	for (unsigned int i = num_digits; i < ndigits; i++)
		out[i] = 0;
	if (o) {
		for (unsigned int i = 0; i < o; i++)
			msd = (msd << 8) | in[i];
		out[--num_digits] = msd;
	}
	vli_from_be64(out, in + o, num_digits);
}

void vli_mult(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u128 r01 = 0;
	u64 r2 = 0;
	for (unsigned int k = 0; k < ndigits * 2 - 1; k++) {
		unsigned int min = k < ndigits ? 0 : (k + 1) - ndigits;
		for (unsigned int i = min; i <= k && i < ndigits; i++) {
			u128 product = (u128)left[i] * right[k - i];
			r01 += product;
			r2 += r01 < product;
		}
		result[k] = (u64)r01;
		r01 = (r01 >> 64) | ((u128)r2 << 64);
		r2 = 0;
	}
	result[ndigits * 2 - 1] = (u64)r01;
}

void vli_mod_add(u64 *result, const u64 *left, const u64 *right, const u64 *mod,
		 unsigned int ndigits)
{
	u64 carry = vli_add(result, left, right, ndigits);
	if (carry || vli_cmp(result, mod, ndigits) >= 0)
		vli_sub(result, result, mod, ndigits);
}

void vli_mod_sub(u64 *result, const u64 *left, const u64 *right, const u64 *mod,
		 unsigned int ndigits)
{
	u64 borrow = vli_sub(result, left, right, ndigits);
	if (borrow)
		vli_add(result, result, mod, ndigits);
}

/*
 * Binary long division: the modulus, shifted to the top of a double-length
 * value, is subtracted wherever it fits while shifting back down; the
 * number of steps depends only on the modulus.
 */
void vli_mmod_slow(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits)
{
	u64 mod_m[2 * ECC_MAX_DIGITS];
	u64 tmp[2 * ECC_MAX_DIGITS];
	u64 rem[2 * ECC_MAX_DIGITS];
	u64 *v[2] = { tmp, rem };
	int shift = (int)(ndigits * 2 * 64) - (int)vli_num_bits(mod, ndigits);
	unsigned int word_shift = shift / 64;
	unsigned int bit_shift = shift % 64;

	vli_set(rem, product, ndigits * 2);
	vli_clear(mod_m, ndigits * 2);
	if (bit_shift > 0) {
		u64 carry = 0;
		for (unsigned int i = 0; i < ndigits; i++) {
			mod_m[word_shift + i] = (mod[i] << bit_shift) | carry;
			carry = mod[i] >> (64 - bit_shift);
		}
	} else {
		vli_set(mod_m + word_shift, mod, ndigits);
	}

	int i = 1;
	for (; shift >= 0; --shift) {
		u64 borrow = 0;
		for (unsigned int j = 0; j < ndigits * 2; j++) {
			u64 diff = v[i][j] - mod_m[j] - borrow;
			if (diff != v[i][j])
				borrow = diff > v[i][j];
			v[1 - i][j] = diff;
		}
		i = !(i ^ (int)borrow); /* the difference is the remainder when nothing borrowed */
		vli_rshift1(mod_m, ndigits);
		mod_m[ndigits - 1] |= mod_m[ndigits] << 63;
		vli_rshift1(mod_m + ndigits, ndigits);
	}
	vli_set(result, v[i], ndigits);
}

bool vli_mmod_fast(u64 *result, u64 *product, const struct ecc_curve *curve)
{
	const u64 *p = curve->p;
	const unsigned int n = curve->g.ndigits;

	if (strncmp(curve->name, "nist_", 5) != 0) {
		if (p[n - 1] == ~0ull)
			vli_mmod_special(result, product, p, n);
		else if (p[n - 1] == 1ull << 63 && p[n - 2] == 0)
			vli_mmod_special2(result, product, p, n);
		else
			vli_mmod_barrett(result, product, p, n);
		return true;
	}
	switch (n) {
	case 3:
		vli_mmod_fast_192(result, product, p);
		break;
	case 4:
		vli_mmod_solinas(result, product, p, n, p256_terms);
		break;
	case 6:
		vli_mmod_solinas(result, product, p, n, p384_terms);
		break;
	case 9:
		vli_mmod_fast_521(result, product, p);
		break;
	default:
		pr_err_ratelimited("ecc: unsupported digits size!\n");
		return false;
	}
	return true;
}

void vli_mod_mult_slow(u64 *result, const u64 *left, const u64 *right, const u64 *mod,
		       unsigned int ndigits)
{
	u64 product[ECC_MAX_DIGITS * 2];
	vli_mult(product, left, right, ndigits);
	vli_mmod_slow(result, product, mod, ndigits);
}

void vli_mod_mult_fast(u64 *result, const u64 *left, const u64 *right,
		       const struct ecc_curve *curve)
{
	u64 product[ECC_MAX_DIGITS * 2];
	vli_mult(product, left, right, curve->g.ndigits);
	vli_mmod_fast(result, product, curve);
}

void vli_mod_square_fast(u64 *result, const u64 *left, const struct ecc_curve *curve)
{
	u64 product[ECC_MAX_DIGITS * 2];
	vli_square(product, left, curve->g.ndigits);
	vli_mmod_fast(result, product, curve);
}

void vli_mod_inv(u64 *result, const u64 *input, const u64 *mod, unsigned int ndigits)
{
	u64 a[ECC_MAX_DIGITS], b[ECC_MAX_DIGITS];
	u64 u[ECC_MAX_DIGITS], v[ECC_MAX_DIGITS];
	const u64 top = 1ull << 63;
	int cmp_result;

	if (vli_is_zero(input, ndigits)) {
		vli_clear(result, ndigits);
		return;
	}
	vli_set(a, input, ndigits);
	vli_set(b, mod, ndigits);
	vli_clear(u, ndigits);
	u[0] = 1;
	vli_clear(v, ndigits);

	/* Halves x modulo mod, the carry of the odd case becoming the top bit. */
	auto half = [&](u64 *x) {
		u64 carry = 0;
		if (x[0] & 1)
			carry = vli_add(x, x, mod, ndigits);
		vli_rshift1(x, ndigits);
		if (carry)
			x[ndigits - 1] |= top;
	};
	while ((cmp_result = vli_cmp(a, b, ndigits)) != 0) {
		if (!(a[0] & 1)) {
			vli_rshift1(a, ndigits);
			half(u);
		} else if (!(b[0] & 1)) {
			vli_rshift1(b, ndigits);
			half(v);
		} else if (cmp_result > 0) {
			vli_sub(a, a, b, ndigits);
			vli_rshift1(a, ndigits);
			if (vli_cmp(u, v, ndigits) < 0)
				vli_add(u, u, mod, ndigits);
			vli_sub(u, u, v, ndigits);
			half(u);
		} else {
			vli_sub(b, b, a, ndigits);
			vli_rshift1(b, ndigits);
			if (vli_cmp(v, u, ndigits) < 0)
				vli_add(v, v, mod, ndigits);
			vli_sub(v, v, u, ndigits);
			half(v);
		}
	}
	vli_set(result, u, ndigits);
}

/* ---- curves and points ---- */

const struct ecc_curve *ecc_get_curve(unsigned int curve_id)
{
	switch (curve_id) {
	case ECC_CURVE_NIST_P192:
		return fips_enabled ? nullptr : &nist_p192;
	case ECC_CURVE_NIST_P256:
		return &nist_p256;
	case ECC_CURVE_NIST_P384:
		return &nist_p384;
	case ECC_CURVE_NIST_P521:
		return &nist_p521;
	default:
		return nullptr;
	}
}

const struct ecc_curve *ecc_get_curve25519(void)
{
	return &ecc_25519;
}

struct ecc_point *ecc_alloc_point(unsigned int ndigits)
{
	unsigned int len = ndigits * sizeof(u64);
	if (!len)
		return nullptr;
	auto *p = (struct ecc_point *)kmalloc(sizeof(struct ecc_point), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->x = (u64 *)kmalloc(len, GFP_KERNEL);
	p->y = (u64 *)kmalloc(len, GFP_KERNEL);
	if (!p->x || !p->y) {
		kfree(p->x);
		kfree(p->y);
		kfree(p);
		return nullptr;
	}
	p->ndigits = (u8)ndigits;
	return p;
}

void ecc_free_point(struct ecc_point *p)
{
	if (!p)
		return;
	kfree_sensitive(p->x);
	kfree_sensitive(p->y);
	kfree_sensitive(p);
}

bool ecc_point_is_zero(const struct ecc_point *point)
{
	return vli_is_zero(point->x, point->ndigits) && vli_is_zero(point->y, point->ndigits);
}

/*
 * The regular ladder: the scalar plus n (or 2n) has its leading one at a
 * fixed position, so every scalar of a curve costs the same two co-Z
 * additions per bit, from a start bit that does not depend on it.
 */
void ecc_point_mult(struct ecc_point *result, const struct ecc_point *point, const u64 *scalar,
		    u64 *initial_z, const struct ecc_curve *curve, unsigned int ndigits)
{
	u64 rx[2][ECC_MAX_DIGITS], ry[2][ECC_MAX_DIGITS];
	u64 z[ECC_MAX_DIGITS];
	u64 sk[2][ECC_MAX_DIGITS];
	const u64 *p = curve->p;
	int nb, num_bits;

	u64 carry = vli_add(sk[0], scalar, curve->n, ndigits);
	vli_add(sk[1], sk[0], curve->n, ndigits);
	scalar = sk[!carry];
	if (curve->nbits == 521)
		num_bits = 521 + 2;
	else
		num_bits = ndigits * 64 + 1;

	vli_set(rx[1], point->x, ndigits);
	vli_set(ry[1], point->y, ndigits);
	xycz_initial_double(rx[1], ry[1], rx[0], ry[0], initial_z, curve);

	for (int i = num_bits - 2; i > 0; i--) {
		nb = !vli_test_bit(scalar, i);
		xycz_add_c(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb], curve);
		xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb], curve);
	}
	nb = !vli_test_bit(scalar, 0);
	xycz_add_c(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb], curve);

	/* 1/Z from the last step's values and the input point. */
	vli_mod_sub(z, rx[1], rx[0], p, ndigits);
	vli_mod_mult_fast(z, z, ry[1 - nb], curve);
	vli_mod_mult_fast(z, z, point->x, curve);
	vli_mod_inv(z, z, p, point->ndigits);
	vli_mod_mult_fast(z, z, point->y, curve);
	vli_mod_mult_fast(z, z, rx[1 - nb], curve);

	xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb], curve);
	apply_z(rx[0], ry[0], z, curve);
	vli_set(result->x, rx[0], ndigits);
	vli_set(result->y, ry[0], ndigits);
	crypto_wipe(sk, sizeof(sk));
}

void ecc_point_add(const struct ecc_point *result, const struct ecc_point *p,
		   const struct ecc_point *q, const struct ecc_curve *curve)
{
	u64 z[ECC_MAX_DIGITS], px[ECC_MAX_DIGITS], py[ECC_MAX_DIGITS];
	const unsigned int n = p->ndigits;

	vli_set(result->x, q->x, n);
	vli_set(result->y, q->y, n);
	vli_mod_sub(z, result->x, p->x, curve->p, n);
	vli_set(px, p->x, n);
	vli_set(py, p->y, n);
	xycz_add(px, py, result->x, result->y, curve);
	vli_mod_inv(z, z, curve->p, n);
	apply_z(result->x, result->y, z, curve);
}

void ecc_point_mult_shamir(const struct ecc_point *result, const u64 *u1,
			   const struct ecc_point *p, const u64 *u2, const struct ecc_point *q,
			   const struct ecc_curve *curve)
{
	u64 z[ECC_MAX_DIGITS];
	u64 sump[2][ECC_MAX_DIGITS];
	u64 *rx = result->x, *ry = result->y;
	const unsigned int n = curve->g.ndigits;
	struct ecc_point sum = ECC_POINT_INIT(sump[0], sump[1], n);
	const struct ecc_point *points[4];

	ecc_point_add(&sum, p, q, curve);
	points[0] = nullptr;
	points[1] = p;
	points[2] = q;
	points[3] = &sum;

	int i = (int)max(vli_num_bits(u1, n), vli_num_bits(u2, n)) - 1;
	unsigned int idx = vli_test_bit(u1, i) | (vli_test_bit(u2, i) << 1);
	const struct ecc_point *point = points[idx];
	vli_set(rx, point->x, n);
	vli_set(ry, point->y, n);
	vli_clear(z + 1, n - 1);
	z[0] = 1;

	for (--i; i >= 0; i--) {
		ecc_point_double_jacobian(rx, ry, z, curve);
		idx = vli_test_bit(u1, i) | (vli_test_bit(u2, i) << 1);
		point = points[idx];
		if (point) {
			u64 tx[ECC_MAX_DIGITS], ty[ECC_MAX_DIGITS], tz[ECC_MAX_DIGITS];
			vli_set(tx, point->x, n);
			vli_set(ty, point->y, n);
			apply_z(tx, ty, z, curve);
			vli_mod_sub(tz, rx, tx, curve->p, n);
			xycz_add(tx, ty, rx, ry, curve);
			vli_mod_mult_fast(z, z, tz, curve);
		}
	}
	vli_mod_inv(z, z, curve->p, n);
	apply_z(rx, ry, z, curve);
}

int ecc_is_key_valid(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     unsigned int private_key_len)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (!curve)
		return -EINVAL;
	if ((ndigits << ECC_DIGITS_TO_BYTES_SHIFT) != private_key_len)
		return -EINVAL;
	return __ecc_is_key_valid(curve, private_key, ndigits);
}

int ecc_gen_privkey(unsigned int curve_id, unsigned int ndigits, u64 *private_key)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (!curve || ndigits != curve->g.ndigits)
		return -EINVAL;
	/* Keys need at least 112 bits of strength: an order of 224 bits or more. */
	if (vli_num_bits(curve->n, ndigits) < 224)
		return -EINVAL;
	if (crypto_get_default_rng())
		return -EFAULT;
	int err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)private_key,
				       ndigits << ECC_DIGITS_TO_BYTES_SHIFT);
	crypto_put_default_rng();
	if (err)
		return err;
	if (__ecc_is_key_valid(curve, private_key, ndigits))
		return -EINVAL;
	return 0;
}

int ecc_make_pub_key(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     u64 *public_key)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (!private_key || !curve || ndigits != curve->g.ndigits)
		return -EINVAL;
	struct ecc_point *pk = ecc_alloc_point(ndigits);
	if (!pk)
		return -ENOMEM;
	int ret = 0;
	ecc_point_mult(pk, &curve->g, private_key, nullptr, curve, ndigits);
	if (ecc_is_pubkey_valid_full(curve, pk)) {
		ret = -EAGAIN;
	} else {
		ecc_swap_digits(pk->x, public_key, ndigits);
		ecc_swap_digits(pk->y, &public_key[ndigits], ndigits);
	}
	ecc_free_point(pk);
	return ret;
}

int ecc_is_pubkey_valid_partial(const struct ecc_curve *curve, struct ecc_point *pk)
{
	u64 yy[ECC_MAX_DIGITS], xxx[ECC_MAX_DIGITS], w[ECC_MAX_DIGITS];
	const unsigned int n = pk->ndigits;

	if (WARN_ON(pk->ndigits != curve->g.ndigits))
		return -EINVAL;
	if (ecc_point_is_zero(pk))
		return -EINVAL;
	if (vli_cmp(curve->p, pk->x, n) != 1 || vli_cmp(curve->p, pk->y, n) != 1)
		return -EINVAL;
	/* y^2 = x^3 + ax + b */
	vli_mod_square_fast(yy, pk->y, curve);
	vli_mod_square_fast(xxx, pk->x, curve);
	vli_mod_mult_fast(xxx, xxx, pk->x, curve);
	vli_mod_mult_fast(w, curve->a, pk->x, curve);
	vli_mod_add(w, w, curve->b, curve->p, n);
	vli_mod_add(w, w, xxx, curve->p, n);
	if (vli_cmp(yy, w, n) != 0)
		return -EINVAL;
	return 0;
}

int ecc_is_pubkey_valid_full(const struct ecc_curve *curve, struct ecc_point *pk)
{
	int ret = ecc_is_pubkey_valid_partial(curve, pk);
	if (ret)
		return ret;
	/* n Q must be the point at infinity. */
	struct ecc_point *nq = ecc_alloc_point(pk->ndigits);
	if (!nq)
		return -ENOMEM;
	ecc_point_mult(nq, pk, curve->n, nullptr, curve, pk->ndigits);
	if (!ecc_point_is_zero(nq))
		ret = -EINVAL;
	ecc_free_point(nq);
	return ret;
}

int crypto_ecdh_shared_secret(unsigned int curve_id, unsigned int ndigits,
			      const u64 *private_key, const u64 *public_key, u64 *secret)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	u64 rand_z[ECC_MAX_DIGITS];
	int ret;

	if (!private_key || !public_key || !curve || ndigits > ECC_MAX_DIGITS)
		return -EINVAL;
	get_random_bytes(rand_z, ndigits << ECC_DIGITS_TO_BYTES_SHIFT);

	struct ecc_point *product = nullptr;
	struct ecc_point *pk = ecc_alloc_point(ndigits);
	if (!pk) {
		ret = -ENOMEM;
		goto out;
	}
	ecc_swap_digits(public_key, pk->x, ndigits);
	ecc_swap_digits(&public_key[ndigits], pk->y, ndigits);
	ret = ecc_is_pubkey_valid_partial(curve, pk);
	if (ret)
		goto out;
	product = ecc_alloc_point(ndigits);
	if (!product) {
		ret = -ENOMEM;
		goto out;
	}
	ecc_point_mult(product, pk, private_key, rand_z, curve, ndigits);
	if (ecc_point_is_zero(product))
		ret = -EFAULT;
	else
		ecc_swap_digits(product->x, secret, ndigits);
out:
	crypto_wipe(rand_z, sizeof(rand_z));
	ecc_free_point(product);
	ecc_free_point(pk);
	return ret;
}

} // extern "C"

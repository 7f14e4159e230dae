/*
 * Elliptic-curve arithmetic: numbers of up to 576 bits as vectors of
 * 64-bit digits (least significant first), points on the NIST prime
 * curves, keys and the ECDH shared secret.
 */
#pragma once

#include <kavro/types.h>

#define ECC_MAX_DIGITS 9 /* 576 bits, enough for P-521 */
#define ECC_DIGITS_TO_BYTES_SHIFT 3
#define ECC_MAX_BYTES (ECC_MAX_DIGITS << ECC_DIGITS_TO_BYTES_SHIFT)

enum {
	ECC_CURVE_NIST_P192 = 1,
	ECC_CURVE_NIST_P256 = 2,
	ECC_CURVE_NIST_P384 = 3,
	ECC_CURVE_NIST_P521 = 4,
};

struct ecc_point {
	u64 *x;
	u64 *y;
	u8 ndigits;
};

struct ecc_curve {
	const char *name;
	u32 nbits;
	struct ecc_point g;
	const u64 *p;
	const u64 *n;
	const u64 *a;
	const u64 *b;
};

extern "C" {
bool vli_is_zero(const u64 *vli, unsigned int ndigits);
unsigned int vli_num_bits(const u64 *vli, unsigned int ndigits);
int vli_cmp(const u64 *left, const u64 *right, unsigned int ndigits);
u64 vli_sub(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits);
void vli_from_be64(u64 *dest, const void *src, unsigned int ndigits);
void vli_from_le64(u64 *dest, const void *src, unsigned int ndigits);
void ecc_digits_from_bytes(const u8 *in, unsigned int nbytes, u64 *out, unsigned int ndigits);
void vli_mod_mult_slow(u64 *result, const u64 *left, const u64 *right, const u64 *mod,
		       unsigned int ndigits);
void vli_mod_inv(u64 *result, const u64 *input, const u64 *mod, unsigned int ndigits);

/* Used by the curve code and its tests; not offered to modules. */
void vli_mult(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits);
void vli_mod_add(u64 *result, const u64 *left, const u64 *right, const u64 *mod,
		 unsigned int ndigits);
void vli_mod_sub(u64 *result, const u64 *left, const u64 *right, const u64 *mod,
		 unsigned int ndigits);
bool vli_mmod_fast(u64 *result, u64 *product, const struct ecc_curve *curve);
void vli_mmod_slow(u64 *result, const u64 *product, const u64 *mod, unsigned int ndigits);
void vli_mod_mult_fast(u64 *result, const u64 *left, const u64 *right,
		       const struct ecc_curve *curve);
void vli_mod_square_fast(u64 *result, const u64 *left, const struct ecc_curve *curve);

const struct ecc_curve *ecc_get_curve(unsigned int curve_id);
const struct ecc_curve *ecc_get_curve25519(void);
struct ecc_point *ecc_alloc_point(unsigned int ndigits);
void ecc_free_point(struct ecc_point *p);
bool ecc_point_is_zero(const struct ecc_point *point);
void ecc_point_mult(struct ecc_point *result, const struct ecc_point *point, const u64 *scalar,
		    u64 *initial_z, const struct ecc_curve *curve, unsigned int ndigits);
void ecc_point_add(const struct ecc_point *result, const struct ecc_point *p,
		   const struct ecc_point *q, const struct ecc_curve *curve);
void ecc_point_mult_shamir(const struct ecc_point *result, const u64 *u1,
			   const struct ecc_point *p, const u64 *u2, const struct ecc_point *q,
			   const struct ecc_curve *curve);
int ecc_is_key_valid(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     unsigned int private_key_len);
int ecc_gen_privkey(unsigned int curve_id, unsigned int ndigits, u64 *private_key);
int ecc_make_pub_key(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     u64 *public_key);
int ecc_is_pubkey_valid_partial(const struct ecc_curve *curve, struct ecc_point *pk);
int ecc_is_pubkey_valid_full(const struct ecc_curve *curve, struct ecc_point *pk);
int crypto_ecdh_shared_secret(unsigned int curve_id, unsigned int ndigits,
			      const u64 *private_key, const u64 *public_key, u64 *secret);
}

/*
 * Between native digits and the big-endian word form of keys and secrets;
 * the same reversal both ways, in or out of place.
 */
static inline void ecc_swap_digits(const void *in, void *out, unsigned int ndigits)
{
	u64 tmp[ECC_MAX_DIGITS];
	__builtin_memcpy(tmp, in, ndigits * sizeof(u64));
	for (unsigned int i = 0; i < ndigits; i++) {
		u64 v = __builtin_bswap64(tmp[ndigits - 1 - i]);
		__builtin_memcpy((u8 *)out + i * sizeof(u64), &v, sizeof(v));
	}
}

/* Limb-vector division: long division by a normalised divisor, and division by one limb. */
#include "mpi-internal.h"

using namespace mpi_detail;

extern "C" {

/*
 * The quotient may be written over the numerator's consumed top limbs
 * (qp == np + dsize): each quotient limb lands where the partial
 * remainder's top limb was, after that limb has been read.
 */
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
			  mpi_ptr_t dp, mpi_size_t dsize)
{
	mpi_limb_t most_significant_q_limb = 0;

	if (dsize == 1) {
		mpi_limb_t d = dp[0];
		mpi_limb_t n1 = np[nsize - 1];

		if (n1 >= d) {
			n1 -= d;
			most_significant_q_limb = 1;
		}
		qp += qextra_limbs;
		for (mpi_size_t i = nsize - 2; i >= 0; i--)
			udiv_qrnnd(qp[i], n1, n1, np[i], d);
		qp -= qextra_limbs;
		for (mpi_size_t i = qextra_limbs - 1; i >= 0; i--)
			udiv_qrnnd(qp[i], n1, n1, 0, d);
		np[0] = n1;
		return most_significant_q_limb;
	}

	/* Two limbs or more: Knuth's algorithm D. */
	mpi_limb_t dX = dp[dsize - 1];
	mpi_limb_t d1 = dp[dsize - 2];

	np += nsize - dsize;
	if (mpihelp_cmp(np, dp, dsize) >= 0) {
		mpihelp_sub_n(np, np, dp, dsize);
		most_significant_q_limb = 1;
	}

	for (mpi_size_t i = qextra_limbs + nsize - dsize - 1; i >= 0; i--) {
		mpi_limb_t q, n2;

		/* The partial remainder is n2 followed by np[0 .. dsize). */
		if (i >= qextra_limbs) {
			np--;
			n2 = np[dsize];
		} else {
			/* Fraction limbs: shift the remainder up, bringing in a zero. */
			n2 = np[dsize - 1];
			for (mpi_size_t j = dsize - 1; j > 0; j--)
				np[j] = np[j - 1];
			np[0] = 0;
		}

		if (n2 == dX) {
			/* The estimate saturates; it is then at most one too large. */
			q = ~(mpi_limb_t)0;
		} else {
			mpi_limb_t r, p1, p0;
			udiv_qrnnd(q, r, n2, np[dsize - 1], dX);
			umul_ppmm(p1, p0, d1, q);
			/* Refine with the second divisor limb: q is then at most one too large. */
			while (p1 > r || (p1 == r && p0 > np[dsize - 2])) {
				q--;
				r += dX;
				if (r < dX) /* r overflowed: the estimate is now right */
					break;
				p1 -= p0 < d1;
				p0 -= d1;
			}
		}

		mpi_limb_t cy_limb = mpihelp_submul_1(np, dp, dsize, q);
		if (n2 != cy_limb) {
			mpihelp_add_n(np, np, dp, dsize);
			q--;
		}
		qp[i] = q;
	}
	return most_significant_q_limb;
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot_ptr, mpi_ptr_t dividend_ptr, mpi_size_t dividend_size,
			    mpi_limb_t divisor_limb)
{
	if (!dividend_size)
		return 0;

	unsigned cnt = count_leading_zeros(divisor_limb);
	mpi_limb_t r;

	if (cnt) {
		mpi_limb_t d = divisor_limb << cnt;
		mpi_limb_t n1 = dividend_ptr[dividend_size - 1];
		r = n1 >> (BITS_PER_MPI_LIMB - cnt);
		for (mpi_size_t i = dividend_size - 2; i >= 0; i--) {
			mpi_limb_t n0 = dividend_ptr[i];
			udiv_qrnnd(quot_ptr[i + 1], r, r,
				   (n1 << cnt) | (n0 >> (BITS_PER_MPI_LIMB - cnt)), d);
			n1 = n0;
		}
		udiv_qrnnd(quot_ptr[0], r, r, n1 << cnt, d);
		return r >> cnt;
	}

	mpi_size_t i = dividend_size - 1;
	r = 0;
	if (dividend_ptr[i] < divisor_limb) {
		r = dividend_ptr[i];
		quot_ptr[i] = 0;
		i--;
	}
	for (; i >= 0; i--) {
		mpi_limb_t n0 = dividend_ptr[i];
		udiv_qrnnd(quot_ptr[i], r, r, n0, divisor_limb);
	}
	return r;
}

mpi_limb_t mpihelp_mod_1(mpi_ptr_t dividend_ptr, mpi_size_t dividend_size,
			 mpi_limb_t divisor_limb)
{
	if (!dividend_size)
		return 0;

	unsigned cnt = count_leading_zeros(divisor_limb);
	mpi_limb_t q, r;

	if (cnt) {
		mpi_limb_t d = divisor_limb << cnt;
		mpi_limb_t n1 = dividend_ptr[dividend_size - 1];
		r = n1 >> (BITS_PER_MPI_LIMB - cnt);
		for (mpi_size_t i = dividend_size - 2; i >= 0; i--) {
			mpi_limb_t n0 = dividend_ptr[i];
			udiv_qrnnd(q, r, r, (n1 << cnt) | (n0 >> (BITS_PER_MPI_LIMB - cnt)), d);
			n1 = n0;
		}
		udiv_qrnnd(q, r, r, n1 << cnt, d);
		return r >> cnt;
	}

	mpi_size_t i = dividend_size - 1;
	r = 0;
	if (dividend_ptr[i] < divisor_limb) {
		r = dividend_ptr[i];
		i--;
	}
	for (; i >= 0; i--)
		udiv_qrnnd(q, r, r, dividend_ptr[i], divisor_limb);
	return r;
}
}

/* Signed division: truncating quotient and remainder, floor remainder. */
#include "mpi-internal.h"

#include <kavro/errno.h>

using namespace mpi_detail;

extern "C" {

int mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den)
{
	mpi_size_t nsize = num->nlimbs, dsize = den->nlimbs;
	int sign_remainder = num->sign;
	int sign_quotient = num->sign ^ den->sign;
	mpi_size_t rsize = nsize + 1;
	mpi_size_t qsize = rsize - dsize;

	if (ensure_limbs(rem, rsize))
		return -ENOMEM;

	if (qsize <= 0) {
		if (num != rem) {
			copy_limbs(rem->d, num->d, nsize);
			rem->nlimbs = nsize;
			rem->sign = num->sign;
		}
		if (quot) {
			quot->nlimbs = 0;
			quot->sign = 0;
		}
		return 0;
	}

	if (quot && ensure_limbs(quot, qsize))
		return -ENOMEM;

	/* All limb pointers after the resizes: the records may share. */
	mpi_ptr_t np = num->d, dp = den->d, rp = rem->d;
	mpi_ptr_t qp;

	if (dsize == 1) {
		mpi_limb_t rlimb;
		if (quot) {
			qp = quot->d;
			rlimb = mpihelp_divmod_1(qp, np, nsize, dp[0]);
			qsize -= qp[qsize - 1] == 0;
			quot->nlimbs = qsize;
			quot->sign = sign_quotient;
		} else {
			rlimb = mpihelp_mod_1(np, nsize, dp[0]);
		}
		rp[0] = rlimb;
		rem->nlimbs = rlimb != 0;
		rem->sign = sign_remainder;
		return 0;
	}

	mpi_ptr_t marker_n = nullptr, marker_d = nullptr;
	int err = -ENOMEM;

	if (quot) {
		qp = quot->d;
		if (qp == np) {
			marker_n = mpi_alloc_limb_space((unsigned)nsize);
			if (!marker_n)
				goto out;
			copy_limbs(marker_n, np, nsize);
			np = marker_n;
		}
	} else {
		/* The quotient goes over the remainder's consumed top limbs. */
		qp = rp + dsize;
	}

	{
		unsigned normalization_steps = count_leading_zeros(dp[dsize - 1]);

		if (normalization_steps) {
			marker_d = mpi_alloc_limb_space((unsigned)dsize);
			if (!marker_d)
				goto out;
			mpihelp_lshift(marker_d, dp, dsize, normalization_steps);
			dp = marker_d;

			mpi_limb_t nlimb = mpihelp_lshift(rp, np, nsize, normalization_steps);
			rsize = nsize;
			if (nlimb)
				rp[rsize++] = nlimb;
		} else {
			if (dp == rp || (quot && dp == qp)) {
				marker_d = mpi_alloc_limb_space((unsigned)dsize);
				if (!marker_d)
					goto out;
				copy_limbs(marker_d, dp, dsize);
				dp = marker_d;
			}
			if (rp != np)
				copy_limbs(rp, np, nsize);
			rsize = nsize;
		}

		mpi_limb_t q_limb = mpihelp_divrem(qp, 0, rp, rsize, dp, dsize);

		if (quot) {
			qsize = rsize - dsize;
			if (q_limb)
				qp[qsize++] = q_limb;
			quot->nlimbs = qsize;
			quot->sign = sign_quotient;
		}

		rsize = normalized_size(rp, dsize);
		if (normalization_steps && rsize) {
			mpihelp_rshift(rp, rp, rsize, normalization_steps);
			rsize -= rp[rsize - 1] == 0;
		}
		rem->nlimbs = rsize;
		rem->sign = sign_remainder;
		err = 0;
	}

out:
	mpi_free_limb_space(marker_n);
	mpi_free_limb_space(marker_d);
	return err;
}

int mpi_tdiv_r(MPI rem, MPI num, MPI den)
{
	return mpi_tdiv_qr(nullptr, rem, num, den);
}

int mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor)
{
	MPI temp_divisor = nullptr;

	if (rem == divisor) {
		temp_divisor = mpi_copy(divisor);
		if (!temp_divisor)
			return -ENOMEM;
		divisor = temp_divisor;
	}

	/* rem may be the dividend: take its sign before it is overwritten. */
	int divisor_sign = divisor->sign;
	int dividend_sign = dividend->sign;
	int err = mpi_tdiv_r(rem, dividend, divisor);
	if (!err && (divisor_sign ^ dividend_sign) && rem->nlimbs)
		err = mpi_add(rem, rem, divisor);

	mpi_free(temp_divisor);
	return err;
}

int mpi_mod(MPI rem, MPI dividend, MPI divisor)
{
	return mpi_fdiv_r(rem, dividend, divisor);
}
}

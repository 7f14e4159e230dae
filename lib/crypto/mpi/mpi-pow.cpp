/* Modular exponentiation: left-to-right binary method over a shifted modulus. */
#include "mpi-internal.h"

#include <kavro/errno.h>

using namespace mpi_detail;

/*
 * The scheduler's voluntary yield; referenced weakly so the routine also
 * links where no scheduler is present (nothing to yield to there).
 */
extern "C" void cond_resched(void) __attribute__((weak));

extern "C" int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
	mpi_size_t esize = exp->nlimbs, msize = mod->nlimbs;
	mpi_size_t size = 2 * msize;
	int msign = mod->sign;

	if (!msize)
		return -EINVAL;

	if (!esize) {
		/* x^0 is 1, except modulo 1 where everything is 0. */
		if (msize == 1 && mod->d[0] == 1) {
			res->nlimbs = 0;
		} else {
			if (ensure_limbs(res, 1))
				return -ENOMEM;
			res->d[0] = 1;
			res->nlimbs = 1;
		}
		res->sign = 0;
		return 0;
	}

	mpi_ptr_t mp_marker = nullptr, bp_marker = nullptr, ep_marker = nullptr;
	mpi_ptr_t xp_marker = nullptr, tspace = nullptr, new_rp = nullptr;
	mpi_size_t tsize = 0;
	struct karatsuba_ctx karactx = {};
	int rc = -ENOMEM;
	mpi_ptr_t rp, xp, bp, ep, mp;
	mpi_size_t rsize, bsize;
	int bsign = base->sign;
	int rsign = 0;
	int negative_result;
	unsigned mod_shift_cnt;

	/*
	 * Intermediate values are reduced by the modulus shifted so its top bit
	 * is set, which the long division needs; that is a multiple of the
	 * modulus, so the congruence is kept and one final step corrects it.
	 */
	mp = mp_marker = mpi_alloc_limb_space((unsigned)msize);
	if (!mp)
		goto out;
	mod_shift_cnt = count_leading_zeros(mod->d[msize - 1]);
	if (mod_shift_cnt)
		mpihelp_lshift(mp, mod->d, msize, mod_shift_cnt);
	else
		copy_limbs(mp, mod->d, msize);

	bp = base->d;
	bsize = base->nlimbs;
	if (bsize > msize) {
		bp = bp_marker = mpi_alloc_limb_space((unsigned)bsize + 1);
		if (!bp)
			goto out;
		copy_limbs(bp, base->d, bsize);
		mpihelp_divrem(bp + msize, 0, bp, bsize, mp, msize);
		bsize = normalized_size(bp, msize);
	}

	if (!bsize) {
		res->nlimbs = 0;
		res->sign = 0;
		rc = 0;
		goto out;
	}

	ep = exp->d;
	rp = res->d;
	if (res->alloced < size) {
		if (rp == ep || rp == mod->d || rp == bp) {
			rp = new_rp = mpi_alloc_limb_space((unsigned)size);
			if (!rp)
				goto out;
		} else {
			if (mpi_resize(res, (unsigned)size))
				goto out;
			rp = res->d;
		}
	} else {
		if (rp == bp) {
			bp = bp_marker = mpi_alloc_limb_space((unsigned)bsize);
			if (!bp)
				goto out;
			copy_limbs(bp, rp, bsize);
		}
		if (rp == ep) {
			ep = ep_marker = mpi_alloc_limb_space((unsigned)esize);
			if (!ep)
				goto out;
			copy_limbs(ep, rp, esize);
		}
	}

	{
		/* rbuf receives the final value; rp and xp swap roles every step. */
		mpi_ptr_t rbuf = rp;

		copy_limbs(rp, bp, bsize);
		rsize = bsize;

		xp = xp_marker = mpi_alloc_limb_space(2 * ((unsigned)msize + 1));
		if (!xp)
			goto out;

		negative_result = (ep[0] & 1) && bsign;

		mpi_size_t i = esize - 1;
		mpi_limb_t e = ep[i];
		unsigned c = count_leading_zeros(e);
		/* The top set bit is the initial value itself. */
		e = (e << c) << 1;
		c = BITS_PER_MPI_LIMB - 1 - c;

		/*
		 * rsize never drops below bsize inside the loop (values are not
		 * normalised), so the multiplication's length order holds.
		 */
		for (;;) {
			while (c) {
				mpi_size_t xsize;

				if (rsize < KARATSUBA_THRESHOLD) {
					mpih_sqr_n_basecase(xp, rp, rsize);
				} else {
					if (!tspace || tsize < 2 * rsize) {
						mpi_free_limb_space(tspace);
						tsize = 2 * rsize;
						tspace = mpi_alloc_limb_space((unsigned)tsize);
						if (!tspace)
							goto out;
					}
					mpih_sqr_n(xp, rp, rsize, tspace);
				}
				xsize = 2 * rsize;
				if (xsize > msize) {
					mpihelp_divrem(xp + msize, 0, xp, xsize, mp, msize);
					xsize = msize;
				}
				mpi_ptr_t tp = rp;
				rp = xp;
				xp = tp;
				rsize = xsize;

				if ((mpi_limb_signed_t)e < 0) {
					if (bsize < KARATSUBA_THRESHOLD) {
						mpi_limb_t tmp;
						if (mpihelp_mul(xp, rp, rsize, bp, bsize, &tmp) < 0)
							goto out;
					} else if (mpihelp_mul_karatsuba_case(xp, rp, rsize, bp, bsize,
									      &karactx) < 0) {
						goto out;
					}
					xsize = rsize + bsize;
					if (xsize > msize) {
						mpihelp_divrem(xp + msize, 0, xp, xsize, mp, msize);
						xsize = msize;
					}
					tp = rp;
					rp = xp;
					xp = tp;
					rsize = xsize;
				}
				e <<= 1;
				c--;
				if (cond_resched)
					cond_resched();
			}

			if (--i < 0)
				break;
			e = ep[i];
			c = BITS_PER_MPI_LIMB;
		}

		/*
		 * Undo the shift: (v << s) mod (m << s) is (v mod m) << s, so shift
		 * up into the result, reduce once more, and shift back down.
		 */
		if (mod_shift_cnt) {
			mpi_limb_t carry_limb = mpihelp_lshift(rbuf, rp, rsize, mod_shift_cnt);
			if (carry_limb)
				rbuf[rsize++] = carry_limb;
		} else if (rp != rbuf) {
			copy_limbs(rbuf, rp, rsize);
		}
		rp = rbuf;
		if (rsize >= msize) {
			mpihelp_divrem(rp + msize, 0, rp, rsize, mp, msize);
			rsize = msize;
		}
		if (mod_shift_cnt)
			mpihelp_rshift(rp, rp, rsize, mod_shift_cnt);
		rsize = normalized_size(rp, rsize);

		if (negative_result && rsize) {
			if (mod_shift_cnt)
				mpihelp_rshift(mp, mp, msize, mod_shift_cnt);
			sub_uneven(rp, mp, msize, rp, rsize);
			rsize = normalized_size(rp, msize);
			rsign = msign;
		}

		if (new_rp) {
			mpi_assign_limb_space(res, new_rp, (unsigned)size);
			new_rp = nullptr;
		}
		res->nlimbs = rsize;
		res->sign = rsign;
		rc = 0;
	}

out:
	mpihelp_release_karatsuba_ctx(&karactx);
	mpi_free_limb_space(new_rp);
	mpi_free_limb_space(mp_marker);
	mpi_free_limb_space(bp_marker);
	mpi_free_limb_space(ep_marker);
	mpi_free_limb_space(xp_marker);
	mpi_free_limb_space(tspace);
	return rc;
}

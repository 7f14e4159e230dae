/* Signed multiplication, plain and reduced by a modulus. */
#include "mpi-internal.h"

#include <kavro/errno.h>

using namespace mpi_detail;

extern "C" {

int mpi_mul(MPI w, MPI u, MPI v)
{
	if (u->nlimbs < v->nlimbs) {
		MPI t = u;
		u = v;
		v = t;
	}

	mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
	int sign_product = u->sign ^ v->sign;
	mpi_ptr_t up = u->d, vp = v->d, wp = w->d;
	mpi_size_t wsize = usize + vsize;
	mpi_ptr_t new_wp = nullptr, tmp_limb = nullptr;

	if (!vsize) {
		/* A zero operand: nothing to multiply, and no limbs to copy aside. */
		w->nlimbs = 0;
		w->sign = sign_product;
		return 0;
	}

	if (w->alloced < wsize) {
		if (wp == up || wp == vp) {
			/* Too small and an operand lives there: build the product aside. */
			new_wp = mpi_alloc_limb_space((unsigned)wsize);
			if (!new_wp)
				return -ENOMEM;
			wp = new_wp;
		} else {
			if (mpi_resize(w, (unsigned)wsize))
				return -ENOMEM;
			wp = w->d;
		}
	} else if (wp == up) {
		tmp_limb = mpi_alloc_limb_space((unsigned)usize);
		if (!tmp_limb)
			return -ENOMEM;
		copy_limbs(tmp_limb, up, usize);
		if (wp == vp)
			vp = tmp_limb;
		up = tmp_limb;
	} else if (wp == vp) {
		tmp_limb = mpi_alloc_limb_space((unsigned)vsize);
		if (!tmp_limb)
			return -ENOMEM;
		copy_limbs(tmp_limb, vp, vsize);
		vp = tmp_limb;
	}

	mpi_limb_t cy;
	if (mpihelp_mul(wp, up, usize, vp, vsize, &cy) < 0) {
		mpi_free_limb_space(new_wp);
		mpi_free_limb_space(tmp_limb);
		return -ENOMEM;
	}
	if (!cy)
		wsize--;

	if (new_wp)
		mpi_assign_limb_space(w, new_wp, (unsigned)(usize + vsize));
	w->nlimbs = wsize;
	w->sign = sign_product;
	mpi_free_limb_space(tmp_limb);
	return 0;
}

int mpi_mulm(MPI w, MPI u, MPI v, MPI m)
{
	int err = mpi_mul(w, u, v);
	return err ? err : mpi_tdiv_r(w, w, m);
}
}

/* Signed addition and subtraction, plain and reduced by a modulus. */
#include "mpi-internal.h"

#include <kavro/errno.h>

using namespace mpi_detail;

extern "C" {

int mpi_add(MPI w, MPI u, MPI v)
{
	if (u->nlimbs < v->nlimbs) {
		MPI t = u;
		u = v;
		v = t;
	}

	mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;
	int usign = u->sign, vsign = v->sign;
	mpi_size_t wsize = usize + 1;
	int wsign;

	if (ensure_limbs(w, wsize))
		return -ENOMEM;
	/* Read the limb pointers only now: w may be u or v and have moved. */
	mpi_ptr_t up = u->d, vp = v->d, wp = w->d;

	if (!vsize) {
		copy_limbs(wp, up, usize);
		wsize = usize;
		wsign = usign;
	} else if (usign != vsign) {
		if (usize != vsize) {
			sub_uneven(wp, up, usize, vp, vsize);
			wsign = usign;
		} else if (mpihelp_cmp(up, vp, usize) < 0) {
			mpihelp_sub_n(wp, vp, up, usize);
			wsign = vsign;
		} else {
			/* Equal magnitudes leave a zero carrying u's sign flag. */
			mpihelp_sub_n(wp, up, vp, usize);
			wsign = usign;
		}
		wsize = normalized_size(wp, usize);
	} else {
		mpi_limb_t cy = add_uneven(wp, up, usize, vp, vsize);
		wp[usize] = cy;
		wsize = usize + (mpi_size_t)cy;
		wsign = usign;
	}

	w->nlimbs = wsize;
	w->sign = wsign;
	return 0;
}

int mpi_sub(MPI w, MPI u, MPI v)
{
	MPI vv = mpi_copy(v);
	if (!vv)
		return -ENOMEM;
	/* A zero v gets sign 1 here, which addition ignores. */
	vv->sign = !vv->sign;
	int err = mpi_add(w, u, vv);
	mpi_free(vv);
	return err;
}

int mpi_sub_ui(MPI w, MPI u, unsigned long vval)
{
	if (!u->nlimbs) {
		if (ensure_limbs(w, 1))
			return -ENOMEM;
		w->d[0] = vval;
		w->nlimbs = vval != 0;
		w->sign = vval != 0;
		return 0;
	}

	mpi_size_t usize = u->nlimbs;
	if (ensure_limbs(w, usize + 1))
		return -ENOMEM;
	mpi_ptr_t up = u->d, wp = w->d;

	if (u->sign) {
		mpi_limb_t cy = add_1(wp, up, usize, vval);
		wp[usize] = cy;
		w->nlimbs = usize + (mpi_size_t)cy;
		w->sign = 1;
	} else if (usize == 1 && up[0] < vval) {
		wp[0] = vval - up[0];
		w->nlimbs = 1;
		w->sign = 1;
	} else {
		sub_1(wp, up, usize, vval);
		w->nlimbs = usize - (wp[usize - 1] == 0);
		w->sign = 0;
	}
	mpi_normalize(w);
	return 0;
}

int mpi_addm(MPI w, MPI u, MPI v, MPI m)
{
	int err = mpi_add(w, u, v);
	return err ? err : mpi_mod(w, w, m);
}

int mpi_subm(MPI w, MPI u, MPI v, MPI m)
{
	int err = mpi_sub(w, u, v);
	return err ? err : mpi_mod(w, w, m);
}
}

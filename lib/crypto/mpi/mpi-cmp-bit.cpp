/* Comparison, bit access and right shift of signed numbers. */
#include "mpi-internal.h"

#include <kavro/errno.h>

using namespace mpi_detail;

extern "C" {

int mpi_cmp(MPI u, MPI v)
{
	mpi_normalize(u);
	mpi_normalize(v);
	mpi_size_t usize = u->nlimbs, vsize = v->nlimbs;

	if (!u->sign && v->sign)
		return 1;
	if (u->sign && !v->sign)
		return -1;
	if (usize != vsize)
		return u->sign ? vsize - usize : usize - vsize;
	if (!usize)
		return 0;

	int cmp = mpihelp_cmp(u->d, v->d, usize);
	return u->sign ? -cmp : cmp;
}

int mpi_cmp_ui(MPI u, unsigned long v)
{
	mpi_normalize(u);
	if (!u->nlimbs)
		return v == 0 ? 0 : -1;
	if (u->sign)
		return -1;
	if (u->nlimbs > 1)
		return 1;
	mpi_limb_t limb = u->d[0];
	if (limb == v)
		return 0;
	return limb > v ? 1 : -1;
}

int mpi_test_bit(MPI a, unsigned int n)
{
	unsigned limbno = n / BITS_PER_MPI_LIMB;
	unsigned bitno = n % BITS_PER_MPI_LIMB;

	if (limbno >= (unsigned)a->nlimbs)
		return 0;
	return (a->d[limbno] >> bitno) & 1;
}

int mpi_set_bit(MPI a, unsigned int n)
{
	unsigned limbno = n / BITS_PER_MPI_LIMB;
	unsigned bitno = n % BITS_PER_MPI_LIMB;

	if (limbno >= (unsigned)a->nlimbs) {
		/* Limbs above nlimbs carry no meaning until cleared. */
		for (int i = a->nlimbs; i < a->alloced; i++)
			a->d[i] = 0;
		if (mpi_resize(a, limbno + 1))
			return -ENOMEM;
		a->nlimbs = (int)limbno + 1;
	}
	a->d[limbno] |= (mpi_limb_t)1 << bitno;
	return 0;
}

unsigned int mpi_get_nbits(MPI a)
{
	mpi_normalize(a);
	if (!a->nlimbs)
		return 0;
	return (unsigned)a->nlimbs * BITS_PER_MPI_LIMB - count_leading_zeros(a->d[a->nlimbs - 1]);
}

int mpi_rshift(MPI x, MPI a, unsigned int n)
{
	unsigned nlimbs = n / BITS_PER_MPI_LIMB;
	unsigned nbits = n % BITS_PER_MPI_LIMB;

	if (x != a && !nlimbs) {
		/* A shift within a limb goes straight from a into x. */
		if (ensure_limbs(x, a->nlimbs))
			return -ENOMEM;
		x->nlimbs = a->nlimbs;
		x->sign = a->sign;
		if (x->nlimbs) {
			if (nbits)
				mpihelp_rshift(x->d, a->d, x->nlimbs, nbits);
			else
				copy_limbs(x->d, a->d, x->nlimbs);
		}
		mpi_normalize(x);
		return 0;
	}

	if (x != a) {
		if (ensure_limbs(x, a->nlimbs))
			return -ENOMEM;
		x->nlimbs = a->nlimbs;
		x->sign = a->sign;
		copy_limbs(x->d, a->d, a->nlimbs);
	}

	if (nlimbs >= (unsigned)x->nlimbs) {
		x->nlimbs = 0;
		return 0;
	}
	if (nlimbs) {
		for (int i = 0; i < x->nlimbs - (int)nlimbs; i++)
			x->d[i] = x->d[i + nlimbs];
		x->nlimbs -= (int)nlimbs;
	}
	if (x->nlimbs && nbits)
		mpihelp_rshift(x->d, x->d, x->nlimbs, nbits);
	mpi_normalize(x);
	return 0;
}
}

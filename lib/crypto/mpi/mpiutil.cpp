/* Storage of multi-precision numbers: records and limb arrays. */
#include "mpi-internal.h"

#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

using namespace mpi_detail;

extern "C" {

mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs)
{
	if (!nlimbs)
		return nullptr;
	return (mpi_ptr_t)kmalloc_array(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);
}

/* Limb arrays may hold secret values: always cleared before they go back. */
void mpi_free_limb_space(mpi_ptr_t a)
{
	if (!a)
		return;
	wipe(a, ksize(a));
	kfree(a);
}

void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs)
{
	mpi_free_limb_space(a->d);
	a->d = ap;
	a->alloced = (int)nlimbs;
}

MPI mpi_alloc(unsigned nlimbs)
{
	MPI a = (MPI)kmalloc(sizeof(*a), GFP_KERNEL);
	if (!a)
		return nullptr;

	if (nlimbs) {
		a->d = mpi_alloc_limb_space(nlimbs);
		if (!a->d) {
			kfree(a);
			return nullptr;
		}
	} else {
		a->d = nullptr;
	}
	a->alloced = (int)nlimbs;
	a->nlimbs = 0;
	a->nbits = 0;
	a->sign = 0;
	a->flags = 0;
	return a;
}

int mpi_resize(MPI a, unsigned nlimbs)
{
	if (nlimbs <= (unsigned)a->alloced)
		return 0;

	mpi_ptr_t p = (mpi_ptr_t)kcalloc(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	if (a->d) {
		copy_limbs(p, a->d, a->alloced);
		mpi_free_limb_space(a->d);
	}
	a->d = p;
	a->alloced = (int)nlimbs;
	return 0;
}

void mpi_free(MPI a)
{
	if (!a)
		return;
	mpi_free_limb_space(a->d);
	if (a->flags & ~7U)
		pr_info("invalid flag value in mpi\n");
	kfree(a);
}

MPI mpi_copy(MPI a)
{
	if (!a)
		return nullptr;

	MPI b = mpi_alloc((unsigned)a->nlimbs);
	if (!b)
		return nullptr;
	b->nlimbs = a->nlimbs;
	b->sign = a->sign;
	b->flags = a->flags & ~(16U | 32U);
	copy_limbs(b->d, a->d, a->nlimbs);
	return b;
}

void mpi_normalize(MPI a)
{
	a->nlimbs = normalized_size(a->d, a->nlimbs);
}
}

/* Limb-vector multiplication and squaring: schoolbook below the threshold, Karatsuba above. */
#include "mpi-internal.h"

#include <kavro/errno.h>
#include <kavro/slab.h>

using namespace mpi_detail;

namespace {

/* prodp (usize + vsize limbs) = up * vp, schoolbook, rows for 0 and 1 skip the multiply. */
void mul_basecase(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t usize, mpi_ptr_t vp, mpi_size_t vsize)
{
	mpi_limb_t cy;
	mpi_limb_t v = vp[0];

	if (v <= 1) {
		if (v == 1)
			copy_limbs(prodp, up, usize);
		else
			zero_limbs(prodp, usize);
		cy = 0;
	} else {
		cy = mpihelp_mul_1(prodp, up, usize, v);
	}
	prodp[usize] = cy;
	prodp++;

	for (mpi_size_t i = 1; i < vsize; i++) {
		v = vp[i];
		if (v <= 1) {
			cy = 0;
			if (v == 1)
				cy = mpihelp_add_n(prodp, prodp, up, usize);
		} else {
			cy = mpihelp_addmul_1(prodp, up, usize, v);
		}
		prodp[usize] = cy;
		prodp++;
	}
}

void mul_n(mpi_ptr_t prodp, mpi_ptr_t up, mpi_ptr_t vp, mpi_size_t size, mpi_ptr_t tspace);

inline void mul_n_any(mpi_ptr_t prodp, mpi_ptr_t up, mpi_ptr_t vp, mpi_size_t size,
		      mpi_ptr_t tspace)
{
	if (size < KARATSUBA_THRESHOLD)
		mul_basecase(prodp, up, size, vp, size);
	else
		mul_n(prodp, up, vp, size, tspace);
}

inline void sqr_n_any(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t size, mpi_ptr_t tspace)
{
	if (size < KARATSUBA_THRESHOLD)
		mpih_sqr_n_basecase(prodp, up, size);
	else
		mpih_sqr_n(prodp, up, size, tspace);
}

/*
 * Equal-length Karatsuba product; tspace holds 2 * size limbs. With
 * U = U1 B^h + U0 and V likewise,
 * UV = (B^2h + B^h) U1V1 + B^h (U1 - U0)(V0 - V1) + (B^h + 1) U0V0.
 */
void mul_n(mpi_ptr_t prodp, mpi_ptr_t up, mpi_ptr_t vp, mpi_size_t size, mpi_ptr_t tspace)
{
	if (size & 1) {
		/* Odd: recurse on size - 1 limbs and add the top limbs' rows. */
		mpi_size_t esize = size - 1;
		mul_n_any(prodp, up, vp, esize, tspace);
		prodp[2 * esize] = mpihelp_addmul_1(prodp + esize, up, esize, vp[esize]);
		prodp[2 * esize + 1] = mpihelp_addmul_1(prodp + esize, vp, size, up[esize]);
		return;
	}

	mpi_size_t hsize = size >> 1;
	mpi_limb_t cy;
	int negflag;

	/* High product into the upper half of the result. */
	mul_n_any(prodp + size, up + hsize, vp + hsize, hsize, tspace);

	/* Differences, each ordered so that it is not negative. */
	if (mpihelp_cmp(up + hsize, up, hsize) >= 0) {
		mpihelp_sub_n(prodp, up + hsize, up, hsize);
		negflag = 0;
	} else {
		mpihelp_sub_n(prodp, up, up + hsize, hsize);
		negflag = 1;
	}
	if (mpihelp_cmp(vp + hsize, vp, hsize) >= 0) {
		mpihelp_sub_n(prodp + hsize, vp + hsize, vp, hsize);
		negflag ^= 1;
	} else {
		mpihelp_sub_n(prodp + hsize, vp, vp + hsize, hsize);
	}

	/* Middle product into the scratch, its upper part serving the recursion. */
	mul_n_any(tspace, prodp, prodp + hsize, hsize, tspace + size);

	/* High product once more, one half lower. */
	copy_limbs(prodp + hsize, prodp + size, hsize);
	cy = mpihelp_add_n(prodp + size, prodp + size, prodp + size + hsize, hsize);

	if (negflag)
		cy -= mpihelp_sub_n(prodp + hsize, prodp + hsize, tspace, size);
	else
		cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, size);

	/* Low product, added at offset h and at offset 0. */
	mul_n_any(tspace, up, vp, hsize, tspace + size);
	cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, size);
	if (cy)
		add_1(prodp + hsize + size, prodp + hsize + size, hsize, cy);

	copy_limbs(prodp, tspace, hsize);
	cy = mpihelp_add_n(prodp + hsize, prodp + hsize, tspace + hsize, hsize);
	if (cy)
		add_1(prodp + size, prodp + size, size, 1);
}

void free_scratch(mpi_ptr_t &p)
{
	mpi_free_limb_space(p);
	p = nullptr;
}

} // namespace

extern "C" {

void mpih_sqr_n_basecase(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t size)
{
	mul_basecase(prodp, up, size, up, size);
}

void mpih_sqr_n(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t size, mpi_ptr_t tspace)
{
	if (size < KARATSUBA_THRESHOLD) {
		mpih_sqr_n_basecase(prodp, up, size);
		return;
	}
	if (size & 1) {
		mpi_size_t esize = size - 1;
		sqr_n_any(prodp, up, esize, tspace);
		prodp[2 * esize] = mpihelp_addmul_1(prodp + esize, up, esize, up[esize]);
		prodp[2 * esize + 1] = mpihelp_addmul_1(prodp + esize, up, size, up[esize]);
		return;
	}

	mpi_size_t hsize = size >> 1;
	mpi_limb_t cy;

	sqr_n_any(prodp + size, up + hsize, hsize, tspace);

	if (mpihelp_cmp(up + hsize, up, hsize) >= 0)
		mpihelp_sub_n(prodp, up + hsize, up, hsize);
	else
		mpihelp_sub_n(prodp, up, up + hsize, hsize);

	/* (U1 - U0)(U0 - U1) is never positive: the middle term is subtracted. */
	sqr_n_any(tspace, prodp, hsize, tspace + size);

	copy_limbs(prodp + hsize, prodp + size, hsize);
	cy = mpihelp_add_n(prodp + size, prodp + size, prodp + size + hsize, hsize);
	cy -= mpihelp_sub_n(prodp + hsize, prodp + hsize, tspace, size);

	sqr_n_any(tspace, up, hsize, tspace + size);
	cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, size);
	if (cy)
		add_1(prodp + hsize + size, prodp + hsize + size, hsize, cy);

	copy_limbs(prodp, tspace, hsize);
	cy = mpihelp_add_n(prodp + hsize, prodp + hsize, tspace + hsize, hsize);
	if (cy)
		add_1(prodp + size, prodp + size, size, 1);
}

int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t usize, mpi_ptr_t vp,
			       mpi_size_t vsize, struct karatsuba_ctx *ctx)
{
	mpi_limb_t cy;

	if (!ctx->tspace || ctx->tspace_size < vsize) {
		free_scratch(ctx->tspace);
		ctx->tspace = mpi_alloc_limb_space(2 * vsize);
		if (!ctx->tspace)
			return -ENOMEM;
		ctx->tspace_size = vsize;
	}

	mul_n(prodp, up, vp, vsize, ctx->tspace);
	prodp += vsize;
	up += vsize;
	usize -= vsize;

	if (usize >= vsize) {
		if (!ctx->tp || ctx->tp_size < vsize) {
			free_scratch(ctx->tp);
			ctx->tp = mpi_alloc_limb_space(2 * vsize);
			if (!ctx->tp) {
				free_scratch(ctx->tspace);
				return -ENOMEM;
			}
			ctx->tp_size = vsize;
		}
		do {
			mul_n(ctx->tp, up, vp, vsize, ctx->tspace);
			cy = mpihelp_add_n(prodp, prodp, ctx->tp, vsize);
			add_1(prodp + vsize, ctx->tp + vsize, vsize, cy);
			prodp += vsize;
			up += vsize;
			usize -= vsize;
		} while (usize >= vsize);
	}

	if (usize) {
		/* The tail times V lands in tspace: at most 2 * vsize limbs. */
		if (usize < KARATSUBA_THRESHOLD) {
			mpi_limb_t top;
			if (mpihelp_mul(ctx->tspace, vp, vsize, up, usize, &top) < 0)
				return -ENOMEM;
		} else {
			if (!ctx->next) {
				ctx->next = (struct karatsuba_ctx *)kzalloc(sizeof(*ctx->next), GFP_KERNEL);
				if (!ctx->next)
					return -ENOMEM;
			}
			if (mpihelp_mul_karatsuba_case(ctx->tspace, vp, vsize, up, usize, ctx->next) < 0)
				return -ENOMEM;
		}
		cy = mpihelp_add_n(prodp, prodp, ctx->tspace, vsize);
		add_1(prodp + vsize, ctx->tspace + vsize, usize, cy);
	}
	return 0;
}

void mpihelp_release_karatsuba_ctx(struct karatsuba_ctx *ctx)
{
	struct karatsuba_ctx *first = ctx;

	while (ctx) {
		struct karatsuba_ctx *next = ctx->next;
		free_scratch(ctx->tp);
		free_scratch(ctx->tspace);
		if (ctx != first)
			kfree(ctx);
		ctx = next;
	}
	first->next = nullptr;
}

int mpihelp_mul(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t usize, mpi_ptr_t vp, mpi_size_t vsize,
		mpi_limb_t *_result)
{
	if (vsize < KARATSUBA_THRESHOLD) {
		if (!vsize) {
			*_result = 0;
			return 0;
		}
		mul_basecase(prodp, up, usize, vp, vsize);
		*_result = prodp[usize + vsize - 1];
		return 0;
	}

	struct karatsuba_ctx ctx = {};
	int err = mpihelp_mul_karatsuba_case(prodp, up, usize, vp, vsize, &ctx);
	mpihelp_release_karatsuba_ctx(&ctx);
	if (err)
		return err;
	*_result = prodp[usize + vsize - 1];
	return 0;
}
}

/* Single-pass limb-vector primitives: add, subtract, multiply by a limb, shift, compare. */
#include "mpi-internal.h"

using namespace mpi_detail;

extern "C" {

mpi_limb_t mpihelp_add_n(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_ptr_t s2_ptr, mpi_size_t size)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < size; i++) {
		mpi_limb_t x = s1_ptr[i], y = s2_ptr[i];
		y += cy;
		cy = y < cy;
		y += x;
		cy += y < x;
		res_ptr[i] = y;
	}
	return cy;
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_ptr_t s2_ptr, mpi_size_t size)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < size; i++) {
		mpi_limb_t x = s1_ptr[i], y = s2_ptr[i];
		y += cy;
		cy = y < cy;
		mpi_limb_t r = x - y;
		cy += r > x;
		res_ptr[i] = r;
	}
	return cy;
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_size_t s1_size,
			 mpi_limb_t s2_limb)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < s1_size; i++) {
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, s1_ptr[i], s2_limb);
		lo += cy;
		cy = (lo < cy) + hi;
		res_ptr[i] = lo;
	}
	return cy;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_size_t s1_size,
			    mpi_limb_t s2_limb)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < s1_size; i++) {
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, s1_ptr[i], s2_limb);
		lo += cy;
		cy = (lo < cy) + hi;
		mpi_limb_t x = res_ptr[i];
		lo += x;
		cy += lo < x;
		res_ptr[i] = lo;
	}
	return cy;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_size_t s1_size,
			    mpi_limb_t s2_limb)
{
	mpi_limb_t cy = 0;

	for (mpi_size_t i = 0; i < s1_size; i++) {
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, s1_ptr[i], s2_limb);
		lo += cy;
		cy = (lo < cy) + hi;
		mpi_limb_t x = res_ptr[i];
		mpi_limb_t r = x - lo;
		cy += r > x;
		res_ptr[i] = r;
	}
	return cy;
}

/* Top limb first, so the destination may be the source or lie above it. */
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, mpi_ptr_t up, mpi_size_t usize, unsigned cnt)
{
	unsigned sh_2 = BITS_PER_MPI_LIMB - cnt;
	mpi_size_t i = usize - 1;
	mpi_limb_t high = up[i];
	mpi_limb_t retval = high >> sh_2;
	mpi_limb_t low = high << cnt;

	while (--i >= 0) {
		high = up[i];
		wp[i + 1] = low | (high >> sh_2);
		low = high << cnt;
	}
	wp[0] = low;
	return retval;
}

/* Bottom limb first, so the destination may be the source or lie below it. */
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, mpi_ptr_t up, mpi_size_t usize, unsigned cnt)
{
	unsigned sh_2 = BITS_PER_MPI_LIMB - cnt;
	mpi_limb_t low = up[0];
	mpi_limb_t retval = low << sh_2;
	mpi_limb_t high = low >> cnt;

	for (mpi_size_t i = 1; i < usize; i++) {
		low = up[i];
		wp[i - 1] = high | (low << sh_2);
		high = low >> cnt;
	}
	wp[usize - 1] = high;
	return retval;
}

int mpihelp_cmp(mpi_ptr_t op1_ptr, mpi_ptr_t op2_ptr, mpi_size_t size)
{
	for (mpi_size_t i = size - 1; i >= 0; i--) {
		mpi_limb_t a = op1_ptr[i], b = op2_ptr[i];
		if (a != b)
			return a > b ? 1 : -1;
	}
	return 0;
}
}

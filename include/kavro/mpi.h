/* Arbitrary-size signed integers for public-key arithmetic. */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

#define BITS_PER_MPI_LIMB 64
#define BYTES_PER_MPI_LIMB 8
/* The largest number accepted from outside: 16384 bits. */
#define MAX_EXTERN_MPI_BITS 16384

typedef unsigned long mpi_limb_t;
typedef long mpi_limb_signed_t;
typedef int mpi_size_t;
typedef mpi_limb_t *mpi_ptr_t;

struct gcry_mpi {
	int alloced; /* limbs allocated in d */
	int nlimbs; /* limbs in use */
	int nbits; /* bit length when read from bytes, else 0 */
	int sign; /* non-zero when negative */
	unsigned int flags; /* only 1, 2 and 4 are valid */
	mpi_limb_t *d; /* magnitude, least significant limb first */
};
static_assert(sizeof(struct gcry_mpi) == 32, "number record is 32 bytes");

typedef struct gcry_mpi *MPI;

struct scatterlist;

/* Scratch of the Karatsuba multiplication, one record per recursion level. */
struct karatsuba_ctx {
	struct karatsuba_ctx *next;
	mpi_ptr_t tspace;
	mpi_size_t tspace_size;
	mpi_ptr_t tp;
	mpi_size_t tp_size;
};

#define KARATSUBA_THRESHOLD 16

extern "C" {
/* Storage. */
MPI mpi_alloc(unsigned nlimbs);
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs);
void mpi_free_limb_space(mpi_ptr_t a);
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs);
[[nodiscard]] int mpi_resize(MPI a, unsigned nlimbs);
void mpi_free(MPI a);
MPI mpi_copy(MPI a);

/* Byte formats. */
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
MPI mpi_read_from_buffer(const void *xbuffer, unsigned *ret_nread);
[[nodiscard]] int mpi_read_buffer(MPI a, u8 *buf, unsigned buf_len, unsigned *nbytes, int *sign);
void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign);
[[nodiscard]] int mpi_write_to_sgl(MPI a, struct scatterlist *sgl, unsigned nbytes, int *sign);
MPI mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes);

/* Limb-vector arithmetic. */
mpi_limb_t mpihelp_add_n(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_ptr_t s2_ptr, mpi_size_t size);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_ptr_t s2_ptr, mpi_size_t size);
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_size_t s1_size,
			 mpi_limb_t s2_limb);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_size_t s1_size,
			    mpi_limb_t s2_limb);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res_ptr, mpi_ptr_t s1_ptr, mpi_size_t s1_size,
			    mpi_limb_t s2_limb);
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, mpi_ptr_t up, mpi_size_t usize, unsigned cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, mpi_ptr_t up, mpi_size_t usize, unsigned cnt);
int mpihelp_cmp(mpi_ptr_t op1_ptr, mpi_ptr_t op2_ptr, mpi_size_t size);
[[nodiscard]] int mpihelp_mul(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t usize, mpi_ptr_t vp,
			      mpi_size_t vsize, mpi_limb_t *_result);
[[nodiscard]] int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t usize,
					     mpi_ptr_t vp, mpi_size_t vsize,
					     struct karatsuba_ctx *ctx);
void mpihelp_release_karatsuba_ctx(struct karatsuba_ctx *ctx);
void mpih_sqr_n(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t size, mpi_ptr_t tspace);
void mpih_sqr_n_basecase(mpi_ptr_t prodp, mpi_ptr_t up, mpi_size_t size);
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
			  mpi_ptr_t dp, mpi_size_t dsize);
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot_ptr, mpi_ptr_t dividend_ptr, mpi_size_t dividend_size,
			    mpi_limb_t divisor_limb);
mpi_limb_t mpihelp_mod_1(mpi_ptr_t dividend_ptr, mpi_size_t dividend_size,
			 mpi_limb_t divisor_limb);

/* Signed arithmetic. */
[[nodiscard]] int mpi_add(MPI w, MPI u, MPI v);
[[nodiscard]] int mpi_sub(MPI w, MPI u, MPI v);
[[nodiscard]] int mpi_sub_ui(MPI w, MPI u, unsigned long vval);
[[nodiscard]] int mpi_addm(MPI w, MPI u, MPI v, MPI m);
[[nodiscard]] int mpi_subm(MPI w, MPI u, MPI v, MPI m);
[[nodiscard]] int mpi_mul(MPI w, MPI u, MPI v);
[[nodiscard]] int mpi_mulm(MPI w, MPI u, MPI v, MPI m);
[[nodiscard]] int mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den);
[[nodiscard]] int mpi_tdiv_r(MPI rem, MPI num, MPI den);
[[nodiscard]] int mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor);
[[nodiscard]] int mpi_mod(MPI rem, MPI dividend, MPI divisor);
[[nodiscard]] int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);
int mpi_cmp(MPI u, MPI v);
int mpi_cmp_ui(MPI u, unsigned long v);
int mpi_test_bit(MPI a, unsigned int n);
[[nodiscard]] int mpi_set_bit(MPI a, unsigned int n);
[[nodiscard]] int mpi_rshift(MPI x, MPI a, unsigned int n);
unsigned int mpi_get_nbits(MPI a);
void mpi_normalize(MPI a);
}

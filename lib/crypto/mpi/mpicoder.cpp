/* Conversions between numbers and big-endian byte strings, flat or in scatterlists. */
#include "mpi-internal.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

using namespace mpi_detail;

namespace {

/* Leading zero bits of a non-zero byte. */
inline unsigned byte_leading_zeros(u8 b)
{
	return (unsigned)__builtin_clz((unsigned)b) - 24;
}

/* Bit length of a magnitude of nbytes bytes whose first byte is first (non-zero). */
inline unsigned raw_nbits(size_t nbytes, u8 first)
{
	return nbytes ? (unsigned)(nbytes * 8) - byte_leading_zeros(first) : 0;
}

/* The size check comes before any allocation, so an oversized input costs nothing. */
bool raw_too_large(size_t nbytes)
{
	if (nbytes <= MAX_EXTERN_MPI_BITS / 8)
		return false;
	pr_info("MPI: mpi too large (%u bits)\n", (unsigned)(nbytes * 8));
	return true;
}

/* Leading zero bytes of the magnitude, counted over its top limbs. */
unsigned count_lzeros(MPI a)
{
	unsigned lzeros = 0;

	for (int i = a->nlimbs - 1; i >= 0; i--) {
		if (a->d[i]) {
			lzeros += count_leading_zeros(a->d[i]) / 8;
			break;
		}
		lzeros += BYTES_PER_MPI_LIMB;
	}
	return lzeros;
}

/* Byte idx (0 = most significant) of the 8 * nlimbs-byte big-endian form. */
inline u8 limb_byte(MPI a, unsigned idx)
{
	unsigned limb = (unsigned)a->nlimbs - 1 - idx / BYTES_PER_MPI_LIMB;
	unsigned shift = 8 * (BYTES_PER_MPI_LIMB - 1 - idx % BYTES_PER_MPI_LIMB);
	return (u8)(a->d[limb] >> shift);
}

} // namespace

extern "C" {

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
	const u8 *buffer = (const u8 *)xbuffer;

	while (nbytes > 0 && buffer[0] == 0) {
		buffer++;
		nbytes--;
	}
	if (raw_too_large(nbytes))
		return nullptr;

	unsigned nlimbs = DIV_ROUND_UP(nbytes, BYTES_PER_MPI_LIMB);
	MPI val = mpi_alloc(nlimbs);
	if (!val)
		return nullptr;
	val->nbits = (int)raw_nbits(nbytes, nbytes ? buffer[0] : 0);
	val->sign = 0;
	val->nlimbs = (int)nlimbs;

	/* The top limb takes the first nbytes mod 8 bytes (or 8), the others 8 each. */
	unsigned i = (BYTES_PER_MPI_LIMB - nbytes % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB;
	for (unsigned j = nlimbs; j > 0; j--) {
		mpi_limb_t a = 0;
		for (; i < BYTES_PER_MPI_LIMB; i++)
			a = (a << 8) | *buffer++;
		i = 0;
		val->d[j - 1] = a;
	}
	return val;
}

MPI mpi_read_from_buffer(const void *xbuffer, unsigned *ret_nread)
{
	const u8 *buffer = (const u8 *)xbuffer;

	if (*ret_nread < 2)
		return (MPI)ERR_PTR(-EINVAL);

	unsigned nbits = (unsigned)buffer[0] << 8 | buffer[1];
	if (nbits > MAX_EXTERN_MPI_BITS) {
		pr_info("MPI: mpi too large (%u bits)\n", nbits);
		return (MPI)ERR_PTR(-EINVAL);
	}

	unsigned nbytes = DIV_ROUND_UP(nbits, 8);
	if (nbytes + 2 > *ret_nread) {
		pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
		return (MPI)ERR_PTR(-EINVAL);
	}

	MPI val = mpi_read_raw_data(buffer + 2, nbytes);
	if (!val)
		return (MPI)ERR_PTR(-ENOMEM);

	*ret_nread = nbytes + 2;
	return val;
}

int mpi_read_buffer(MPI a, u8 *buf, unsigned buf_len, unsigned *nbytes, int *sign)
{
	if (!buf || !nbytes)
		return -EINVAL;

	if (sign)
		*sign = a->sign;

	unsigned lzeros = count_lzeros(a);
	unsigned n = (unsigned)a->nlimbs * BYTES_PER_MPI_LIMB - lzeros;
	*nbytes = n;
	if (buf_len < n)
		return -EOVERFLOW;

	for (unsigned k = 0; k < n; k++)
		buf[k] = limb_byte(a, lzeros + k);
	return 0;
}

void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign)
{
	if (!nbytes)
		return nullptr;

	unsigned n = (unsigned)a->nlimbs * BYTES_PER_MPI_LIMB;
	if (!n)
		n = 1;
	u8 *buf = (u8 *)kmalloc(n, GFP_KERNEL);
	if (!buf)
		return nullptr;

	if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
		kfree(buf);
		return nullptr;
	}
	return buf;
}

int mpi_write_to_sgl(MPI a, struct scatterlist *sgl, unsigned nbytes, int *sign)
{
	unsigned limb_bytes = (unsigned)a->nlimbs * BYTES_PER_MPI_LIMB;

	if (sign)
		*sign = a->sign;
	if (nbytes < limb_bytes)
		return -EOVERFLOW;

	int nents = sg_nents_for_len(sgl, nbytes);
	if (nents < 0)
		return -EINVAL;

	/* Zero padding first, then every limb in full, most significant first. */
	unsigned pad = nbytes - limb_bytes;
	unsigned k = 0;
	struct sg_mapping_iter miter;
	sg_miter_start(&miter, sgl, (unsigned)nents, SG_ITER_ATOMIC | SG_ITER_TO_SG);
	while (k < nbytes && sg_miter_next(&miter)) {
		u8 *p = (u8 *)miter.addr;
		size_t len = min_t(size_t, miter.length, nbytes - k);
		for (size_t j = 0; j < len; j++, k++)
			p[j] = k < pad ? 0 : limb_byte(a, k - pad);
		miter.consumed = len;
	}
	sg_miter_stop(&miter);
	return 0;
}

MPI mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes)
{
	int ents = sg_nents_for_len(sgl, nbytes);
	if (ents < 0)
		return nullptr;

	struct sg_mapping_iter miter;
	unsigned lzeros = 0;
	u8 first = 0;

	/* First walk: the leading zero bytes, across entry boundaries. */
	sg_miter_start(&miter, sgl, (unsigned)ents, SG_ITER_ATOMIC | SG_ITER_FROM_SG);
	unsigned seen = 0;
	while (!first && seen < nbytes && sg_miter_next(&miter)) {
		const u8 *p = (const u8 *)miter.addr;
		size_t len = min_t(size_t, miter.length, nbytes - seen);
		for (size_t j = 0; j < len; j++) {
			if (p[j]) {
				first = p[j];
				break;
			}
			lzeros++;
		}
		seen += len;
	}
	sg_miter_stop(&miter);

	unsigned len = nbytes - lzeros;
	if (raw_too_large(len))
		return nullptr;

	unsigned nlimbs = DIV_ROUND_UP(len, BYTES_PER_MPI_LIMB);
	MPI val = mpi_alloc(nlimbs);
	if (!val)
		return nullptr;
	val->nbits = (int)raw_nbits(len, first);
	val->sign = 0;
	val->nlimbs = (int)nlimbs;
	zero_limbs(val->d, (mpi_size_t)nlimbs);
	if (!len)
		return val;

	/* Second walk: pack the bytes after the zeros, limbs crossing entries. */
	unsigned pos = 0; /* byte offset within the nbytes */
	sg_miter_start(&miter, sgl, (unsigned)ents, SG_ITER_ATOMIC | SG_ITER_FROM_SG);
	while (pos < nbytes && sg_miter_next(&miter)) {
		const u8 *p = (const u8 *)miter.addr;
		size_t n = min_t(size_t, miter.length, nbytes - pos);
		for (size_t j = 0; j < n; j++, pos++) {
			if (pos < lzeros)
				continue;
			unsigned from_end = nbytes - 1 - pos;
			val->d[from_end / BYTES_PER_MPI_LIMB] |=
				(mpi_limb_t)p[j] << (8 * (from_end % BYTES_PER_MPI_LIMB));
		}
	}
	sg_miter_stop(&miter);
	return val;
}
}

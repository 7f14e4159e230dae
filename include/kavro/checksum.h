/*
 * The Internet checksum: ones'-complement sums kept as 32-bit partial sums
 * (__wsum) and folded to the 16-bit field value (__sum16) at the end.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
/* Partial sum of len bytes at buff added to sum. */
__wsum csum_partial(const void *buff, int len, __wsum sum);
/* Copies len bytes and returns their partial sum added to sum. */
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);
}

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = csum + addend;
	return res + (res < addend);
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
	return csum_add(csum, ~addend);
}

/* Adds a sum of bytes that started at offset: an odd start swaps its bytes. */
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	if (offset & 1)
		csum2 = (csum2 << 8 & 0xff00ff00u) | (csum2 >> 8 & 0x00ff00ffu);
	return csum_add(csum, csum2);
}

static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	return csum_block_add(csum, ~csum2, offset);
}

static inline __sum16 csum_fold(__wsum csum)
{
	u32 sum = csum;
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (__sum16)~sum;
}

static inline __wsum csum_unfold(__sum16 n)
{
	return (__wsum)n;
}

/* The folded checksum of a whole buffer. */
static inline __sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}

/*
 * Constant-time comparison and buffer xor. The comparison reads every
 * byte of both buffers exactly once and folds the differences without
 * branching on them, so its time says nothing about where they differ.
 */
#include <kavro/crypto/utils.h>

namespace {

inline u64 load64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

/* Keeps the compiler from turning the accumulation into an early exit. */
inline void opt_barrier(unsigned long &v)
{
	__asm__("" : "+r"(v));
}

} // namespace

extern "C" {

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const u8 *p = static_cast<const u8 *>(a), *q = static_cast<const u8 *>(b);
	unsigned long neq = 0;

	if (size == 16) {
		neq |= load64(p) ^ load64(q);
		opt_barrier(neq);
		neq |= load64(p + 8) ^ load64(q + 8);
		opt_barrier(neq);
		return neq;
	}
	while (size >= 8) {
		neq |= load64(p) ^ load64(q);
		opt_barrier(neq);
		p += 8;
		q += 8;
		size -= 8;
	}
	while (size > 0) {
		neq |= *p ^ *q;
		opt_barrier(neq);
		p++;
		q++;
		size--;
	}
	return neq;
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
	while (len >= 8) {
		u64 x = load64(src1) ^ load64(src2);
		__builtin_memcpy(dst, &x, 8);
		dst += 8;
		src1 += 8;
		src2 += 8;
		len -= 8;
	}
	if (len >= 4) {
		u32 x, y;
		__builtin_memcpy(&x, src1, 4);
		__builtin_memcpy(&y, src2, 4);
		x ^= y;
		__builtin_memcpy(dst, &x, 4);
		dst += 4;
		src1 += 4;
		src2 += 4;
		len -= 4;
	}
	if (len >= 2) {
		u16 x, y;
		__builtin_memcpy(&x, src1, 2);
		__builtin_memcpy(&y, src2, 2);
		x ^= y;
		__builtin_memcpy(dst, &x, 2);
		dst += 2;
		src1 += 2;
		src2 += 2;
		len -= 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}

} // extern "C"

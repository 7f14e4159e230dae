/* Constant-time comparison, buffer xor and secret wiping for crypto code. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

extern "C" {
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);
}

/* Whether the buffers differ, in time that depends only on size. */
static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	__crypto_xor(dst, dst, src, size);
}

/* Clears secrets with a store the compiler may not drop as dead. */
static inline void crypto_wipe(void *p, size_t n)
{
	__builtin_memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

/*
 * One load or store of a kernel address that may not be mapped: a fault
 * on the access resumes after it with -EFAULT instead of oopsing. The
 * generic no-fault copies are built from these units.
 */
#pragma once

#include <kavro/errno.h>
#include <kavro/types.h>
#include <asm/asm.h>

template <typename T> static inline long __get_kernel_nofault(T *dst, const void *src)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	long err = 0;
	T v;

	asm volatile("1:	mov %[src], %[val]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b,
					      EX_TYPE_IMM_REG | EX_DATA_REG(EX_REG_DX) |
						      EX_DATA_IMM(-EFAULT))
		     : [val] "=q"(v), "+d"(err)
		     : [src] "m"(*(const volatile T *)src)
		     : "memory");
	if (err)
		return err;
	__builtin_memcpy(dst, &v, sizeof(v));
	return 0;
}

template <typename T> static inline long __put_kernel_nofault(void *dst, const void *src)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	long err = 0;
	T v;

	__builtin_memcpy(&v, src, sizeof(v));
	asm volatile("1:	mov %[val], %[dst]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b,
					      EX_TYPE_IMM_REG | EX_DATA_REG(EX_REG_DX) |
						      EX_DATA_IMM(-EFAULT))
		     : [dst] "=m"(*(volatile T *)dst), "+d"(err)
		     : [val] "q"(v)
		     : "memory");
	return err;
}

/*
 * Atomic operations on a user word for futexes: each survives a fault
 * through the exception table and reports it as -EFAULT. Callers run
 * them with page faults disabled where they hold a lock.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <asm/cpufeature.h>

/* The user-access window: SMAP checks are off between the two. */
static __always_inline void futex_uaccess_begin(void)
{
	if (boot_cpu_has(X86_FEATURE_SMAP))
		asm volatile("stac" ::: "memory");
}

static __always_inline void futex_uaccess_end(void)
{
	if (boot_cpu_has(X86_FEATURE_SMAP))
		asm volatile("clac" ::: "memory");
}

/* *uval receives the word found; 0 or -EFAULT. */
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, UserPtr<u32> uaddr, u32 oldval, u32 newval)
{
	int ret = 0;
	u32 *p = reinterpret_cast<u32 *>(uaddr.addr());

	if (uaddr.addr() > (1UL << 47) - 4096 - sizeof(u32))
		return -EFAULT;
	futex_uaccess_begin();
	asm volatile("1:	lock cmpxchgl %[nv], %[mem]\n"
		     "	jmp 3f\n"
		     "2:	movl %[efault], %[ret]\n"
		     "3:\n"
		     ".pushsection __ex_table, \"a\"\n"
		     ".balign 4\n"
		     ".long 1b - .\n"
		     ".long 2b - .\n"
		     ".long 1\n"
		     ".popsection\n"
		     : [ret] "+r"(ret), "+a"(oldval), [mem] "+m"(*p)
		     : [nv] "r"(newval), [efault] "i"(-EFAULT)
		     : "memory");
	futex_uaccess_end();
	*uval = oldval;
	return ret;
}

/* Reads a user word; 0 or -EFAULT. */
static inline int futex_get_user_inatomic(u32 *val, UserPtr<const u32> uaddr)
{
	int ret = 0;
	u32 v = 0;
	const u32 *p = reinterpret_cast<const u32 *>(uaddr.addr());

	if (uaddr.addr() > (1UL << 47) - 4096 - sizeof(u32))
		return -EFAULT;
	futex_uaccess_begin();
	asm volatile("1:	movl %[mem], %[v]\n"
		     "	jmp 3f\n"
		     "2:	movl %[efault], %[ret]\n"
		     "3:\n"
		     ".pushsection __ex_table, \"a\"\n"
		     ".balign 4\n"
		     ".long 1b - .\n"
		     ".long 2b - .\n"
		     ".long 1\n"
		     ".popsection\n"
		     : [ret] "+r"(ret), [v] "+r"(v)
		     : [mem] "m"(*p), [efault] "i"(-EFAULT)
		     : "memory");
	futex_uaccess_end();
	*val = v;
	return ret;
}

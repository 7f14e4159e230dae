/*
 * Transfers between kernel memory and user memory.
 *
 * The raw primitives (declared first) belong to the architecture: they run
 * inside the user-access window and report a fault by returning the number
 * of bytes they did not transfer. Everything generic (range checks, the
 * zero fill after a short copy-in, the string routines) is built on them.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

/* Marks a pointer into user memory; never dereference one directly. */
#ifndef __user
#define __user
#endif

/*
 * The highest address a user range may reach: the top of the lower half
 * of the 4-level address space less one guard page.
 */
#define USER_ADDR_LIMIT ((1UL << 47) - 4096)

extern "C" {
/* Architecture primitives; each returns the bytes not transferred. */
unsigned long copy_user_generic(void *to, const void *from, unsigned long len);
unsigned long __clear_user(void __user *mem, unsigned long len);
unsigned long copy_mc_to_user(void __user *dst, const void *src, unsigned int len);
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len);
long __copy_user_nocache(void *dst, const void __user *src, unsigned int size);
long __copy_user_flushcache(void *dst, const void __user *src, unsigned int size);
void __memcpy_flushcache(void *dst, const void *src, size_t cnt);

/* Copies with page faults disabled: 0 or -EFAULT, never partial. */
long copy_to_user_nofault(void __user *dst, const void *src, size_t size);

/* Fault a user range in; the result is the bytes that could not be. */
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);

/* The out-of-line generic helpers. */
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
int check_zeroed_user(const void __user *from, size_t size);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *str, long count);
}

/* Accepts [addr, addr + size) only when it neither wraps nor passes the limit. */
static inline bool access_ok(const void __user *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr, end;
	if (__builtin_add_overflow(a, size, &end))
		return false;
	return end <= USER_ADDR_LIMIT;
}

/*
 * An address above the limit becomes all ones, so the access faults
 * instead of reaching kernel memory; no separate range test is needed.
 */
static inline const void __user *mask_user_address(const void __user *ptr)
{
	unsigned long a = (unsigned long)ptr;
	return (const void __user *)(a > USER_ADDR_LIMIT ? ~0UL : a);
}

[[nodiscard]] static inline unsigned long copy_from_user(void *to, const void __user *from,
							 unsigned long n)
{
	return _copy_from_user(to, from, n);
}

[[nodiscard]] static inline unsigned long copy_to_user(void __user *to, const void *from,
						       unsigned long n)
{
	return _copy_to_user(to, from, n);
}

[[nodiscard]] static inline unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}

/*
 * While page faults are disabled a user access that would fault fails at
 * once instead of sleeping; atomic mappings raise it along with the
 * preemption count.
 */
extern "C" {
void pagefault_disable(void);
void pagefault_enable(void);
bool pagefault_disabled(void);
}

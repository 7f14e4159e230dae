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
#include <kavro/errno.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>

/*
 * The highest address a user range may reach: the top of the lower half
 * of the 4-level address space less one guard page.
 */
#define USER_ADDR_LIMIT ((1UL << 47) - 4096)

extern "C" {
/* Architecture primitives; each returns the bytes not transferred. */
unsigned long copy_user_generic(void *to, const void *from, unsigned long len);
unsigned long __clear_user(UserPtr<void> mem, unsigned long len);
unsigned long copy_mc_to_user(UserPtr<void> dst, const void *src, unsigned int len);
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len);
long __copy_user_nocache(void *dst, UserPtr<const void> src, unsigned int size);
long __copy_user_flushcache(void *dst, UserPtr<const void> src, unsigned int size);
void __memcpy_flushcache(void *dst, const void *src, size_t cnt);

/* Copies with page faults disabled: 0 or -EFAULT, never partial. */
long copy_to_user_nofault(UserPtr<void> dst, const void *src, size_t size);
long copy_from_user_nofault(void *dst, UserPtr<const void> src, size_t size);
long strncpy_from_user_nofault(char *dst, UserPtr<const char> unsafe_addr, long count);
long strnlen_user_nofault(UserPtr<const char> unsafe_addr, long count);
/*
 * Kernel-memory accesses that report a fault instead of taking it: 0,
 * -EFAULT, or -ERANGE for an address no kernel read may start at.
 */
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
/* Bytes copied including the NUL, 0 for count <= 0, -EFAULT or -ERANGE. */
long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);

/* Fault a user range in; the result is the bytes that could not be. */
size_t fault_in_readable(UserPtr<const char> uaddr, size_t size);
size_t fault_in_safe_writeable(UserPtr<const char> uaddr, size_t size);

/* The out-of-line generic helpers. */
unsigned long _copy_from_user(void *to, UserPtr<const void> from, unsigned long n);
unsigned long _copy_to_user(UserPtr<void> to, const void *from, unsigned long n);
int check_zeroed_user(UserPtr<const void> from, size_t size);
long strncpy_from_user(char *dst, UserPtr<const char> src, long count);
long strnlen_user(UserPtr<const char> str, long count);
}

/* Accepts [addr, addr + size) only when it neither wraps nor passes the limit. */
static inline bool access_ok(UserPtr<const void> addr, unsigned long size)
{
	unsigned long a = addr.addr(), end;
	if (__builtin_add_overflow(a, size, &end))
		return false;
	return end <= USER_ADDR_LIMIT;
}

/*
 * An address above the limit becomes all ones, so the access faults
 * instead of reaching kernel memory; no separate range test is needed.
 */
static inline UserPtr<const void> mask_user_address(UserPtr<const void> ptr)
{
	unsigned long a = ptr.addr();
	return UserPtr<const void>::from_addr(a > USER_ADDR_LIMIT ? ~0UL : a);
}

/*
 * The plain pointer behind a user address, for the user-copy routines
 * alone: they hand it to the architecture's primitives, which recover
 * from a fault. Nothing else may turn a user address into a pointer.
 */
template <typename T> static inline T *__uaccess_raw(UserPtr<T> p)
{
	return reinterpret_cast<T *>(p.addr());
}

extern "C" {
/*
 * Stops the kernel unless [ptr, ptr + n) lies inside one legitimate
 * object. It looks at the address only, never at the bytes.
 */
void __check_object_size(const void *ptr, unsigned long n, bool to_user)
	__attribute__((__access__(__none__, 1)));
/* Warns that a copy of count bytes would overrun an object of size bytes. */
void __copy_overflow(int size, unsigned long count);
}

/*
 * A length the compiler can see was checked against the object when the
 * kernel was built; only the others are proved at run time.
 */
static __always_inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
}

/*
 * False (and a warning) when the kernel object is known to be smaller
 * than the copy: the copy must then not happen at all.
 */
static __always_inline bool check_copy_size(const void *addr, size_t bytes, bool is_source)
{
	size_t sz = __builtin_object_size(addr, 0);
	if (unlikely(sz != (size_t)-1 && sz < bytes)) {
		__copy_overflow((int)sz, bytes);
		return false;
	}
	check_object_size(addr, bytes, is_source);
	return true;
}

[[nodiscard]] static __always_inline unsigned long copy_from_user(void *to, UserPtr<const void> from,
								  unsigned long n)
{
	if (!check_copy_size(to, n, false))
		return n;
	return _copy_from_user(to, from, n);
}

[[nodiscard]] static __always_inline unsigned long copy_to_user(UserPtr<void> to, const void *from,
								unsigned long n)
{
	if (!check_copy_size(from, n, true))
		return n;
	return _copy_to_user(to, from, n);
}

/*
 * One value of the width the user address points at: 0, or -EFAULT with
 * the kernel copy zeroed, so a fault never leaves stale data behind.
 */
template <typename T, typename U>
	requires(!user_ptr_detail::is_void<U>::value)
[[nodiscard]] static inline int get_user(T &x, UserPtr<U> ptr)
{
	typename user_ptr_detail::remove_cv<U>::type v;
	if (copy_from_user(&v, ptr, sizeof(v)))
		return x = T(), -EFAULT;
	x = (T)v;
	return 0;
}

/* Stores x at the width the user address points at: 0, or -EFAULT. */
template <typename T, typename U>
	requires(!user_ptr_detail::is_void<U>::value)
[[nodiscard]] static inline int put_user(T x, UserPtr<U> ptr)
{
	U v = (U)x;
	return copy_to_user(ptr, &v, sizeof(v)) ? -EFAULT : 0;
}

[[nodiscard]] static inline unsigned long clear_user(UserPtr<void> to, unsigned long n)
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

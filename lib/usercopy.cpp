/*
 * Out-of-line user-memory transfers and the user-string routines.
 *
 * Everything here reaches user memory only through the architecture's
 * raw primitives, which stop at a fault and say how much was left; the
 * string routines read whole aligned 8-byte words so that a read never
 * strays into a page the range does not touch.
 */
#include <kavro/errno.h>
#include <kavro/uaccess.h>

namespace {

constexpr u64 ONE_BYTES = 0x0101010101010101ULL;
constexpr u64 HIGH_BYTES = 0x8080808080808080ULL;

inline bool has_zero_byte(u64 w)
{
	return ((w - ONE_BYTES) & ~w & HIGH_BYTES) != 0;
}

/* Index of the first zero byte of a word known to hold one. */
inline unsigned zero_byte_index(u64 w)
{
	u64 bits = (w - ONE_BYTES) & ~w & HIGH_BYTES;
	return (unsigned)__builtin_ctzll(bits) / 8;
}

/* One word from user memory; false when the read faulted. */
inline bool read_user_word(u64 *val, unsigned long addr)
{
	return copy_user_generic(val, (const void *)addr, sizeof(*val)) == 0;
}

} // namespace

extern "C" {

unsigned long _copy_from_user(void *to, UserPtr<const void> from, unsigned long n)
{
	unsigned long res = copy_user_generic(to, __uaccess_raw(mask_user_address(from)), n);
	/* The caller must never see stale kernel bytes after a short copy. */
	if (unlikely(res))
		__builtin_memset((char *)to + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(UserPtr<void> to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return copy_user_generic(__uaccess_raw(to), from, n);
}

int check_zeroed_user(UserPtr<const void> from, size_t size)
{
	if (unlikely(size == 0))
		return 1;

	unsigned long addr = from.addr();
	unsigned long align = addr & 7;
	addr -= align;
	size += align;
	if (!access_ok(UserPtr<const void>::from_addr(addr), size))
		return -EFAULT;

	u64 val;
	if (!read_user_word(&val, addr))
		return -EFAULT;
	/* The bytes before the user's range are not part of the test. */
	if (align)
		val &= ~0ULL << (8 * align);

	while (size > sizeof(u64)) {
		if (unlikely(val))
			return 0;
		addr += sizeof(u64);
		size -= sizeof(u64);
		if (!read_user_word(&val, addr))
			return -EFAULT;
	}
	if (size < sizeof(u64))
		val &= ~0ULL >> (8 * (sizeof(u64) - size));
	return val == 0;
}

long strncpy_from_user(char *dst, UserPtr<const char> src, long count)
{
	if (count <= 0)
		return 0;

	unsigned long from = mask_user_address(src).addr();
	unsigned long max = (unsigned long)count;
	unsigned long res = 0;

	while (max - res >= sizeof(u64)) {
		u64 w;
		if (!read_user_word(&w, from + res))
			break; /* the byte loop finds out exactly where */
		if (has_zero_byte(w)) {
			unsigned idx = zero_byte_index(w);
			/* Bytes after the terminator are stored as zero. */
			u64 keep = idx ? (~0ULL >> (8 * (8 - idx))) : 0;
			w &= keep;
			__builtin_memcpy(dst + res, &w, sizeof(w));
			return (long)(res + idx);
		}
		__builtin_memcpy(dst + res, &w, sizeof(w));
		res += sizeof(u64);
	}

	while (res < max) {
		char c;
		if (copy_user_generic(&c, (const void *)(from + res), 1))
			return -EFAULT;
		dst[res] = c;
		if (!c)
			return (long)res;
		res++;
	}
	return res >= max ? (long)res : -EFAULT;
}

long strnlen_user(UserPtr<const char> str, long count)
{
	if (count <= 0)
		return 0;

	unsigned long src = mask_user_address(str).addr();
	unsigned long align = src & 7;
	unsigned long addr = src - align;
	unsigned long max = (unsigned long)count + align;
	unsigned long res = 0;

	u64 w;
	if (!read_user_word(&w, addr))
		return 0;
	/* Bytes before the string must not look like its terminator. */
	if (align)
		w |= ~0ULL >> (8 * (8 - align));

	for (;;) {
		if (has_zero_byte(w))
			return (long)(res + zero_byte_index(w) + 1 - align);
		res += sizeof(u64);
		if (res >= max)
			break;
		if (!read_user_word(&w, addr + res))
			return 0;
	}
	return res - align >= (unsigned long)count ? count + 1 : 0;
}

} // extern "C"

/*
 * Without machine-check recovery a copy from kernel memory is a plain
 * copy, and without persistent memory a flushing copy a plain one; an
 * architecture with either links its own.
 */
extern "C" {

__weak unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len)
{
	__builtin_memcpy(dst, src, len);
	return 0;
}

__weak void __memcpy_flushcache(void *dst, const void *src, size_t cnt)
{
	__builtin_memcpy(dst, src, cnt);
}

__weak bool in_compat_syscall(void)
{
	return false;
}

} // extern "C"

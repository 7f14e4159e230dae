// Copies to and from memory-mapped I/O.
//
// Devices may not accept every access width at every alignment, so the
// I/O side is aligned first and then moved in 32-bit units. Platforms
// that trap string instructions on I/O memory get one access per byte.

#include <kavro/cc_platform.h>
#include <kavro/compiler.h>
#include <kavro/string.h>
#include <kavro/types.h>
#include <asm/io.h>

// Until a confidential-computing layer is built in, string I/O is not trapped.
extern "C" bool cc_platform_has(enum cc_attr attr) __weak;

namespace {

bool unroll_string_io()
{
	return cc_platform_has && cc_platform_has(CC_ATTR_GUEST_UNROLL_STRING_IO);
}

// The string moves run with the direction flag clear (the kernel's
// invariant) and advance %rsi/%rdi themselves.
inline void movsb(unsigned long &to, unsigned long &from)
{
	asm volatile("movsb" : "+D"(to), "+S"(from) : : "memory");
}

inline void movsw(unsigned long &to, unsigned long &from)
{
	asm volatile("movsw" : "+D"(to), "+S"(from) : : "memory");
}

inline void rep_movsl(unsigned long &to, unsigned long &from, size_t count)
{
	asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
}

// io is whichever of to/from points at the device.
void string_memcpy_io(unsigned long to, unsigned long from, size_t n, bool io_is_dest)
{
	unsigned long io = io_is_dest ? to : from;

	if (!n)
		return;
	if (io & 1) {
		movsb(to, from);
		n--;
		io++;
	}
	if (n > 1 && (io & 2)) {
		movsw(to, from);
		n -= 2;
	}
	rep_movsl(to, from, n >> 2);
	if (n & 2)
		movsw(to, from);
	if (n & 1)
		movsb(to, from);
}

void unrolled_memcpy_fromio(void *to, const volatile void *from, size_t n)
{
	auto *d = static_cast<u8 *>(to);
	auto *s = static_cast<const volatile u8 *>(from);

	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
}

void unrolled_memcpy_toio(volatile void *to, const void *from, size_t n)
{
	auto *d = static_cast<volatile u8 *>(to);
	auto *s = static_cast<const u8 *>(from);

	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
}

} // namespace

extern "C" {

void memcpy_fromio(void *to, const volatile void *from, size_t n)
{
	if (unroll_string_io())
		unrolled_memcpy_fromio(to, from, n);
	else
		string_memcpy_io((unsigned long)to, (unsigned long)from, n, false);
}

void memcpy_toio(volatile void *to, const void *from, size_t n)
{
	if (unroll_string_io())
		unrolled_memcpy_toio(to, from, n);
	else
		string_memcpy_io((unsigned long)to, (unsigned long)from, n, true);
}

void memset_io(volatile void *a, int b, size_t c)
{
	if (unroll_string_io()) {
		auto *d = static_cast<volatile u8 *>(a);
		for (size_t i = 0; i < c; i++)
			d[i] = (u8)b;
		return;
	}
	memset((void *)a, b, c);
}

} // extern "C"

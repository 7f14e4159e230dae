// Copies and cache write-back for persistent memory: data must reach the
// memory itself, not just the cache, so stores either bypass the cache or
// are followed by a line write-back. None of these fence; callers order
// the stores with their own barrier.

#include <kavro/string.h>
#include <kavro/types.h>
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/cpuinfo.h>

namespace {

// CLFLUSH carries a DS prefix so all three forms are four bytes long.
inline void clwb_line(volatile void *p)
{
	asm volatile(ALTERNATIVE_2_SAME_LEN(".byte 0x3e; clflush (%[p])",
					    ".byte 0x66; clflush (%[p])", X86_FEATURE_CLFLUSHOPT,
					    ".byte 0x66, 0x0f, 0xae, 0x30", X86_FEATURE_CLWB)
		     : "+m"(*(volatile char *)p)
		     : [p] "a"(p));
}

inline void movnti8(void *dst, u64 v)
{
	asm volatile("movnti %1, %0" : "=m"(*(u64 *)dst) : "r"(v));
}

inline void movnti4(void *dst, u32 v)
{
	asm volatile("movnti %1, %0" : "=m"(*(u32 *)dst) : "r"(v));
}

inline u64 load8(const void *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

} // namespace

extern "C" {

void clean_cache_range(void *addr, size_t size)
{
	unsigned long line = cache_line_size();
	char *end = static_cast<char *>(addr) + size;

	for (char *p = (char *)((unsigned long)addr & ~(line - 1)); p < end; p += line)
		clwb_line(p);
}

void arch_wb_cache_pmem(void *addr, size_t size)
{
	clean_cache_range(addr, size);
}

void __memcpy_flushcache(void *_dst, const void *_src, size_t size)
{
	unsigned long dest = (unsigned long)_dst;
	unsigned long source = (unsigned long)_src;

	// A head up to the first 8-byte boundary goes through the cache.
	if (dest & 7) {
		size_t len = 8 - (dest & 7);
		if (len > size)
			len = size;
		memcpy((void *)dest, (const void *)source, len);
		clean_cache_range((void *)dest, len);
		dest += len;
		source += len;
		size -= len;
		if (!size)
			return;
	}

	for (; size >= 32; size -= 32, dest += 32, source += 32) {
		u64 a = load8((const void *)source);
		u64 b = load8((const void *)(source + 8));
		u64 c = load8((const void *)(source + 16));
		u64 d = load8((const void *)(source + 24));
		movnti8((void *)dest, a);
		movnti8((void *)(dest + 8), b);
		movnti8((void *)(dest + 16), c);
		movnti8((void *)(dest + 24), d);
	}
	for (; size >= 8; size -= 8, dest += 8, source += 8)
		movnti8((void *)dest, load8((const void *)source));
	if (size >= 4) {
		u32 v;
		__builtin_memcpy(&v, (const void *)source, 4);
		movnti4((void *)dest, v);
		dest += 4;
		source += 4;
		size -= 4;
	}
	if (size) {
		memcpy((void *)dest, (const void *)source, size);
		clean_cache_range((void *)dest, size);
	}
}

} // extern "C"

// Allocation and copy utilities: duplication of kernel buffers and
// strings, and vmalloc'd arrays. The kvmalloc family is in kvmalloc.cpp.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

extern "C" {
/* Read-only kernel data: a kstrdup_const of it returns the original. */
extern char __start_rodata[], __end_rodata[];
}

extern "C" void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc_noprof(len, gfp);
	if (p && len)
		memcpy(p, src, len);
	return p;
}

extern "C" void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(count, element_size, &bytes))
		return nullptr;
	return kmemdup_noprof(src, bytes, gfp);
}

extern "C" char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = (char *)kmalloc_noprof(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return kmemdup_nul(s, strlen(s), gfp);
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return kmemdup_nul(s, strnlen(s, max), gfp);
}

static bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

extern "C" const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

extern "C" void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

extern "C" void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return __vmalloc_noprof(bytes, flags);
}

extern "C" void *vmalloc_array_noprof(size_t n, size_t size)
{
	return __vmalloc_array_noprof(n, size, GFP_KERNEL);
}

extern "C" void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags)
{
	return __vmalloc_array_noprof(n, size, flags | __GFP_ZERO);
}

extern "C" void *vcalloc_noprof(size_t n, size_t size)
{
	return __vmalloc_array_noprof(n, size, GFP_KERNEL | __GFP_ZERO);
}

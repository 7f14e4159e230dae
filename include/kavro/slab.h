/* Kernel object allocation: kmalloc and slab caches. */
#pragma once

#include <kavro/types.h>
#include <kavro/gfp_types.h>

extern "C" {
void *kmalloc_noprof(size_t size, gfp_t flags) __attribute__((__malloc__));
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *objp);
size_t ksize(const void *objp);
}

#define kmalloc(size, flags) kmalloc_noprof(size, flags)
#define kzalloc(size, flags) kmalloc_noprof(size, (flags) | __GFP_ZERO)
#define krealloc(p, size, flags) krealloc_noprof(p, size, flags)
#define kcalloc(n, size, flags) kmalloc_array(n, size, (flags) | __GFP_ZERO)

static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}

extern "C" {
/* True once kmalloc and the slab caches work (boot stage of the allocator). */
bool slab_is_available(void);
}

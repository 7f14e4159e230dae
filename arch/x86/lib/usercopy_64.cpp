// User copies that need more than the raw primitive: a copy into memory
// that must reach persistence writes the arrived bytes back from the
// cache.

#include <kavro/uaccess.h>

extern "C" {
void clean_cache_range(void *addr, size_t size);

long __copy_user_flushcache(void *dst, UserPtr<const void> src, unsigned int size)
{
	unsigned long left = copy_user_generic(dst, __uaccess_raw(src), size);
	clean_cache_range(dst, size - left);
	return (long)left;
}

} // extern "C"

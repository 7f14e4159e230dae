/* Cache write-back for persistent memory and copies that bypass the cache. */
#pragma once

#include <kavro/types.h>

extern "C" {
void clean_cache_range(void *addr, size_t size);
void arch_wb_cache_pmem(void *addr, size_t size);
void __memcpy_flushcache(void *dst, const void *src, size_t size);
}

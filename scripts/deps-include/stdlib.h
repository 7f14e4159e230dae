/*
 * Allocation for the dependency sources goes to the kernel allocator
 * (sleeping allocations: the libraries allocate only in their "create"
 * entry points, never on the workspace paths).
 */
#ifndef KAVRO_DEPS_STDLIB_H
#define KAVRO_DEPS_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *kavro_deps_malloc(size_t size);
void *kavro_deps_calloc(size_t n, size_t size);
void kavro_deps_free(void *p);
#ifdef __cplusplus
}
#endif
#define malloc(s) kavro_deps_malloc(s)
#define calloc(n, s) kavro_deps_calloc(n, s)
#define free(p) kavro_deps_free(p)
#endif

/* The C-library string functions the dependency sources use, from the kernel's own. */
#ifndef KAVRO_DEPS_STRING_H
#define KAVRO_DEPS_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dest, const void *src, size_t count);
void *memmove(void *dest, const void *src, size_t count);
void *memset(void *s, int c, size_t count);
int memcmp(const void *a, const void *b, size_t count);
size_t strlen(const char *s);
#ifdef __cplusplus
}
#endif
#endif

/* NUL-terminated strings and raw byte arrays. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

extern "C" {
void *memcpy(void *dest, const void *src, size_t count);
void *memmove(void *dest, const void *src, size_t count);
void *memset(void *s, int c, size_t count);
int memcmp(const void *cs, const void *ct, size_t count);
int bcmp(const void *a, const void *b, size_t len);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strcpy(char *dest, const char *src);
char *stpcpy(char *__restrict__ dest, const char *__restrict__ src);
char *strncpy(char *dest, const char *src, size_t count);
ssize_t sized_strscpy(char *dest, const char *src, size_t count);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
size_t strlcat(char *dest, const char *src, size_t count);

int strcmp(const char *cs, const char *ct);
int strncmp(const char *cs, const char *ct, size_t count);
int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t len);

char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strnchrnul(const char *s, size_t count, int c);
char *strrchr(const char *s, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);
char *strsep(char **s, const char *ct);
char *skip_spaces(const char *str);
char *strim(char *s);
}

/*
 * strscpy(dest, src): dest must be an array, whose size bounds the copy.
 * strscpy(dest, src, count): an explicit bound.
 */
template <size_t N> static inline ssize_t __strscpy_array(char (&dest)[N], const char *src)
{
	return sized_strscpy(dest, src, N);
}
#define __strscpy_2(dest, src) __strscpy_array(dest, src)
#define __strscpy_3(dest, src, count) sized_strscpy(dest, src, count)
#define __strscpy_pick(_1, _2, _3, name, ...) name
#define strscpy(...) __strscpy_pick(__VA_ARGS__, __strscpy_3, __strscpy_2, )(__VA_ARGS__)

static inline char *strstrip(char *str)
{
	return strim(str);
}

/* True when str begins with prefix. */
static inline bool strstarts(const char *str, const char *prefix)
{
	return strncmp(str, prefix, strlen(prefix)) == 0;
}

/* The length of prefix when str begins with it, else 0. */
static inline size_t str_has_prefix(const char *str, const char *prefix)
{
	size_t len = strlen(prefix);
	return strncmp(str, prefix, len) == 0 ? len : 0;
}

/* Escaping, matching and other helpers above the string primitives. */
#pragma once

#include <kavro/types.h>

/* Escape classes of string_escape_mem(). */
#define ESC_SPACE 0x01
#define ESC_SPECIAL 0x02
#define ESC_NULL 0x04
#define ESC_OCTAL 0x08
#define ESC_ANY (ESC_SPACE | ESC_OCTAL | ESC_SPECIAL | ESC_NULL)
#define ESC_NP 0x10
#define ESC_ANY_NP (ESC_ANY | ESC_NP)
#define ESC_HEX 0x20
#define ESC_NA 0x40
#define ESC_NAP 0x80
#define ESC_APPEND 0x100

extern "C" {
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
		      unsigned int flags, const char *only);
bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
char *strreplace(char *str, char old, char new_);
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);
}

#define sysfs_match_string(_a, _s) __sysfs_match_string(_a, sizeof(_a) / sizeof((_a)[0]), _s)

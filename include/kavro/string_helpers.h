/* Escaping, matching and other helpers above the string primitives. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>


/* Units of string_get_size(), a flag word. */
enum string_size_units {
	STRING_UNITS_10 = 0,
	STRING_UNITS_2 = 1,
	STRING_UNITS_MASK = 1,
	STRING_UNITS_NO_SPACE = 0x40000000,
	STRING_UNITS_NO_BYTES = (int)0x80000000U,
};

/* Unescape classes of string_unescape(). */
#define UNESC_SPACE 0x01
#define UNESC_OCTAL 0x02
#define UNESC_HEX 0x04
#define UNESC_SPECIAL 0x08
#define UNESC_ANY (UNESC_SPACE | UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL)

/* Which checked function a fortify report is about (bits 1 to 7 of a reason). */
enum fortify_func {
	FORTIFY_FUNC_strncpy,
	FORTIFY_FUNC_strnlen,
	FORTIFY_FUNC_strlen,
	FORTIFY_FUNC_strscpy,
	FORTIFY_FUNC_strlcat,
	FORTIFY_FUNC_strcat,
	FORTIFY_FUNC_strncat,
	FORTIFY_FUNC_memset,
	FORTIFY_FUNC_memcpy,
	FORTIFY_FUNC_memmove,
	FORTIFY_FUNC_memscan,
	FORTIFY_FUNC_memcmp,
	FORTIFY_FUNC_memchr,
	FORTIFY_FUNC_memchr_inv,
	FORTIFY_FUNC_kmemdup,
	FORTIFY_FUNC_strcpy,
	FORTIFY_FUNC_UNKNOWN,
};
#define FORTIFY_REASON_DIR(r) ((r) & 1)
#define FORTIFY_REASON_FUNC(r) ((r) >> 1)
#define FORTIFY_REASON(func, write) ((u8)((func) << 1 | !!(write)))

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

int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp);
char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
int parse_int_array_user(UserPtr<const char> from, size_t count, int **array);

void __fortify_report(u8 reason, size_t avail, size_t size);
__noreturn void __fortify_panic(u8 reason, size_t avail, size_t size);
}

static inline int string_unescape_inplace(char *buf, unsigned int flags)
{
	return string_unescape(buf, buf, 0, flags);
}

#define sysfs_match_string(_a, _s) __sysfs_match_string(_a, sizeof(_a) / sizeof((_a)[0]), _s)

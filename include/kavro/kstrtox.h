/*
 * Text to integer. The kstrto*() forms take a whole string (one trailing
 * newline allowed) or nothing and store only on success; the simple_strto*()
 * forms convert a leading number and say where they stopped.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>


/* Bit 31 of a scan result: the value did not fit in 64 bits. */
#define KSTRTOX_OVERFLOW (1U << 31)
#define SCAN_OVERFLOW KSTRTOX_OVERFLOW

extern "C" {
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base,
				  unsigned long long *res, size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

int __must_check kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int __must_check kstrtoll(const char *s, unsigned int base, long long *res);
int __must_check _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int __must_check _kstrtol(const char *s, unsigned int base, long *res);
int __must_check kstrtouint(const char *s, unsigned int base, unsigned int *res);
int __must_check kstrtoint(const char *s, unsigned int base, int *res);
int __must_check kstrtou16(const char *s, unsigned int base, u16 *res);
int __must_check kstrtos16(const char *s, unsigned int base, s16 *res);
int __must_check kstrtou8(const char *s, unsigned int base, u8 *res);
int __must_check kstrtos8(const char *s, unsigned int base, s8 *res);
int __must_check kstrtobool(const char *s, bool *res);

/*
 * The same after copying a short text from user memory; longer input is
 * cut at the size a value of that type can need (sign, binary digits and
 * a newline), so an overlong number may parse short.
 */
int __must_check kstrtoull_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				     unsigned long long *res);
int __must_check kstrtoll_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				    long long *res);
int __must_check kstrtoul_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				    unsigned long *res);
int __must_check kstrtol_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				   long *res);
int __must_check kstrtouint_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				      unsigned int *res);
int __must_check kstrtoint_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				     int *res);
int __must_check kstrtou16_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				     u16 *res);
int __must_check kstrtos16_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				     s16 *res);
int __must_check kstrtou8_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				    u8 *res);
int __must_check kstrtos8_from_user(UserPtr<const char> s, size_t count, unsigned int base,
				    s8 *res);
int __must_check kstrtobool_from_user(UserPtr<const char> s, size_t count, bool *res);

unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base,
				    size_t max_chars);
long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
}

/* long is 64 bits here, so the long forms are the 64-bit ones. */
static inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}

static inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
	return _kstrtol(s, base, res);
}

static inline int __must_check kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, res);
}

static inline int __must_check kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, res);
}

static inline int __must_check kstrtou32(const char *s, unsigned int base, u32 *res)
{
	return kstrtouint(s, base, res);
}

static inline int __must_check kstrtos32(const char *s, unsigned int base, s32 *res)
{
	return kstrtoint(s, base, res);
}

/* The command-line number parsers (memparse, get_option) go with these. */
#include <kavro/cmdline.h>

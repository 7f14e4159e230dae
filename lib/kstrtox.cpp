// Integer parsing. Every form shares one digit scanner that flags overflow
// instead of wrapping, so the strict forms can reject out-of-range text.
#include <kavro/kstrtox.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/uaccess.h>

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base,
				  unsigned long long *p, size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		unsigned int c = (unsigned char)*s;
		unsigned int lc = c | 0x20;
		unsigned int val;

		if ('0' <= c && c <= '9')
			val = c - '0';
		else if ('a' <= lc && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		/* Only a value in the top nibble can overflow in one step. */
		if (unlikely(res & (~0ULL << 60))) {
			if (res > (ULLONG_MAX - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, INT_MAX);
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long _res;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &_res);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = _res;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		/* -2^63 negates to itself; anything larger turns positive. */
		if ((long long)-tmp > 0)
			return -ERANGE;
		*res = -tmp;
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);

	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);

	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}

/* The narrow forms convert at 64 bits and then check the range. */
extern "C++" {
template <typename T> static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);

	if (rv < 0)
		return rv;
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T> static int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);

	if (rv < 0)
		return rv;
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}
} // extern "C++"

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

/* Room for a sign, every binary digit, a newline and the terminator. */
#define KSTRTO_FROM_USER(name, parse, type)                                    \
	int name(UserPtr<const char> s, size_t count, unsigned int base, type *res) \
	{                                                                      \
		char buf[1 + sizeof(type) * 8 + 1 + 1];                        \
                                                                               \
		count = min(count, sizeof(buf) - 1);                           \
		if (copy_from_user(buf, s, count))                             \
			return -EFAULT;                                        \
		buf[count] = '\0';                                             \
		return parse(buf, base, res);                                  \
	}

KSTRTO_FROM_USER(kstrtoull_from_user, kstrtoull, unsigned long long)
KSTRTO_FROM_USER(kstrtoll_from_user, kstrtoll, long long)
KSTRTO_FROM_USER(kstrtoul_from_user, _kstrtoul, unsigned long)
KSTRTO_FROM_USER(kstrtol_from_user, _kstrtol, long)
KSTRTO_FROM_USER(kstrtouint_from_user, kstrtouint, unsigned int)
KSTRTO_FROM_USER(kstrtoint_from_user, kstrtoint, int)
KSTRTO_FROM_USER(kstrtou16_from_user, kstrtou16, u16)
KSTRTO_FROM_USER(kstrtos16_from_user, kstrtos16, s16)
KSTRTO_FROM_USER(kstrtou8_from_user, kstrtou8, u8)
KSTRTO_FROM_USER(kstrtos8_from_user, kstrtos8, s8)

int kstrtobool_from_user(UserPtr<const char> s, size_t count, bool *res)
{
	/* The first two characters decide; a third keeps "on\n" whole. */
	char buf[4] = {};

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}

unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base,
				    size_t max_chars)
{
	const char *cp = _parse_integer_fixup_radix(startp, &base);
	size_t prefix_chars = cp - startp;
	unsigned long long result;

	if (prefix_chars < max_chars) {
		unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
		/* Lenient: a value that overflowed has simply wrapped. */
		cp += (rv & ~KSTRTOX_OVERFLOW);
	} else {
		cp = startp + max_chars;
		result = 0;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, INT_MAX);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	if (*cp == '-' && max_chars > 0)
		return -simple_strntoull(cp + 1, endp, base, max_chars - 1);
	return simple_strntoull(cp, endp, base, max_chars);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, INT_MAX);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, INT_MAX);
}

} // extern "C"

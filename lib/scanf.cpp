// The formatted input scanner: a small, strict sscanf. It stops at the
// first mismatch and returns how many values it stored until then; it
// never allocates, and destination sizes are given by field widths.
#include <kavro/sprintf.h>
#include <kavro/ctype.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/string.h>

namespace {

int skip_atoi(const char **s)
{
	int i = 0;

	do {
		i = i * 10 + *((*s)++) - '0';
	} while (isdigit(**s));
	return i;
}

/* A set of byte values for "%[...]". */
struct byte_set {
	u64 bits[4] = {};

	void add(u8 c) { bits[c / 64] |= 1ULL << (c % 64); }
	bool has(u8 c) const { return bits[c / 64] & (1ULL << (c % 64)); }
	void complement()
	{
		for (auto &w : bits)
			w = ~w;
	}
};

} // namespace

extern "C" {

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	char *next;
	char digit;
	int num = 0;
	u8 qualifier;
	unsigned int base;
	union {
		long long s;
		unsigned long long u;
	} val;
	s16 field_width;
	bool is_sign;

	while (*fmt) {
		/* White space in the format matches any amount, none included. */
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
		}

		/* Anything that is not a conversion must match exactly. */
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}

		if (!*fmt)
			break;
		++fmt;

		/* A skipped field: both texts advance to their next white space. */
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				/* A skipped character set is not supported. */
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		field_width = -1;
		if (isdigit(*fmt)) {
			field_width = (s16)(u16)skip_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		qualifier = (u8)-1;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (unlikely(qualifier == *fmt)) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;

		if (*fmt == 'n') {
			/* Not a conversion: stored even at the end of the input. */
			*va_arg(args, int *) = str - buf;
			++fmt;
			continue;
		}

		if (!*str)
			break;

		base = 10;
		is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);

			if (field_width == -1)
				field_width = INT16_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			byte_set set;
			unsigned int len = 0;
			bool negate = (*fmt == '^');

			/* The destination's size is only known through the width. */
			if (field_width == -1)
				return num;
			if (negate)
				++fmt;
			/* No ranges: '-' is an ordinary member. */
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				set.add((u8)*fmt);
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				set.complement();
				set.bits[0] &= ~1ULL;
			}
			if (!set.has((u8)*str))
				return num;
			while (set.has((u8)*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			++num;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			fallthrough;
		case 'd':
			is_sign = true;
			fallthrough;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		/* An integer conversion. */
		str = skip_spaces(str);

		digit = *str;
		if (is_sign && digit == '-') {
			/* A width of 1 has no room for a digit after the sign. */
			if (field_width == 1)
				break;
			digit = *(str + 1);
		}

		if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
		    (base == 8 && !isodigit(digit)) || (base == 0 && !isdigit(digit)))
			break;

		/* Values wrap: overflow is not detected here. */
		if (is_sign)
			val.s = simple_strntoll(str, &next, base,
						field_width >= 0 ? field_width : INT_MAX);
		else
			val.u = simple_strntoull(str, &next, base,
						 field_width >= 0 ? field_width : INT_MAX);

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = val.s;
			else
				*va_arg(args, unsigned char *) = val.u;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = val.s;
			else
				*va_arg(args, unsigned short *) = val.u;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = val.s;
			else
				*va_arg(args, unsigned long *) = val.u;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = val.s;
			else
				*va_arg(args, unsigned long long *) = val.u;
			break;
		case 'z':
			*va_arg(args, size_t *) = val.u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = val.s;
			else
				*va_arg(args, unsigned int *) = val.u;
			break;
		}
		num++;

		if (!next)
			break;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}

} // extern "C"

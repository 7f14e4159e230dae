// Helpers above the string primitives: escaping byte strings for output,
// lenient matching of sysfs-written text, and small copy helpers.
#include <kavro/string_helpers.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/string.h>

namespace {

/* Each emitter counts every character but stores only what fits. */
inline void put(char **dst, char *end, char c)
{
	char *out = *dst;

	if (out < end)
		*out = c;
	*dst = out + 1;
}

bool escape_space(unsigned char c, char **dst, char *end)
{
	char to;

	switch (c) {
	case '\n':
		to = 'n';
		break;
	case '\r':
		to = 'r';
		break;
	case '\t':
		to = 't';
		break;
	case '\v':
		to = 'v';
		break;
	case '\f':
		to = 'f';
		break;
	default:
		return false;
	}
	put(dst, end, '\\');
	put(dst, end, to);
	return true;
}

bool escape_special(unsigned char c, char **dst, char *end)
{
	char to;

	switch (c) {
	case '\\':
		to = '\\';
		break;
	case '\a':
		to = 'a';
		break;
	case '\e':
		to = 'e';
		break;
	case '"':
		to = '"';
		break;
	default:
		return false;
	}
	put(dst, end, '\\');
	put(dst, end, to);
	return true;
}

bool escape_null(unsigned char c, char **dst, char *end)
{
	if (c)
		return false;
	put(dst, end, '\\');
	put(dst, end, '0');
	return true;
}

void escape_octal(unsigned char c, char **dst, char *end)
{
	put(dst, end, '\\');
	put(dst, end, ((c >> 6) & 0x07) + '0');
	put(dst, end, ((c >> 3) & 0x07) + '0');
	put(dst, end, ((c >> 0) & 0x07) + '0');
}

void escape_hex(unsigned char c, char **dst, char *end)
{
	put(dst, end, '\\');
	put(dst, end, 'x');
	put(dst, end, hex_asc_hi(c));
	put(dst, end, hex_asc_lo(c));
}

} // namespace

extern "C" {

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
		      unsigned int flags, const char *only)
{
	/* Positions are kept as integers: dst may be NULL for a measuring call. */
	char *p = dst;
	char *end = (char *)((unsigned long)dst + osz);
	bool is_dict = only && *only;
	bool is_append = flags & ESC_APPEND;

	while (isz--) {
		unsigned char c = *src++;
		bool in_dict = is_dict && strchr(only, c);

		/* With a dictionary, only its characters are escaped. */
		if (is_dict && !is_append && !in_dict) {
			put(&p, end, c);
			continue;
		}
		/* In append mode the dictionary is escaped whatever the modifiers say. */
		if (!(is_append && in_dict)) {
			if ((flags & ESC_NAP) && isascii(c) && isprint(c)) {
				put(&p, end, c);
				continue;
			}
			if ((flags & ESC_NP) && isprint(c)) {
				put(&p, end, c);
				continue;
			}
			if ((flags & ESC_NA) && isascii(c)) {
				put(&p, end, c);
				continue;
			}
		}
		if ((flags & ESC_SPACE) && escape_space(c, &p, end))
			continue;
		if ((flags & ESC_SPECIAL) && escape_special(c, &p, end))
			continue;
		if ((flags & ESC_NULL) && escape_null(c, &p, end))
			continue;
		if (flags & ESC_OCTAL) {
			escape_octal(c, &p, end);
			continue;
		}
		if (flags & ESC_HEX) {
			escape_hex(c, &p, end);
			continue;
		}
		put(&p, end, c);
	}
	return (int)((unsigned long)p - (unsigned long)dst);
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (!strcmp(item, string))
			return index;
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];

		if (!item)
			break;
		if (sysfs_streq(item, str))
			return index;
	}
	return -EINVAL;
}

char *strreplace(char *str, char old, char new_)
{
	char *s = str;

	for (; *s; ++s)
		if (*s == old)
			*s = new_;
	return str;
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset((char *)dest + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

} // extern "C"

// Helpers above the string primitives: escaping byte strings for output,
// lenient matching of sysfs-written text, and small copy helpers.
#include <kavro/string_helpers.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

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

bool unescape_space(char **src, char **dst)
{
	char *p = *dst, *q = *src;

	switch (*q) {
	case 'n':
		*p = '\n';
		break;
	case 'r':
		*p = '\r';
		break;
	case 't':
		*p = '\t';
		break;
	case 'v':
		*p = '\v';
		break;
	case 'f':
		*p = '\f';
		break;
	default:
		return false;
	}
	*dst += 1;
	*src += 1;
	return true;
}

/* Up to three digits, stopping early so the value always fits a byte. */
bool unescape_octal(char **src, char **dst)
{
	char *p = *dst, *q = *src;
	u8 num;

	if (!isodigit(*q))
		return false;
	num = (*q++) & 7;
	while (num < 32 && isodigit(*q) && (q - *src < 3)) {
		num <<= 3;
		num += (*q++) & 7;
	}
	*p = num;
	*dst += 1;
	*src = q;
	return true;
}

bool unescape_hex(char **src, char **dst)
{
	char *p = *dst, *q = *src;
	int digit;
	u8 num;

	if (*q++ != 'x')
		return false;
	num = digit = hex_to_bin(*q++);
	if (digit < 0)
		return false;
	digit = hex_to_bin(*q);
	if (digit >= 0) {
		q++;
		num = (num << 4) | digit;
	}
	*p = num;
	*dst += 1;
	*src = q;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char *p = *dst, *q = *src;

	switch (*q) {
	case '"':
		*p = '"';
		break;
	case '\\':
		*p = '\\';
		break;
	case 'a':
		*p = '\a';
		break;
	case 'e':
		*p = '\e';
		break;
	default:
		return false;
	}
	*dst += 1;
	*src += 1;
	return true;
}

} // namespace

extern "C" {

int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
	static const char *const units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
	static const unsigned int rounding[] = {500, 50, 5};
	unsigned int base = units & STRING_UNITS_MASK;
	const char *const *unit_names = base == STRING_UNITS_2 ? units_2 : units_10;
	unsigned int divisor = base == STRING_UNITS_2 ? 1024 : 1000;
	unsigned int i = 0, j;
	u32 remainder = 0, sf_cap;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';
	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	/*
	 * Keep both factors within 32 bits so their product cannot overflow;
	 * i counts the powers taken out of either.
	 */
	while (blk_size >> 32) {
		blk_size /= divisor;
		i++;
	}
	while (size >> 32) {
		size /= divisor;
		i++;
	}
	size *= blk_size;
	while (size >= divisor) {
		remainder = size % divisor;
		size /= divisor;
		i++;
	}

	/* Three significant digits: as many fraction digits as the integer part lacks. */
	sf_cap = size;
	for (j = 0; sf_cap * 10 < 1000; j++)
		sf_cap *= 10;

	if (base == STRING_UNITS_2) {
		remainder *= 1000;
		remainder >>= 10;
	}

	/* The carry may make the integer part 1000; the unit stays. */
	remainder += rounding[j];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}

out:
	unit = i >= ARRAY_SIZE(units_2) ? "UNK" : unit_names[i];
	return snprintf(buf, len, "%u%s%s%s%s", (u32)size, tmp,
			(units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
			(units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (!size)
		size = SIZE_MAX;

	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & UNESC_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESC_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESC_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESC_SPECIAL) && unescape_special(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return out - dst;
}

/* Control characters, backslash and double quote become \xNN; the rest stays. */
char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	static const char esc[] = "\f\n\r\t\v\a\e\\\"";
	size_t slen, dlen;
	char *dst;

	if (!src)
		return nullptr;

	slen = strlen(src);
	dlen = string_escape_mem(src, slen, nullptr, 0, ESC_HEX, esc);
	dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;

	WARN_ON((size_t)string_escape_mem(src, slen, dst, dlen, ESC_HEX, esc) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp)
{
	size_t len;
	char *dst;

	if (!src)
		return nullptr;
	len = strlen(src);
	dst = static_cast<char *>(kmalloc(len + 1, gfp));
	if (!dst)
		return nullptr;
	memcpy(dst, src, len + 1);
	return strreplace(dst, old, new_);
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	char **names;

	if (n == SIZE_MAX)
		return nullptr;
	names = static_cast<char **>(kcalloc(n + 1, sizeof(char *), gfp));
	if (!names)
		return nullptr;

	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

/* Element 0 of the new array holds the count, elements 1 to n the values. */
int parse_int_array_user(UserPtr<const char> from, size_t count, int **array)
{
	int *ints, nints;
	char *buf;
	int ret = 0;

	if (count == SIZE_MAX)
		return -EINVAL;
	buf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, from, count)) {
		ret = -EFAULT;
		goto free_buf;
	}
	buf[count] = '\0';

	get_options(buf, 0, &nints);
	if (!nints) {
		ret = -ENOENT;
		goto free_buf;
	}

	ints = static_cast<int *>(kcalloc(nints + 1, sizeof(*ints), GFP_KERNEL));
	if (!ints) {
		ret = -ENOMEM;
		goto free_buf;
	}

	get_options(buf, nints + 1, ints);
	*array = ints;

free_buf:
	kfree(buf);
	return ret;
}

void __fortify_report(u8 reason, size_t avail, size_t size)
{
	static const char *const names[] = {
		"strncpy", "strnlen", "strlen",  "strscpy",    "strlcat", "strcat",
		"strncat", "memset",  "memcpy",  "memmove",    "memscan", "memcmp",
		"memchr",  "memchr_inv", "kmemdup", "strcpy",
	};
	unsigned int func = FORTIFY_REASON_FUNC(reason);
	const char *name = func < ARRAY_SIZE(names) ? names[func] : "UNKNOWN";

	WARN(1, "%s: detected buffer overflow: %zu byte %s of buffer size %zu\n", name, size,
	     FORTIFY_REASON_DIR(reason) ? "write" : "read", avail);
}

void __fortify_panic(u8 reason, size_t avail, size_t size)
{
	__fortify_report(reason, avail, size);
	BUG();
}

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

// Bitmaps to and from text: the hexadecimal mask form and the list form.
#include <kavro/bitmap-str.h>
#include <kavro/bitmap.h>
#include <kavro/ctype.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
void *memdup_user_nul(UserPtr<const void> src, size_t len);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
}

namespace {

bool end_of_str(char c)
{
	return c == '\0' || c == '\n';
}

// Separators: the whitespace characters (0xA0 included) and the comma.
bool separator(char c)
{
	return isspace((unsigned char)c) || c == ',';
}

bool end_of_region(char c)
{
	return separator(c) || end_of_str(c);
}

// Stores a 32-bit group without assuming how unsigned longs are laid out.
void store_group(unsigned long *maskp, unsigned int group, u32 value)
{
	unsigned int shift = (group % 2) * 32;
	unsigned long *word = &maskp[group / 2];
	*word = (*word & ~(0xffffffffUL << shift)) | ((unsigned long)value << shift);
}

// Reads one group of up to eight digits leftwards from text[*pos]; on
// success *pos is left on the character before the group (or -1).
int read_group_reverse(const char *text, long *pos, u32 *value)
{
	long i = *pos;
	u32 v = 0;

	for (unsigned int shift = 0; shift < 32; shift += 4) {
		int digit = hex_to_bin((unsigned char)text[i--]);
		if (digit < 0)
			return -EINVAL;
		v |= (u32)digit << shift;
		if (i < 0 || separator(text[i]))
			goto done;
	}
	// Eight digits read: a ninth one overflows the group, anything else ends it.
	if (hex_to_bin((unsigned char)text[i--]) >= 0)
		return -EOVERFLOW;
done:
	*value = v;
	*pos = i;
	return 0;
}

} // namespace

extern "C" {

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	const unsigned int groups = BITS_TO_U32((unsigned int)nmaskbits);
	long pos = strnchrnul(start, buflen, '\n') - start - 1;
	unsigned int used = 0;

	for (;;) {
		while (pos >= 0 && separator(start[pos]))
			pos--;
		if (pos < 0)
			break;
		if (used == groups)
			return -EOVERFLOW;
		u32 value;
		int err = read_group_reverse(start, &pos, &value);
		if (err)
			return err;
		store_group(maskp, used++, value);
	}

	unsigned int unset_bit = used * 32;
	if (unset_bit < (unsigned int)nmaskbits) {
		bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
		return 0;
	}
	// The last group may name members past the end of the bitmap.
	if (find_next_bit(maskp, unset_bit, nmaskbits) != unset_bit)
		return -EOVERFLOW;
	return 0;
}

} // extern "C"

namespace {

// One element of the list form: the members start + k * group_len + j
// (0 <= j < off) that do not exceed end.
struct region {
	unsigned int start;
	unsigned int off;
	unsigned int group_len;
	unsigned int end;
	unsigned int nbits;
};

// A number: "N" for the last bit, else decimal digits fitting 32 bits.
const char *bitmap_getnum(const char *str, unsigned int *num, unsigned int lastbit)
{
	unsigned long long n;

	if (str[0] == 'N') {
		*num = lastbit;
		return str + 1;
	}
	unsigned int len = _parse_integer(str, 10, &n);
	if (!len)
		return static_cast<const char *>(ERR_PTR(-EINVAL));
	if ((len & KSTRTOX_OVERFLOW) || n != (u32)n)
		return static_cast<const char *>(ERR_PTR(-EOVERFLOW));
	*num = (unsigned int)n;
	return str + len;
}

// Skips separators; NULL when the string ends there.
const char *bitmap_find_region(const char *str)
{
	while (separator(*str))
		str++;
	return end_of_str(*str) ? nullptr : str;
}

// Parses one region. Returns where the next region may start, NULL when a
// region without a pattern ended the string, or an error pointer.
const char *bitmap_parse_region(const char *str, struct region *r)
{
	unsigned int lastbit = r->nbits - 1;

	if (!strncasecmp(str, "all", 3)) {
		r->start = 0;
		r->end = lastbit;
		str += 3;
		goto check_pattern;
	}

	str = bitmap_getnum(str, &r->start, lastbit);
	if (IS_ERR(str))
		return str;
	if (end_of_region(*str)) {
		r->end = r->start;
		goto no_pattern;
	}
	if (*str != '-')
		return static_cast<const char *>(ERR_PTR(-EINVAL));
	str = bitmap_getnum(str + 1, &r->end, lastbit);
	if (IS_ERR(str))
		return str;

check_pattern:
	if (end_of_region(*str))
		goto no_pattern;
	if (*str != ':')
		return static_cast<const char *>(ERR_PTR(-EINVAL));
	str = bitmap_getnum(str + 1, &r->off, lastbit);
	if (IS_ERR(str))
		return str;
	if (*str != '/')
		return static_cast<const char *>(ERR_PTR(-EINVAL));
	// The character after the group length is looked at only when the
	// next region is sought.
	return bitmap_getnum(str + 1, &r->group_len, lastbit);

no_pattern:
	r->off = r->end + 1;
	r->group_len = r->end + 1;
	return end_of_str(*str) ? nullptr : str;
}

int bitmap_check_region(const struct region *r)
{
	if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

void bitmap_set_region(const struct region *r, unsigned long *bitmap)
{
	// 64-bit steps: a group length near 2^32 must end the walk, not wrap it.
	for (u64 start = r->start; start <= r->end; start += r->group_len)
		bitmap_set(bitmap, (unsigned int)start,
			   (unsigned int)kmin<u64>(r->end - start + 1, r->off));
}

} // namespace

extern "C" {

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	struct region r;

	r.nbits = (unsigned int)nmaskbits;
	bitmap_zero(maskp, r.nbits);

	while (buf) {
		buf = bitmap_find_region(buf);
		if (!buf)
			return 0;
		buf = bitmap_parse_region(buf, &r);
		if (IS_ERR(buf))
			return (int)PTR_ERR(buf);
		int ret = bitmap_check_region(&r);
		if (ret)
			return ret;
		bitmap_set_region(&r, maskp);
	}
	return 0;
}

int bitmap_parse_user(UserPtr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits)
{
	char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	int ret = bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_parselist_user(UserPtr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits)
{
	char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	int ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	ptrdiff_t len = PAGE_SIZE - offset_in_page(buf);

	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			loff_t off, size_t count)
{
	char *data = list ? kasprintf(GFP_KERNEL, "%*pbl\n", nmaskbits, maskp)
			  : kasprintf(GFP_KERNEL, "%*pb\n", nmaskbits, maskp);
	if (!data)
		return -ENOMEM;
	ssize_t size = memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
	kfree(data);
	return (int)size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

// Weak: the allocator's and the file system's own definitions take
// precedence wherever they are built in.
__weak void *memdup_user_nul(UserPtr<const void> src, size_t len)
{
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

__weak ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				       size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available)
		return 0;
	if (count > available - pos)
		count = available - pos;
	memcpy(to, static_cast<const char *>(from) + pos, count);
	*ppos = pos + count;
	return count;
}

} // extern "C"

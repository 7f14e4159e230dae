// Bytes to hexadecimal text and back, and the hex-dump formatter that
// renders memory as rows of digit groups with an optional ASCII column.
#include <kavro/hex.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>

extern "C" {

/*
 * No branches or table lookups: each masked term is non-zero only inside
 * its digit range, so the time taken does not depend on the character
 * (key material is parsed with this).
 */
int hex_to_bin(unsigned char ch)
{
	unsigned char cu = ch & 0xdf;

	return -1 + ((ch - '0' + 1) & (unsigned int)((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
	       ((cu - 'A' + 11) & (unsigned int)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(*src++);
		int lo;

		if (unlikely(hi < 0))
			return -EINVAL;
		lo = hex_to_bin(*src++);
		if (unlikely(lo < 0))
			return -EINVAL;
		*dst++ = (hi << 4) | lo;
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const unsigned char *_src = static_cast<const unsigned char *>(src);

	while (count--)
		dst = hex_byte_pack(dst, *_src++);
	return dst;
}

/*
 * Renders one row. The result is the length of the whole line, also when
 * the line buffer was too small for it (then it holds a terminated
 * prefix), so a caller can tell truncation from success.
 */
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	int ngroups;
	u8 ch;
	size_t j, lx = 0;
	int ascii_column;
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if ((len % groupsize) != 0)
		groupsize = 1;

	ngroups = len / groupsize;
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow1;
	if (!len)
		goto nil;

	if (groupsize > 1) {
		/* Groups are native (little-endian) numbers: their bytes print reversed. */
		for (int g = 0; g < ngroups; g++) {
			const u8 *at = ptr + g * groupsize;
			const char *sep = g ? " " : "";

			if (groupsize == 8) {
				u64 v;
				__builtin_memcpy(&v, at, 8);
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
					       (unsigned long long)v);
			} else if (groupsize == 4) {
				u32 v;
				__builtin_memcpy(&v, at, 4);
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, v);
			} else {
				u16 v;
				__builtin_memcpy(&v, at, 2);
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, v);
			}
			if ((size_t)ret >= linebuflen - lx)
				goto overflow1;
			lx += ret;
		}
	} else {
		for (j = 0; j < len; j++) {
			if (linebuflen < lx + 2)
				goto overflow2;
			ch = ptr[j];
			linebuf[lx++] = hex_asc_hi(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc_lo(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < (size_t)ascii_column) {
		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < len; j++) {
		if (linebuflen < lx + 2)
			goto overflow2;
		ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return lx;
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	return ascii ? ascii_column + len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t remaining = len;
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = min(remaining, (size_t)rowsize);

		remaining -= linelen;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

} // extern "C"

// Sequence buffers. Every writer drops a piece that does not fit whole and
// marks the buffer overflowed; the mark is sticky, so later writers fail too
// and the producer tests once at the end.
#include <kavro/seq_buf.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

/*
 * Services of the file layer. Where they are not part of the image a path
 * cannot be named and a seq_file cannot be written: both report failure.
 */
extern "C" {
char *d_path(const struct path *path, char *buf, int buflen) __weak;
char *mangle_path(char *s, const char *p, const char *esc) __weak;
int seq_write(struct seq_file *seq, const void *data, size_t len) __weak;
}

namespace {

/* Longest chunk that putmem_hex prints as one number. */
constexpr unsigned int MAX_MEMHEX_BYTES = 8;
constexpr unsigned int HEX_CHARS = MAX_MEMHEX_BYTES * 2 + 1;

/* One hex-dump row of 32 bytes: groups, two spaces, ASCII, NUL. */
constexpr size_t HEX_DUMP_LINE = 32 * 3 + 2 + 32 + 1;

int overflow(struct seq_buf *s)
{
	seq_buf_set_overflow(s);
	return -1;
}

} // namespace

extern "C" {

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	if (!seq_write)
		return -1;
	return seq_write(m, s->buffer, seq_buf_used(s));
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		/* Strictly less: the formatter's terminator must fit as well. */
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	return overflow(s);
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (s->len + ret < s->size) {
			s->len += ret;
			return 0;
		}
	}
	return overflow(s);
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	/* The terminator is copied too, but not counted in len. */
	size_t len = strlen(str) + 1;

	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, str, len);
		s->len += len - 1;
		return 0;
	}
	return overflow(s);
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = c;
		return 0;
	}
	return overflow(s);
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	return overflow(s);
}

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	const u8 *data = static_cast<const u8 *>(mem);
	char hex[HEX_CHARS];

	WARN_ON(s->size == 0);

	while (len) {
		unsigned int chunk = min(len, MAX_MEMHEX_BYTES);
		unsigned int j = 0;

		/* Each chunk reads as one little-endian number. */
		for (unsigned int i = chunk; i-- > 0; j += 2)
			hex_byte_pack(hex + j, data[i]);
		hex[j++] = ' ';

		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;
		len -= chunk;
		data += chunk;
	}
	return 0;
}

int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_buf_get_buf(s, &buf);
	int res = -1;

	WARN_ON(s->size == 0);

	if (size && d_path && mangle_path) {
		/* d_path builds the name at the end of the free area. */
		char *p = d_path(path, buf, size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = end - buf;
		}
	}
	seq_buf_commit(s, res);
	return res;
}

int seq_buf_to_user(struct seq_buf *s, UserPtr<char> ubuf, size_t start, int cnt)
{
	unsigned int len;
	unsigned long ret;

	if (!cnt)
		return 0;

	len = seq_buf_used(s);
	if (len <= start)
		return -EBUSY;

	len -= start;
	if (cnt < 0 || (unsigned int)cnt > len)
		cnt = len;
	ret = copy_to_user(ubuf, s->buffer + start, cnt);
	if (ret == (unsigned long)cnt)
		return -EFAULT;
	return cnt - ret;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	char linebuf[HEX_DUMP_LINE];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);
		int ret;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return ret;
	}
	return 0;
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	const char *start, *lf;

	if (s->size == 0 || s->len == 0)
		return;

	start = seq_buf_str(s);
	while ((lf = strchr(start, '\n'))) {
		int len = lf - start + 1;

		printk("%s%.*s", lvl, len, start);
		start = ++lf;
	}

	/* The text after the last newline still makes a line of its own. */
	if (start < s->buffer + s->len)
		printk("%s%s\n", lvl, start);
}

} // extern "C"

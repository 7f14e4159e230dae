/*
 * Sequence buffers: text accumulated piece by piece in a caller-owned
 * fixed buffer. A piece that does not fit is dropped whole and the buffer
 * is marked overflowed (len = size + 1), so a producer writes without
 * checking each step and tests seq_buf_has_overflowed() once at the end.
 * No locking: a seq_buf belongs to one writer at a time.
 */
#pragma once

#include <stdarg.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>


struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;
};

#define DECLARE_SEQ_BUF(NAME, SIZE)                                            \
	char __##NAME##_buffer[SIZE] = "";                                     \
	struct seq_buf NAME = {__##NAME##_buffer, SIZE, 0}

struct seq_file;
struct path;

static inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	if (s->size)
		s->buffer[0] = '\0';
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(struct seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(struct seq_buf *s)
{
	s->len = s->size + 1;
}

/* Bytes of text held: len, or size once the buffer has overflowed. */
static inline unsigned int seq_buf_used(struct seq_buf *s)
{
	return s->len < s->size ? s->len : s->size;
}

static inline size_t seq_buf_buffer_left(struct seq_buf *s)
{
	if (seq_buf_has_overflowed(s))
		return 0;
	return s->size - s->len;
}

static inline bool seq_buf_can_fit(struct seq_buf *s, size_t len)
{
	return s->len + len <= s->size;
}

/*
 * Terminates the text in place and returns it. A full buffer loses its
 * last character to the terminator.
 */
static inline const char *seq_buf_str(struct seq_buf *s)
{
	if (WARN_ON(s->size == 0))
		return "";
	if (seq_buf_buffer_left(s))
		s->buffer[s->len] = '\0';
	else
		s->buffer[s->size - 1] = '\0';
	return s->buffer;
}

/* The free area for a producer that writes directly; NULL and 0 when full. */
static inline size_t seq_buf_get_buf(struct seq_buf *s, char **bufp)
{
	WARN_ON(s->len > s->size + 1);
	if (s->len < s->size) {
		*bufp = s->buffer + s->len;
		return s->size - s->len;
	}
	*bufp = nullptr;
	return 0;
}

/* Accounts what a direct producer wrote; a negative count marks overflow. */
static inline void seq_buf_commit(struct seq_buf *s, int num)
{
	if (num < 0) {
		seq_buf_set_overflow(s);
	} else {
		/* A count beyond the free area means the producer overran it. */
		BUG_ON(s->len + num > s->size);
		s->len += num;
	}
}

extern "C" {
__printf(2, 3) int seq_buf_printf(struct seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
int seq_buf_to_user(struct seq_buf *s, UserPtr<char> ubuf, size_t start, int cnt);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii);
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);
}

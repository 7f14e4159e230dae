// Sequential files. A read fills the buffer with whole records from the
// iterator (doubling the buffer when one record does not fit), then copies
// out; the record index and the read position move together, so a read
// that stops mid-buffer resumes where it stopped.

#include <kavro/seq_file.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/string_helpers.h>
#include <kavro/hex.h>
#include <kavro/namei.h>

static void *seq_buf_alloc(unsigned long size)
{
	if (size > MAX_RW_COUNT)
		return nullptr;
	return kvmalloc(size, GFP_KERNEL);
}

extern "C" int seq_open(struct file *file, const struct seq_operations *op)
{
	WARN_ON(file->private_data);
	auto *p = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->file = file;
	// Records are produced in order: positioned reads would restart the
	// iterator for every call, so they are refused.
	file->f_mode &= ~FMODE_PWRITE;
	return 0;
}

// Re-create the buffer contents up to offset; used when a seek or a
// positioned read goes somewhere other than the current position.
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	void *p;

	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf) {
		m->buf = static_cast<char *>(seq_buf_alloc(m->size = PAGE_SIZE));
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &m->index);
	while (p) {
		error = PTR_ERR_OR_ZERO(p);
		if (error)
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m))
			goto Eoverflow;
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;

Eoverflow:
	m->op->stop(m, p);
	kvfree(m->buf);
	m->count = 0;
	m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
	return !m->buf ? -ENOMEM : -EAGAIN;
}

extern "C" ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	auto *m = static_cast<struct seq_file *>(iocb->ki_filp->private_data);
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	if (!iov_iter_count(iter))
		return 0;

	MutexGuard g(&m->lock);

	// A read at position 0 starts the file over.
	if (iocb->ki_pos == 0) {
		m->index = 0;
		m->count = 0;
	}

	// A read somewhere else than where the last one stopped: rebuild.
	if (unlikely(iocb->ki_pos != m->read_pos)) {
		while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			return err;
		}
		m->read_pos = iocb->ki_pos;
	}

	if (!m->buf) {
		m->buf = static_cast<char *>(seq_buf_alloc(m->size = PAGE_SIZE));
		if (!m->buf)
			return -ENOMEM;
	}
	// What is left from the last read goes first.
	if (m->count) {
		n = copy_to_iter(m->buf + m->from, m->count, iter);
		m->count -= n;
		m->from += n;
		copied += n;
		if (m->count) // the caller's buffer is full
			goto Done;
	}
	// Get a non-empty record, growing the buffer until one fits.
	m->from = 0;
	p = m->op->start(m, &m->index);
	while (1) {
		err = PTR_ERR_OR_ZERO(p);
		if (!p || err)
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err)) // skipped record
			m->count = 0;
		if (unlikely(!m->count)) { // empty record
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto Fill;
		// A record larger than the buffer: start over with twice the size.
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
		if (!m->buf)
			return -ENOMEM;
		p = m->op->start(m, &m->index);
	}
	// End of records or an error.
	m->op->stop(m, p);
	m->count = 0;
	goto Done;
Fill:
	// Add whole records while the caller still has room.
	while (1) {
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			pr_warn_once("buggy seq_file .next function %ps did not update position index\n",
					    m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p)) // no next record for us
			break;
		if (m->count >= iov_iter_count(iter))
			break;
		err = m->op->show(m, p);
		if (err > 0) { // skipped record
			m->count = offs;
		} else if (err || seq_has_overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = copy_to_iter(m->buf, m->count, iter);
	copied += n;
	m->count -= n;
	m->from = n;
Done:
	if (unlikely(!copied)) {
		copied = m->count ? -EFAULT : err;
	} else {
		iocb->ki_pos += copied;
		m->read_pos += copied;
	}
	return copied;
}

extern "C" ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
	struct kvec iov = {.iov_base = buf, .iov_len = size};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, size);
	struct kiocb kiocb = {.ki_filp = file, .ki_pos = *ppos, .ki_flags = 0};
	ssize_t ret = seq_read_iter(&kiocb, &iter);
	*ppos = kiocb.ki_pos;
	return ret;
}

extern "C" loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	loff_t retval = -EINVAL;

	MutexGuard g(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		fallthrough;
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				// Not there: the next read starts from the beginning.
				file->f_pos = 0;
				m->read_pos = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
	}
	return retval;
}

extern "C" int seq_release(struct inode *, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	kvfree(m->buf);
	kfree(m);
	return 0;
}

extern "C" void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	seq_set_overflow(m);
}

extern "C" void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;
	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

extern "C" void seq_putc(struct seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

extern "C" int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

extern "C" void seq_puts(struct seq_file *m, const char *s)
{
	seq_write(m, s, strlen(s));
}

extern "C" void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter,
					  unsigned long long num, unsigned int width)
{
	char tmp[32];
	int len = snprintf(tmp, sizeof(tmp), "%s%*llu", delimiter, width, num);
	seq_write(m, tmp, len);
}

extern "C" void seq_put_decimal_ull(struct seq_file *m, const char *delimiter,
				    unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

extern "C" void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	char tmp[32];
	int len = snprintf(tmp, sizeof(tmp), "%s%lld", delimiter, num);
	seq_write(m, tmp, len);
}

extern "C" void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v,
			       unsigned int width)
{
	char tmp[40];
	int len = snprintf(tmp, sizeof(tmp), "%s%0*llx", delimiter ? delimiter : "", width, v);
	seq_write(m, tmp, len);
}

extern "C" void seq_pad(struct seq_file *m, char c)
{
	int size = m->pad_until - m->count;
	if (size > 0) {
		if (size + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', size);
		m->count += size;
	}
	if (c)
		seq_putc(m, c);
}

extern "C" void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	static_cast<struct seq_file *>(f->private_data)->priv = priv;
	return priv;
}

extern "C" void *seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize);
}

extern "C" int seq_release_private(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	kfree(seq->priv);
	seq->priv = nullptr;
	return seq_release(inode, file);
}

// A single record: start gives one token at position 0, next ends.
static void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
static void single_stop(struct seq_file *, void *) {}

extern "C" int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (!res)
		static_cast<struct seq_file *>(file->private_data)->priv = data;
	else
		kfree(op);
	return res;
}

extern "C" int single_open_size(struct file *file, int (*show)(struct seq_file *, void *),
				void *data, size_t size)
{
	char *buf = static_cast<char *>(seq_buf_alloc(size));
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	m->buf = buf;
	m->size = size;
	return 0;
}

extern "C" int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

extern "C" struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;
	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

extern "C" struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

extern "C" struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = static_cast<struct list_head *>(v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}

// --- Escaping, hex dumps and paths ---

extern "C" void seq_escape_mem(struct seq_file *m, const char *src, size_t len,
			       unsigned int flags, const char *esc)
{
	size_t size = m->count < m->size ? m->size - m->count : 0;
	char *buf = m->buf + m->count;
	int ret = size ? string_escape_mem(src, len, buf, size, flags, esc) : 0;
	if (ret < 0 || (size_t)ret >= size) {
		seq_set_overflow(m);
		return;
	}
	m->count += ret;
}

extern "C" void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type,
			     int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
		switch (prefix_type) {
		case 1:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case 2:
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}
		size_t size = m->count < m->size ? m->size - m->count : 0;
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, m->buf + m->count,
					     size, ascii);
		if (ret >= 0 && (size_t)ret < size) {
			m->count += ret;
			seq_putc(m, '\n');
		} else {
			seq_set_overflow(m);
		}
	}
}

extern "C" char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = '0' + ((c & 0300) >> 6);
			*s++ = '0' + ((c & 070) >> 3);
			*s++ = '0' + (c & 07);
		}
	}
	return nullptr;
}

// Takes a path formatted at the end of the free space and escapes it into
// its start; the result is the bytes added or -1.
static int seq_finish_path(struct seq_file *m, char *buf, char *p, const char *esc)
{
	if (IS_ERR_OR_NULL(p))
		return -1;
	char *end = mangle_path(buf, p, esc);
	if (!end)
		return -1;
	return end - buf;
}

extern "C" int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	size_t size = m->count < m->size ? m->size - m->count : 0;
	int res = -1;
	if (size) {
		char *buf = m->buf + m->count;
		char *p = d_path(path, buf, size);
		res = seq_finish_path(m, buf, p, esc);
	}
	if (res < 0)
		seq_set_overflow(m);
	else
		m->count += res;
	return res;
}

extern "C" int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}

extern "C" int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	size_t size = m->count < m->size ? m->size - m->count : 0;
	int res = -1;
	if (size) {
		char *buf = m->buf + m->count;
		char *p = dentry_path_raw(dentry, buf, size);
		res = seq_finish_path(m, buf, p, esc);
	}
	if (res < 0)
		seq_set_overflow(m);
	else
		m->count += res;
	return res;
}

extern "C" int seq_path_root(struct seq_file *m, const struct path *path,
			     const struct path *root, const char *esc)
{
	size_t size = m->count < m->size ? m->size - m->count : 0;
	int res = -ENAMETOOLONG;
	if (size) {
		char *buf = m->buf + m->count;
		char *p = __d_path(path, root, buf, size);
		if (!p)
			return 1; // not reachable from root: skip the record
		res = PTR_ERR_OR_ZERO(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = end - buf;
			else
				res = -ENAMETOOLONG;
		}
	}
	if (res > 0) {
		m->count += res;
		return 0;
	}
	seq_set_overflow(m);
	return res == -ENAMETOOLONG ? 0 : res;
}

// --- Hash-list iterators ---

extern "C" struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	struct hlist_node *node;
	for (node = head->first; node; node = node->next)
		if (pos-- == 0)
			return node;
	return nullptr;
}

extern "C" struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
	return seq_hlist_start(head, pos - 1);
}

extern "C" struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	struct hlist_node *node = static_cast<struct hlist_node *>(v);
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return head->first;
	return node->next;
}

extern "C" void seq_file_init(void) {}

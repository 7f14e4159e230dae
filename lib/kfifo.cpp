// FIFOs: element and record mode, user copies and DMA scatterlists.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kfifo.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {

constexpr dma_addr_t dma_mapping_error = ~(dma_addr_t)0;

/*
 * The producer reads `out` and publishes `in`, the consumer the reverse.
 * Each side's counter is published with release ordering after its data
 * copy and the other side's counter read with acquire ordering, so data is
 * never seen before the counter that covers it (nor overwritten before the
 * consumer's reads of it are done).
 */
unsigned int load_counter(const unsigned int *counter)
{
	return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
}

void publish_counter(unsigned int *counter, unsigned int value)
{
	__atomic_store_n(counter, value, __ATOMIC_RELEASE);
}

unsigned int kfifo_used(struct __kfifo *fifo)
{
	return load_counter(&fifo->in) - load_counter(&fifo->out);
}

unsigned int kfifo_unused(struct __kfifo *fifo)
{
	return (fifo->mask + 1) - kfifo_used(fifo);
}

// Byte geometry of a transfer of len elements at stream position pos:
// the offset of its first byte and the bytes that fit before the end.
struct span {
	size_t off;
	size_t total;
	size_t first;
};

span span_at(struct __kfifo *fifo, unsigned int pos, unsigned int len)
{
	size_t esize = fifo->esize;
	size_t size = ((size_t)fifo->mask + 1) * esize;
	span s;
	s.off = (size_t)(pos & fifo->mask) * esize;
	s.total = (size_t)len * esize;
	s.first = kmin(s.total, size - s.off);
	return s;
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int pos)
{
	span s = span_at(fifo, pos, len);
	char *data = static_cast<char *>(fifo->data);
	memcpy(data + s.off, src, s.first);
	memcpy(data, static_cast<const char *>(src) + s.first, s.total - s.first);
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int pos)
{
	span s = span_at(fifo, pos, len);
	const char *data = static_cast<const char *>(fifo->data);
	memcpy(dst, data + s.off, s.first);
	memcpy(static_cast<char *>(dst) + s.first, data, s.total - s.first);
}

// Returns the elements not copied: those of a faulting piece from its first
// missing byte on, and all of the pieces after it.
unsigned long kfifo_copy_from_user(struct __kfifo *fifo, UserPtr<const void> from,
				   unsigned int len, unsigned int pos, unsigned int *copied)
{
	span s = span_at(fifo, pos, len);
	char *data = static_cast<char *>(fifo->data);
	unsigned long ret = copy_from_user(data + s.off, from, s.first);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + s.total - s.first, fifo->esize);
	else {
		ret = copy_from_user(data, user_ptr_cast<const char>(from) + s.first,
				     s.total - s.first);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, fifo->esize);
	}
	*copied = (unsigned int)(s.total - ret * fifo->esize);
	return ret;
}

unsigned long kfifo_copy_to_user(struct __kfifo *fifo, UserPtr<void> to, unsigned int len,
				 unsigned int pos, unsigned int *copied)
{
	span s = span_at(fifo, pos, len);
	const char *data = static_cast<const char *>(fifo->data);
	unsigned long ret = copy_to_user(to, data + s.off, s.first);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + s.total - s.first, fifo->esize);
	else {
		ret = copy_to_user(user_ptr_cast<char>(to) + s.first, data,
				   s.total - s.first);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, fifo->esize);
	}
	*copied = (unsigned int)(s.total - ret * fifo->esize);
	return ret;
}

unsigned int round_down_pow2(unsigned int n)
{
	return n ? 1U << (31 - __builtin_clz(n)) : 0;
}

// 0 when the next power of two does not fit 32 bits.
unsigned int round_up_pow2(unsigned int n)
{
	if (n <= 1)
		return n;
	if (n > (1U << 31))
		return 0;
	return 1U << (32 - __builtin_clz(n - 1));
}

} // namespace

extern "C" {

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size = round_up_pow2(size);

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->mask = 0;
	fifo->data = nullptr;

	if (size < 2 || esize == 0)
		return -EINVAL;
	// Byte offsets within the ring are 32-bit quantities.
	unsigned int bytes;
	if (esize > UINT_MAX || __builtin_mul_overflow(size, (unsigned int)esize, &bytes))
		return -ENOMEM;
	fifo->data = kmalloc(bytes, gfp_mask);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;
	fifo->mask = 0;

	if (esize == 0 || esize > UINT_MAX)
		return -EINVAL;
	size = round_down_pow2(size / (unsigned int)esize);
	if (size < 2)
		return -EINVAL;
	fifo->mask = size - 1;
	return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	len = kmin(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	publish_counter(&fifo->in, fifo->in + len);
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = kmin(len, kfifo_used(fifo));
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	publish_counter(&fifo->out, fifo->out + len);
	return len;
}

unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out & fifo->mask;

	if (tail)
		*tail = off;
	return kmin(kmin(n, kfifo_used(fifo)), size - off);
}

int __kfifo_from_user(struct __kfifo *fifo, UserPtr<const void> from, unsigned long len,
		      unsigned int *copied)
{
	unsigned long n = len / fifo->esize;
	unsigned int elements = (unsigned int)kmin<unsigned long>(n, kfifo_unused(fifo));
	int err = 0;

	unsigned long missed = kfifo_copy_from_user(fifo, from, elements, fifo->in, copied);
	if (unlikely(missed)) {
		elements -= (unsigned int)missed;
		err = -EFAULT;
	}
	publish_counter(&fifo->in, fifo->in + elements);
	return err;
}

int __kfifo_to_user(struct __kfifo *fifo, UserPtr<void> to, unsigned long len,
		    unsigned int *copied)
{
	unsigned long n = len / fifo->esize;
	unsigned int elements = (unsigned int)kmin<unsigned long>(n, kfifo_used(fifo));
	int err = 0;

	unsigned long missed = kfifo_copy_to_user(fifo, to, elements, fifo->out, copied);
	if (unlikely(missed)) {
		elements -= (unsigned int)missed;
		err = -EFAULT;
	}
	publish_counter(&fifo->out, fifo->out + elements);
	return err;
}

} // extern "C"

namespace {

// One scatterlist entry for len bytes at data_offset, if an entry and bytes remain.
unsigned int setup_sgl_buf(struct __kfifo *fifo, struct scatterlist *sgl, size_t data_offset,
			   int nents, size_t len, dma_addr_t dma)
{
	if (nents <= 0 || !len)
		return 0;
	const char *buf = static_cast<const char *>(fifo->data) + data_offset;
	sg_set_page(sgl, virt_to_page(buf), (unsigned int)len, (unsigned int)offset_in_page(buf));
	// A caller that mapped the whole buffer gets device addresses as well.
	if (dma != dma_mapping_error) {
		sgl->dma_address = dma + data_offset;
		sgl->dma_length = (unsigned int)len;
	}
	return 1;
}

unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
		       unsigned int len, unsigned int pos, dma_addr_t dma)
{
	span s = span_at(fifo, pos, len);
	unsigned int n = setup_sgl_buf(fifo, sgl, s.off, nents, s.first, dma);
	n += setup_sgl_buf(fifo, sgl + n, 0, nents - (int)n, s.total - s.first, dma);
	return n;
}

unsigned char *ring_byte(struct __kfifo *fifo, unsigned int pos)
{
	return static_cast<unsigned char *>(fifo->data) + (pos & fifo->mask);
}

// The length header of the record at the output position.
unsigned int peek_header(struct __kfifo *fifo, size_t recsize)
{
	unsigned int l = *ring_byte(fifo, fifo->out);
	if (recsize > 1)
		l |= (unsigned int)*ring_byte(fifo, fifo->out + 1) << 8;
	return l;
}

void poke_header(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	*ring_byte(fifo, fifo->in) = (unsigned char)n;
	if (recsize > 1)
		*ring_byte(fifo, fifo->in + 1) = (unsigned char)(n >> 8);
}

unsigned int out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize,
			unsigned int *n)
{
	*n = peek_header(fifo, recsize);
	len = kmin(len, *n);
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

} // namespace

extern "C" {

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len, dma_addr_t dma)
{
	len = kmin(len, kfifo_unused(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->in, dma);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len, dma_addr_t dma)
{
	len = kmin(len, kfifo_used(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->out, dma);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;
	return kmin(len, max);
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return peek_header(fifo, recsize);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
			  size_t recsize)
{
	// A length the header cannot hold would desynchronise every later record.
	if (len != __kfifo_max_r(len, recsize))
		return 0;
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	poke_header(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	publish_counter(&fifo->in, fifo->in + len + (unsigned int)recsize);
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize)
{
	unsigned int n;

	if (!kfifo_used(fifo))
		return 0;
	return out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (!kfifo_used(fifo))
		return 0;
	len = out_copy_r(fifo, buf, len, recsize, &n);
	// The whole record goes, also the part that did not fit buf.
	publish_counter(&fifo->out, fifo->out + n + (unsigned int)recsize);
	return len;
}

unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n,
				  size_t recsize)
{
	if (!kfifo_used(fifo))
		return 0;
	unsigned int slot = (fifo->out + (unsigned int)recsize) & fifo->mask;
	if (tail)
		*tail = slot;
	return kmin(kmin(n, peek_header(fifo, recsize)), fifo->mask + 1 - slot);
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = peek_header(fifo, recsize);
	publish_counter(&fifo->out, fifo->out + n + (unsigned int)recsize);
}

int __kfifo_from_user_r(struct __kfifo *fifo, UserPtr<const void> from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned int n = __kfifo_max_r((unsigned int)kmin<unsigned long>(len, UINT_MAX), recsize);

	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	poke_header(fifo, n, recsize);
	if (kfifo_copy_from_user(fifo, from, n, fifo->in + (unsigned int)recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	publish_counter(&fifo->in, fifo->in + n + (unsigned int)recsize);
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, UserPtr<void> to, unsigned long len,
		      unsigned int *copied, size_t recsize)
{
	if (!kfifo_used(fifo)) {
		*copied = 0;
		return 0;
	}
	unsigned int n = peek_header(fifo, recsize);
	unsigned int want = (unsigned int)kmin<unsigned long>(len, n);
	if (kfifo_copy_to_user(fifo, to, want, fifo->out + (unsigned int)recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	publish_counter(&fifo->out, fifo->out + n + (unsigned int)recsize);
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize, dma_addr_t dma)
{
	if (WARN_ON_ONCE(nents <= 0))
		return 0;
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize, dma);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	poke_header(fifo, len, recsize);
	publish_counter(&fifo->in, fifo->in + len + (unsigned int)recsize);
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize, dma_addr_t dma)
{
	if (WARN_ON_ONCE(nents <= 0))
		return 0;
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_used(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize, dma);
}

} // extern "C"

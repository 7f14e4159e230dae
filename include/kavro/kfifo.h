/*
 * FIFOs: ring buffers of fixed-size elements with a power-of-two capacity
 * and free-running in/out counters. One producer and one consumer need no
 * lock: the producer writes only `in`, the consumer only `out`. Several
 * producers (or consumers) serialise among themselves.
 *
 * Record mode (byte FIFOs, recsize 1 or 2) stores each variable-length
 * record behind a length header of recsize bytes, low byte first.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>

struct scatterlist;

struct __kfifo {
	unsigned int in;    /* elements ever put in, modulo 2^32 */
	unsigned int out;   /* elements ever taken out */
	unsigned int mask;  /* capacity - 1; 0 marks an unusable FIFO */
	unsigned int esize; /* element size in bytes */
	void *data;
};

/* A FIFO of bytes, the form record mode works on. */
struct kfifo {
	struct __kfifo kfifo;
};

extern "C" {
[[nodiscard]] int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize,
				gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
[[nodiscard]] int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size,
			       size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n);

/* len in bytes; 0 or -EFAULT, *copied the bytes moved either way. */
int __kfifo_from_user(struct __kfifo *fifo, UserPtr<const void> from, unsigned long len,
		      unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, UserPtr<void> to, unsigned long len,
		    unsigned int *copied);

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len, dma_addr_t dma);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len, dma_addr_t dma);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len,
			  size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize);
unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n,
				  size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, UserPtr<const void> from, unsigned long len,
			unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, UserPtr<void> to, unsigned long len,
		      unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize, dma_addr_t dma);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize, dma_addr_t dma);
}

/* Small queries shared by every typed front end. */
static inline unsigned int kfifo_size(const struct __kfifo *fifo)
{
	return fifo->mask + 1;
}

static inline unsigned int kfifo_len(const struct __kfifo *fifo)
{
	return __atomic_load_n(&fifo->in, __ATOMIC_ACQUIRE) -
	       __atomic_load_n(&fifo->out, __ATOMIC_ACQUIRE);
}

static inline bool kfifo_is_empty(const struct __kfifo *fifo)
{
	return kfifo_len(fifo) == 0;
}

static inline bool kfifo_is_full(const struct __kfifo *fifo)
{
	return kfifo_len(fifo) > fifo->mask;
}

static inline unsigned int kfifo_avail(const struct __kfifo *fifo)
{
	return kfifo_size(fifo) - kfifo_len(fifo);
}

/* Only when no producer or consumer runs. */
static inline void kfifo_reset(struct __kfifo *fifo)
{
	fifo->in = fifo->out = 0;
}

/* Completion of an element-mode DMA: the elements the device moved. */
static inline void kfifo_dma_in_finish(struct __kfifo *fifo, unsigned int len)
{
	__atomic_store_n(&fifo->in, fifo->in + len, __ATOMIC_RELEASE);
}

static inline void kfifo_dma_out_finish(struct __kfifo *fifo, unsigned int len)
{
	__atomic_store_n(&fifo->out, fifo->out + len, __ATOMIC_RELEASE);
}

/*
 * Bit searches. Every search returns the index found or, when there is
 * none, the size it was given (the nth forms: a value not below size).
 * Sizes known at build time that fit one word are searched inline.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

#define small_const_nbits(nbits)                                               \
	(__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

extern "C" {
unsigned long _find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size);
unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long nbits, unsigned long start);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long nbits, unsigned long start);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long nbits, unsigned long start);
unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long nbits,
				  unsigned long start);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset);
}

static inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
					  unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = *addr & BITMAP_FIRST_WORD_MASK(offset) & BITMAP_LAST_WORD_MASK(size);
		return val ? __builtin_ctzl(val) : size;
	}
	return _find_next_bit(addr, size, offset);
}

static inline unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
					      unsigned long size, unsigned long offset)
{
	return _find_next_and_bit(addr1, addr2, size, offset);
}

static inline unsigned long find_next_andnot_bit(const unsigned long *addr1,
						 const unsigned long *addr2, unsigned long size,
						 unsigned long offset)
{
	return _find_next_andnot_bit(addr1, addr2, size, offset);
}

static inline unsigned long find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
					     unsigned long size, unsigned long offset)
{
	return _find_next_or_bit(addr1, addr2, size, offset);
}

static inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
					       unsigned long offset)
{
	if (small_const_nbits(size)) {
		if (unlikely(offset >= size))
			return size;
		unsigned long val = ~*addr & BITMAP_FIRST_WORD_MASK(offset) & BITMAP_LAST_WORD_MASK(size);
		return val ? __builtin_ctzl(val) : size;
	}
	return _find_next_zero_bit(addr, size, offset);
}

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = *addr & BITMAP_LAST_WORD_MASK(size);
		return val ? __builtin_ctzl(val) : size;
	}
	return _find_first_bit(addr, size);
}

static inline unsigned long find_first_and_bit(const unsigned long *addr1,
					       const unsigned long *addr2, unsigned long size)
{
	return _find_first_and_bit(addr1, addr2, size);
}

static inline unsigned long find_first_and_and_bit(const unsigned long *addr1,
						   const unsigned long *addr2,
						   const unsigned long *addr3, unsigned long size)
{
	return _find_first_and_and_bit(addr1, addr2, addr3, size);
}

static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	if (small_const_nbits(size)) {
		unsigned long val = ~*addr & BITMAP_LAST_WORD_MASK(size);
		return val ? __builtin_ctzl(val) : size;
	}
	return _find_first_zero_bit(addr, size);
}

static inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	return _find_last_bit(addr, size);
}

static inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size,
					 unsigned long n)
{
	if (n >= size)
		return size;
	return __find_nth_bit(addr, size, n);
}

static inline unsigned long find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
					     unsigned long size, unsigned long n)
{
	if (n >= size)
		return size;
	return __find_nth_and_bit(addr1, addr2, size, n);
}

static inline unsigned long find_nth_andnot_bit(const unsigned long *addr1,
						const unsigned long *addr2, unsigned long size,
						unsigned long n)
{
	if (n >= size)
		return size;
	return __find_nth_andnot_bit(addr1, addr2, size, n);
}

static inline unsigned long find_nth_and_andnot_bit(const unsigned long *addr1,
						    const unsigned long *addr2,
						    const unsigned long *addr3, unsigned long size,
						    unsigned long n)
{
	if (n >= size)
		return size;
	return __find_nth_and_andnot_bit(addr1, addr2, addr3, size, n);
}

static inline unsigned long find_next_bit_wrap(const unsigned long *addr, unsigned long size,
					       unsigned long offset)
{
	unsigned long bit = find_next_bit(addr, size, offset);
	if (bit < size || offset == 0)
		return bit;
	bit = find_first_bit(addr, offset);
	return bit < offset ? bit : size;
}

static inline unsigned long find_next_and_bit_wrap(const unsigned long *addr1,
						   const unsigned long *addr2, unsigned long size,
						   unsigned long offset)
{
	unsigned long bit = find_next_and_bit(addr1, addr2, size, offset);
	if (bit < size || offset == 0)
		return bit;
	bit = find_first_and_bit(addr1, addr2, offset);
	return bit < offset ? bit : size;
}

#define for_each_and_bit(bit, addr1, addr2, size)                              \
	for ((bit) = 0; (bit) = find_next_and_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)

#define for_each_set_clump8(start, clump, bits, size)                          \
	for ((start) = find_next_clump8(&(clump), (bits), (size), 0); (start) < (size); \
	     (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))

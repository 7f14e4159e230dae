// Bitmap set algebra, shifts, remapping, area search and allocation.
#include <kavro/bitmap.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

// One walk shared by the weight forms; op combines the words of each input.
template <typename Op> static unsigned int bitmap_weight_of(unsigned int bits, Op op)
{
	unsigned int k, w = 0, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		w += hweight_long(op(k));
	if (bits % BITS_PER_LONG)
		w += hweight_long(op(k) & BITMAP_LAST_WORD_MASK(bits));
	return w;
}

extern "C" {

bool __bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (b1[k] != b2[k])
			return false;
	if (bits % BITS_PER_LONG)
		if ((b1[k] ^ b2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return false;
	return true;
}

bool __bitmap_or_equal(const unsigned long *b1, const unsigned long *b2, const unsigned long *b3,
		       unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if ((b1[k] | b2[k]) != b3[k])
			return false;
	if (!(bits % BITS_PER_LONG))
		return true;
	return !(((b1[k] | b2[k]) ^ b3[k]) & BITMAP_LAST_WORD_MASK(bits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	unsigned int k, lim = BITS_TO_LONGS(bits);
	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		  unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = b1[k] & b2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = b1[k] & b2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		 unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);
	for (k = 0; k < nr; k++)
		dst[k] = b1[k] | b2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		  unsigned int bits)
{
	unsigned int k, nr = BITS_TO_LONGS(bits);
	for (k = 0; k < nr; k++)
		dst[k] = b1[k] ^ b2[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		     unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = b1[k] & ~b2[k]);
	if (bits % BITS_PER_LONG)
		result |= (dst[k] = b1[k] & ~b2[k] & BITMAP_LAST_WORD_MASK(bits));
	return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_,
		      const unsigned long *mask, unsigned int nbits)
{
	unsigned int k, nr = BITS_TO_LONGS(nbits);
	for (k = 0; k < nr; k++)
		dst[k] = old[k] ^ ((old[k] ^ new_[k]) & mask[k]);
}

bool __bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (b1[k] & b2[k])
			return true;
	if (bits % BITS_PER_LONG)
		if ((b1[k] & b2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return true;
	return false;
}

bool __bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned int bits)
{
	unsigned int k, lim = bits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (b1[k] & ~b2[k])
			return false;
	if (bits % BITS_PER_LONG)
		if ((b1[k] & ~b2[k]) & BITMAP_LAST_WORD_MASK(bits))
			return false;
	return true;
}

unsigned int __bitmap_weight(const unsigned long *map, unsigned int bits)
{
	return bitmap_weight_of(bits, [&](unsigned int k) { return map[k]; });
}

unsigned int __bitmap_weight_and(const unsigned long *b1, const unsigned long *b2,
				 unsigned int bits)
{
	return bitmap_weight_of(bits, [&](unsigned int k) { return b1[k] & b2[k]; });
}

unsigned int __bitmap_weight_andnot(const unsigned long *b1, const unsigned long *b2,
				    unsigned int bits)
{
	return bitmap_weight_of(bits, [&](unsigned int k) { return b1[k] & ~b2[k]; });
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (len) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;

		// Tail bits of the last word must never shift into members.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	for (; k < lim; k++)
		dst[k] = 0;
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (k = (int)lim - (int)off - 1; k >= 0; --k) {
		unsigned long upper, lower;

		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	for (unsigned int i = 0; i < off && i < lim; i++)
		dst[i] = 0;
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits)
{
	unsigned int len = BITS_TO_LONGS(nbits);
	unsigned long keep = 0, carry;
	int i;

	if (first % BITS_PER_LONG)
		keep = src[first / BITS_PER_LONG] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));

	__builtin_memmove(dst, src, len * sizeof(*dst));

	while (cut--) {
		for (i = first / BITS_PER_LONG; i < (int)len; i++) {
			if (i < (int)len - 1)
				carry = dst[i + 1] & 1UL;
			else
				carry = 0;
			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}

	if (first % BITS_PER_LONG) {
		dst[first / BITS_PER_LONG] &= ~0UL << (first % BITS_PER_LONG);
		dst[first / BITS_PER_LONG] |= keep;
	}
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	unsigned long index, end, i;
again:
	index = find_next_zero_bit(map, size, start);
	index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
	end = index + nr;
	if (end > size)
		return end;
	i = find_next_bit(map, end, index);
	if (i < end) {
		start = i + 1;
		goto again;
	}
	return index;
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return (int)bitmap_weight(buf, pos);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_, unsigned int nbits)
{
	unsigned int oldbit, w;

	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	w = bitmap_weight(new_, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);
		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(find_nth_bit(new_, nbits, n % w), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
	int w = (int)bitmap_weight(new_, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);
	if (n < 0 || w == 0)
		return oldbit;
	return (int)find_nth_bit(new_, bits, n % w);
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	unsigned int n, m;

	if (dst == orig)
		return;
	bitmap_zero(dst, bits);

	m = 0;
	for_each_set_bit(n, relmap, bits) {
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
		 unsigned int nbits)
{
	unsigned int oldbit;

	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);
	for_each_set_bit(oldbit, orig, nbits)
		set_bit(oldbit % sz, dst);
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		bitmap[i / 2] = (unsigned long)buf[i];
		if (++i < halfwords)
			bitmap[i / 2] |= ((unsigned long)buf[i]) << 32;
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		buf[i] = (u32)(bitmap[i / 2] & UINT_MAX);
		if (++i < halfwords)
			buf[i] = (u32)(bitmap[i / 2] >> 32);
	}
	if (nbits % BITS_PER_LONG)
		buf[halfwords - 1] &= (u32)(UINT_MAX >> ((-nbits) & 31));
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

// There is one memory node; the node argument is accepted for callers
// written against the general interface.
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc(nbits, flags);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}

size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	size_t longs;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		ret += bitmap_weight((const unsigned long *)bitmap, (unsigned int)(longs * BITS_PER_LONG));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}

// The compiler's count-zero helpers, for code built without the bit-scan
// builtins being expanded inline.
int __ctzsi2(int val)
{
	return __builtin_ctz((unsigned int)val);
}

int __ctzdi2(long long val)
{
	return __builtin_ctzll((unsigned long long)val);
}

int __clzsi2(int val)
{
	return 32 - fls((unsigned int)val);
}

int __clzdi2(long long val)
{
	return 64 - fls64((u64)val);
}

} // extern "C"

// Bit searches over bitmaps, one word at a time.
#include <kavro/bitmap.h>
#include <kavro/kernel.h>

// Finds the first word (from the word holding start) for which fetch()
// is non-zero and returns the index of its lowest set bit, clamped to sz.
template <typename Fetch>
static __always_inline unsigned long find_next_of(unsigned long sz, unsigned long start,
						  Fetch fetch)
{
	if (unlikely(start >= sz))
		return sz;
	unsigned long idx = start / BITS_PER_LONG;
	unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!tmp) {
		idx++;
		if (idx * BITS_PER_LONG >= sz)
			return sz;
		tmp = fetch(idx);
	}
	return kmin(idx * BITS_PER_LONG + __ffs(tmp), sz);
}

template <typename Fetch>
static __always_inline unsigned long find_first_of(unsigned long sz, Fetch fetch)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < sz; idx++) {
		unsigned long val = fetch(idx);
		if (val)
			return kmin(idx * BITS_PER_LONG + __ffs(val), sz);
	}
	return sz;
}

// The member of rank n among the bits fetch() yields.
template <typename Fetch>
static __always_inline unsigned long find_nth_of(unsigned long sz, unsigned long num, Fetch fetch)
{
	unsigned long idx, w, tmp;

	for (idx = 0; (idx + 1) * BITS_PER_LONG <= sz; idx++) {
		if (idx * BITS_PER_LONG + num >= sz)
			return sz;
		tmp = fetch(idx);
		w = hweight_long(tmp);
		if (w > num)
			goto found;
		num -= w;
	}
	if (sz % BITS_PER_LONG) {
		tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(sz);
		goto found;
	}
	return sz;
found:
	while (num-- && tmp)
		tmp &= tmp - 1;
	if (!tmp)
		return idx * BITS_PER_LONG + BITS_PER_LONG;
	return idx * BITS_PER_LONG + __ffs(tmp);
}

extern "C" {

unsigned long _find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first_of(size, [&](unsigned long i) { return addr[i]; });
}

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				  unsigned long size)
{
	return find_first_of(size, [&](unsigned long i) { return addr1[i] & addr2[i]; });
}

unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size)
{
	return find_first_of(size,
			     [&](unsigned long i) { return addr1[i] & addr2[i] & addr3[i]; });
}

unsigned long _find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_first_of(size, [&](unsigned long i) { return ~addr[i]; });
}

unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start)
{
	return find_next_of(nbits, start, [&](unsigned long i) { return addr[i]; });
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long nbits, unsigned long start)
{
	return find_next_of(nbits, start, [&](unsigned long i) { return addr1[i] & addr2[i]; });
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long nbits, unsigned long start)
{
	return find_next_of(nbits, start, [&](unsigned long i) { return addr1[i] & ~addr2[i]; });
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long nbits, unsigned long start)
{
	return find_next_of(nbits, start, [&](unsigned long i) { return addr1[i] | addr2[i]; });
}

unsigned long _find_next_zero_bit(const unsigned long *addr, unsigned long nbits,
				  unsigned long start)
{
	return find_next_of(nbits, start, [&](unsigned long i) { return ~addr[i]; });
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;

		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth_of(size, n, [&](unsigned long i) { return addr[i]; });
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long size, unsigned long n)
{
	return find_nth_of(size, n, [&](unsigned long i) { return addr1[i] & addr2[i]; });
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
				    unsigned long size, unsigned long n)
{
	return find_nth_of(size, n, [&](unsigned long i) { return addr1[i] & ~addr2[i]; });
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size,
					unsigned long n)
{
	return find_nth_of(size, n,
			   [&](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; });
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	offset = round_down(offset, 8UL);
	*clump = (addr[offset / BITS_PER_LONG] >> (offset % BITS_PER_LONG)) & 0xff;
	return offset;
}

} // extern "C"

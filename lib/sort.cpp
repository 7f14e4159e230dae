/*
 * Bottom-up heap sort with two extractions per round: no allocation, no
 * recursion, O(n log n) comparisons whatever the input. Offsets are kept
 * in bytes so that moving between elements needs no multiplication.
 */
#include <kavro/sort.h>

#include <kavro/compiler.h>

namespace {

void swap_words_64(void *a, void *b, size_t n)
{
	do {
		n -= 8;
		u64 t = *(u64 *)((char *)a + n);
		*(u64 *)((char *)a + n) = *(u64 *)((char *)b + n);
		*(u64 *)((char *)b + n) = t;
	} while (n);
}

void swap_words_32(void *a, void *b, size_t n)
{
	do {
		n -= 4;
		u32 t = *(u32 *)((char *)a + n);
		*(u32 *)((char *)a + n) = *(u32 *)((char *)b + n);
		*(u32 *)((char *)b + n) = t;
	} while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
	do {
		char t = ((char *)a)[--n];
		((char *)a)[n] = ((char *)b)[n];
		((char *)b)[n] = t;
	} while (n);
}

/* Marker values for swap_func: the built-in swaps and the sort() wrapper. */
#define SWAP_WORDS_64 ((swap_r_func_t)0)
#define SWAP_WORDS_32 ((swap_r_func_t)1)
#define SWAP_BYTES ((swap_r_func_t)2)
#define SWAP_WRAPPER ((swap_r_func_t)3)

/* What sort() hands to sort_r: its plain callbacks. */
struct wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

/* cmp_func marker that says: call through the wrapper in priv. */
#define _CMP_WRAPPER ((cmp_r_func_t)0L)

void do_swap(void *a, void *b, size_t size, swap_r_func_t swap_func, const void *priv)
{
	if (swap_func == SWAP_WRAPPER) {
		((const struct wrapper *)priv)->swap(a, b, (int)size);
		return;
	}
	if (swap_func == SWAP_WORDS_64)
		swap_words_64(a, b, size);
	else if (swap_func == SWAP_WORDS_32)
		swap_words_32(a, b, size);
	else if (swap_func == SWAP_BYTES)
		swap_bytes(a, b, size);
	else
		swap_func(a, b, (int)size, priv);
}

int do_cmp(const void *a, const void *b, cmp_r_func_t cmp, const void *priv)
{
	if (cmp == _CMP_WRAPPER)
		return ((const struct wrapper *)priv)->cmp(a, b);
	return cmp(a, b, priv);
}

/* Parent of the element at byte offset i: divides by 2 × size without a division. */
size_t parent(size_t i, unsigned int lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

} // namespace

extern "C" {

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv)
{
	/* pre-scale counters for performance */
	size_t n = num * size, a = (num / 2) * size;
	const unsigned int lsbit = size & -size;
	char *b_ = (char *)base;

	if (!a)
		return;

	if (!swap_func) {
		if (size % 8 == 0)
			swap_func = SWAP_WORDS_64;
		else if (size % 4 == 0)
			swap_func = SWAP_WORDS_32;
		else
			swap_func = SWAP_BYTES;
	}

	for (unsigned int shift = 0;;) {
		size_t b, c, d;

		if (a) {
			/* Building the heap: sift down each non-leaf in turn. */
			a -= size << shift;
		} else if (n > 3 * size) {
			/* Two maxima leave the heap per round. */
			n -= size;
			do_swap(b_, b_ + n, size, swap_func, priv);
			shift = do_cmp(b_ + size, b_ + 2 * size, cmp_func, priv) <= 0;
			a = size << shift;
			n -= size;
			do_swap(b_ + a, b_ + n, size, swap_func, priv);
		} else {
			break;
		}

		/* Follow the larger child to a leaf, then back up to a's place. */
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = do_cmp(b_ + c, b_ + d, cmp_func, priv) > 0 ? c : d;
		if (d == n)
			b = c;
		while (b != a && do_cmp(b_ + a, b_ + b, cmp_func, priv) >= 0)
			b = parent(b, lsbit, size);
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			do_swap(b_ + b, b_ + c, size, swap_func, priv);
		}
	}

	n -= size;
	do_swap(b_, b_ + n, size, swap_func, priv);
	if (n == size * 2 && do_cmp(b_, b_ + size, cmp_func, priv) > 0)
		do_swap(b_, b_ + size, size, swap_func, priv);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	struct wrapper w = {cmp_func, swap_func};

	sort_r(base, num, size, _CMP_WRAPPER, swap_func ? SWAP_WRAPPER : nullptr, &w);
}
}

/* Binary search of an ascending array; cmp is called as cmp(key, element). */
#include <kavro/bsearch.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *lo = (const char *)base;

	while (num > 0) {
		const char *pivot = lo + (num >> 1) * size;
		int r = cmp(key, pivot);

		if (r == 0)
			return (void *)pivot;
		if (r > 0) {
			lo = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}

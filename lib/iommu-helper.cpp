// Runs of free slots in an I/O address-space bitmap that honour an
// alignment and never straddle a boundary. The caller serialises use of the
// bitmap.
#include <kavro/iommu-helper.h>
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/kernel.h>

namespace {

bool iommu_is_span_boundary(unsigned long index, unsigned int nr, unsigned long shift,
			    unsigned long boundary_size)
{
	BUG_ON(!boundary_size || (boundary_size & (boundary_size - 1)));
	shift = (shift + index) & (boundary_size - 1);
	return shift + nr > boundary_size;
}

} // namespace

extern "C" {

unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask)
{
	unsigned long index;

	/* An empty bitmap has no slot to give, not 2^64 - 1 of them. */
	if (!size)
		return -1UL;
	/*
	 * A run longer than the boundary period crosses a boundary wherever it
	 * starts; searching on would restart at the same slot for ever.
	 */
	if (iommu_is_span_boundary(0, nr, 0, boundary_size))
		return -1UL;
	/* The last slot is never handed out. */
	size -= 1;
	for (;;) {
		index = bitmap_find_next_zero_area(map, size, start, nr, align_mask);
		if (index >= size)
			return -1UL;
		if (!iommu_is_span_boundary(index, nr, shift, boundary_size))
			break;
		/* Try again from the next boundary. */
		start = ALIGN(shift + index, boundary_size) - shift;
	}
	bitmap_set(map, index, nr);
	return index;
}

} // extern "C"

/* Runs of free slots in the bitmap of an I/O address space. */
#pragma once

#include <kavro/types.h>

extern "C" {
/*
 * Claims nr slots of map (size slots in all, the last never used) from
 * start on, aligned by align_mask and not crossing a multiple of
 * boundary_size (a power of two) counted from shift. Returns the first slot,
 * or all ones when no run fits.
 */
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask);
}

// What the rest of the kernel's memory code supplies to the page
// attribute engine: the image bounds of the hosted <asm/sections.h>, the direct map's extent
// and the single-page flush ceiling. Tests set them; the boot stage
// (system_state) is the test's own.
#include <asm/sections.h>

extern "C" {
struct kernel_image_bounds hosted_kernel_image;
unsigned long max_pfn_mapped;
unsigned long tlb_single_page_flush_ceiling = 33;

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	return end_pfn <= max_pfn_mapped;
}
}

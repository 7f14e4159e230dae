// Whether a kernel virtual address is backed by a page descriptor: an
// address of the direct map or of the kernel image window whose frame the
// sparse memory model knows.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <asm/cpuinfo.h>
#include <asm/page.h>

static inline bool phys_addr_valid(unsigned long addr)
{
	return !(addr >> boot_cpu_data.x86_phys_bits);
}

extern "C" bool __virt_addr_valid(unsigned long x)
{
	unsigned long pa;

	if (x >= __START_KERNEL_map) {
		unsigned long y = x - __START_KERNEL_map;
		// The image window is 1 GiB long.
		if (y >= KERNEL_IMAGE_SIZE)
			return false;
		pa = y + phys_base;
	} else {
		if (x < page_offset_base)
			return false;
		pa = x - page_offset_base;
		if (!phys_addr_valid(pa))
			return false;
	}
	return pfn_valid(pa >> PAGE_SHIFT);
}

// Which kernel addresses a no-fault read may touch: never the lower half
// (user memory has readers of its own that respect user access rules),
// never the fixed system-call page, and only canonical addresses once the
// processor's address width is known.

#include <kavro/mm.h>
#include <kavro/types.h>
#include <asm/cpuinfo.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgtable_64_types.h>

extern "C" bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	(void)size;
	unsigned long vaddr = (unsigned long)unsafe_src;

	// User space and the guard page above it.
	if (vaddr < TASK_SIZE_MAX + PAGE_SIZE)
		return false;
	if ((vaddr & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	unsigned int bits = boot_cpu_data.x86_virt_bits;
	if (!bits)
		return true;
	// A processor that could translate 57 bits checks only 48 while the
	// kernel runs four paging levels.
	unsigned int paging_bits = pgtable_l5_enabled() ? 57 : 48;
	if (bits > paging_bits)
		bits = paging_bits;
	return (unsigned long)((long)(vaddr << (64 - bits)) >> (64 - bits)) == vaddr;
}

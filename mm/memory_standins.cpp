// Stand-ins for parts of the page-table code not built yet.
//
// Unmapping file ranges: until files can be mapped no mapping of a file
// exists, so there is nothing to take down. Device mappings of frames
// (remap_pfn_range) are not built, so mapping /dev/mem is refused.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/standin.h>
#include <kavro/types.h>

struct address_space;

extern "C" {

__weak void unmap_mapping_range(struct address_space *, loff_t, loff_t, int) {}

__weak int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			   unsigned long size, pgprot_t prot)
{
	STANDIN_WARN_ONCE("frames are not mapped into user space");
	return -EAGAIN;
}

__weak int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
			       int write)
{
	return -EINVAL;
}

} // extern "C"

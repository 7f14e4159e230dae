// Stand-ins for parts of the page-table code not built yet.
//
// Device mappings of frames (remap_pfn_range) are not built, so mapping
// /dev/mem is refused.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/standin.h>
#include <kavro/types.h>

extern "C" {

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

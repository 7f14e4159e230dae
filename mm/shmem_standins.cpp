// Stand-in for shared memory (shmem), until it exists: shared anonymous
// mappings have no backing object, so they are refused.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/standin.h>

extern "C" {

__weak int shmem_zero_setup(struct vm_area_struct *vma)
{
	STANDIN_WARN_ONCE("shared anonymous mappings are refused");
	return -ENODEV;
}

} // extern "C"

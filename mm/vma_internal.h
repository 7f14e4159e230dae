/* Area-tree operations shared by the mapping calls only. */
#pragma once

#include <kavro/mm.h>

extern "C" {
struct vm_area_struct *vma_merge_new_range(struct mm_struct *mm, unsigned long start,
					   unsigned long end, vm_flags_t flags, struct file *file,
					   unsigned long pgoff, struct anon_vma *anon_vma);
struct vm_area_struct *vma_try_merge_neighbours(struct vm_area_struct *vma);
int do_vmi_align_munmap(struct mm_struct *mm, unsigned long start, unsigned long end,
			bool unlock);
}

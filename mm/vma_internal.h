/* Area-tree operations shared by the mapping calls only. */
#pragma once

#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/rmap.h>

extern "C" {
struct vm_area_struct *vma_merge_new_range(struct mm_struct *mm, unsigned long start,
					   unsigned long end, vm_flags_t flags, struct file *file,
					   unsigned long pgoff, struct anon_vma *anon_vma);
struct vm_area_struct *vma_try_merge_neighbours(struct vm_area_struct *vma);
int do_vmi_align_munmap(struct mm_struct *mm, unsigned long start, unsigned long end,
			bool unlock);
}

/*
 * The reverse-map trees are keyed by an area's page offsets: while its
 * start, end or offset change, the area is out of its file's tree and its
 * chains out of their anon_vmas' trees, with both locks held so that no
 * walk sees it half-changed.
 */
class RmapRangeChange {
public:
	explicit RmapRangeChange(struct vm_area_struct *vma) : vma_(vma)
	{
		if (vma->vm_file && !RB_EMPTY_NODE(&vma->shared.rb)) {
			mapping_ = vma->vm_file->f_mapping;
			i_mmap_lock_write(mapping_);
			vma_interval_tree_remove(vma, &mapping_->i_mmap);
		}
		if (!list_empty(&vma->anon_vma_chain)) {
			anon_ = list_first_entry(&vma->anon_vma_chain, struct anon_vma_chain,
						 same_vma)->anon_vma;
			anon_vma_lock_write(anon_);
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
		}
	}
	~RmapRangeChange()
	{
		if (anon_) {
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma_->anon_vma_chain, same_vma)
				anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
			anon_vma_unlock_write(anon_);
		}
		if (mapping_) {
			vma_interval_tree_insert(vma_, &mapping_->i_mmap);
			i_mmap_unlock_write(mapping_);
		}
	}
	RmapRangeChange(const RmapRangeChange &) = delete;
	RmapRangeChange &operator=(const RmapRangeChange &) = delete;

private:
	struct vm_area_struct *vma_;
	struct address_space *mapping_ = nullptr;
	struct anon_vma *anon_ = nullptr;
};

/*
 * Reverse map: from a page back to every area that may map it. File pages
 * reach their areas through the interval tree of the file's mapping
 * (`address_space.i_mmap`), anonymous pages through the interval tree of
 * the chains of their anon_vma. Both trees are keyed by the range of page
 * offsets an area covers in its backing object.
 */
#pragma once

#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/rbtree.h>
#include <kavro/rwsem.h>

struct mem_cgroup;

extern "C" {

/* Interval trees of areas (file mappings) and of anon_vma chains. */
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_subtree_search(struct vm_area_struct *node,
							unsigned long start, unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
						   unsigned long start, unsigned long last);
void vma_interval_tree_augment_rotate(struct rb_node *old, struct rb_node *new_);

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root);
struct anon_vma_chain *__anon_vma_interval_tree_subtree_search(struct anon_vma_chain *node,
								unsigned long start,
								unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root,
							 unsigned long start, unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
							unsigned long start, unsigned long last);
void __anon_vma_interval_tree_augment_rotate(struct rb_node *old, struct rb_node *new_);

}

#define vma_interval_tree_foreach(vma, root, start, last)                                       \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma;                         \
	     vma = vma_interval_tree_iter_next(vma, start, last))

#define anon_vma_interval_tree_foreach(avc, root, start, last)                                  \
	for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;                    \
	     avc = anon_vma_interval_tree_iter_next(avc, start, last))

/* The first and last page offset an area covers in its backing object. */
static inline unsigned long vma_start_pgoff(const struct vm_area_struct *vma)
{
	return vma->vm_pgoff;
}
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *vma)
{
	return vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
}

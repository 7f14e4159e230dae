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
#include <kavro/mmap.h>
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

/* The lock of a file's area tree. */
static inline void i_mmap_lock_write(struct address_space *mapping)
{
	down_write(&mapping->i_mmap_rwsem);
}
static inline void i_mmap_unlock_write(struct address_space *mapping)
{
	up_write(&mapping->i_mmap_rwsem);
}
static inline int i_mmap_trylock_read(struct address_space *mapping)
{
	return down_read_trylock(&mapping->i_mmap_rwsem);
}
static inline void i_mmap_lock_read(struct address_space *mapping)
{
	down_read(&mapping->i_mmap_rwsem);
}
static inline void i_mmap_unlock_read(struct address_space *mapping)
{
	up_read(&mapping->i_mmap_rwsem);
}
/* Whether any area maps the file. */
static inline bool mapping_mapped(const struct address_space *mapping)
{
	return mapping->i_mmap.rb_root.rb_node != nullptr;
}

/* One lock, the root's, serves a whole tree of anon_vmas. */
static inline void anon_vma_lock_write(struct anon_vma *anon_vma)
{
	down_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma)
{
	up_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_lock_read(struct anon_vma *anon_vma)
{
	down_read(&anon_vma->root->rwsem);
}
static inline int anon_vma_trylock_read(struct anon_vma *anon_vma)
{
	return down_read_trylock(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma)
{
	up_read(&anon_vma->root->rwsem);
}

/* A reverse-map walk: what to call for every area that may map a folio. */
struct rmap_walk_control {
	void *arg;
	bool try_lock;
	bool contended;
	bool (*rmap_one)(struct folio *folio, struct vm_area_struct *vma, unsigned long addr,
			 void *arg);
	int (*done)(struct folio *folio);
	struct anon_vma *(*anon_lock)(const struct folio *folio, struct rmap_walk_control *rwc);
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

/* try_to_unmap flags. */
enum ttu_flags {
	TTU_SPLIT_HUGE_PMD = 0x4,
	TTU_IGNORE_MLOCK = 0x8,
	TTU_SYNC = 0x10,
	TTU_HWPOISON = 0x20,
	TTU_BATCH_FLUSH = 0x40,
	TTU_RMAP_LOCKED = 0x80,
};

extern "C" {

void anon_vma_ctor(void *data);
void __put_anon_vma(struct anon_vma *anon_vma);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
struct anon_vma *folio_get_anon_vma(const struct folio *folio);
struct anon_vma *folio_lock_anon_vma_read(const struct folio *folio,
					  struct rmap_walk_control *rwc);
void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma);

void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc);
void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc);
void rmap_walk_anon(struct folio *folio, struct rmap_walk_control *rwc, bool locked);
void rmap_walk_file(struct folio *folio, struct rmap_walk_control *rwc, bool locked);
int folio_referenced(struct folio *folio, int is_locked, struct mem_cgroup *memcg,
		     unsigned long *vm_flags);
int folio_mkclean(struct folio *folio);
int folio_not_mapped(struct folio *folio);
unsigned long page_address_in_vma(const struct page *page, const struct vm_area_struct *vma);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *arg);
bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg);
bool invalid_migration_vma(struct vm_area_struct *vma, void *arg);
void try_to_unmap(struct folio *folio, enum ttu_flags flags);
bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
		      void *arg);

/* Areas of a file in the file's tree (mm/vma.cpp). */
void vma_link_file(struct vm_area_struct *vma, struct vm_area_struct *after);
void unlink_file_vma(struct vm_area_struct *vma);

}

static inline bool folio_mapped(const struct folio *folio)
{
	return folio_mapcount(folio) > 0;
}

static inline void get_anon_vma(struct anon_vma *anon_vma)
{
	atomic_inc(&anon_vma->refcount);
}

static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}

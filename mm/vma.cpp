/*
 * The shape of an address space: the areas in the mm's maple tree,
 * looked up, split, merged, linked and removed, and the removal of a
 * range (munmap). Everything that changes the tree runs with the mmap
 * lock held for writing; lookups need it at least for reading.
 */
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/rmap.h>
#include <kavro/sched.h>
#include <kavro/slab.h>

#include "vma_internal.h"

namespace {

struct kmem_cache *vm_area_cachep;

struct kmem_cache *vma_cache()
{
	if (!vm_area_cachep)
		vm_area_cachep = KMEM_CACHE(vm_area_struct, 0);
	return vm_area_cachep;
}

/* Same flags (soft-dirty aside), file, userfaultfd context and policy. */
bool is_mergeable_vma(const struct vm_area_struct *c, vm_flags_t flags, struct file *file,
		      struct mempolicy *policy)
{
	if ((c->vm_flags ^ flags) & ~VM_SOFTDIRTY)
		return false;
	if (c->vm_file != file)
		return false;
	if (c->vm_userfaultfd_ctx.ctx)
		return false;
	if (c->vm_policy != policy)
		return false;
	return true;
}

bool list_is_singular_chain(const struct vm_area_struct *vma)
{
	const struct list_head *h = &vma->anon_vma_chain;
	return !list_empty(h) && h->next == h->prev;
}

bool is_mergeable_anon_vma(struct anon_vma *av, const struct vm_area_struct *c)
{
	if ((!av || !c->anon_vma) && (list_empty(&c->anon_vma_chain) || list_is_singular_chain(c)))
		return true;
	return av == c->anon_vma;
}

bool can_remove(const struct vm_area_struct *vma)
{
	return !vma->vm_ops || !vma->vm_ops->close;
}

int tree_store(struct mm_struct *mm, unsigned long start, unsigned long end, void *entry)
{
	MA_STATE(mas, &mm->mm_mt, start, end - 1);
	return mas_store_gfp(&mas, entry, GFP_KERNEL);
}

/* Neighbours whose anon_vma a new area may share: adjacent and compatible. */
bool anon_vma_compatible(const struct vm_area_struct *a, const struct vm_area_struct *b)
{
	return a->vm_end == b->vm_start && a->vm_policy == b->vm_policy &&
	       a->vm_file == b->vm_file &&
	       !((a->vm_flags ^ b->vm_flags) & ~(VM_ACCESS_FLAGS | VM_SOFTDIRTY)) &&
	       b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

/* old's anon_vma, if old was never forked (one chain only) and a, b fit together. */
struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
				   struct vm_area_struct *b)
{
	if (anon_vma_compatible(a, b)) {
		struct anon_vma *av = READ_ONCE(old->anon_vma);
		if (av && list_is_singular_chain(old))
			return av;
	}
	return nullptr;
}

} // namespace

extern "C" {

int sysctl_max_map_count = 65530;

void vma_init(struct vm_area_struct *vma, struct mm_struct *mm)
{
	*vma = {};
	vma->vm_mm = mm;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	RB_CLEAR_NODE(&vma->shared.rb);
	vma->vm_lock_seq = -1;
}

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	struct kmem_cache *c = vma_cache();
	if (!c)
		return nullptr;
	auto *vma = (struct vm_area_struct *)kmem_cache_alloc(c, GFP_KERNEL);
	if (vma)
		vma_init(vma, mm);
	return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	auto *vma = (struct vm_area_struct *)kmem_cache_alloc(vma_cache(), GFP_KERNEL);
	if (!vma)
		return nullptr;
	*vma = *orig;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	vma->shared = {};
	RB_CLEAR_NODE(&vma->shared.rb);
	vma->detached = false;
	vma->vm_lock_seq = -1;
	return vma;
}

void vm_area_free(struct vm_area_struct *vma)
{
	kmem_cache_free(vm_area_cachep, vma);
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	MA_STATE(mas, &mm->mm_mt, addr, addr);
	return (struct vm_area_struct *)mas_find(&mas, ULONG_MAX);
}

struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	MA_STATE(mas, &mm->mm_mt, addr, addr);
	return (struct vm_area_struct *)mas_walk(&mas);
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr,
					     unsigned long end_addr)
{
	if (end_addr <= start_addr)
		return nullptr;
	MA_STATE(mas, &mm->mm_mt, start_addr, start_addr);
	return (struct vm_area_struct *)mas_find(&mas, end_addr - 1);
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	unsigned long below = vma && vma->vm_start <= addr ? vma->vm_start : addr;
	*pprev = nullptr;
	if (below) {
		MA_STATE(mas, &mm->mm_mt, below - 1, below - 1);
		*pprev = (struct vm_area_struct *)mas_find_rev(&mas, 0);
	}
	return vma;
}

int vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (tree_store(mm, vma->vm_start, vma->vm_end, vma))
		return -ENOMEM;
	mm->map_count++;
	vma_link_file(vma, nullptr);
	return 0;
}

/* Enters a file area in its file's tree, right after `after` if given (fork). */
void vma_link_file(struct vm_area_struct *vma, struct vm_area_struct *after)
{
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	i_mmap_lock_write(mapping);
	if (after && after->vm_file == vma->vm_file && !RB_EMPTY_NODE(&after->shared.rb))
		vma_interval_tree_insert_after(vma, after, &mapping->i_mmap);
	else
		vma_interval_tree_insert(vma, &mapping->i_mmap);
	i_mmap_unlock_write(mapping);
}

/* Takes a file area out of its file's tree; truncation no longer reaches it. */
void unlink_file_vma(struct vm_area_struct *vma)
{
	if (!vma->vm_file || RB_EMPTY_NODE(&vma->shared.rb))
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	i_mmap_lock_write(mapping);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
	RB_CLEAR_NODE(&vma->shared.rb);
	i_mmap_unlock_write(mapping);
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = find_vma(mm, vma->vm_end);
	if (next && next->vm_start == vma->vm_end) {
		struct anon_vma *av = reusable_anon_vma(next, vma, next);
		if (av)
			return av;
	}
	struct vm_area_struct *prev = nullptr;
	find_vma_prev(mm, vma->vm_start, &prev);
	if (prev && prev->vm_end == vma->vm_start)
		return reusable_anon_vma(prev, prev, vma);
	return nullptr;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
		return -ENOMEM;
	/* An anonymous area's page offset is its address in pages. */
	if (vma_is_anonymous(vma))
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	return vma_link(mm, vma);
}

void remove_vma(struct vm_area_struct *vma, bool unreachable)
{
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	unlink_file_vma(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	unlink_anon_vmas(vma);
	vm_area_free(vma);
}

/*
 * Cuts vma at addr. With new_below the new area takes the lower part,
 * otherwise the upper; vma keeps the rest.
 */
int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
		int new_below)
{
	if (vma->vm_ops && vma->vm_ops->may_split) {
		int err = vma->vm_ops->may_split(vma, addr);
		if (err)
			return err;
	}
	struct vm_area_struct *nv = vm_area_dup(vma);
	if (!nv)
		return -ENOMEM;
	if (new_below) {
		nv->vm_end = addr;
	} else {
		nv->vm_start = addr;
		nv->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	if (anon_vma_clone(nv, vma)) {
		vm_area_free(nv);
		return -ENOMEM;
	}
	if (tree_store(vma->vm_mm, nv->vm_start, nv->vm_end, nv)) {
		unlink_anon_vmas(nv);
		vm_area_free(nv);
		return -ENOMEM;
	}
	vma_start_write(vma);
	{
		RmapRangeChange rc(vma);
		if (new_below) {
			vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
			vma->vm_start = addr;
		} else {
			vma->vm_end = addr;
		}
	}
	vma_link_file(nv, nullptr);
	if (nv->vm_file)
		get_file(nv->vm_file);
	if (nv->vm_ops && nv->vm_ops->open)
		nv->vm_ops->open(nv);
	vma->vm_mm->map_count++;
	if (vmi)
		vma_iter_set(vmi, new_below ? addr : vma->vm_start);
	return 0;
}

int split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
	      int new_below)
{
	if (vma->vm_mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(vmi, vma, addr, new_below);
}

/* Grows vma in place by delta bytes (mremap), then joins the next area if it can. */
struct vm_area_struct *vma_merge_extend(struct vma_iterator *vmi, struct vm_area_struct *vma,
					unsigned long delta)
{
	/* One entry per area: the store covers the whole grown range. */
	if (tree_store(vma->vm_mm, vma->vm_start, vma->vm_end + delta, vma))
		return nullptr;
	vma_start_write(vma);
	{
		RmapRangeChange rc(vma);
		vma->vm_end += delta;
	}
	return vma_try_merge_neighbours(vma);
}

/*
 * Areas on either side of [start, end) that a new range with these
 * attributes may join; the one returned now covers the range.
 */
struct vm_area_struct *vma_merge_new_range(struct mm_struct *mm, unsigned long start,
					   unsigned long end, vm_flags_t flags, struct file *file,
					   unsigned long pgoff, struct anon_vma *anon_vma)
{
	if (flags & VM_SPECIAL_MASK)
		return nullptr;
	struct vm_area_struct *prev = nullptr;
	struct vm_area_struct *next = find_vma(mm, start);
	find_vma_prev(mm, start, &prev);
	if (next && next->vm_start != end)
		next = nullptr;
	if (prev && prev->vm_end != start)
		prev = nullptr;

	bool left = prev && is_mergeable_vma(prev, flags, file, nullptr) &&
		    is_mergeable_anon_vma(anon_vma, prev) &&
		    prev->vm_pgoff + vma_pages(prev) == pgoff;
	bool right = next && is_mergeable_vma(next, flags, file, nullptr) &&
		     is_mergeable_anon_vma(anon_vma, next) &&
		     next->vm_pgoff == pgoff + ((end - start) >> PAGE_SHIFT);
	if (left && right && prev->anon_vma && next->anon_vma && prev->anon_vma != next->anon_vma)
		right = false;
	if (left && right && !can_remove(next))
		right = false;

	if (left) {
		unsigned long new_end = right ? next->vm_end : end;
		if (right && next->anon_vma && !prev->anon_vma) {
			/* Set first, so that the clone counts prev as a user of it. */
			prev->anon_vma = next->anon_vma;
			if (anon_vma_clone(prev, next))
				return nullptr;
		}
		if (tree_store(mm, prev->vm_start, new_end, prev))
			return nullptr;
		vma_start_write(prev);
		{
			RmapRangeChange rc(prev);
			prev->vm_end = new_end;
		}
		if (right) {
			next->detached = true;
			mm->map_count--;
			remove_vma(next, false);
		}
		return prev;
	}
	if (right) {
		if (tree_store(mm, start, next->vm_end, next))
			return nullptr;
		vma_start_write(next);
		{
			RmapRangeChange rc(next);
			next->vm_start = start;
			next->vm_pgoff = pgoff;
		}
		return next;
	}
	return nullptr;
}

/*
 * After an area's attributes changed: joins it with its neighbours
 * where they now agree. Returns the area that covers vma's range.
 */
struct vm_area_struct *vma_try_merge_neighbours(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	if (vma->vm_flags & VM_SPECIAL_MASK)
		return vma;

	struct vm_area_struct *prev = nullptr;
	find_vma_prev(mm, vma->vm_start, &prev);
	struct vm_area_struct *next = find_vma(mm, vma->vm_end);

	if (next && next->vm_start == vma->vm_end && can_remove(next) &&
	    is_mergeable_vma(next, vma->vm_flags, vma->vm_file, vma->vm_policy) &&
	    next->vm_pgoff == vma->vm_pgoff + vma_pages(vma) &&
	    ((!vma->anon_vma && !next->anon_vma) || vma->anon_vma == next->anon_vma)) {
		if (!tree_store(mm, vma->vm_start, next->vm_end, vma)) {
			{
				RmapRangeChange rc(vma);
				vma->vm_end = next->vm_end;
			}
			next->detached = true;
			mm->map_count--;
			remove_vma(next, false);
		}
	}
	if (prev && prev->vm_end == vma->vm_start && can_remove(vma) &&
	    is_mergeable_vma(prev, vma->vm_flags, vma->vm_file, vma->vm_policy) &&
	    prev->vm_pgoff + vma_pages(prev) == vma->vm_pgoff &&
	    ((!vma->anon_vma && !prev->anon_vma) || vma->anon_vma == prev->anon_vma)) {
		if (!tree_store(mm, prev->vm_start, vma->vm_end, prev)) {
			{
				RmapRangeChange rc(prev);
				prev->vm_end = vma->vm_end;
			}
			vma->detached = true;
			mm->map_count--;
			remove_vma(vma, false);
			return prev;
		}
	}
	return vma;
}

/*
 * Splits [start, end) out of vma and gives it new flags; the result
 * covers exactly the range. Merging with the neighbours is the caller's
 * last step, once the page tables agree with the flags.
 */
struct vm_area_struct *vma_modify_flags(struct vma_iterator *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start,
					unsigned long end, unsigned long new_flags)
{
	int err;
	if (vma->vm_start < start) {
		err = split_vma(vmi, vma, start, 1);
		if (err)
			return (struct vm_area_struct *)ERR_PTR(err);
	}
	if (vma->vm_end > end) {
		err = split_vma(vmi, vma, end, 0);
		if (err)
			return (struct vm_area_struct *)ERR_PTR(err);
	}
	vma_start_write(vma);
	vma->vm_flags = new_flags;
	return vma;
}

/* mremap's new area: a copy of *vmap's attributes at [addr, addr + len). */
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	struct vm_area_struct *nv = vm_area_dup(vma);
	if (!nv)
		return nullptr;
	nv->vm_start = addr;
	nv->vm_end = addr + len;
	nv->vm_pgoff = pgoff;
	if (anon_vma_clone(nv, vma)) {
		vm_area_free(nv);
		return nullptr;
	}
	if (vma_link(vma->vm_mm, nv)) {
		unlink_anon_vmas(nv);
		vm_area_free(nv);
		return nullptr;
	}
	if (nv->vm_file)
		get_file(nv->vm_file);
	if (nv->vm_ops && nv->vm_ops->open)
		nv->vm_ops->open(nv);
	*need_rmap_locks = false;
	return nv;
}

/*
 * Removes [start, end) from the address space: the areas at its ends are
 * split, the areas inside taken out of the tree, their page tables
 * cleared and freed where no neighbour still needs them.
 */
int do_vmi_align_munmap(struct mm_struct *mm, unsigned long start, unsigned long end,
			bool unlock)
{
	struct vm_area_struct *vma = find_vma_intersection(mm, start, end);
	if (!vma)
		goto out;

	if (vma->vm_start < start) {
		/* Splitting in the middle leaves one more area than before. */
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int err = __split_vma(nullptr, vma, start, 1);
		if (err)
			return err;
	}
	{
		struct vm_area_struct *last = find_vma_intersection(mm, end - 1, end);
		if (last && last->vm_end > end) {
			int err = __split_vma(nullptr, last, end, 0);
			if (err)
				return err;
		}
	}

	{
		/* Gather the areas, then take the whole range out of the tree in one store. */
		int count = 0;
		MA_STATE(mas, &mm->mm_mt, start, start);
		while (mas_find(&mas, end - 1))
			count++;
		auto **list = (struct vm_area_struct **)kmalloc_array(count, sizeof(void *),
									GFP_KERNEL);
		if (!list)
			return -ENOMEM;
		count = 0;
		mas_set(&mas, start);
		while ((vma = (struct vm_area_struct *)mas_find(&mas, end - 1)))
			list[count++] = vma;
		unsigned long lo = list[0]->vm_start, hi = list[count - 1]->vm_end;
		if (tree_store(mm, lo, hi, nullptr)) {
			kfree(list);
			return -ENOMEM;
		}

		struct vm_area_struct *prev = nullptr;
		find_vma_prev(mm, lo, &prev);
		struct vm_area_struct *next = find_vma(mm, hi);

		struct mmu_gather tlb;
		tlb_gather_mmu(&tlb, mm);
		for (int i = 0; i < count; i++) {
			vma = list[i];
			vma->detached = true;
			unmap_vmas(&tlb, &mas, vma, vma->vm_start, vma->vm_end, vma->vm_end, true);
		}
		/* Reverse-map walks reach into the page tables about to go: out of their trees first. */
		for (int i = 0; i < count; i++) {
			unlink_anon_vmas(list[i]);
			unlink_file_vma(list[i]);
		}
		free_pgd_range(&tlb, lo, hi, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
		tlb_finish_mmu(&tlb);

		for (int i = 0; i < count; i++) {
			vma = list[i];
			long pages = (long)vma_pages(vma);
			if (vma->vm_flags & VM_LOCKED)
				mm->locked_vm -= pages;
			if (vma->vm_flags & VM_ACCOUNT)
				vm_unacct_memory(pages);
			vm_stat_account(mm, vma->vm_flags, -pages);
			mm->map_count--;
			remove_vma(vma, false);
		}
		kfree(list);
	}
out:
	if (unlock)
		mmap_write_unlock(mm);
	return 0;
}

int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start, size_t len,
		  struct list_head *uf, bool unlock)
{
	unsigned long end = start + PAGE_ALIGN(len);
	int err = -EINVAL;
	if (!offset_in_page(start) && start <= TASK_SIZE_MAX && len <= TASK_SIZE_MAX - start &&
	    end != start)
		err = do_vmi_align_munmap(mm, start, end, unlock);
	if (err && unlock)
		mmap_write_unlock(mm);
	return err;
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	return do_vmi_munmap(nullptr, mm, start, len, uf, false);
}

int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
	struct mm_struct *mm = current->mm;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	return do_vmi_munmap(nullptr, mm, start, len, nullptr, true);
}

int vm_munmap(unsigned long start, size_t len)
{
	return __vm_munmap(start, len, false);
}

long sys_munmap(unsigned long addr, size_t len)
{
	return __vm_munmap(addr, len, true);
}

void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages)
{
	mm->total_vm += npages;
	if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
		mm->exec_vm += npages;
	else if (flags & VM_STARTGAP_FLAGS)
		mm->stack_vm += npages;
	else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
		mm->data_vm += npages;
}

} // extern "C"

/*
 * mremap: shrink a mapping in place, grow it in place when the room
 * after it is free, or move it (its page-table entries, not copies of
 * its pages) to a new range.
 */
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/sched.h>

#include "vma_internal.h"

namespace {

struct vm_area_struct *vma_to_resize(struct mm_struct *mm, unsigned long addr,
				     unsigned long old_len, unsigned long new_len,
				     unsigned long flags, long *err)
{
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	*err = 0;
	if (!vma) {
		*err = -EFAULT;
		return nullptr;
	}
	if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
				current->comm, current->pid);
		}
		*err = -EINVAL;
		return nullptr;
	}
	if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))) {
		*err = -EINVAL;
		return nullptr;
	}
	if (old_len > vma->vm_end - addr) {
		*err = -EFAULT;
		return nullptr;
	}
	if (new_len == old_len)
		return vma;
	unsigned long pgoff = vma_pgoff_of(vma, addr);
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff) {
		*err = -EINVAL;
		return nullptr;
	}
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) {
		*err = -EFAULT;
		return nullptr;
	}
	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT)) {
		*err = -ENOMEM;
		return nullptr;
	}
	return vma;
}

bool vma_expandable(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (find_vma_intersection(mm, vma->vm_end, end))
		return false;
	if (end > TASK_SIZE_MAX)
		return false;
	return true;
}

long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
	      unsigned long new_len, unsigned long new_addr, unsigned long flags)
{
	struct mm_struct *mm = vma->vm_mm;
	vm_flags_t vm_flags = vma->vm_flags;
	bool keep_old = flags & MREMAP_DONTUNMAP;

	if (mm->map_count >= sysctl_max_map_count - 3)
		return -ENOMEM;
	if (vma->vm_ops && vma->vm_ops->may_split) {
		int err = 0;
		if (vma->vm_start != old_addr)
			err = vma->vm_ops->may_split(vma, old_addr);
		if (!err && vma->vm_end != old_addr + old_len)
			err = vma->vm_ops->may_split(vma, old_addr + old_len);
		if (err)
			return err;
	}
	unsigned long charge = keep_old ? new_len : new_len - old_len;
	if ((vm_flags & VM_ACCOUNT) && charge &&
	    __vm_enough_memory(mm, (long)(charge >> PAGE_SHIFT), 1))
		return -ENOMEM;

	bool need_rmap_locks;
	unsigned long pgoff = vma_pgoff_of(vma, old_addr);
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, pgoff, &need_rmap_locks);
	if (!new_vma) {
		if ((vm_flags & VM_ACCOUNT) && charge)
			vm_unacct_memory((long)(charge >> PAGE_SHIFT));
		return -ENOMEM;
	}
	unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len,
						need_rmap_locks, false);
	long err = 0;
	if (moved < old_len)
		err = -ENOMEM;
	else if (vma->vm_ops && vma->vm_ops->mremap)
		err = vma->vm_ops->mremap(new_vma);
	if (err) {
		move_page_tables(new_vma, new_addr, vma, old_addr, moved, true, false);
		do_vmi_align_munmap(mm, new_addr, new_addr + new_len, false);
		return err;
	}

	/* The old range's charge moves with its pages; the unmap below returns none. */
	bool had_account = vm_flags & VM_ACCOUNT;
	if (!keep_old && had_account)
		vma->vm_flags &= ~VM_ACCOUNT;
	vm_stat_account(mm, vm_flags, (long)(new_len >> PAGE_SHIFT));
	if (keep_old) {
		vma->vm_flags &= ~VM_LOCKED_MASK;
		return (long)new_addr;
	}
	unsigned long below = vma->vm_start < old_addr ? vma->vm_start : 0;
	unsigned long above = vma->vm_end > old_addr + old_len ? vma->vm_end : 0;
	if (do_vmi_align_munmap(mm, old_addr, old_addr + old_len, false)) {
		if (had_account)
			vm_acct_memory((long)(old_len >> PAGE_SHIFT));
		return (long)new_addr;
	}
	if (had_account) {
		struct vm_area_struct *v;
		if (below && (v = vma_lookup(mm, below)))
			v->vm_flags |= VM_ACCOUNT;
		if (above && (v = vma_lookup(mm, above - 1)))
			v->vm_flags |= VM_ACCOUNT;
	}
	if (vm_flags & VM_LOCKED)
		mm->locked_vm += new_len >> PAGE_SHIFT;
	return (long)new_addr;
}

long mremap_to(struct mm_struct *mm, unsigned long addr, unsigned long old_len,
	       unsigned long new_addr, unsigned long new_len, unsigned long flags)
{
	if (offset_in_page(new_addr))
		return -EINVAL;
	if (new_len > TASK_SIZE_MAX || new_addr > TASK_SIZE_MAX - new_len)
		return -EINVAL;
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return -EINVAL;
	if (mm->map_count + 2 >= sysctl_max_map_count - 3)
		return -ENOMEM;
	long ret;
	if (flags & MREMAP_FIXED) {
		ret = do_munmap(mm, new_addr, new_len, nullptr);
		if (ret)
			return ret;
	}
	if (old_len > new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
		if (ret)
			return ret;
		old_len = new_len;
	}
	struct vm_area_struct *vma = vma_to_resize(mm, addr, old_len, new_len, flags, &ret);
	if (!vma)
		return ret;
	if ((flags & MREMAP_DONTUNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
		return -ENOMEM;
	unsigned long map_flags = (flags & MREMAP_FIXED) ? MAP_FIXED : 0;
	if (vma->vm_flags & VM_MAYSHARE)
		map_flags |= MAP_SHARED;
	unsigned long got = __get_unmapped_area(vma->vm_file, new_addr, new_len,
						vma_pgoff_of(vma, addr), map_flags, vma->vm_flags);
	if (IS_ERR_VALUE(got))
		return (long)got;
	if (!(flags & MREMAP_FIXED))
		new_addr = got;
	return move_vma(vma, addr, old_len, new_len, new_addr, flags);
}

} // namespace

extern "C" {

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	long ret;

	if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP))
		return -EINVAL;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return -EINVAL;
	if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
		return -EINVAL;
	if (offset_in_page(addr))
		return -EINVAL;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return -EINVAL;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma) {
		ret = -EFAULT;
		goto out;
	}
	if (vma->vm_flags & VM_MSEALED) {
		ret = -EPERM;
		goto out;
	}
	if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
		ret = mremap_to(mm, addr, old_len, new_addr, new_len, flags);
		goto out;
	}
	if (old_len >= new_len) {
		ret = (long)addr;
		if (old_len > new_len) {
			int err = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
			if (err)
				ret = err;
		}
		goto out;
	}
	vma = vma_to_resize(mm, addr, old_len, new_len, flags, &ret);
	if (!vma)
		goto out;
	if (old_len == vma->vm_end - addr) {
		unsigned long delta = new_len - old_len;
		if (vma_expandable(mm, vma, delta)) {
			long pages = (long)(delta >> PAGE_SHIFT);
			if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, pages, 1)) {
				ret = -ENOMEM;
				goto out;
			}
			vm_flags_t vf = vma->vm_flags;
			if (!vma_merge_extend(nullptr, vma, delta)) {
				if (vf & VM_ACCOUNT)
					vm_unacct_memory(pages);
				ret = -ENOMEM;
				goto out;
			}
			vm_stat_account(mm, vf, pages);
			if (vf & VM_LOCKED)
				mm->locked_vm += (unsigned long)pages;
			ret = (long)addr;
			goto out;
		}
	}
	ret = -ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
		unsigned long got = __get_unmapped_area(vma->vm_file, 0, new_len,
							vma_pgoff_of(vma, addr), map_flags,
							vma->vm_flags);
		if (IS_ERR_VALUE(got)) {
			ret = (long)got;
			goto out;
		}
		ret = move_vma(vma, addr, old_len, new_len, got, flags);
	}
out:
	mmap_write_unlock(mm);
	return (unsigned long)ret;
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		unsigned long flags, unsigned long new_addr)
{
	return (long)do_mremap(addr, old_len, new_len, flags, new_addr);
}

} // extern "C"

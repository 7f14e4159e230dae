/*
 * mprotect: new access rights for a range. The areas are cut to the
 * range, given the new flags, their entries rewritten, and joined again
 * with neighbours that now agree.
 */
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/sched.h>

#include "vma_internal.h"

namespace {

unsigned long calc_prot_vm_flags(unsigned long prot)
{
	return prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
}

} // namespace

extern "C" {

int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
		   struct vm_area_struct **pprev, unsigned long start, unsigned long end,
		   unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	/*
	 * A private mapping that becomes writable is charged now: its pages
	 * may all be copied on write later.
	 */
	if ((newflags & VM_WRITE) && !(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED |
						   VM_NORESERVE))) {
		charged = (unsigned long)nrpages;
		if (__vm_enough_memory(mm, (long)charged, 1))
			return -ENOMEM;
		newflags |= VM_ACCOUNT;
	}

	vma = vma_modify_flags(vmi, *pprev, vma, start, end, newflags);
	if (IS_ERR(vma)) {
		if (charged)
			vm_unacct_memory((long)charged);
		return (int)PTR_ERR(vma);
	}
	vma_set_page_prot(vma);
	change_protection(tlb, vma, start, end,
			  vma_wants_writenotify(vma, vma->vm_page_prot) ? 0 : MM_CP_TRY_CHANGE_WRITABLE);

	/* Locked pages that become accessible again must be resident. */
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		populate_vma_page_range(vma, start, end, nullptr);

	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	*pprev = vma_try_merge_neighbours(vma);
	return 0;
}

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	struct mm_struct *mm = current->mm;
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);

	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	if (pkey != -1 && pkey != 0)
		return -EINVAL;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int error = -ENOMEM;
	struct vm_area_struct *vma = find_vma(mm, start), *prev = nullptr;
	if (!vma)
		goto out;
	if (grows & PROT_GROWSDOWN) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else if (vma->vm_start > start) {
		goto out;
	}

	{
		struct mmu_gather tlb;
		tlb_gather_mmu(&tlb, mm);
		unsigned long nstart = start;
		error = 0;
		for (;;) {
			vma = find_vma(mm, nstart);
			if (!vma || vma->vm_start > nstart) {
				error = -ENOMEM;
				break;
			}
			if (vma->vm_flags & VM_MSEALED) {
				error = -EPERM;
				break;
			}
			unsigned long newflags = calc_prot_vm_flags(prot) |
						 (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
			/* Rights beyond what the mapping may ever have are refused. */
			if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
				error = -EACCES;
				break;
			}
			unsigned long tmp = kmin(vma->vm_end, end);
			if (vma->vm_ops && vma->vm_ops->mprotect) {
				error = vma->vm_ops->mprotect(vma, nstart, tmp, newflags);
				if (error)
					break;
			}
			find_vma_prev(mm, nstart, &prev);
			error = mprotect_fixup(nullptr, &tlb, vma, &prev, nstart, tmp, newflags);
			if (error)
				break;
			nstart = tmp;
			if (nstart >= end)
				break;
		}
		tlb_finish_mmu(&tlb);
	}
out:
	mmap_write_unlock(mm);
	return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	return do_mprotect_pkey(start, len, prot, -1);
}

} // extern "C"

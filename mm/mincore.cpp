// mincore: which pages of a range of the address space are resident. One
// pass per VMA and at most a page of answers at a time, gathered in a
// kernel page under the mmap lock and copied out without it.

#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/lock_guard.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/pagemap.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <asm/pgtable.h>

#include "internal.h"

pmd_t *walk_pmd(struct mm_struct *mm, unsigned long addr);

extern "C" {

// 1 when the page cache holds an up-to-date page at index.
unsigned char mincore_page(struct address_space *mapping, unsigned long index)
{
	struct folio *folio = filemap_get_folio(mapping, index);
	if (IS_ERR_OR_NULL(folio))
		return 0;
	unsigned char present = folio_test_uptodate(folio);
	folio_put(folio);
	return present;
}

// Pages of [addr, end) without a page-table entry: a file page counts
// when the page cache has it, an anonymous one never.
unsigned long __mincore_unmapped_range(unsigned long addr, unsigned long end, struct vm_area_struct *vma,
				       unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;

	if (vma->vm_file) {
		unsigned long pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
	} else {
		memset(vec, 0, nr);
	}
	return nr;
}

} // extern "C"

namespace {

// Residency of another's file reveals what its users touched: only an
// owner or a possible writer may ask.
bool can_do_mincore(struct vm_area_struct *vma)
{
	if (!vma->vm_ops)
		return true;
	if (!vma->vm_file)
		return false;
	struct inode *inode = file_inode(vma->vm_file);
	return inode_owner_or_capable(&nop_mnt_idmap, inode) ||
	       inode_permission(&nop_mnt_idmap, inode, MAY_WRITE) == 0;
}

// The answers for [addr, end) inside one VMA, from its page tables.
void mincore_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	struct mm_struct *mm = vma->vm_mm;

	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (next > end || next < addr)
			next = end;
		pmd_t *pmd = walk_pmd(mm, addr);
		spinlock_t *ptl;
		pte_t *pte = pmd && !pmd_none(*pmd) ? pte_offset_map_lock(mm, pmd, addr, &ptl) : nullptr;
		if (!pte) {
			vec += __mincore_unmapped_range(addr, next, vma, vec);
			addr = next;
			continue;
		}
		for (; addr < next; addr += PAGE_SIZE, pte++, vec++) {
			pte_t entry = ptep_get(pte);
			if (pte_none(entry))
				__mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
			else
				// Present, or an entry standing for a page that
				// is in memory (under migration).
				*vec = 1;
		}
		spin_unlock(ptl);
	}
}

} // namespace

extern "C" long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = vma_lookup(current->mm, addr);
	if (!vma)
		return -ENOMEM;
	unsigned long end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
	unsigned long nr = (end - addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (!can_do_mincore(vma)) {
		memset(vec, 1, nr);
		return (long)nr;
	}
	mincore_range(vma, addr, end, vec);
	return (long)nr;
}

SYSCALL_DEFINE3(mincore, unsigned long, start, size_t, len, UserPtr<unsigned char>, vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (len > TASK_SIZE_MAX || start > TASK_SIZE_MAX - len)
		return -ENOMEM;
	unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (!access_ok(vec, pages))
		return -EFAULT;
	auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER));
	if (!tmp)
		return -EAGAIN;

	long ret = 0;
	while (pages) {
		// The lock is dropped between passes: a large range does not
		// hold it for long.
		mmap_read_lock(current->mm);
		ret = do_mincore(start, min(pages, PAGE_SIZE), tmp);
		mmap_read_unlock(current->mm);
		if (ret <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)ret)) {
			ret = -EFAULT;
			break;
		}
		pages -= (unsigned long)ret;
		vec += ret;
		start += (unsigned long)ret << PAGE_SHIFT;
		ret = 0;
	}
	free_page((unsigned long)tmp);
	return ret;
}

/*
 * Taking the pages behind user addresses (get_user_pages and pinning):
 * the fast path walks the current page tables with interrupts off (page
 * tables are freed only after a flush every CPU must acknowledge, so they
 * cannot go away under it) and takes what is already mapped with the
 * needed rights; the rest goes through the slow path, which looks up the
 * areas under the mmap lock and faults pages in.
 */
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/uaccess.h>
#include <asm/pgtable.h>

namespace {

/* The entry mapping addr in mm, or none; no lock taken. */
pte_t *walk_pte(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset_pgd(mm->pgd, addr);
	if (pgtable_l5() && !pgd_present(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (!p4d_present(*p4d))
		return nullptr;
	pud_t *pud = pud_offset(p4d, addr);
	if (!pud_present(*pud) || pud_leaf(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd) || pmd_leaf(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

/* Takes the page of one present user entry that allows the access. */
struct page *try_grab_pte(struct mm_struct *mm, unsigned long addr, unsigned int flags)
{
	pte_t *ptep = walk_pte(mm, addr);
	if (!ptep)
		return nullptr;
	pte_t pte = ptep_get(ptep);
	if (!pte_present(pte) || !(pte_val(pte) & _PAGE_USER))
		return nullptr;
	if ((flags & FOLL_WRITE) && !pte_write(pte))
		return nullptr;
	if (pte_special(pte))
		return nullptr;
	unsigned long pfn = pte_pfn(pte);
	if (pfn > highest_memmap_pfn)
		return nullptr;
	struct page *page = pfn_to_page(pfn);
	get_page(page);
	/* The entry may have changed between the read and the reference. */
	if (!pte_same(ptep_get(ptep), pte)) {
		put_page(page);
		return nullptr;
	}
	return page;
}

/* Pages of [start, start + nr pages) one by one, faulting where needed; mmap lock held. */
long __get_user_pages(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		      unsigned int gup_flags, struct page **pages)
{
	long done = 0;
	while ((unsigned long)done < nr_pages) {
		unsigned long addr = start + ((unsigned long)done << PAGE_SHIFT);
		struct vm_area_struct *vma = find_extend_vma_locked(mm, addr);
		if (!vma || vma->vm_start > addr)
			return done ? done : -EFAULT;
		vm_flags_t need = (gup_flags & FOLL_WRITE) ? VM_WRITE : VM_READ;
		if (!(vma->vm_flags & need)) {
			bool forced = (gup_flags & FOLL_FORCE) &&
				      (vma->vm_flags & ((gup_flags & FOLL_WRITE) ? VM_MAYWRITE
										 : VM_MAYREAD));
			if (!forced || ((gup_flags & FOLL_WRITE) && !is_cow_mapping(vma->vm_flags)))
				return done ? done : -EFAULT;
		}
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			return done ? done : -EFAULT;

		struct page *page = try_grab_pte(mm, addr, gup_flags);
		if (!page) {
			if (gup_flags & FOLL_NOFAULT)
				return done ? done : -EFAULT;
			// A core dump leaves a hole where an anonymous page was
			// never made: faulting it in would only allocate zeros.
			if ((gup_flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
				return done ? done : -EFAULT;
			unsigned int fflags = FAULT_FLAG_REMOTE * !!(gup_flags & FOLL_REMOTE);
			if (gup_flags & FOLL_WRITE)
				fflags |= FAULT_FLAG_WRITE;
			else if (!(vma->vm_flags & VM_WRITE) && is_cow_mapping(vma->vm_flags) &&
				 (gup_flags & FOLL_PIN))
				fflags |= FAULT_FLAG_UNSHARE;
			vm_fault_t r = handle_mm_fault(vma, addr, fflags, nullptr);
			if (r & VM_FAULT_OOM)
				return done ? done : -ENOMEM;
			if (r & VM_FAULT_ERROR_MASK)
				return done ? done : -EFAULT;
			page = try_grab_pte(mm, addr, gup_flags);
			/* A read of an untouched page maps the zero page, which has no descriptor to take. */
			if (!page && !(gup_flags & (FOLL_WRITE | FOLL_DUMP))) {
				pte_t *ptep = walk_pte(mm, addr);
				if (ptep && pte_present(ptep_get(ptep)) &&
				    pte_pfn(ptep_get(ptep)) == zero_pfn) {
					page = pfn_to_page(zero_pfn);
					get_page(page);
				}
			}
			if (!page)
				continue; /* raced with a change: fault again */
		}
		if (pages)
			pages[done] = page;
		else
			put_page(page);
		done++;
	}
	return done;
}

long gup_fast(unsigned long start, unsigned long nr_pages, unsigned int flags,
	      struct page **pages)
{
	struct mm_struct *mm = current->mm;
	unsigned long irqflags;
	long nr = 0;
	if (!mm)
		return 0;
	local_irq_save(irqflags);
	for (; (unsigned long)nr < nr_pages; nr++) {
		struct page *p = try_grab_pte(mm, start + ((unsigned long)nr << PAGE_SHIFT), flags);
		if (!p)
			break;
		pages[nr] = p;
	}
	local_irq_restore(irqflags);
	return nr;
}

long gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		       struct page **pages)
{
	if (nr_pages == 0)
		return 0;
	unsigned long len = nr_pages << PAGE_SHIFT;
	if (start + len < start || !access_ok(UserPtr<const void>::from_addr(start), len))
		return -EFAULT;
	long nr = gup_fast(start, nr_pages, gup_flags, pages);
	if ((unsigned long)nr == nr_pages || (gup_flags & FOLL_FAST_ONLY))
		return nr;
	struct mm_struct *mm = current->mm;
	mmap_read_lock(mm);
	long ret = __get_user_pages(mm, start + ((unsigned long)nr << PAGE_SHIFT),
				    nr_pages - (unsigned long)nr, gup_flags, pages + nr);
	mmap_read_unlock(mm);
	if (ret < 0)
		return nr ? nr : ret;
	return nr + ret;
}

} // namespace

extern "C" {

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	if (nr_pages < 0)
		return -EINVAL;
	return (int)gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags | FOLL_GET, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	if (nr_pages < 0)
		return -EINVAL;
	return (int)gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags | FOLL_PIN, pages);
}

/* Pins are plain references here: no page is migrated or reclaimed under a pin. */
void unpin_user_page(struct page *page)
{
	put_page(page);
}

void unpin_user_pages(struct page **pages, unsigned long npages)
{
	for (unsigned long i = 0; i < npages; i++)
		unpin_user_page(pages[i]);
}

/* One page of the current process for its core dump, or none for a hole. */
struct page *get_dump_page(unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	struct page *page = nullptr;
	if (mmap_read_lock_killable(mm))
		return nullptr;
	long r = __get_user_pages(mm, addr & PAGE_MASK, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &page);
	mmap_read_unlock(mm);
	return r == 1 ? page : nullptr;
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages)
{
	return __get_user_pages(current->mm, start, nr_pages, gup_flags | FOLL_GET, pages);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages)
{
	return __get_user_pages(current->mm, start, nr_pages, gup_flags | FOLL_PIN, pages);
}

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked)
{
	return __get_user_pages(mm, start, nr_pages, gup_flags | FOLL_GET | FOLL_REMOTE, pages);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	struct mm_struct *mm = current->mm;
	mmap_read_lock(mm);
	long ret = __get_user_pages(mm, start, nr_pages, gup_flags | FOLL_GET, pages);
	mmap_read_unlock(mm);
	return ret;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *locked)
{
	unsigned int flags = FOLL_TOUCH;
	/* Private writable memory is populated with its own pages, not the zero page. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		flags |= FOLL_WRITE;
	if (vma->vm_flags & (VM_IO | VM_PFNMAP))
		return (long)((end - start) >> PAGE_SHIFT);
	if (!(vma->vm_flags & VM_ACCESS_FLAGS))
		return (long)((end - start) >> PAGE_SHIFT);
	return __get_user_pages(vma->vm_mm, start, (end - start) >> PAGE_SHIFT, flags, nullptr);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nstart;
	int ret = 0;
	mmap_read_lock(mm);
	for (nstart = start; nstart < end;) {
		struct vm_area_struct *vma = find_vma_intersection(mm, nstart, end);
		if (!vma)
			break;
		unsigned long s = kmax(nstart, vma->vm_start), e = kmin(end, vma->vm_end);
		long r = populate_vma_page_range(vma, s, e, nullptr);
		if (r < 0) {
			if (!ignore_errors) {
				ret = (int)r;
				break;
			}
			r = 1;
		}
		nstart = s + ((unsigned long)(r ? r : 1) << PAGE_SHIFT);
	}
	mmap_read_unlock(mm);
	return ret;
}

/* Reads or writes another address space through its pages (ptrace, /proc). */
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		     unsigned int gup_flags)
{
	int done = 0;
	mmap_read_lock(mm);
	while (done < len) {
		struct page *page;
		if (__get_user_pages(mm, addr, 1, gup_flags | FOLL_GET | FOLL_REMOTE, &page) != 1)
			break;
		unsigned long off = addr & ~PAGE_MASK;
		int n = (int)kmin((unsigned long)(len - done), PAGE_SIZE - off);
		char *kaddr = (char *)page_address(page) + off;
		if (gup_flags & FOLL_WRITE)
			__builtin_memcpy(kaddr, (char *)buf + done, (size_t)n);
		else
			__builtin_memcpy((char *)buf + done, kaddr, (size_t)n);
		put_page(page);
		done += n;
		addr += (unsigned long)n;
	}
	mmap_read_unlock(mm);
	return done;
}

/* Faults a user range in for a copy that will run with page faults disabled. */
size_t fault_in_readable(UserPtr<const char> uaddr, size_t size)
{
	unsigned long start = uaddr.addr(), end = start + size;
	if (!size)
		return 0;
	if (end < start)
		end = ~0UL;
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
		char c;
		unsigned long from = kmax(a, start);
		if (copy_from_user(&c, UserPtr<const void>::from_addr(from), 1))
			return end - from;
		if (a + PAGE_SIZE < a)
			break;
	}
	return 0;
}

size_t fault_in_safe_writeable(UserPtr<const char> uaddr, size_t size)
{
	unsigned long start = uaddr.addr(), end = start + size;
	struct mm_struct *mm = current->mm;
	if (!size)
		return 0;
	if (end < start || !mm)
		return size;
	mmap_read_lock(mm);
	unsigned long a = start & PAGE_MASK;
	for (; a < end; a += PAGE_SIZE) {
		if (fixup_user_fault(mm, a, FAULT_FLAG_WRITE, nullptr))
			break;
	}
	mmap_read_unlock(mm);
	return a < end ? end - kmax(a, start) : 0;
}

} // extern "C"

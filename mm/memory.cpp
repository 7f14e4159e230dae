/*
 * User page tables and the fault core: tables are allocated as faults
 * need them, anonymous faults map the zero page or a new zeroed page,
 * write faults on shared pages copy them, fork copies the entries with
 * the private pages write-protected on both sides, and unmapping clears
 * the entries and frees the pages once the translations are flushed.
 *
 * Every entry of one address space changes under its page_table_lock;
 * allocations are made before it is taken. Upper tables are only added
 * while the area above them is held (mmap lock), and only freed for
 * ranges whose areas are already gone.
 */
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/rmap.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>

extern "C" {
alignas(4096) u8 empty_zero_page[4096];
unsigned long zero_pfn;
/* The page cache's page unlock (a fault operation may return a locked page). */
void folio_unlock(struct folio *folio);
}

namespace {

constexpr gfp_t GFP_PGTABLE_USER = GFP_KERNEL | __GFP_ZERO;

struct page *pt_page_alloc()
{
	struct page *page = alloc_page(GFP_PGTABLE_USER);
	if (page)
		__pagetable_ctor(page);
	return page;
}

void pt_page_free(struct page *page)
{
	__ClearPageTable(page);
	__free_page(page);
}

inline unsigned long table_pa(struct page *page)
{
	return page_to_phys(page);
}

inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long b = (addr + PMD_SIZE) & PMD_MASK;
	return b - 1 < end - 1 ? b : end;
}
inline unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long b = (addr + PUD_SIZE) & PUD_MASK;
	return b - 1 < end - 1 ? b : end;
}
inline unsigned long p4d_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long b = (addr + P4D_SIZE) & P4D_MASK;
	return b - 1 < end - 1 ? b : end;
}
inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long size = 1UL << pgdir_shift;
	unsigned long b = (addr + size) & ~(size - 1);
	return b - 1 < end - 1 ? b : end;
}

inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long addr)
{
	return pgd_offset_pgd(mm->pgd, addr);
}

/* Folded P4D: with four levels the top-level entry is the P4D entry. */
inline bool p4d_level_none(p4d_t *p4d)
{
	return p4d_none(*p4d);
}

inline pte_t mk_pte(struct page *page, pgprot_t prot)
{
	return pfn_pte(page_to_pfn(page), prot);
}

inline pte_t *pte_of(pmd_t *pmd, unsigned long addr)
{
	return pte_offset_kernel(pmd, addr);
}

inline bool is_zero_pfn(unsigned long pfn)
{
	return pfn == zero_pfn;
}

/* The walk to the PMD entry of addr, allocating the levels on the way. */
pmd_t *walk_alloc_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgtable_l5() && pgd_none(*pgd) && __p4d_alloc(mm, pgd, addr))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d) && __pud_alloc(mm, p4d, addr))
		return nullptr;
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud) && __pmd_alloc(mm, pud, addr))
		return nullptr;
	return pmd_offset(pud, addr);
}

} // namespace

/* The PMD entry of addr if every level above it exists (mincore walks with it too). */
pmd_t *walk_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgtable_l5() && pgd_none(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return nullptr;
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	return pmd_offset(pud, addr);
}

extern "C" {

int init_zero_pfn(void)
{
	zero_pfn = PHYS_PFN(__pa_symbol(empty_zero_page));
	return 0;
}
early_initcall(init_zero_pfn);

int __p4d_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	struct page *page = pt_page_alloc();
	if (!page)
		return -ENOMEM;
	{
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		if (pgd_none(*pgd)) {
			set_pgd(pgd, __pgd(table_pa(page) | _PAGE_TABLE));
			atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
			page = nullptr;
		}
	}
	if (page)
		pt_page_free(page);
	return 0;
}

int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	struct page *page = pt_page_alloc();
	if (!page)
		return -ENOMEM;
	{
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		if (p4d_none(*p4d)) {
			set_p4d(p4d, __p4d(table_pa(page) | _PAGE_TABLE));
			atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
			page = nullptr;
		}
	}
	if (page)
		pt_page_free(page);
	return 0;
}

int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	struct page *page = pt_page_alloc();
	if (!page)
		return -ENOMEM;
	{
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		if (pud_none(*pud)) {
			set_pud(pud, __pud(table_pa(page) | _PAGE_TABLE));
			atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
			page = nullptr;
		}
	}
	if (page)
		pt_page_free(page);
	return 0;
}

int __pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	struct page *page = pt_page_alloc();
	if (!page)
		return -ENOMEM;
	{
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		if (pmd_none(*pmd)) {
			pmd_populate_user(pmd, table_pa(page));
			atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
			page = nullptr;
		}
	}
	if (page)
		pt_page_free(page);
	return 0;
}

pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr,
			   spinlock_t **ptlp)
{
	spin_lock(&mm->page_table_lock);
	if (pmd_none(*pmd) || pmd_leaf(*pmd)) {
		spin_unlock(&mm->page_table_lock);
		return nullptr;
	}
	*ptlp = &mm->page_table_lock;
	return pte_of(pmd, addr);
}

pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = walk_alloc_pmd(mm, addr);
	if (!pmd)
		return nullptr;
	if (pmd_none(*pmd) && __pte_alloc(mm, pmd))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, addr, ptl);
}

/*
 * The page behind a user entry, or none for entries that have no page to
 * reference: the zero page and other special entries, raw frame maps.
 */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (pte_special(pte) || is_zero_pfn(pfn))
		return nullptr;
	if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
		return nullptr;
	if (pfn > highest_memmap_pfn) {
		pr_alert("BUG: Bad page map: pte:%lx pfn:%lx\n", (unsigned long)pte_val(pte), pfn);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

} // extern "C"

/* Faults. */
namespace {

inline struct folio *page_to_folio(struct page *page)
{
	return page_folio(page);
}

/* Installs a new private copy for a write (or unshare) to a shared page. */
vm_fault_t wp_page_copy(struct vm_fault *vmf, struct page *old)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;

	if (anon_vma_prepare(vma)) {
		if (old)
			put_page(old);
		return VM_FAULT_OOM;
	}
	gfp_t gfp = GFP_HIGHUSER_MOVABLE | (old ? 0 : __GFP_ZERO);
	struct page *page = alloc_page(gfp);
	if (!page) {
		if (old)
			put_page(old);
		return VM_FAULT_OOM;
	}
	if (old)
		memcpy(page_address(page), page_address(old), PAGE_SIZE);

	spin_lock(&mm->page_table_lock);
	pte_t *pte = pte_of(vmf->pmd, vmf->address);
	if (!pte_same(ptep_get(pte), vmf->orig_pte)) {
		spin_unlock(&mm->page_table_lock);
		__free_page(page);
		if (old)
			put_page(old);
		return 0;
	}
	if (!old || !PageAnon(old)) {
		if (old)
			dec_mm_counter(mm, MM_FILEPAGES);
		inc_mm_counter(mm, MM_ANONPAGES);
	}
	pte_t entry = mk_pte(page, vma->vm_page_prot);
	entry = pte_mkyoung(pte_mkdirty(entry));
	if (!unshare && (vma->vm_flags & VM_WRITE))
		entry = pte_mkwrite(entry);
	else
		entry = pte_wrprotect(entry);
	/* The old translation must be gone before another CPU can see the new page. */
	pte_clear(pte);
	flush_tlb_page(vma, vmf->address);
	folio_add_new_anon_rmap(page_to_folio(page), vma, vmf->address, RMAP_EXCLUSIVE);
	set_pte(pte, entry);
	if (old)
		folio_remove_rmap_ptes(page_to_folio(old), old, 1, vma);
	spin_unlock(&mm->page_table_lock);

	if (old) {
		put_page(old); /* the mapping's reference */
		put_page(old); /* ours */
	}
	return 0;
}

/* Whether this address space holds the only reference to an anonymous page. */
bool wp_can_reuse_anon(struct page *page)
{
	struct folio *folio = page_to_folio(page);
	return folio_ref_count(folio) == 1 && folio_mapcount(folio) <= 1;
}

vm_fault_t do_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;

	if (!vma->vm_ops || !vma->vm_ops->fault)
		return VM_FAULT_SIGBUS;
	if (pmd_none(*vmf->pmd) && __pte_alloc(mm, vmf->pmd))
		return VM_FAULT_OOM;

	vm_fault_t ret = vma->vm_ops->fault(vmf);
	if (ret & (VM_FAULT_ERROR_MASK | VM_FAULT_NOPAGE | VM_FAULT_RETRY | VM_FAULT_DONE_COW))
		return ret;
	struct page *page = vmf->page;
	// A locked folio was checked to still belong to the file. Truncation
	// locks it to take it out, so it stays locked until the entry is in:
	// either truncation finds it mapped and unmaps it, or it was gone
	// before the fault looked.
	struct folio *locked = (ret & VM_FAULT_LOCKED) ? page_folio(page) : nullptr;

	bool write = vmf->flags & FAULT_FLAG_WRITE;
	if (write && !(vma->vm_flags & VM_SHARED)) {
		if (locked)
			folio_unlock(locked);
		/* A private write gets its own copy at once. */
		vmf->orig_pte = __pte(0);
		spin_lock(&mm->page_table_lock);
		pte_t *pte = pte_of(vmf->pmd, vmf->address);
		bool raced = !pte_none(ptep_get(pte));
		spin_unlock(&mm->page_table_lock);
		if (raced) {
			put_page(page);
			return 0;
		}
		if (anon_vma_prepare(vma)) {
			put_page(page);
			return VM_FAULT_OOM;
		}
		struct page *copy = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!copy) {
			put_page(page);
			return VM_FAULT_OOM;
		}
		memcpy(page_address(copy), page_address(page), PAGE_SIZE);
		put_page(page);
		spin_lock(&mm->page_table_lock);
		if (!pte_none(ptep_get(pte))) {
			spin_unlock(&mm->page_table_lock);
			__free_page(copy);
			return 0;
		}
		pte_t entry = pte_mkwrite(pte_mkdirty(pte_mkyoung(mk_pte(copy, vma->vm_page_prot))));
		inc_mm_counter(mm, MM_ANONPAGES);
		folio_add_new_anon_rmap(page_to_folio(copy), vma, vmf->address, RMAP_EXCLUSIVE);
		set_pte(pte, entry);
		spin_unlock(&mm->page_table_lock);
		return ret;
	}

	spin_lock(&mm->page_table_lock);
	pte_t *pte = pte_of(vmf->pmd, vmf->address);
	if (!pte_none(ptep_get(pte))) {
		spin_unlock(&mm->page_table_lock);
		if (locked)
			folio_unlock(locked);
		put_page(page);
		return 0;
	}
	pte_t entry = pte_mkyoung(mk_pte(page, vma->vm_page_prot));
	if (write)
		entry = pte_mkwrite(pte_mkdirty(entry));
	inc_mm_counter(mm, MM_FILEPAGES);
	folio_add_file_rmap_ptes(page_to_folio(page), page, 1, vma);
	set_pte(pte, entry); /* the fault's reference becomes the mapping's */
	spin_unlock(&mm->page_table_lock);
	if (locked)
		folio_unlock(locked);
	return ret;
}

vm_fault_t handle_pte_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;

	if (pmd_none(*vmf->pmd)) {
		vmf->pte = nullptr;
	} else {
		vmf->pte = pte_of(vmf->pmd, vmf->address);
		vmf->orig_pte = ptep_get(vmf->pte);
		vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
		if (pte_none(vmf->orig_pte))
			vmf->pte = nullptr;
	}
	if (!vmf->pte)
		return vma_is_anonymous(vma) ? do_anonymous_page(vmf) : do_fault(vmf);

	/* No swap and no NUMA hinting: a non-present entry can only be PROT_NONE. */
	if (!pte_present(vmf->orig_pte))
		return VM_FAULT_SIGSEGV;

	spin_lock(&mm->page_table_lock);
	vmf->ptl = &mm->page_table_lock;
	pte_t entry = ptep_get(vmf->pte);
	if (!pte_same(entry, vmf->orig_pte)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	if (vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
		if (!pte_write(entry))
			return do_wp_page(vmf); /* releases the lock */
		if (vmf->flags & FAULT_FLAG_WRITE)
			entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	if (!pte_same(entry, vmf->orig_pte))
		set_pte(vmf->pte, entry);
	else if (vmf->flags & FAULT_FLAG_WRITE)
		/* A stale read-only translation of a now writable entry. */
		flush_tlb_page(vma, vmf->address);
	spin_unlock(&mm->page_table_lock);
	return 0;
}

vm_fault_t __handle_mm_fault(struct vm_area_struct *vma, unsigned long address,
			     unsigned int flags)
{
	struct vm_fault vmf = {};
	vmf.vma = vma;
	vmf.address = address & PAGE_MASK;
	vmf.real_address = address;
	vmf.flags = flags;
	vmf.pgoff = vma_pgoff_of(vma, address);
	vmf.gfp_mask = GFP_KERNEL;

	vmf.pmd = walk_alloc_pmd(vma->vm_mm, address);
	if (!vmf.pmd)
		return VM_FAULT_OOM;
	return handle_pte_fault(&vmf);
}

} // namespace

extern "C" {

vm_fault_t do_anonymous_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;

	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pmd_none(*vmf->pmd) && __pte_alloc(mm, vmf->pmd))
		return VM_FAULT_OOM;

	if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		/* The early initcalls may not have run yet when the first user memory is read. */
		if (unlikely(!zero_pfn))
			init_zero_pfn();
		pte_t entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		pte_t *pte = pte_of(vmf->pmd, vmf->address);
		if (!pte_none(ptep_get(pte)))
			return 0;
		if (test_bit(MMF_UNSTABLE, &mm->flags))
			return VM_FAULT_SIGBUS;
		set_pte(pte, entry);
		return 0;
	}

	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
	if (!page)
		return VM_FAULT_OOM;
	pte_t entry = mk_pte(page, vma->vm_page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));

	SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
	pte_t *pte = pte_of(vmf->pmd, vmf->address);
	if (!pte_none(ptep_get(pte)) || test_bit(MMF_UNSTABLE, &mm->flags)) {
		bool unstable = pte_none(ptep_get(pte));
		g.unlock();
		__free_page(page);
		return unstable ? VM_FAULT_SIGBUS : 0;
	}
	inc_mm_counter(mm, MM_ANONPAGES);
	folio_add_new_anon_rmap(page_folio(page), vma, vmf->address, RMAP_EXCLUSIVE);
	set_pte(pte, entry);
	return 0;
}

/* Called with the page-table lock held; releases it. */
vm_fault_t do_wp_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	pte_t orig = vmf->orig_pte;
	struct page *page = vm_normal_page(vma, vmf->address, orig);

	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE)) {
		/* Shared writable: the entry was only write-protected for notification. */
		if (vma->vm_ops && vma->vm_ops->page_mkwrite && page) {
			get_page(page);
			spin_unlock(&mm->page_table_lock);
			vm_fault_t r = vma->vm_ops->page_mkwrite(vmf);
			if (r & (VM_FAULT_ERROR_MASK | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
				put_page(page);
				return r;
			}
			if (r & VM_FAULT_LOCKED)
				folio_unlock(page_folio(page));
			spin_lock(&mm->page_table_lock);
			if (!pte_same(ptep_get(vmf->pte), orig)) {
				spin_unlock(&mm->page_table_lock);
				put_page(page);
				return 0;
			}
			put_page(page);
		}
		set_pte(vmf->pte, pte_mkyoung(pte_mkdirty(pte_mkwrite(orig))));
		flush_tlb_page(vma, vmf->address);
		spin_unlock(&mm->page_table_lock);
		return 0;
	}

	if (page && PageAnon(page) && wp_can_reuse_anon(page)) {
		/* Only this mapping is left: write in place. */
		if (vmf->flags & FAULT_FLAG_WRITE)
			set_pte(vmf->pte, pte_mkyoung(pte_mkdirty(pte_mkwrite(orig))));
		flush_tlb_page(vma, vmf->address);
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	if ((vmf->flags & FAULT_FLAG_UNSHARE) && !(page && PageAnon(page))) {
		/* Unsharing only concerns anonymous pages. */
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	if (page)
		get_page(page);
	spin_unlock(&mm->page_table_lock);
	return wp_page_copy(vmf, page);
}

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs)
{
	vm_flags_t vf = vma->vm_flags;
	vm_fault_t ret;

	if (flags & FAULT_FLAG_UNSHARE) {
		if (WARN_ON_ONCE(flags & FAULT_FLAG_WRITE)) {
			ret = VM_FAULT_SIGSEGV;
			goto out;
		}
		if (!is_cow_mapping(vf))
			flags &= ~FAULT_FLAG_UNSHARE;
	} else if (flags & FAULT_FLAG_WRITE) {
		if (WARN_ON_ONCE(!(vf & VM_MAYWRITE)) ||
		    WARN_ON_ONCE(!(vf & VM_WRITE) && !is_cow_mapping(vf))) {
			ret = VM_FAULT_SIGSEGV;
			goto out;
		}
	}
	if (WARN_ON_ONCE((flags & FAULT_FLAG_RETRY_NOWAIT) && (flags & FAULT_FLAG_VMA_LOCK))) {
		ret = VM_FAULT_SIGSEGV;
		goto out;
	}
	ret = __handle_mm_fault(vma, address, flags);
out:
	if (!(ret & VM_FAULT_RETRY))
		count_vm_event(PGFAULT);
	return ret;
}

/* Faults a user address in for the kernel (futexes, user copies that retry). */
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags,
		     bool *unlocked)
{
	struct vm_area_struct *vma = find_vma(mm, address);
	if (!vma || vma->vm_start > address)
		return -EFAULT;
	vm_flags_t need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
	if (!(vma->vm_flags & need))
		return -EFAULT;
	vm_fault_t ret = handle_mm_fault(vma, address, fault_flags & ~FAULT_FLAG_ALLOW_RETRY,
					 nullptr);
	if (ret & VM_FAULT_OOM)
		return -ENOMEM;
	if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON))
		return -EFAULT;
	return 0;
}

/* Fork: the parent's entries copied into the child's tables. */
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm, *src_mm = src_vma->vm_mm;
	unsigned long addr = src_vma->vm_start, end = src_vma->vm_end;
	bool cow = is_cow_mapping(src_vma->vm_flags);

	/*
	 * Shared file pages come back through faults; anonymous and private
	 * pages cannot, so only those areas (and raw frame maps) are copied.
	 */
	if (!(src_vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !src_vma->anon_vma)
		return 0;

	for (unsigned long next; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);
		pmd_t *src_pmd = walk_pmd(src_mm, addr);
		if (!src_pmd || pmd_none(*src_pmd))
			continue;
		pmd_t *dst_pmd = walk_alloc_pmd(dst_mm, addr);
		if (!dst_pmd)
			return -ENOMEM;
		if (pmd_none(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd))
			return -ENOMEM;

		/* Both locks nest: the child is not reachable by anyone else yet. */
		SpinLockGuard<spinlock_t> gs(&src_mm->page_table_lock);
		spin_lock_nested(&dst_mm->page_table_lock, 1);
		for (unsigned long a = addr; a < next; a += PAGE_SIZE) {
			pte_t *sp = pte_of(src_pmd, a);
			pte_t pte = ptep_get(sp);
			if (pte_none(pte))
				continue;
			struct page *page = vm_normal_page(src_vma, a, pte);
			if (page) {
				get_page(page);
				if (PageAnon(page)) {
					folio_add_anon_rmap_ptes(page_folio(page), page, 1, dst_vma,
								 a, RMAP_NONE);
					inc_mm_counter(dst_mm, MM_ANONPAGES);
				} else {
					folio_add_file_rmap_ptes(page_folio(page), page, 1,
								 dst_vma);
					inc_mm_counter(dst_mm, MM_FILEPAGES);
				}
			}
			/* A private page becomes shared: both sides must copy on write. */
			if (cow && pte_write(pte)) {
				ptep_set_wrprotect(sp);
				pte = pte_wrprotect(pte);
			}
			if (src_vma->vm_flags & VM_SHARED)
				pte = pte_mkclean(pte);
			set_pte(pte_of(dst_pmd, a), pte_mkold(pte));
		}
		spin_unlock(&dst_mm->page_table_lock);
	}
	if (cow)
		flush_tlb_mm_range(src_mm, src_vma->vm_start, src_vma->vm_end, PAGE_SHIFT, false);
	return 0;
}

} // extern "C"

/* Unmapping. */
namespace {

void zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
		   unsigned long addr, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *ptep = pte_of(pmd, addr);
		pte_t pte = ptep_get(ptep);
		if (pte_none(pte))
			continue;
		if (details && pte_user_present(pte)) {
			struct page *page = vm_normal_page(vma, addr, pte);
			/* A file range leaves the private copies alone unless asked. */
			if (page && !details->even_cows && PageAnon(page))
				continue;
			if (details->single_folio && (!page || page_folio(page) != details->single_folio))
				continue;
		}
		pte = ptep_get_and_clear(ptep);
		tlb->cleared_ptes = 1;
		if (addr < tlb->start)
			tlb->start = addr;
		if (addr + PAGE_SIZE > tlb->end)
			tlb->end = addr + PAGE_SIZE;
		if (!pte_user_present(pte))
			continue;
		struct page *page = vm_normal_page(vma, addr, pte);
		if (!page)
			continue;
		dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
		folio_remove_rmap_ptes(page_folio(page), page, 1, vma);
		/* The reference is dropped once no CPU can still use the translation. */
		if (__tlb_remove_page_size(tlb, page, false, PAGE_SIZE)) {
			g.unlock();
			tlb_flush_mmu(tlb);
			g.lock(&mm->page_table_lock);
		}
	}
}

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
		      unsigned long end, struct zap_details *details)
{
	for (unsigned long next; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);
		pmd_t *pmd = walk_pmd(vma->vm_mm, addr);
		if (!pmd || pmd_none(*pmd))
			continue;
		zap_pte_range(tlb, vma, pmd, addr, next, details);
	}
}

void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		      unsigned long end, struct zap_details *details)
{
	start = kmax(start, vma->vm_start);
	end = kmin(end, vma->vm_end);
	if (start >= end)
		return;
	unmap_page_range(tlb, vma, start, end, details);
}

/* Zaps, in every area of the tree, the pages that map [first, last] of the file. */
void unmap_mapping_range_tree(struct rb_root_cached *root, unsigned long first,
			      unsigned long last, struct zap_details *details)
{
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, root, first, last)
	{
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + vma_pages(vma) - 1;
		unsigned long zba = kmax(first, vba), zea = kmin(last, vea);
		zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
				      (zea - zba + 1) << PAGE_SHIFT, details);
	}
}

/* Frees the tables of [addr, end) that no area in [floor, ceiling) still uses. */
void free_pte_table(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *table = phys_to_page(pmd_val(*pmd) & PTE_PFN_MASK);
	pmd_clear(pmd);
	atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
	tlb_remove_table(tlb, table);
}

void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	for (unsigned long next; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd))
			continue;
		unsigned long lo = addr & PMD_MASK, hi = lo + PMD_SIZE;
		if (lo < floor || (ceiling && hi > ceiling))
			continue;
		free_pte_table(tlb, pmd);
	}
	/* The PMD table itself when its whole range lies inside the bounds. */
	start &= PUD_MASK;
	if (start < floor || (ceiling && start + PUD_SIZE > ceiling))
		return;
	pmd_t *table = pmd_offset(pud, start);
	for (int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(table[i]))
			return;
	pud_clear(pud);
	atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
	tlb_remove_table(tlb, virt_to_page(table));
}

void free_pud_range(struct mmu_gather *tlb, p4d_t *p4d, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	for (unsigned long next; addr < end; addr = next) {
		next = pud_addr_end(addr, end);
		pud_t *pud = pud_offset(p4d, addr);
		if (pud_none(*pud))
			continue;
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	}
	start &= P4D_MASK;
	if (start < floor || (ceiling && start + P4D_SIZE > ceiling))
		return;
	pud_t *table = pud_offset(p4d, start);
	for (int i = 0; i < PTRS_PER_PUD; i++)
		if (!pud_none(table[i]))
			return;
	set_p4d(p4d, __p4d(0));
	atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
	tlb_remove_table(tlb, virt_to_page(table));
}

} // namespace

extern "C" {

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	/* Only whole tables may go: widen to the tables, narrow to the bounds. */
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	tlb->freed_tables = 1;
	for (unsigned long next; addr < end; addr = next) {
		next = pgd_addr_end(addr, end);
		pgd_t *pgd = pgd_offset(tlb->mm, addr);
		if (pgtable_l5() && pgd_none(*pgd))
			continue;
		p4d_t *p4d = p4d_offset(pgd, addr);
		if (p4d_none(*p4d))
			continue;
		free_pud_range(tlb, p4d, addr, next, floor, ceiling);
	}
	if (tlb->start > floor)
		tlb->start = floor;
	if (!ceiling || tlb->end < ceiling)
		tlb->end = ceiling ? ceiling : TASK_SIZE_MAX;
}

void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		unsigned long start_addr, unsigned long end_addr, unsigned long tree_end,
		bool mm_wr_locked)
{
	do {
		unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
		vma = (struct vm_area_struct *)mas_find(mas, tree_end - 1);
	} while (vma && vma->vm_start < end_addr);
}

void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		   unsigned long floor, unsigned long ceiling, bool mm_wr_locked)
{
	do {
		unsigned long addr = vma->vm_start;
		struct vm_area_struct *next = (struct vm_area_struct *)mas_find(mas, ceiling - 1);
		/* Neighbouring areas whose tables may be shared go in one sweep. */
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
			vma = next;
			next = (struct vm_area_struct *)mas_find(mas, ceiling - 1);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	} while (vma);
}

/*
 * Maps one raw page frame at addr in an area of page frames without page
 * records of their own to count (VM_PFNMAP): the entry is marked special,
 * so unmapping and fork never take or drop a page reference for it.
 */
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	struct mm_struct *mm = vma->vm_mm;
	pmd_t *pmd = walk_alloc_pmd(mm, addr);

	if (!pmd || (pmd_none(*pmd) && __pte_alloc(mm, pmd)))
		return VM_FAULT_OOM;
	SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
	pte_t *pte = pte_of(pmd, addr);
	if (pte_none(ptep_get(pte)))
		set_pte(pte, pte_mkspecial(pfn_pte(pfn, vma->vm_page_prot)));
	return VM_FAULT_NOPAGE;
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details)
{
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, vma->vm_mm);
	unmap_single_vma(&tlb, vma, address, address + size, details);
	tlb_finish_mmu(&tlb);
}

/*
 * Takes pages [start, start + nr) of a file out of every process that maps
 * them; with even_cows the private copies made of them go too (truncation).
 */
void unmap_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long nr,
			 bool even_cows)
{
	struct zap_details details = {nullptr, even_cows};
	unsigned long first = start, last = start + nr - 1;
	if (last < first) /* the range runs to the end of the file */
		last = ULONG_MAX;
	i_mmap_lock_read(mapping);
	if (mapping_mapped(mapping))
		unmap_mapping_range_tree(&mapping->i_mmap, first, last, &details);
	i_mmap_unlock_read(mapping);
}

/* The same in bytes: holelen 0 means up to the end of the file. */
void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin,
			 loff_t const holelen, int even_cows)
{
	unsigned long hba = (unsigned long)holebegin >> PAGE_SHIFT;
	unsigned long hlen = ((unsigned long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		       unsigned long end, unsigned long cp_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	pgprot_t newprot = vma->vm_page_prot;
	long pages = 0;

	for (unsigned long next, addr = start; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);
		pmd_t *pmd = walk_pmd(mm, addr);
		if (!pmd || pmd_none(*pmd))
			continue;
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		for (unsigned long a = addr; a < next; a += PAGE_SIZE) {
			pte_t *ptep = pte_of(pmd, a);
			pte_t old = ptep_get(ptep);
			if (!pte_user_present(old))
				continue;
			pte_t pte = pte_modify(old, newprot);
			/*
			 * A private page may be written in place only when this
			 * address space holds it alone and it was dirtied already.
			 */
			if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && (vma->vm_flags & VM_WRITE) &&
			    !pte_write(pte) && pte_present(pte) && pte_dirty(pte)) {
				struct page *page = vm_normal_page(vma, a, pte);
				if ((vma->vm_flags & VM_SHARED) ||
				    (page && PageAnon(page) && wp_can_reuse_anon(page)))
					pte = pte_mkwrite(pte);
			}
			if (pte_same(pte, old))
				continue;
			set_pte(ptep, pte);
			pages++;
		}
	}
	if (pages)
		flush_tlb_mm_range(mm, start, end, PAGE_SHIFT, false);
	return pages;
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks, bool for_stack)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long moved = 0;

	if (!len)
		return 0;
	for (; moved < len; moved += PAGE_SIZE) {
		unsigned long from = old_addr + moved, to = new_addr + moved;
		pmd_t *src = walk_pmd(mm, from);
		if (!src || pmd_none(*src)) {
			/* Skip to the next table: nothing is mapped up to there. */
			unsigned long skip = pmd_addr_end(from, old_addr + len) - from;
			moved += skip - PAGE_SIZE;
			continue;
		}
		pte_t *sp = pte_of(src, from);
		if (pte_none(ptep_get(sp)))
			continue;
		pmd_t *dst = walk_alloc_pmd(mm, to);
		if (!dst || (pmd_none(*dst) && __pte_alloc(mm, dst)))
			break;
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		pte_t pte = ptep_get_and_clear(sp);
		set_pte(pte_of(dst, to), pte);
		if (pte_user_present(pte)) {
			struct page *page = vm_normal_page(vma, from, pte);
			/* Anonymous pages record where they are mapped. */
			if (page && PageAnon(page))
				page->index = vma_pgoff_of(new_vma, to);
		}
	}
	flush_tlb_mm_range(mm, old_addr, old_addr + len, PAGE_SHIFT, false);
	return moved > len ? len : moved;
}

} // extern "C"

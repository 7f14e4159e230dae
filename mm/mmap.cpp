/*
 * Creating mappings: mmap, brk, stack growth, kernel-provided special
 * mappings, and the search for a free range of addresses.
 */
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/process.h>
#include <kavro/percpu_counter.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <asm/pgtable.h>

#include "vma_internal.h"

extern "C" {
/* A grow-down stack keeps this much free room below it (256 pages). */
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;
/* The lowest address a user mapping may take. */
unsigned long mmap_min_addr = 65536;
}

namespace {

unsigned long calc_vm_prot_bits(unsigned long prot)
{
	return prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
	unsigned long vm = 0;
	if (flags & MAP_GROWSDOWN)
		vm |= VM_GROWSDOWN;
	if (flags & MAP_LOCKED)
		vm |= VM_LOCKED;
	if (flags & MAP_SYNC)
		vm |= VM_SYNC;
	if (flags & MAP_STACK)
		vm |= VM_NOHUGEPAGE;
	return vm;
}

bool accountable_mapping(vm_flags_t vm_flags)
{
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

/* Pages of [start, end) that existing areas already cover, and of those the charged ones. */
void count_overlap(struct mm_struct *mm, unsigned long start, unsigned long end,
		   unsigned long *pages, unsigned long *accounted)
{
	*pages = *accounted = 0;
	MA_STATE(mas, &mm->mm_mt, start, start);
	struct vm_area_struct *vma;
	while ((vma = (struct vm_area_struct *)mas_find(&mas, end - 1))) {
		unsigned long n = (kmin(end, vma->vm_end) - kmax(start, vma->vm_start)) >> PAGE_SHIFT;
		*pages += n;
		if (vma->vm_flags & VM_ACCOUNT)
			*accounted += n;
	}
}

const struct vm_operations_struct special_mapping_vmops = {
	.close = [](struct vm_area_struct *vma) {
		auto *sm = (const struct vm_special_mapping *)vma->vm_private_data;
		if (sm->close)
			sm->close(sm, vma);
	},
	.may_split = [](struct vm_area_struct *, unsigned long) -> int { return -EINVAL; },
	.mremap = [](struct vm_area_struct *vma) -> int {
		auto *sm = (const struct vm_special_mapping *)vma->vm_private_data;
		return sm->mremap ? sm->mremap(sm, vma) : 0;
	},
	.fault = [](struct vm_fault *vmf) -> vm_fault_t {
		struct vm_area_struct *vma = vmf->vma;
		auto *sm = (const struct vm_special_mapping *)vma->vm_private_data;
		if (sm->fault)
			return sm->fault(sm, vma, vmf);
		unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
		struct page **pages = sm->pages;
		for (; pgoff && *pages; pgoff--)
			pages++;
		if (!pages || !*pages)
			return VM_FAULT_SIGBUS;
		get_page(*pages);
		vmf->page = *pages;
		return 0;
	},
	.name = [](struct vm_area_struct *vma) -> const char * {
		return ((const struct vm_special_mapping *)vma->vm_private_data)->name;
	},
};

} // namespace

extern "C" {

/* Shared anonymous memory is shmem's; its set-up gives the area a file. */
int shmem_zero_setup(struct vm_area_struct *vma);

/* The commit counter every mapping charge goes through. */
void mmap_init(void)
{
	if (percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL))
		panic("Failed to allocate the committed-memory counter");
}

bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	if (vma->vm_flags & VM_UFFD_WP)
		return true;
	return false;
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	vm_flags_t flags = vma->vm_flags;
	pgprot_t prot = pgprot_modify(vma->vm_page_prot, vm_get_page_prot(flags));
	if (vma_wants_writenotify(vma, prot))
		prot = pgprot_modify(prot, vm_get_page_prot(flags & ~VM_SHARED));
	WRITE_ONCE(vma->vm_page_prot.pgprot, prot.pgprot);
}

/* No address-space or data limits are kept per task yet: nothing refuses growth. */
bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages)
{
	return mm->total_vm + npages >= mm->total_vm;
}

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	return true;
}

/* The gap search over the area tree. */
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	unsigned long length = info->length + info->align_mask + info->start_gap;
	if (length < info->length)
		return -ENOMEM;
	unsigned long low = kmax(info->low_limit, mmap_min_addr);
	unsigned long high = info->high_limit;

	if (!(info->flags & VM_UNMAPPED_AREA_TOPDOWN)) {
		for (;;) {
			if (high <= low || high - low < length)
				return -ENOMEM;
			MA_STATE(mas, &mm->mm_mt, 0, 0);
			if (mas_empty_area(&mas, low, high - 1, length))
				return -ENOMEM;
			unsigned long gap = mas.index + info->start_gap;
			gap += (info->align_offset - gap) & info->align_mask;
			struct vm_area_struct *next = find_vma(mm, mas.last + 1);
			if (mas.last + 1 == 0)
				next = nullptr;
			if (next && (next->vm_flags & VM_STARTGAP_FLAGS)) {
				if (vm_start_gap(next) < gap + length - 1) {
					low = next->vm_end;
					continue;
				}
			} else {
				struct vm_area_struct *prev = nullptr;
				find_vma_prev(mm, mas.index, &prev);
				if (prev && vm_end_gap(prev) > gap) {
					low = prev->vm_end;
					continue;
				}
			}
			return gap;
		}
	}
	for (;;) {
		if (high <= low || high - low < length)
			return -ENOMEM;
		MA_STATE(mas, &mm->mm_mt, 0, 0);
		if (mas_empty_area_rev(&mas, low, high - 1, length))
			return -ENOMEM;
		unsigned long gap = mas.last + 1 - info->length;
		gap -= (gap - info->align_offset) & info->align_mask;
		struct vm_area_struct *next = find_vma(mm, mas.last + 1);
		if (next && (next->vm_flags & VM_STARTGAP_FLAGS)) {
			if (vm_start_gap(next) <= mas.last) {
				high = vm_start_gap(next);
				continue;
			}
		} else {
			struct vm_area_struct *prev = nullptr;
			find_vma_prev(mm, mas.index, &prev);
			if (prev && vm_end_gap(prev) > gap) {
				high = prev->vm_start;
				continue;
			}
		}
		return gap;
	}
}

unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *filp,
					   unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags,
					   vm_flags_t vm_flags)
{
	if (test_bit(MMF_TOPDOWN, &mm->flags))
		return arch_get_unmapped_area_topdown(filp, addr, len, pgoff, flags, vm_flags);
	return arch_get_unmapped_area(filp, addr, len, pgoff, flags, vm_flags);
}

unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr,
				   unsigned long len, unsigned long pgoff, unsigned long flags)
{
	return mm_get_unmapped_area_vmflags(mm, file, addr, len, pgoff, flags, 0);
}

unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	if (len > TASK_ADDRESS_LIMIT)
		return -ENOMEM;
	if (!file)
		pgoff = 0;
	addr = mm_get_unmapped_area_vmflags(current->mm, file, addr, len, pgoff, flags, vm_flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > TASK_ADDRESS_LIMIT - len)
		return -ENOMEM;
	if (offset_in_page(addr))
		return -EINVAL;
	return addr;
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  vm_flags_t vm_flags, unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = addr + len, pages = len >> PAGE_SHIFT;
	unsigned long overlap, overlap_acct, charged = 0;

	count_overlap(mm, addr, end, &overlap, &overlap_acct);
	if (!may_expand_vm(mm, vm_flags, pages - overlap))
		return -ENOMEM;
	if (accountable_mapping(vm_flags) && !(file && (vm_flags & VM_HUGETLB))) {
		charged = pages - overlap_acct;
		if (charged && __vm_enough_memory(mm, (long)charged, 1))
			return -ENOMEM;
		vm_flags |= VM_ACCOUNT;
	}
	/* The old mappings of the range go first. */
	if (overlap) {
		int err = do_vmi_align_munmap(mm, addr, end, false);
		if (err) {
			if (charged)
				vm_unacct_memory((long)charged);
			return err;
		}
		if (overlap_acct)
			/* Their charge was returned by the unmap; take it again for the new area. */
			if (__vm_enough_memory(mm, (long)overlap_acct, 1)) {
				if (charged)
					vm_unacct_memory((long)charged);
				return -ENOMEM;
			}
	}

	struct vm_area_struct *vma = nullptr;
	if (!file && !(vm_flags & VM_SHARED))
		vma = vma_merge_new_range(mm, addr, end, vm_flags, nullptr, pgoff, nullptr);
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma)
			goto unacct;
		vma->vm_start = addr;
		vma->vm_end = end;
		vma->vm_flags = vm_flags;
		vma->vm_page_prot = vm_get_page_prot(vm_flags);
		vma->vm_pgoff = pgoff;
		if (file) {
			vma->vm_file = get_file(file);
			int err = file->f_op->mmap ? file->f_op->mmap(file, vma) : -ENODEV;
			if (err) {
				fput(file);
				vm_area_free(vma);
				if (charged + overlap_acct)
					vm_unacct_memory((long)(charged + overlap_acct));
				return err;
			}
			vm_flags = vma->vm_flags;
		} else if (vm_flags & VM_SHARED) {
			int err = shmem_zero_setup(vma);
			if (err) {
				vm_area_free(vma);
				if (charged + overlap_acct)
					vm_unacct_memory((long)(charged + overlap_acct));
				return err;
			}
		}
		if (vma_link(mm, vma)) {
			if (vma->vm_ops && vma->vm_ops->close)
				vma->vm_ops->close(vma);
			if (vma->vm_file)
				fput(vma->vm_file);
			vm_area_free(vma);
			goto unacct;
		}
	}

	vm_stat_account(mm, vm_flags, (long)pages);
	if (vm_flags & VM_LOCKED) {
		if (vm_flags & VM_SPECIAL_MASK)
			vma->vm_flags &= ~VM_LOCKED_MASK;
		else
			mm->locked_vm += pages;
	}
	vma->vm_flags |= VM_SOFTDIRTY;
	vma_set_page_prot(vma);
	return addr;

unacct:
	if (charged + overlap_acct)
		vm_unacct_memory((long)(charged + overlap_acct));
	return -ENOMEM;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flags, vm_flags_t vm_flags,
		      unsigned long pgoff, unsigned long *populate, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;

	*populate = 0;
	if (!len)
		return -EINVAL;
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	vm_flags |= calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags |
		    VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

	unsigned long type = flags & MAP_TYPE_MASK;
	if (file) {
		if (type == MAP_SHARED) {
			flags &= LEGACY_MAP_MASK;
			type = MAP_SHARED_STRICT;
		}
		switch (type) {
		case MAP_SHARED_STRICT:
			if (flags & ~(LEGACY_MAP_MASK | MAP_SHARED_STRICT))
				return -EOPNOTSUPP;
			if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
				return -EACCES;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(file->f_mode & FMODE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			fallthrough;
		case MAP_PRIVATE:
			if (!(file->f_mode & FMODE_READ))
				return -EACCES;
			if (!file->f_op->mmap)
				return -ENODEV;
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
	} else {
		switch (type) {
		case MAP_SHARED:
		case MAP_SHARED_STRICT:
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_PRIVATE_DROPPABLE:
			if ((flags & (MAP_LOCKED | MAP_HUGETLB)) || (vm_flags & VM_GROWSDOWN))
				return -EINVAL;
			vm_flags |= VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_NORESERVE;
			fallthrough;
		case MAP_PRIVATE:
			break;
		default:
			return -EINVAL;
		}
	}

	addr = __get_unmapped_area(file, addr, len, pgoff, flags, vm_flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, addr, addr + len))
		return -EEXIST;
	if ((vm_flags & VM_LOCKED) && !mlock_future_ok(mm, vm_flags, len))
		return -EAGAIN;
	if (!file && !(vm_flags & VM_SHARED))
		pgoff = addr >> PAGE_SHIFT;
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, nullptr);
	mmap_write_unlock(mm);
	if (populate && !IS_ERR_VALUE(ret))
		(void)__mm_populate(ret, populate, 1);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flag, unsigned long offset)
{
	if (offset + PAGE_ALIGN(len) < offset)
		return -EINVAL;
	if (offset_in_page(offset))
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
		if (flags & MAP_HUGETLB) {
			fput(file);
			return -EINVAL;
		}
	} else if (flags & MAP_HUGETLB) {
		/* No huge-page pools exist to back the mapping. */
		return -ENOMEM;
	}
	unsigned long ret = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	if (file)
		fput(file);
	return ret;
}

long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long off)
{
	if (offset_in_page(off))
		return -EINVAL;
	return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}

/* brk: the heap is one anonymous area that grows and shrinks at its end. */
static int do_brk_flags(struct mm_struct *mm, unsigned long addr, unsigned long len,
			unsigned long flags)
{
	if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (__vm_enough_memory(mm, (long)(len >> PAGE_SHIFT), 1))
		return -ENOMEM;
	flags |= VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
	unsigned long pgoff = addr >> PAGE_SHIFT;
	struct vm_area_struct *vma =
		vma_merge_new_range(mm, addr, addr + len, flags, nullptr, pgoff, nullptr);
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma)
			goto unacct;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = pgoff;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		if (vma_link(mm, vma)) {
			vm_area_free(vma);
			goto unacct;
		}
	}
	mm->total_vm += len >> PAGE_SHIFT;
	mm->data_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	vma->vm_flags |= VM_SOFTDIRTY;
	return 0;
unacct:
	vm_unacct_memory((long)(len >> PAGE_SHIFT));
	return -ENOMEM;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if ((flags & ~VM_EXEC) != 0)
		return -EINVAL;
	unsigned long len = PAGE_ALIGN(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long got = __get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED, 0);
	int ret = IS_ERR_VALUE(got) ? (int)got : 0;
	if (!ret) {
		/* The range is the caller's: whatever was mapped there goes. */
		ret = do_vmi_align_munmap(mm, addr, addr + len, false);
		if (!ret)
			ret = do_brk_flags(mm, addr, len, flags);
	}
	mmap_write_unlock(mm);
	if (!ret && (mm->def_flags & VM_LOCKED))
		(void)__mm_populate(addr, len, 1);
	return ret;
}

unsigned long do_brk_syscall(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long origbrk = mm->brk;
	unsigned long min_brk = mm->start_brk;
	if (brk < min_brk)
		goto out;
	{
		unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk);
		if (oldbrk == newbrk) {
			mm->brk = brk;
			goto out;
		}
		if (brk <= mm->brk) {
			/* Shrinking always succeeds: the pages above the new end go. */
			mm->brk = brk;
			if (do_vmi_align_munmap(mm, newbrk, oldbrk, false))
				mm->brk = origbrk;
			goto out;
		}
		/* Growing must leave the guard gap below the next area. */
		struct vm_area_struct *next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
			goto out;
		if (newbrk > TASK_SIZE_MAX)
			goto out;
		if (do_brk_flags(mm, oldbrk, newbrk - oldbrk, 0) < 0)
			goto out;
		mm->brk = brk;
	}
out:
	unsigned long ret = mm->brk;
	mmap_write_unlock(mm);
	return ret;
}

long sys_brk(unsigned long brk)
{
	return (long)do_brk_syscall(brk);
}

/* Stack growth: a grow-down area extends to a fault just below it. */
int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	struct vm_area_struct *prev = nullptr;
	find_vma_prev(mm, vma->vm_start, &prev);
	/* The guard gap applies to the area below unless it grows down too. */
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && vma_is_accessible(prev) &&
	    address - prev->vm_end < stack_guard_gap)
		return -ENOMEM;
	if (prev && address < prev->vm_end)
		return -ENOMEM;
	if (address >= vma->vm_start)
		return 0;
	unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
	if (grow > vma->vm_pgoff)
		return -ENOMEM;
	if (!may_expand_vm(mm, vma->vm_flags, grow))
		return -ENOMEM;
	// A fault far below the stack is a stray access, not growth.
	if (vma->vm_end - address > rlimit(RLIMIT_STACK))
		return -ENOMEM;
	if ((vma->vm_flags & VM_LOCKED) && !capable(CAP_IPC_LOCK) &&
	    ((mm->locked_vm + grow) << PAGE_SHIFT) > rlimit(RLIMIT_MEMLOCK))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, (long)grow, 1))
		return -ENOMEM;
	MA_STATE(mas, &mm->mm_mt, address, vma->vm_end - 1);
	if (mas_store_gfp(&mas, vma, GFP_KERNEL)) {
		if (vma->vm_flags & VM_ACCOUNT)
			vm_unacct_memory((long)grow);
		return -ENOMEM;
	}
	vma_start_write(vma);
	{
		RmapRangeChange rc(vma);
		vma->vm_start = address;
		vma->vm_pgoff -= grow;
	}
	if (vma->vm_flags & VM_LOCKED)
		mm->locked_vm += grow;
	vm_stat_account(mm, vma->vm_flags, (long)grow);
	return 0;
}

int expand_stack_locked(struct vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (expand_stack_locked(vma, addr))
		return nullptr;
	return vma;
}

/* For callers holding the read lock: returns with the read lock held, or none and no lock. */
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_unlock(mm);
	if (mmap_write_lock_killable(mm))
		return nullptr;
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->vm_start <= addr)
		goto success;
	if (vma && !expand_downwards(vma, addr))
		goto success;
	mmap_write_unlock(mm);
	return nullptr;
success:
	mmap_write_downgrade(mm);
	return vma;
}

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address,
					    struct pt_regs *regs)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, address);
	if (vma && vma->vm_start <= address)
		return vma;
	if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
		mmap_read_unlock(mm);
		return nullptr;
	}
	return expand_stack(mm, address);
}

/* Areas carry no locks of their own: every fault takes the mmap lock. */
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address)
{
	return nullptr;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *spec)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND | VM_SOFTDIRTY;
	vma->vm_flags &= ~VM_LOCKED_MASK;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = &special_mapping_vmops;
	vma->vm_private_data = (void *)spec;
	if (insert_vm_struct(mm, vma)) {
		vm_area_free(vma);
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	}
	vma->vm_pgoff = 0;
	vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
	return vma;
}

bool vma_is_special_mapping(const struct vm_area_struct *vma,
			    const struct vm_special_mapping *sm)
{
	return vma->vm_private_data == sm && vma->vm_ops == &special_mapping_vmops;
}

} // extern "C"

// Where the mappings of a 64-bit process go: top-down from below the
// stack (with room for the stack to grow and a random shift), or
// bottom-up from a third of the address space in the legacy layout.

#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/random.h>
#include <kavro/sched.h>

extern "C" {
int mmap_rnd_bits = 28;
int mmap_rnd_compat_bits = 8;
int sysctl_legacy_va_layout;
}

namespace {

constexpr unsigned long SIZE_128M = 128UL << 20;
constexpr unsigned long STACK_RND_MASK_64 = 0x3fffff; /* in pages */

bool randomize_va_space()
{
	return current->flags & PF_RANDOMIZE;
}

unsigned long mmap_rnd(int bits)
{
	if (!randomize_va_space())
		return 0;
	return (get_random_long() & ((1UL << bits) - 1)) << PAGE_SHIFT;
}

bool mmap_is_legacy()
{
	return sysctl_legacy_va_layout != 0;
}

unsigned long stack_maxrandom_size(unsigned long task_size)
{
	return randomize_va_space() ? STACK_RND_MASK_64 << PAGE_SHIFT : 0;
}

unsigned long mmap_base(unsigned long rnd, unsigned long task_size, unsigned long stack_limit)
{
	unsigned long gap = stack_limit;
	unsigned long pad = stack_maxrandom_size(task_size) + stack_guard_gap;
	if (gap + pad > gap)
		gap += pad;
	unsigned long gap_min = SIZE_128M, gap_max = (task_size / 6) * 5;
	if (gap < gap_min)
		gap = gap_min;
	else if (gap > gap_max)
		gap = gap_max;
	return PAGE_ALIGN(task_size - gap - rnd);
}

} // namespace

extern "C" {

unsigned long task_size_64bit(int full_addr_space)
{
	return full_addr_space ? TASK_SIZE_MAX : DEFAULT_MAP_WINDOW;
}

unsigned long arch_mmap_rnd(void)
{
	return mmap_rnd(mmap_rnd_bits);
}

void arch_pick_mmap_layout(struct mm_struct *mm, struct rlimit *rlim_stack)
{
	bool legacy = mmap_is_legacy();
	if (legacy)
		clear_bit(MMF_TOPDOWN, &mm->flags);
	else
		set_bit(MMF_TOPDOWN, &mm->flags);
	unsigned long rnd = arch_mmap_rnd();
	mm->mmap_legacy_base = TASK_MMAP_BASE + rnd;
	mm->mmap_base = legacy ? mm->mmap_legacy_base : mmap_base(rnd, DEFAULT_MAP_WINDOW, _STK_LIM);
}

unsigned long get_mmap_base(int is_legacy)
{
	struct mm_struct *mm = current->mm;
	return is_legacy ? mm->mmap_legacy_base : mm->mmap_base;
}

bool mmap_address_hint_valid(unsigned long addr, unsigned long len)
{
	if (TASK_SIZE_MAX - len < addr)
		return false;
	return (addr > DEFAULT_MAP_WINDOW) == (addr + len > DEFAULT_MAP_WINDOW);
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;
	if (flags & MAP_FIXED)
		return addr;
	if (len > TASK_SIZE_MAX - mmap_min_addr)
		return -ENOMEM;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		struct vm_area_struct *prev = nullptr;
		struct vm_area_struct *vma = find_vma_prev(mm, addr, &prev);
		if (TASK_SIZE_MAX - len >= addr && addr >= mmap_min_addr &&
		    (!vma || addr + len <= vm_start_gap(vma)) && (!prev || addr >= vm_end_gap(prev)))
			return addr;
	}
	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.low_limit = get_mmap_base(1);
	info.high_limit = DEFAULT_MAP_WINDOW;
	info.start_gap = (vm_flags & VM_SHADOWSTACK) ? PAGE_SIZE : 0;
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;
	if (len > TASK_SIZE_MAX)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (mmap_address_hint_valid(addr, len)) {
			struct vm_area_struct *prev = nullptr;
			struct vm_area_struct *vma = find_vma_prev(mm, addr, &prev);
			if (addr >= mmap_min_addr && (!vma || addr + len <= vm_start_gap(vma)) &&
			    (!prev || addr >= vm_end_gap(prev)))
				return addr;
		}
	}
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = get_mmap_base(0);
	info.start_gap = (vm_flags & VM_SHADOWSTACK) ? PAGE_SIZE : 0;
	addr = vm_unmapped_area(&info);
	if (!offset_in_page(addr))
		return addr;
	/* No room below the base: fall back to the bottom-up search. */
	return arch_get_unmapped_area(filp, 0, len, pgoff, flags, vm_flags);
}

} // extern "C"

// Mapping the vDSO: the image carried in the kernel, patched once at boot
// for this CPU, mapped with its "[vvar]" data pages into every new 64-bit
// program, and found again through the address-space context.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/vdso_datapage.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>
#include <asm/alternative.h>
#include <asm/vdso.h>

extern "C" {
extern struct vdso_data_page __vvar_page;
}

namespace {

unsigned int vdso64_enabled = 1;

vm_fault_t vdso_fault(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
		      struct vm_fault *vmf)
{
	const struct vdso_image *image = vma->vm_mm->context.vdso_image;

	if (!image || (vmf->pgoff << PAGE_SHIFT) >= image->size)
		return VM_FAULT_SIGBUS;
	// The image is part of the kernel's own data and is never freed: the
	// reference only keeps the page's count balanced with the unmap.
	struct page *page = pfn_to_page(PHYS_PFN(__pa_symbol((u8 *)image->data +
							     (vmf->pgoff << PAGE_SHIFT))));
	get_page(page);
	vmf->page = page;
	return 0;
}

// Moving the code keeps the address the kernel and the auxiliary vector
// know it by in step.
int vdso_mremap(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma)
{
	new_vma->vm_mm->context.vdso = (void *)new_vma->vm_start;
	return 0;
}

vm_fault_t vvar_fault(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
		      struct vm_fault *vmf)
{
	const struct vdso_image *image = vma->vm_mm->context.vdso_image;

	if (!image)
		return VM_FAULT_SIGBUS;
	long sym_offset = (long)(vmf->pgoff << PAGE_SHIFT) + image->sym_vvar_start;
	if (sym_offset == 0)
		return VM_FAULT_SIGBUS;
	if (sym_offset == image->sym_vvar_page)
		return vmf_insert_pfn(vma, vmf->address, PHYS_PFN(__pa_symbol(&__vvar_page)));
	// The paravirtual and Hyper-V clock pages exist only under those
	// hypervisors' clocks, which no clocksource here uses; the namespace
	// slot only inside a time namespace, which this kernel has none of.
	return VM_FAULT_SIGBUS;
}

const struct vm_special_mapping vdso_mapping = {
	.name = "[vdso]",
	.pages = nullptr,
	.fault = vdso_fault,
	.mremap = vdso_mremap,
	.close = nullptr,
};

const struct vm_special_mapping vvar_mapping = {
	.name = "[vvar]",
	.pages = nullptr,
	.fault = vvar_fault,
	.mremap = nullptr,
	.close = nullptr,
};

// Maps the data pages and the code above them near addr (0: where the
// address space puts new mappings). Called with the mmap lock held.
int map_vdso_locked(struct mm_struct *mm, const struct vdso_image *image, unsigned long addr)
{
	unsigned long len = image->size - image->sym_vvar_start;

	addr = mm_get_unmapped_area(mm, nullptr, addr, len, 0, 0);
	if (IS_ERR_VALUE(addr))
		return (int)(long)addr;

	unsigned long text_start = addr - image->sym_vvar_start;
	// May-write lets a debugger make private copies of code pages to
	// plant breakpoints; the pages themselves stay read-only.
	struct vm_area_struct *vma = _install_special_mapping(
		mm, text_start, image->size, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
		&vdso_mapping);
	if (IS_ERR(vma))
		return (int)PTR_ERR(vma);

	vma = _install_special_mapping(mm, addr, -image->sym_vvar_start,
				       VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP,
				       &vvar_mapping);
	if (IS_ERR(vma)) {
		do_munmap(mm, text_start, image->size, nullptr);
		return (int)PTR_ERR(vma);
	}

	mm->context.vdso = (void *)text_start;
	mm->context.vdso_image = image;
	return 0;
}

int map_vdso(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = current->mm;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = map_vdso_locked(mm, image, addr);
	mmap_write_unlock(mm);
	return ret;
}

void __init init_vdso_image(const struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);
	// Every process then maps code already specialised for this CPU.
	apply_alternatives((struct alt_instr *)((u8 *)image->data + image->alt),
			   (struct alt_instr *)((u8 *)image->data + image->alt + image->alt_len));
}

int __init init_vdso_image_64(void)
{
	init_vdso_image(&vdso_image_64);
	return 0;
}
subsys_initcall(init_vdso_image_64);

int __init vdso_setup(char *s)
{
	unsigned long v;

	if (kstrtoul(s, 0, &v) == 0)
		vdso64_enabled = v != 0;
	return 1;
}
__setup("vdso=", vdso_setup);

} // namespace

extern "C" {

int arch_setup_additional_pages(struct kavro_binprm *bprm, int uses_interp)
{
	if (!vdso64_enabled)
		return 0;
	return map_vdso(&vdso_image_64, 0);
}

int map_vdso_once(const struct vdso_image *image, unsigned long addr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	// Only one vDSO per address space: the kernel tracks one address.
	VMA_ITERATOR(vmi, mm, 0);
	while ((vma = (struct vm_area_struct *)mas_find(&vmi.mas, ULONG_MAX))) {
		if (vma_is_special_mapping(vma, &vdso_mapping) ||
		    vma_is_special_mapping(vma, &vvar_mapping)) {
			mmap_write_unlock(mm);
			return -EEXIST;
		}
	}
	int ret = map_vdso_locked(mm, image, addr);
	mmap_write_unlock(mm);
	return ret;
}

// An exception on an instruction the image lists in its table resumes at
// the listed fix-up with the trap's facts in di, si and dx.
bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			  unsigned long fault_addr)
{
	if (trapnr == 1 || trapnr == 3) /* debug and breakpoint traps are the debugger's */
		return false;
	struct mm_struct *mm = current->mm;
	if (!mm || !mm->context.vdso || !mm->context.vdso_image)
		return false;
	const struct vdso_image *image = mm->context.vdso_image;
	unsigned long base = (unsigned long)mm->context.vdso + image->extable_base;
	auto *extable = (const struct vdso_exception_table_entry *)image->extable;
	unsigned int nr = image->extable_len / sizeof(*extable);

	for (unsigned int i = 0; i < nr; i++) {
		if (regs->ip == base + extable[i].insn) {
			regs->ip = base + extable[i].fixup;
			regs->di = trapnr;
			regs->si = error_code;
			regs->dx = fault_addr;
			return true;
		}
	}
	return false;
}

} // extern "C"

// Local descriptor tables: the per-process segment table user programs
// define with modify_ldt. A table is never changed in place: a write
// builds a new one, publishes it, makes every CPU running the process load
// it, and only then frees the old one. Forks copy it; the address space's
// end frees it.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/mutex.h>
#include <kavro/percpu-defs.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <asm/desc_defs.h>
#include <asm/ldt.h>
#include <asm/mmu.h>
#include <asm/segment.h>

extern "C" {
extern struct gdt_page gdt_page;
}

#define DESC_LDT 0x2

namespace {

void set_ldt(const void *addr, unsigned int entries)
{
	if (!entries) {
		asm volatile("lldt %w0" ::"q"(0));
		return;
	}
	struct ldttss_desc d = make_ldttss_desc((unsigned long)addr, DESC_LDT,
						entries * LDT_ENTRY_SIZE - 1);
	__builtin_memcpy(&this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_LDT], &d, sizeof(d));
	asm volatile("lldt %w0" ::"q"(GDT_ENTRY_LDT * 8));
}

// A table of at most a page is one zeroed page; a larger one is virtually
// contiguous, exactly as long as its entries.
struct ldt_struct *alloc_ldt_struct(unsigned int num_entries)
{
	if (num_entries > LDT_ENTRIES)
		return nullptr;
	auto *ldt = (struct ldt_struct *)kmalloc(sizeof(struct ldt_struct), GFP_KERNEL_ACCOUNT);
	if (!ldt)
		return nullptr;
	unsigned long alloc_size = (unsigned long)num_entries * LDT_ENTRY_SIZE;
	if (alloc_size > PAGE_SIZE)
		ldt->entries = (struct desc_struct *)vzalloc(alloc_size);
	else
		ldt->entries = (struct desc_struct *)get_zeroed_page(GFP_KERNEL_ACCOUNT);
	if (!ldt->entries) {
		kfree(ldt);
		return nullptr;
	}
	ldt->nr_entries = num_entries;
	ldt->slot = -1;
	return ldt;
}

void free_ldt_struct(struct ldt_struct *ldt)
{
	if (!ldt)
		return;
	if ((unsigned long)ldt->nr_entries * LDT_ENTRY_SIZE > PAGE_SIZE)
		vfree(ldt->entries);
	else
		free_page((unsigned long)ldt->entries);
	kfree(ldt);
}

// Data segment registers that select an LDT entry were loaded from the
// old table: reload them from the new one (a cleared entry leaves the
// null selector).
void refresh_ldt_segments(void)
{
	unsigned short sel;

	savesegment(ds, sel);
	if (sel & SEGMENT_TI_MASK)
		loadsegment(ds, sel);
	savesegment(es, sel);
	if (sel & SEGMENT_TI_MASK)
		loadsegment(es, sel);
}

void flush_ldt(void *info)
{
	auto *mm = (struct mm_struct *)info;

	if (current->active_mm != mm)
		return;
	load_mm_ldt(mm);
	refresh_ldt_segments();
}

// Publishes the new table and waits until no CPU running the address
// space still uses the old one.
void install_ldt(struct mm_struct *mm, struct ldt_struct *ldt)
{
	MutexGuard g(&mm->context.lock);
	smp_store_release(&mm->context.ldt, ldt);
	on_each_cpu_mask(mm_cpumask(mm), flush_ldt, mm, true);
}

long read_ldt(UserPtr<void> ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	long retval;

	down_read(&mm->context.ldt_usr_sem);
	struct ldt_struct *ldt = mm->context.ldt;
	if (!ldt) {
		retval = 0;
		goto out;
	}
	if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES)
		bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;
	{
		unsigned long entries_size = (unsigned long)ldt->nr_entries * LDT_ENTRY_SIZE;
		if (entries_size > bytecount)
			entries_size = bytecount;
		if (copy_to_user(ptr, ldt->entries, entries_size)) {
			retval = -EFAULT;
			goto out;
		}
		if (entries_size != bytecount &&
		    clear_user(UserPtr<void>::from_addr(ptr.addr() + entries_size), bytecount - entries_size)) {
			retval = -EFAULT;
			goto out;
		}
	}
	retval = (long)bytecount;
out:
	up_read(&mm->context.ldt_usr_sem);
	return retval;
}

// There is no default table: its 128 bytes read as zeros.
long read_default_ldt(UserPtr<void> ptr, unsigned long bytecount)
{
	if (bytecount > 128)
		bytecount = 128;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return (long)bytecount;
}

long write_ldt(UserPtr<void> ptr, unsigned long bytecount, int oldmode)
{
	struct mm_struct *mm = current->mm;
	struct user_desc ldt_info;
	struct desc_struct ldt;

	if (bytecount != sizeof(ldt_info))
		return -EINVAL;
	if (copy_from_user(&ldt_info, ptr, sizeof(ldt_info)))
		return -EFAULT;
	if (ldt_info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	// Conforming code segments only as not-present placeholders.
	if (ldt_info.contents == 3 && (oldmode || ldt_info.seg_not_present == 0))
		return -EINVAL;

	if ((oldmode && !ldt_info.base_addr && !ldt_info.limit) || LDT_empty(&ldt_info)) {
		memset(&ldt, 0, sizeof(ldt));
	} else {
		fill_ldt(&ldt, &ldt_info);
		if (oldmode)
			ldt.avl = 0;
	}

	if (down_write_killable(&mm->context.ldt_usr_sem))
		return -EINTR;

	struct ldt_struct *old_ldt = mm->context.ldt;
	unsigned int old_nr_entries = old_ldt ? old_ldt->nr_entries : 0;
	unsigned int new_nr_entries = ldt_info.entry_number + 1;
	if (new_nr_entries < old_nr_entries)
		new_nr_entries = old_nr_entries;

	long error = -ENOMEM;
	struct ldt_struct *new_ldt = alloc_ldt_struct(new_nr_entries);
	if (new_ldt) {
		if (old_ldt)
			memcpy(new_ldt->entries, old_ldt->entries, old_nr_entries * LDT_ENTRY_SIZE);
		new_ldt->entries[ldt_info.entry_number] = ldt;
		install_ldt(mm, new_ldt);
		free_ldt_struct(old_ldt);
		error = 0;
	}
	up_write(&mm->context.ldt_usr_sem);
	return error;
}

} // namespace

extern "C" {

void load_mm_ldt(struct mm_struct *mm)
{
	// One read: a writer may publish a new table at any time.
	struct ldt_struct *ldt = smp_load_acquire(&mm->context.ldt);

	if (ldt)
		set_ldt(ldt->entries, ldt->nr_entries);
	else
		set_ldt(nullptr, 0);
}

void switch_ldt(struct mm_struct *prev, struct mm_struct *next)
{
	// Most processes never have a table: then there is nothing to load.
	if ((prev && prev->context.ldt) || next->context.ldt)
		load_mm_ldt(next);
}

int ldt_dup_context(struct mm_struct *old_mm, struct mm_struct *mm)
{
	if (!old_mm)
		return 0;
	MutexGuard g(&old_mm->context.lock);
	if (!old_mm->context.ldt)
		return 0;
	struct ldt_struct *new_ldt = alloc_ldt_struct(old_mm->context.ldt->nr_entries);
	if (!new_ldt)
		return -ENOMEM;
	memcpy(new_ldt->entries, old_mm->context.ldt->entries,
	       new_ldt->nr_entries * LDT_ENTRY_SIZE);
	mm->context.ldt = new_ldt;
	return 0;
}

int arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
	return ldt_dup_context(oldmm, mm);
}

void destroy_context_ldt(struct mm_struct *mm)
{
	free_ldt_struct(mm->context.ldt);
	mm->context.ldt = nullptr;
}

} // extern "C"

SYSCALL_DEFINE3(modify_ldt, int, func, UserPtr<void>, ptr, unsigned long, bytecount)
{
	long ret = -ENOSYS;

	switch (func) {
	case 0:
		ret = read_ldt(ptr, bytecount);
		break;
	case 1:
		ret = write_ldt(ptr, bytecount, 1);
		break;
	case 2:
		ret = read_default_ldt(ptr, bytecount);
		break;
	case 0x11:
		ret = write_ldt(ptr, bytecount, 0);
		break;
	}
	// The call's result is an int: an error arrives zero-extended.
	return (unsigned int)ret;
}

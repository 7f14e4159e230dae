/*
 * The life of an address space: the kernel's own (init_mm), creation,
 * the copy made for fork, teardown when the last user leaves, and the
 * freeing of the structure when the last reference goes.
 */
#include <kavro/coredump.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <asm/pgtable.h>

#include "vma_internal.h"

/* The tree is changed only under the mmap lock, which also guards it. */
#define MM_MT_FLAGS (MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN)

extern "C" {

struct mm_struct init_mm = {
	.mm_mt = {{.ma_lock = __SPIN_LOCK_UNLOCKED(init_mm.mm_mt.ma_lock)}, MM_MT_FLAGS, nullptr},
	.pgd = swapper_pg_dir,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
};

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm.start_code = (unsigned long)start_code;
	init_mm.end_code = (unsigned long)end_code;
	init_mm.end_data = (unsigned long)end_data;
	init_mm.brk = (unsigned long)brk;
}

} // extern "C"

namespace {

struct kmem_cache *mm_cachep;

struct mm_struct *allocate_mm()
{
	if (!mm_cachep)
		// /proc/<pid>/auxv reads the saved auxiliary vector in place.
		mm_cachep = kmem_cache_create_usercopy(
			"mm_struct", sizeof(struct mm_struct), alignof(struct mm_struct), 0,
			offsetof(struct mm_struct, saved_auxv),
			sizeof(((struct mm_struct *)nullptr)->saved_auxv), nullptr);
	if (!mm_cachep)
		return nullptr;
	return (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
}

/* Fills a fresh structure; the caller copies what it inherits afterwards. */
struct mm_struct *mm_init(struct mm_struct *mm)
{
	mt_init_flags(&mm->mm_mt, MM_MT_FLAGS);
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	mmap_init_lock(mm);
	INIT_LIST_HEAD(&mm->mmlist);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->arg_lock);
	mm->map_count = 0;
	mm->mm_lock_seq = 0;
	atomic_long_set(&mm->pgtables_bytes, 0);
	for (auto &c : mm->rss_stat)
		atomic_long_set(&c, 0);
	atomic64_set(&mm->pinned_vm, 0);
	cpumask_clear(mm_cpumask(mm));
	mm->task_size = TASK_SIZE_MAX;
	if (mm_init_pgd(mm)) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	init_new_context(current, mm);
	return mm;
}

void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat[i]);
		if (x)
			pr_alert("BUG: Bad rss-counter state mm:%p type:%d val:%ld\n", mm, i, (long)x);
	}
	if (atomic_long_read(&mm->pgtables_bytes))
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n",
			 (long)atomic_long_read(&mm->pgtables_bytes));
}

} // namespace

extern "C" {

int mm_init_pgd(struct mm_struct *mm)
{
	mm->pgd = pgd_alloc(mm);
	return mm->pgd ? 0 : -ENOMEM;
}

unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;

// "coredump_filter=": the filter of the address spaces made for a kernel
// thread's first program (the nine bits of the per-process file).
static int __init coredump_filter_setup(char *s)
{
	default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & MMF_DUMP_FILTER_MASK;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	// The core-dump filter and dumpability carry over from the creating
	// program; a space made for a kernel thread's first exec starts with
	// the boot default.
	if (current->mm)
		mm->flags = READ_ONCE(current->mm->flags) & MMF_INIT_MASK;
	else
		mm->flags = default_dump_filter;
	return mm_init(mm);
}

/* The last reference: the structure goes (its tables went at exit_mmap). */
void __mmdrop(struct mm_struct *mm)
{
	WARN_ON_ONCE(mm == &init_mm);
	destroy_context(mm);
	pgd_free(mm, mm->pgd);
	check_mm(mm);
	kmem_cache_free(mm_cachep, mm);
}

void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

/* A kernel thread running on a borrowed address space holds it like any user
   of the structure, so the space outlives the task that lent it. */
void mmgrab_lazy_tlb(struct mm_struct *mm)
{
	mmgrab(mm);
}

/* Drops a lazy reference outside the scheduler (a kernel thread that
   borrowed a space and now loads another). */
void mmdrop_lazy_tlb(struct mm_struct *mm)
{
	mmdrop(mm);
}

/* Called by the scheduler after the switch, with the runqueue unlocked. */
void mmdrop_lazy_tlb_sched(struct mm_struct *mm)
{
	mmdrop(mm);
}

/* Removes every area and page of an address space whose last user left. */
void exit_mmap(struct mm_struct *mm)
{
	mmap_write_lock(mm);
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	struct vm_area_struct *vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX);
	if (!vma) {
		mmap_write_unlock(mm);
		return;
	}
	struct mmu_gather tlb;
	tlb_gather_mmu_fullmm(&tlb, mm);
	unmap_vmas(&tlb, &mas, vma, 0, ULONG_MAX, ULONG_MAX, true);
	/* Reverse-map walks reach into the tables about to go: out of their trees first. */
	mas_set(&mas, 0);
	while ((vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX))) {
		unlink_anon_vmas(vma);
		unlink_file_vma(vma);
	}
	free_pgd_range(&tlb, 0, TASK_SIZE_MAX, 0, 0);
	tlb_finish_mmu(&tlb);

	long nr_accounted = 0;
	mas_set(&mas, 0);
	while ((vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX))) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += (long)vma_pages(vma);
		vma->detached = true;
		mm->map_count--;
		remove_vma(vma, true);
	}
	if (nr_accounted)
		vm_unacct_memory(nr_accounted);
	__mt_destroy(&mm->mm_mt);
	mm->total_vm = mm->data_vm = mm->exec_vm = mm->stack_vm = mm->locked_vm = 0;
	mmap_write_unlock(mm);
}

void mmput(struct mm_struct *mm)
{
	if (!atomic_dec_and_test(&mm->mm_users))
		return;
	exit_mmap(mm);
	if (mm->exe_file) {
		fput(mm->exe_file);
		mm->exe_file = nullptr;
	}
	mmdrop(mm);
}

/*
 * Copies oldmm's areas into the fresh mm: each area is duplicated and
 * linked to the parent's anon_vmas; the private pages become shared and
 * write-protected on both sides (copy_page_range).
 */
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	int retval = 0;
	unsigned long charge = 0;

	mmap_write_lock(oldmm);
	mmap_write_lock(mm);
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;
	mm->locked_vm = 0;

	MA_STATE(old_mas, &oldmm->mm_mt, 0, 0);
	struct vm_area_struct *mpnt;
	while ((mpnt = (struct vm_area_struct *)mas_find(&old_mas, ULONG_MAX))) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
			continue;
		}
		if (mpnt->vm_flags & VM_ACCOUNT) {
			long len = (long)vma_pages(mpnt);
			if (__vm_enough_memory(oldmm, len, 1)) {
				retval = -ENOMEM;
				break;
			}
			charge += (unsigned long)len;
		}
		struct vm_area_struct *tmp = vm_area_dup(mpnt);
		if (!tmp) {
			retval = -ENOMEM;
			break;
		}
		tmp->vm_mm = mm;
		tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		tmp->vm_userfaultfd_ctx.ctx = nullptr;
		if (tmp->vm_flags & VM_WIPEONFORK) {
			/* The child starts with empty memory here. */
			tmp->anon_vma = nullptr;
		} else if (anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			retval = -ENOMEM;
			break;
		}
		{
			MA_STATE(mas, &mm->mm_mt, tmp->vm_start, tmp->vm_end - 1);
			if (mas_store_gfp(&mas, tmp, GFP_KERNEL)) {
				unlink_anon_vmas(tmp);
				vm_area_free(tmp);
				retval = -ENOMEM;
				break;
			}
			mm->map_count++;
			/* The child's area goes right after the parent's in the file's tree. */
			vma_link_file(tmp, mpnt);
		}
		if (tmp->vm_file)
			get_file(tmp->vm_file);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (!(tmp->vm_flags & VM_WIPEONFORK) && copy_page_range(tmp, mpnt)) {
			retval = -ENOMEM;
			break;
		}
	}
	mm->brk = oldmm->brk;
	mm->start_brk = oldmm->start_brk;
	mm->start_code = oldmm->start_code;
	mm->end_code = oldmm->end_code;
	mm->start_data = oldmm->start_data;
	mm->end_data = oldmm->end_data;
	mm->start_stack = oldmm->start_stack;
	mm->arg_start = oldmm->arg_start;
	mm->arg_end = oldmm->arg_end;
	mm->env_start = oldmm->env_start;
	mm->env_end = oldmm->env_end;
	mmap_write_unlock(mm);
	mmap_write_unlock(oldmm);
	return retval;
}

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm))
		return nullptr;
	mm->flags = oldmm->flags;
	mm->def_flags = oldmm->def_flags;
	mm->mmap_base = oldmm->mmap_base;
	mm->mmap_legacy_base = oldmm->mmap_legacy_base;
	mm->exe_file = oldmm->exe_file ? get_file(oldmm->exe_file) : nullptr;
	memcpy(mm->saved_auxv, oldmm->saved_auxv, sizeof(mm->saved_auxv));
	mm->context.vdso = oldmm->context.vdso;
	mm->context.flags = oldmm->context.flags;
	mm->context.vdso_image = oldmm->context.vdso_image;
	mm->owner = tsk;
	if (arch_dup_mmap(oldmm, mm) || dup_mmap(mm, oldmm)) {
		mmput(mm);
		return nullptr;
	}
	return mm;
}

} // extern "C"

/*
 * The address-space side of processes: sharing or copying it at clone,
 * letting it go at exit, whether others still use it, and the keys of
 * futexes in shared mappings.
 */
#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/mm.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/ptrace.h>

extern "C" {

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	struct mm_struct *oldmm = current->mm;

	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	// A kernel thread has none; it borrows whichever is loaded.
	if (!oldmm)
		return 0;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		tsk->mm = oldmm;
	} else {
		tsk->mm = dup_mm(tsk, oldmm);
		if (!tsk->mm)
			return -ENOMEM;
	}
	tsk->active_mm = tsk->mm;
	return 0;
}

void drop_mm(struct task_struct *tsk)
{
	mmput(tsk->mm);
	tsk->mm = tsk->active_mm = nullptr;
}

void exit_mm_drop(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	mmap_read_lock(mm);
	mmgrab(mm);
	task_lock(tsk);
	local_irq_disable();
	tsk->mm = nullptr;
	// The address space stays loaded until the next switch picks
	// another; it is only borrowed from here on.
	enter_lazy_tlb(mm, tsk);
	local_irq_enable();
	task_unlock(tsk);
	mmap_read_unlock(mm);
	mmput(mm);
}

// The task's own address space with a users reference, or NULL for a
// kernel thread or a task past the release of its address space.
struct mm_struct *get_task_mm(struct task_struct *task)
{
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD))
		mmget(mm);
	else
		mm = nullptr;
	task_unlock(task);
	return mm;
}

// The task's address space for a caller that wants to read or change it
// (mode as for ptrace_may_access): the caller's own always, another's
// only when the access rule allows; an error pointer for -EACCES, or for
// the error of an interrupted wait on the task's exec.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return (struct mm_struct *)ERR_PTR(err);
	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	return mm;
}

bool mm_has_other_users(struct mm_struct *mm)
{
	return atomic_read(&mm->mm_users) > 1;
}

// A futex in a shared mapping is its page and offset, so processes that
// map the page at different addresses meet.
int futex_shared_key(struct mm_struct *mm, unsigned long address, unsigned long *word,
		     unsigned long *offset)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, address);
	if (!vma) {
		mmap_read_unlock(mm);
		return -EFAULT;
	}
	if (vma->vm_flags & VM_SHARED) {
		struct page *page;
		long n = get_user_pages(address & PAGE_MASK, 1, 0, &page);
		if (n == 1) {
			*word = (unsigned long)page | 1;
			*offset = address & ~PAGE_MASK;
			put_page(page);
		}
	}
	mmap_read_unlock(mm);
	return 0;
}

} // extern "C"

/*
 * Program execution: the exec request record, the argument and
 * environment copies onto the new stack, the format search, the point of
 * no return, and the execve calls.
 *
 * The new address space is built beside the old one: the strings go onto
 * its stack page by page through get_user_pages_remote while the old
 * program can still be resumed; only begin_new_exec switches to it.
 */
#include <kavro/posix-timers.h>
#include <kavro/binfmts.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/futex.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/mm.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sprintf.h>
#include <asm/fpu.h>
#include <kavro/syscalls.h>
#include <kavro/coredump.h>
#include <kavro/sysctl.h>
#include <kavro/uaccess.h>
#include <asm/ptrace.h>
#include <uapi/kavro/fcntl.h>

#define AT_FLAG_EMPTY_PATH AT_EMPTY_PATH

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

extern "C" {

int suid_dumpable = 0;

void __register_binfmt(struct kavro_binfmt *fmt, int insert)
{
	WriteLockGuard g(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
}

void unregister_binfmt(struct kavro_binfmt *fmt)
{
	WriteLockGuard g(&binfmt_lock);
	list_del(&fmt->lh);
}

/* ---- Opening the executable ---- */

static bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) ||
	       (path->mnt->mnt_sb->s_flags & SB_NOEXEC);
}

// Writers are refused while the file runs: the count goes negative.
int exe_file_deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int old = atomic_read(&inode->i_writecount);
	do {
		if (old > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &old, old - 1));
	return 0;
}

void exe_file_allow_write_access(struct file *file)
{
	atomic_inc(&file_inode(file)->i_writecount);
}

} // extern "C"

static struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_FLAG_EMPTY_PATH))
		return (struct file *)ERR_PTR(-EINVAL);

	int oflags = O_RDONLY | O_LARGEFILE;
	if (flags & AT_SYMLINK_NOFOLLOW)
		oflags |= O_NOFOLLOW;
	struct file *file = do_filp_open(fd, name, oflags, 0);
	if (IS_ERR(file))
		return file;

	struct inode *inode = file_inode(file);
	int err = -EACCES;
	if (!S_ISREG(inode->i_mode) || path_noexec(&file->f_path))
		goto fail;
	err = inode_permission(nullptr, inode, MAY_EXEC);
	if (err)
		goto fail;
	// Execute permission for root still needs one execute bit somewhere.
	if (!(inode->i_mode & 0111)) {
		err = -EACCES;
		goto fail;
	}
	err = exe_file_deny_write_access(file);
	if (err)
		goto fail;
	file->f_mode |= FMODE_EXEC;
	return file;
fail:
	fput(file);
	return (struct file *)ERR_PTR(err);
}

extern "C" {

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	struct file *f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

/* ---- The new address space and its argument pages ---- */

static int bprm_mm_init(struct kavro_binprm *bprm)
{
	struct mm_struct *mm = bprm->mm = mm_alloc();
	if (!mm)
		return -ENOMEM;

	bprm->rlim_stack.rlim_cur = task_rlimit(current, RLIMIT_STACK);
	bprm->rlim_stack.rlim_max = task_rlimit_max(current, RLIMIT_STACK);

	struct vm_area_struct *vma = bprm->vma = vm_area_alloc(mm);
	if (!vma)
		return -ENOMEM;

	mmap_write_lock(mm);
	// The read hints together mark a stack whose set-up is unfinished.
	vma->vm_end = EXEC_STACK_TOP;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_flags = VM_SOFTDIRTY | VM_STACK_FLAGS | VM_SEQREAD | VM_RANDREAD;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		mmap_write_unlock(mm);
		vm_area_free(vma);
		bprm->vma = nullptr;
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	mmap_write_unlock(mm);
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

static struct page *get_arg_page(struct kavro_binprm *bprm, unsigned long pos, int write)
{
	struct page *page;
	struct mm_struct *mm = bprm->mm;

	mmap_read_lock(mm);
	if (write && pos < bprm->vma->vm_start) {
		mmap_read_unlock(mm);
		mmap_write_lock(mm);
		int err = expand_downwards(bprm->vma, pos);
		mmap_write_unlock(mm);
		if (err < 0)
			return nullptr;
		mmap_read_lock(mm);
	}
	long ret = get_user_pages_remote(mm, pos, 1, (write ? FOLL_WRITE : 0) | FOLL_FORCE, &page,
					 nullptr);
	mmap_read_unlock(mm);
	if (ret <= 0)
		return nullptr;
	if (write) {
		unsigned long pages = vma_pages(bprm->vma);
		bprm->vma_pages = pages;
	}
	return page;
}

static void put_arg_page(struct page *page)
{
	put_page(page);
}

int bprm_stack_limits(struct kavro_binprm *bprm)
{
	unsigned long limit = bprm->rlim_stack.rlim_cur / 4;
	if (limit > 6UL * 1024 * 1024)
		limit = 6UL * 1024 * 1024;
	if (limit < 128UL * 1024)
		limit = 128UL * 1024;

	if (bprm->argc < 0 || bprm->envc < 0)
		return -E2BIG;
	unsigned long ptr_size = ((unsigned long)max(bprm->argc, 1) + bprm->envc) * sizeof(void *);
	if (limit <= ptr_size)
		return -E2BIG;
	limit -= ptr_size;
	if (bprm->p < limit)
		return -E2BIG;
	bprm->argmin = bprm->p - limit;
	return 0;
}

// The number of pointers in a user vector before its null terminator.
static int count(UserPtr<const UserPtr<const char>> argv, int max)
{
	int i = 0;

	if (!argv)
		return 0;
	for (;;) {
		UserPtr<const char> p;
		if (get_user(p, argv + i))
			return -EFAULT;
		if (!p)
			break;
		if (p.addr() >= (unsigned long)-MAX_ERRNO)
			return -EFAULT;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

static int count_strings_kernel(const char *const *argv)
{
	int i;

	if (!argv)
		return 0;
	for (i = 0; argv[i]; ++i) {
		if (i >= MAX_ARG_STRINGS)
			return -E2BIG;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

} // extern "C"

// Copies a string that ends at `pos` in the new image backwards, one
// stack page at a time, from `src` (kernel or user memory).
template <typename Source>
static int copy_backwards(struct kavro_binprm *bprm, unsigned long pos, Source src, int len)
{
	struct page *kmapped_page = nullptr;
	unsigned long kpos = 0;
	int ret = 0;

	while (len > 0) {
		if (fatal_signal_pending(current)) {
			ret = -ERESTARTNOHAND;
			break;
		}
		cond_resched();
		int offset = pos % PAGE_SIZE;
		if (offset == 0)
			offset = PAGE_SIZE;
		int bytes_to_copy = offset;
		if (bytes_to_copy > len)
			bytes_to_copy = len;
		offset -= bytes_to_copy;
		pos -= bytes_to_copy;
		len -= bytes_to_copy;

		if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
			struct page *page = get_arg_page(bprm, pos, 1);
			if (!page) {
				ret = -E2BIG;
				break;
			}
			if (kmapped_page)
				put_arg_page(kmapped_page);
			kmapped_page = page;
			kpos = pos & PAGE_MASK;
		}
		char *dst = (char *)page_address(kmapped_page) + offset;
		if (!src.copy(dst, len, bytes_to_copy)) {
			ret = -EFAULT;
			break;
		}
	}
	if (kmapped_page)
		put_arg_page(kmapped_page);
	return ret;
}

struct UserSource {
	UserPtr<const char> str;
	bool copy(char *dst, int at, int n)
	{
		return copy_from_user(dst, str + at, n) == 0;
	}
};

struct KernelSource {
	const char *str;
	bool copy(char *dst, int at, int n)
	{
		memcpy(dst, str + at, n);
		return true;
	}
};

extern "C" {

static int copy_strings(int argc, UserPtr<const UserPtr<const char>> argv, struct kavro_binprm *bprm)
{
	while (argc-- > 0) {
		UserPtr<const char> str;
		if (get_user(str, argv + argc) || str.addr() >= (unsigned long)-MAX_ERRNO)
			return -EFAULT;
		long len = strnlen_user(str, MAX_ARG_STRLEN);
		if (!len)
			return -EFAULT;
		if (len > MAX_ARG_STRLEN)
			return -E2BIG;
		unsigned long pos = bprm->p;
		bprm->p -= len;
		if (bprm->p < bprm->argmin)
			return -E2BIG;
		int ret = copy_backwards(bprm, pos, UserSource{str}, (int)len);
		if (ret)
			return ret;
	}
	return 0;
}

int copy_string_kernel(const char *arg, struct kavro_binprm *bprm)
{
	long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	unsigned long pos = bprm->p;
	bprm->p -= len;
	if (bprm->p < bprm->argmin)
		return -E2BIG;
	return copy_backwards(bprm, pos, KernelSource{arg}, (int)len);
}

static int copy_strings_kernel(int argc, const char *const *argv, struct kavro_binprm *bprm)
{
	while (argc-- > 0) {
		int ret = copy_string_kernel(argv[argc], bprm);
		if (ret < 0)
			return ret;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return 0;
}

int remove_arg_zero(struct kavro_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	unsigned long offset;
	do {
		offset = bprm->p & ~PAGE_MASK;
		struct page *page = get_arg_page(bprm, bprm->p, 0);
		if (!page)
			return -EFAULT;
		char *kaddr = (char *)page_address(page);
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;
		put_arg_page(page);
	} while (offset == PAGE_SIZE);
	bprm->p++;
	bprm->argc--;
	return 0;
}

int bprm_change_interp(const char *interp, struct kavro_binprm *bprm)
{
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	return bprm->interp ? 0 : -ENOMEM;
}

/* ---- The request record ---- */

static void free_bprm(struct kavro_binprm *bprm)
{
	if (bprm->mm) {
		bprm->vma_pages = 0;
		mmput(bprm->mm);
	}
	if (bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file) {
		exe_file_allow_write_access(bprm->file);
		fput(bprm->file);
	}
	if (bprm->executable)
		fput(bprm->executable);
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm->fdpath);
	kfree(bprm);
}

static struct kavro_binprm *alloc_bprm(int fd, struct filename *filename, int flags)
{
	struct file *file = do_open_execat(fd, filename, flags);
	if (IS_ERR(file))
		return (struct kavro_binprm *)ERR_CAST(file);

	struct kavro_binprm *bprm = (struct kavro_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
	if (!bprm) {
		exe_file_allow_write_access(file);
		fput(file);
		return (struct kavro_binprm *)ERR_PTR(-ENOMEM);
	}
	bprm->file = file;

	int retval = -ENOMEM;
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		char *path = (char *)kmalloc(32 + strlen(filename->name), GFP_KERNEL);
		if (!path)
			goto out_free;
		if (filename->name[0] == '\0') {
			snprintf(path, 32, "/dev/fd/%d", fd);
			bprm->comm_from_dentry = 1;
		} else {
			snprintf(path, 32 + strlen(filename->name), "/dev/fd/%d/%s", fd, filename->name);
		}
		if (get_close_on_exec(fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = bprm->fdpath = path;
	}
	bprm->interp = bprm->filename;

	retval = bprm_mm_init(bprm);
	if (!retval)
		return bprm;
out_free:
	free_bprm(bprm);
	return (struct kavro_binprm *)ERR_PTR(retval);
}

/* ---- Format search and the exec path ---- */

static int search_binary_handler(struct kavro_binprm *bprm)
{
	loff_t pos = 0;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	ssize_t n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
	if (n < 0)
		return (int)n;

	int retval = -ENOENT;
	ReadLockGuard g(&binfmt_lock);
	struct kavro_binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		g.unlock();
		retval = fmt->load_binary(bprm);
		g.lock(&binfmt_lock);
		if (bprm->point_of_no_return || retval != -ENOEXEC)
			return retval;
	}
	return retval;
}

static int exec_binprm(struct kavro_binprm *bprm)
{
	int depth;

	for (depth = 0;; depth++) {
		// The file and the interpreters after it: six searches at most.
		if (depth > 5)
			return -ELOOP;
		int ret = search_binary_handler(bprm);
		if (ret < 0)
			return ret;
		if (!bprm->interpreter)
			break;

		struct file *exec = bprm->file;
		bprm->file = bprm->interpreter;
		bprm->interpreter = nullptr;
		exe_file_allow_write_access(exec);
		if (unlikely(bprm->have_execfd)) {
			if (bprm->executable) {
				fput(exec);
				return -ENOEXEC;
			}
			bprm->executable = exec;
		} else {
			fput(exec);
		}
	}
	return 0;
}

static int bprm_execve(struct kavro_binprm *bprm)
{
	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = prepare_exec_creds();
	if (!bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		return -ENOMEM;
	}

	current->in_execve = 1;
	int retval = exec_binprm(bprm);
	current->in_execve = 0;
	if (retval < 0) {
		// Past the point of no return there is no old program to go
		// back to.
		if (bprm->point_of_no_return && !fatal_signal_pending(current))
			force_fatal_sig(SIGSEGV);
		return retval;
	}
	return 0;
}

static int do_execveat_common(int fd, struct filename *filename,
			      UserPtr<const UserPtr<const char>> argv,
			      UserPtr<const UserPtr<const char>> envp, int flags)
{
	if (IS_ERR(filename))
		return PTR_ERR(filename);

	struct kavro_binprm *bprm = alloc_bprm(fd, filename, flags);
	int retval;
	if (IS_ERR(bprm)) {
		retval = PTR_ERR(bprm);
		goto out_ret;
	}

	retval = count(argv, MAX_ARG_STRINGS);
	if (retval < 0)
		goto out_free;
	if (retval == 0)
		pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n",
			     current->comm, bprm->filename);
	bprm->argc = retval;

	retval = count(envp, MAX_ARG_STRINGS);
	if (retval < 0)
		goto out_free;
	bprm->envc = retval;

	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out_free;

	retval = copy_string_kernel(bprm->filename, bprm);
	if (retval < 0)
		goto out_free;
	bprm->exec = bprm->p;

	retval = copy_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_strings(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out_free;

	// The new program gets one argument, the empty string.
	if (bprm->argc == 0) {
		retval = copy_string_kernel("", bprm);
		if (retval < 0)
			goto out_free;
		bprm->argc = 1;
	}

	retval = bprm_execve(bprm);
out_free:
	free_bprm(bprm);
out_ret:
	putname(filename);
	return retval;
}

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
	if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
		return -EINVAL;

	struct filename *filename = getname_kernel(kernel_filename);
	if (IS_ERR(filename))
		return PTR_ERR(filename);

	struct kavro_binprm *bprm = alloc_bprm(AT_FDCWD, filename, 0);
	int retval;
	if (IS_ERR(bprm)) {
		retval = PTR_ERR(bprm);
		goto out_ret;
	}

	retval = count_strings_kernel(argv);
	if (WARN_ON_ONCE(retval == 0))
		retval = -EINVAL;
	if (retval < 0)
		goto out_free;
	bprm->argc = retval;

	retval = count_strings_kernel(envp);
	if (retval < 0)
		goto out_free;
	bprm->envc = retval;

	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out_free;

	retval = copy_string_kernel(bprm->filename, bprm);
	if (retval < 0)
		goto out_free;
	bprm->exec = bprm->p;

	retval = copy_strings_kernel(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_strings_kernel(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out_free;

	retval = bprm_execve(bprm);
out_free:
	free_bprm(bprm);
out_ret:
	putname(filename);
	return retval;
}

/* ---- The point of no return ---- */

static bool path_nosuid(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOSUID) || (path->mnt->mnt_sb->s_flags & SB_NOSUID);
}

static void set_mm_exe_file(struct mm_struct *mm, struct file *file)
{
	struct file *old = mm->exe_file;
	mm->exe_file = file ? get_file(file) : nullptr;
	if (old)
		fput(old);
}

int get_dumpable(struct mm_struct *mm)
{
	return (int)(READ_ONCE(mm->flags) & 3);
}

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON((unsigned)value > 2))
		return;
	unsigned long old = READ_ONCE(mm->flags), nw;
	do {
		nw = (old & ~3UL) | value;
	} while (!__atomic_compare_exchange_n(&mm->flags, &old, nw, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
}

void would_dump(struct kavro_binprm *bprm, struct file *file)
{
	if (inode_permission(nullptr, file_inode(file), MAY_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// Makes the caller the only thread of its process: the others are
// killed and waited for, the handlers are unshared.
int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;

	if (!thread_group_empty(tsk)) {
		// Exec from a thread other than the leader would have to take
		// over the leader's identity; not supported.
		if (!thread_group_leader(tsk))
			return -EINVAL;
		spin_lock_irq(&oldsighand->siglock);
		if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
			spin_unlock_irq(&oldsighand->siglock);
			return -EAGAIN;
		}
		sig->group_exec_task = tsk;
		sig->notify_count = zap_other_threads(tsk);
		while (sig->notify_count) {
			__set_current_state(TASK_KILLABLE);
			spin_unlock_irq(&oldsighand->siglock);
			schedule();
			if (__fatal_signal_pending(tsk)) {
				spin_lock_irq(&oldsighand->siglock);
				sig->group_exec_task = nullptr;
				sig->notify_count = 0;
				spin_unlock_irq(&oldsighand->siglock);
				return -EAGAIN;
			}
			spin_lock_irq(&oldsighand->siglock);
		}
		sig->group_exec_task = nullptr;
		sig->notify_count = 0;
		spin_unlock_irq(&oldsighand->siglock);
	}

	tsk->exit_signal = SIGCHLD;

	// Handlers shared with another process (CLONE_SIGHAND without
	// CLONE_THREAD) are copied: the exec resets them for this one only.
	if (refcount_read(&oldsighand->count) != 1) {
		struct sighand_struct *newsighand = alloc_sighand_copy(oldsighand);
		if (!newsighand)
			return -ENOMEM;
		WriteLockIrqGuard g(&tasklist_lock);
		spin_lock(&oldsighand->siglock);
		tsk->sighand = newsighand;
		spin_unlock(&oldsighand->siglock);
		g.unlock();
		__cleanup_sighand(oldsighand);
	}
	return 0;
}

// Installs the new address space in place of the old one.
static int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = tsk->mm;

	exec_mm_release(tsk, old_mm);
	task_lock(tsk);
	struct mm_struct *active_mm = tsk->active_mm;
	local_irq_disable();
	tsk->active_mm = mm;
	tsk->mm = mm;
	switch_mm_irqs_off(active_mm, mm, tsk);
	local_irq_enable();
	task_unlock(tsk);

	if (old_mm) {
		mmput(old_mm);
		return 0;
	}
	// A task without an address space of its own borrowed this one.
	mmdrop(active_mm);
	return 0;
}

static void __set_task_comm_from(struct task_struct *tsk, const char *name)
{
	task_lock(tsk);
	strscpy(tsk->comm, name, sizeof(tsk->comm));
	task_unlock(tsk);
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	(void)exec;
	__set_task_comm_from(tsk, buf);
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	task_lock(tsk);
	strscpy(buf, tsk->comm, buf_size);
	task_unlock(tsk);
	return buf;
}

static const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

int begin_new_exec(struct kavro_binprm *bprm)
{
	struct task_struct *me = current;
	int retval;

	// Set-user-ID and set-group-ID bits take effect here.
	struct inode *inode = file_inode(bprm->file);
	// A task that asked for no new privileges keeps its own.
	bool setid_ok = !path_nosuid(&bprm->file->f_path) && !me->no_new_privs;
	if ((inode->i_mode & S_ISUID) && setid_ok)
		bprm->cred->euid = inode->i_uid;
	if ((inode->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && setid_ok)
		bprm->cred->egid = inode->i_gid;
	bprm->cred->suid = bprm->cred->fsuid = bprm->cred->euid;
	bprm->cred->sgid = bprm->cred->fsgid = bprm->cred->egid;

	bprm->point_of_no_return = 1;

	retval = de_thread(me);
	if (retval)
		return retval;
	// POSIX timers do not survive exec; the interval timers do.
	exit_itimers(me);

	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;
	set_mm_exe_file(me->mm, bprm->file);

	retval = unshare_files();
	if (retval)
		return retval;

	me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC);
	flush_thread();
	me->personality &= ~bprm->per_clear;

	do_close_on_exec(current_files());
	flush_signal_handlers(me, 0);
	me->sas_ss_sp = me->sas_ss_size = 0;

	const struct cred *old = current_cred();
	if (uid_eq(old->euid, bprm->cred->euid) && gid_eq(old->egid, bprm->cred->egid) &&
	    !(bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP))
		set_dumpable(me->mm, 1);
	else
		set_dumpable(me->mm, suid_dumpable);

	if (bprm->comm_from_dentry)
		__set_task_comm(me, (const char *)bprm->file->f_path.dentry->d_name.name, true);
	else
		__set_task_comm(me, kbasename(bprm->filename), true);

	me->self_exec_id++;

	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	// The lock that serialises credential changes against this exec
	// ends with setup_new_exec; until then nobody sees half a program.
	return 0;
}

void setup_new_exec(struct kavro_binprm *bprm)
{
	struct task_struct *me = current;

	arch_pick_mmap_layout(me->mm, (struct rlimit *)&bprm->rlim_stack);
	me->mm->task_size = TASK_SIZE;
	mutex_unlock(&me->signal->cred_guard_mutex);
}

void finalize_exec(struct kavro_binprm *bprm)
{
	task_lock(current->group_leader);
	current->signal->rlim[RLIMIT_STACK].rlim_cur = bprm->rlim_stack.rlim_cur;
	current->signal->rlim[RLIMIT_STACK].rlim_max = bprm->rlim_stack.rlim_max;
	task_unlock(current->group_leader);
}

void set_binfmt(struct kavro_binfmt *fmt)
{
	current->mm->binfmt = fmt;
}

int setup_arg_pages(struct kavro_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;

	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr)
		return -ENOMEM;

	// The temporary stack already ends at the top the program gets
	// unless the top was randomised; moving it is not supported, so the
	// top stays where the strings are.
	unsigned long stack_shift = vma->vm_end - stack_top;
	if (stack_shift)
		stack_top = vma->vm_end;
	mm->arg_start = bprm->p;

	if (mmap_write_lock_killable(mm))
		return -EINTR;

	unsigned long vm_flags = VM_STACK_FLAGS;
	if (executable_stack == EXEC_STACK_ON)
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXEC_STACK_OFF)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags;
	if (vm_flags & VM_EXEC)
		pr_warn_once("process '%s' started with executable stack\n", bprm->filename);

	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);

	unsigned long stack_size = vma->vm_end - vma->vm_start;
	unsigned long rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
	unsigned long stack_expand = 131072UL;
	unsigned long stack_base = stack_size + stack_expand > rlim_stack
					   ? vma->vm_end - rlim_stack
					   : vma->vm_start - stack_expand;
	mm->start_stack = bprm->p;
	int ret = 0;
	if (stack_base < vma->vm_start && expand_stack_locked(vma, stack_base))
		ret = -EFAULT;
	mmap_write_unlock(mm);
	return ret;
}

} // extern "C"

/* ---- The calls ---- */

SYSCALL_DEFINE3(execve, UserPtr<const char>, filename, UserPtr<const UserPtr<const char>>, argv,
		UserPtr<const UserPtr<const char>>, envp)
{
	return do_execveat_common(AT_FDCWD, getname_flags(filename, 0), argv, envp, 0);
}

SYSCALL_DEFINE5(execveat, int, fd, UserPtr<const char>, filename,
		UserPtr<const UserPtr<const char>>, argv, UserPtr<const UserPtr<const char>>, envp,
		int, flags)
{
	int lookup_flags = (flags & AT_FLAG_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
	return do_execveat_common(fd, getname_flags(filename, lookup_flags), argv, envp, flags);
}

/* ---- fs.suid_dumpable ---- */

static const int suid_dumpable_max = 2;

// Reading the value warns too: the check concerns the pair of settings,
// whichever of them the administrator looks at.
extern "C" int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer,
					     size_t *lenp, loff_t *ppos)
{
	int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!error)
		validate_coredump_safety();
	return error;
}

static const struct ctl_table fs_exec_sysctls[] = {
	{.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax_coredump, .extra1 = SYSCTL_ZERO,
	 .extra2 = const_cast<int *>(&suid_dumpable_max)},
};

static int __init init_fs_exec_sysctls(void)
{
	register_sysctl_init("fs", fs_exec_sysctls);
	return 0;
}
fs_initcall(init_fs_exec_sysctls);

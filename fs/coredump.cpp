/*
 * Core dumps: when a signal whose default action dumps core kills a
 * process, the thread that took it stops the others at a rendezvous in
 * their exit path, decides from the dumpability, the RLIMIT_CORE limit and
 * kernel.core_pattern whether and where a core file is written, takes a
 * snapshot of the mappings and lets the process's binary format write the
 * file through the output primitives below. The parked threads are freed
 * when the file is complete, and the exit status then carries the
 * core-dumped bit.
 */
#include <kavro/binfmts.h>
#include <kavro/compiler.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/ctype.h>
#include <kavro/elf.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <uapi/kavro/fcntl.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/mnt_idmapping.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sort.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/utsname.h>
#include <asm/vsyscall.h>

#define CORENAME_MAX_SIZE 128
#define CORE_FILE_NOTE_SIZE_DEFAULT (4 * 1024 * 1024)
#define CORE_FILE_NOTE_SIZE_MAX (16 * 1024 * 1024)
#define CORE_PIPE_ARGS 64

extern "C" {

unsigned int core_file_note_size_limit = CORE_FILE_NOTE_SIZE_DEFAULT;
unsigned int core_sort_vma;

} // extern "C"

namespace {

int core_uses_pid;
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_pipe_limit;
// Raised to the largest name any dump needed, so later dumps start big enough.
int core_name_size = CORENAME_MAX_SIZE;
atomic_t core_dump_count = ATOMIC_INIT(0);

unsigned int core_file_note_size_min = CORE_FILE_NOTE_SIZE_DEFAULT;
unsigned int core_file_note_size_max = CORE_FILE_NOTE_SIZE_MAX;

// Every report names the dumping process; each message has its own rate limit.
#define coredump_report_failure(fmt, ...)                                                         \
	do {                                                                                      \
		static DEFINE_RATELIMIT_STATE(_rs, 5 * HZ, 10);                                   \
		if (__ratelimit(&_rs))                                                            \
			pr_warn("coredump: %d(%*pE): " fmt "\n", task_tgid_vnr(current),          \
				(int)strnlen(current->comm, TASK_COMM_LEN), current->comm,        \
				##__VA_ARGS__);                                                   \
	} while (0)

/* ---- The expanded pattern ---- */

struct core_name {
	char *corename;
	int used, size;
};

int cn_grow(struct core_name *cn, size_t need)
{
	size_t size = kmalloc_size_roundup(need);
	char *p = static_cast<char *>(krealloc(cn->corename, size, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	if ((int)size > core_name_size)
		core_name_size = (int)size;
	cn->corename = p;
	cn->size = (int)size;
	return 0;
}

__printf(2, 0) int cn_vprintf(struct core_name *cn, const char *fmt, va_list arg)
{
	for (;;) {
		va_list copy;
		va_copy(copy, arg);
		int need = vsnprintf(cn->corename + cn->used, (size_t)(cn->size - cn->used), fmt, copy);
		va_end(copy);
		if (need < cn->size - cn->used) {
			cn->used += need;
			return 0;
		}
		if (cn_grow(cn, (size_t)cn->used + (size_t)need + 1))
			return -ENOMEM;
	}
}

__printf(2, 3) int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list arg;
	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	return ret;
}

// An expansion never adds a path level: its slashes become "!", and "."
// or ".." or an empty text is made harmless.
__printf(2, 3) int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list arg;
	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	if (ret)
		return ret;
	char *s = cn->corename + cur;
	if (!strcmp(s, ".") || !strcmp(s, ".."))
		*s = '!';
	else if (!*s)
		return cn_printf(cn, "!");
	for (; *s; s++)
		if (*s == '/')
			*s = '!';
	return 0;
}

int cn_print_exe_file(struct core_name *cn, bool name_only)
{
	struct file *exe_file = current->mm->exe_file;
	if (!exe_file)
		return cn_esc_printf(cn, "%s (path unknown)", current->comm);
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	char *path = d_path(&exe_file->f_path, buf, PATH_MAX);
	int ret;
	if (IS_ERR(path)) {
		ret = (int)PTR_ERR(path);
	} else if (name_only) {
		const char *slash = strrchr(path, '/');
		ret = cn_esc_printf(cn, "%s", slash ? slash + 1 : path);
	} else {
		for (char *p = path; *p; p++)
			if (*p == '/')
				*p = '!';
		ret = cn_esc_printf(cn, "%s", path);
	}
	kfree(buf);
	return ret;
}

// Expands core_pattern: 1 for a pipe (argv holds the word offsets), 0 for
// a file name, or a negative error.
int format_corename(struct core_name *cn, struct coredump_params *cprm, size_t **argv, int *argc)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	bool ispipe = (*pat_ptr == '|');
	bool was_space = false;
	bool pid_in_pattern = false;
	int err = 0;

	cn->used = 0;
	cn->corename = nullptr;
	if (cn_grow(cn, (size_t)core_name_size))
		return -ENOMEM;
	cn->corename[0] = '\0';

	if (ispipe) {
		*argv = static_cast<size_t *>(kmalloc_array(CORE_PIPE_ARGS, sizeof(**argv), GFP_KERNEL));
		if (!*argv)
			return -ENOMEM;
		(*argv)[(*argc)++] = 0;
		++pat_ptr;
		if (!*pat_ptr)
			return -ENOMEM;
	}

	while (*pat_ptr) {
		if (ispipe) {
			// Words are split on the pattern only, so an expansion
			// holding a space stays one argument.
			if (isspace((unsigned char)*pat_ptr)) {
				if (cn->used != 0)
					was_space = true;
				pat_ptr++;
				continue;
			} else if (was_space) {
				was_space = false;
				err = cn_printf(cn, "%c", '\0');
				if (err)
					return err;
				if (*argc < CORE_PIPE_ARGS)
					(*argv)[(*argc)++] = (size_t)cn->used;
			}
		}
		if (*pat_ptr != '%') {
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0:
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'p':
				pid_in_pattern = true;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'P':
				err = cn_printf(cn, "%d", current->tgid);
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", task_pid_nr(current));
				break;
			case 'u':
				err = cn_printf(cn, "%u", __kuid_val(cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", __kgid_val(cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & 3));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_sem);
				err = cn_esc_printf(cn, "%s", utsname()->nodename);
				up_read(&uts_sem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->comm);
				break;
			case 'f':
				err = cn_print_exe_file(cn, true);
				break;
			case 'E':
				err = cn_print_exe_file(cn, false);
				break;
			case 'c':
				err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
				break;
			case 'C':
				err = cn_printf(cn, "%d", cprm->cpu);
				break;
			case 'F':
				if (ispipe) {
					err = cn_printf(cn, "3");
					cprm->pid = task_tgid(current);
				}
				break;
			default:
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}
out:
	if (!ispipe && !pid_in_pattern && core_uses_pid) {
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
		if (err)
			return err;
	}
	return ispipe;
}

/* ---- The rendezvous of the process's threads ---- */

int zap_process(struct task_struct *start, int exit_code)
{
	struct task_struct *t;
	int nr = 0;

	start->signal->flags = SIGNAL_GROUP_EXIT;
	start->signal->group_exit_code = exit_code;
	start->signal->group_stop_count = 0;
	for_each_thread(start, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t != current && !(t->flags & PF_DUMP_PASSED)) {
			sigaddset(&t->pending.signal, SIGKILL);
			// Woken even from a traced or job-control stop.
			t->jobctl &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
			signal_wake_up_state(t, TASK_WAKEKILL | __TASK_TRACED);
			nr++;
		}
	}
	return nr;
}

int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	int core_waiters = -EBUSY;

	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;

	spin_lock_irq(&tsk->sighand->siglock);
	if (!(tsk->signal->flags & SIGNAL_GROUP_EXIT) && !tsk->signal->group_exec_task) {
		tsk->signal->core_state = core_state;
		core_waiters = zap_process(tsk, exit_code);
		clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
		tsk->flags |= PF_CORE_DUMPED;
		atomic_set(&core_state->nr_threads, core_waiters);
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (core_waiters > 0) {
		wait_for_completion_state(&core_state->startup, TASK_UNINTERRUPTIBLE | TASK_FREEZE_OK);
		// The registers and FPU state read next are only stable once
		// each thread is off its CPU.
		for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
			wait_task_inactive(ptr->task, 0);
	}
	return core_waiters;
}

void coredump_finish(bool core_dumped)
{
	struct core_thread *curr, *next;
	struct task_struct *task;

	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !__fatal_signal_pending(current))
		current->signal->group_exit_code |= 0x80;
	next = current->signal->core_state->dumper.next;
	current->signal->core_state = nullptr;
	spin_unlock_irq(&current->sighand->siglock);

	while ((curr = next) != nullptr) {
		next = curr->next;
		task = curr->task;
		// The waiter's record lives on its stack: its link is read
		// before the task pointer that releases it is cleared.
		smp_mb();
		WRITE_ONCE(curr->task, nullptr);
		wake_up_process(task);
	}
}

/* ---- Targets ---- */

bool dump_interrupted_now(void)
{
	return fatal_signal_pending(current);
}

void free_vma_snapshot(struct coredump_params *cprm)
{
	if (cprm->vma_meta) {
		for (int i = 0; i < cprm->vma_count; i++) {
			struct file *file = cprm->vma_meta[i].file;
			if (file)
				fput(file);
		}
		kvfree(cprm->vma_meta);
		cprm->vma_meta = nullptr;
	}
}

// Opens the core file: created afresh, owned by the dumping user, mode
// 0600, one link; anything else is refused.
struct file *open_core_file(struct core_name *cn, bool need_suid_safe)
{
	const int open_flags = O_CREAT | O_WRONLY | O_EXCL | O_NOFOLLOW | O_LARGEFILE;
	struct file *file;

	if (!need_suid_safe) {
		// Errors do not matter: the exclusive open below fails if the
		// old file is still there.
		struct filename *name = getname_kernel(cn->corename);
		if (!IS_ERR(name))
			(void)do_unlinkat(AT_FDCWD, name);
		file = filp_open(cn->corename, open_flags, 0600);
	} else {
		// A set-uid process dumps relative to the first process's root,
		// never to a directory its own caller may have chosen.
		struct task_struct *init = find_get_task_by_vpid(1);
		struct path root;
		if (!init)
			return static_cast<struct file *>(ERR_PTR(-ESRCH));
		task_lock(init);
		if (!init->fs) {
			task_unlock(init);
			put_task_struct(init);
			return static_cast<struct file *>(ERR_PTR(-ESRCH));
		}
		get_fs_root(init->fs, &root);
		task_unlock(init);
		put_task_struct(init);
		file = file_open_root(&root, cn->corename, open_flags, 0600);
		path_put(&root);
	}
	if (IS_ERR(file))
		return file;

	struct inode *inode = file_inode(file);
	if (inode->i_nlink > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(inode->i_mode))
		goto close_fail;
	{
		struct mnt_idmap *idmap = file->f_path.mnt->mnt_idmap ?: &nop_mnt_idmap;
		if (!vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid())) {
			coredump_report_failure("Core dump to %s aborted: cannot preserve file owner",
						cn->corename);
			goto close_fail;
		}
	}
	if ((inode->i_mode & 0677) != 0600) {
		coredump_report_failure("Core dump to %s aborted: cannot preserve file permissions",
					cn->corename);
		goto close_fail;
	}
	if (!(file->f_mode & FMODE_CAN_WRITE))
		goto close_fail;
	if (do_truncate(file->f_path.mnt->mnt_idmap ?: &nop_mnt_idmap, file->f_path.dentry, 0, 0, file))
		goto close_fail;
	return file;

close_fail:
	filp_close(file, nullptr);
	return static_cast<struct file *>(ERR_PTR(-EPERM));
}

} // namespace

extern "C" {

void coredump_task_exit(struct task_struct *tsk)
{
	struct core_state *core_state;

	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_DUMP_PASSED;
	core_state = tsk->signal->core_state;
	spin_unlock_irq(&tsk->sighand->siglock);
	if (!core_state)
		return;

	struct core_thread self;
	self.task = current;
	// Only the threads the dump killed are part of it; one that was
	// already on its way out only counts itself off.
	if (self.task->flags & PF_SIGNALED)
		self.next = __atomic_exchange_n(&core_state->dumper.next, &self, __ATOMIC_SEQ_CST);
	else
		self.task = nullptr;
	if (atomic_dec_and_test(&core_state->nr_threads))
		complete(&core_state->startup);

	for (;;) {
		set_current_state(TASK_IDLE | TASK_FREEZE_OK);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

bool dump_interrupted(void)
{
	return dump_interrupted_now();
}

static int __dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;

	if ((unsigned long)cprm->written + (unsigned long)nr > cprm->limit)
		return 0;
	if (dump_interrupted())
		return 0;
	ssize_t n = kernel_write(file, addr, (size_t)nr, &pos);
	if (n != nr)
		return 0;
	file->f_pos = pos;
	cprm->written += n;
	cprm->pos += n;
	return 1;
}

static int __dump_skip(struct coredump_params *cprm, size_t nr)
{
	static const char zeroes[PAGE_SIZE] __aligned(PAGE_SIZE) = {};
	struct file *file = cprm->file;

	if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek) {
		if (dump_interrupted() || vfs_llseek(file, (loff_t)nr, SEEK_CUR) < 0)
			return 0;
		cprm->pos += (loff_t)nr;
		return 1;
	}
	while (nr > PAGE_SIZE) {
		if (!__dump_emit(cprm, zeroes, PAGE_SIZE))
			return 0;
		nr -= PAGE_SIZE;
	}
	return __dump_emit(cprm, zeroes, (int)nr);
}

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	if (cprm->to_skip) {
		if (!__dump_skip(cprm, (size_t)cprm->to_skip))
			return 0;
		cprm->to_skip = 0;
	}
	return __dump_emit(cprm, addr, nr);
}

void dump_skip(struct coredump_params *cprm, size_t nr)
{
	cprm->to_skip += (loff_t)nr;
}

void dump_skip_to(struct coredump_params *cprm, unsigned long pos)
{
	cprm->to_skip = (loff_t)pos - cprm->pos;
}

int dump_align(struct coredump_params *cprm, int align)
{
	if (align <= 0 || (align & (align - 1)))
		return 0;
	unsigned long mod = (unsigned long)(cprm->pos + cprm->to_skip) & (unsigned long)(align - 1);
	if (mod)
		cprm->to_skip += align - (int)mod;
	return 1;
}

int dump_user_range(struct coredump_params *cprm, unsigned long start, unsigned long len)
{
	void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return 0;
	for (unsigned long addr = start; addr < start + len; addr += PAGE_SIZE) {
		struct page *page = get_dump_page(addr);
		if (!page) {
			// Never touched: a hole, which costs nothing against the limit.
			dump_skip(cprm, PAGE_SIZE);
			continue;
		}
		memcpy(buf, page_address(page), PAGE_SIZE);
		put_page(page);
		if (!dump_emit(cprm, buf, PAGE_SIZE)) {
			kfree(buf);
			return 0;
		}
	}
	kfree(buf);
	return 1;
}

int cmp_vma_size(const void *vma_meta_lhs_ptr, const void *vma_meta_rhs_ptr)
{
	const struct core_vma_metadata *l = static_cast<const struct core_vma_metadata *>(vma_meta_lhs_ptr);
	const struct core_vma_metadata *r = static_cast<const struct core_vma_metadata *>(vma_meta_rhs_ptr);
	if (l->dump_size < r->dump_size)
		return -1;
	if (l->dump_size > r->dump_size)
		return 1;
	return 0;
}

} // extern "C"

namespace {

bool filter_bit(unsigned long mm_flags, int bit)
{
	return mm_flags & (1UL << bit);
}

// How much of an area the filter lets into the dump; 1 stands for "the
// first page if it holds an ELF header", settled once the lock is dropped.
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags, bool is_gate)
{
	const unsigned long whole = vma->vm_end - vma->vm_start;

	if (is_gate || (vma->vm_ops && vma->vm_ops->name))
		return whole;
	if (vma->vm_flags & VM_DONTDUMP)
		return 0;
	if (vma->vm_flags & VM_HUGETLB) {
		int bit = (vma->vm_flags & VM_SHARED) ? MMF_DUMP_HUGETLB_SHARED : MMF_DUMP_HUGETLB_PRIVATE;
		return filter_bit(mm_flags, bit) ? whole : 0;
	}
	if (vma->vm_flags & VM_IO)
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		bool anon = !vma->vm_file || file_inode(vma->vm_file)->i_nlink == 0;
		int bit = anon ? MMF_DUMP_ANON_SHARED : MMF_DUMP_MAPPED_SHARED;
		return filter_bit(mm_flags, bit) ? whole : 0;
	}
	if (vma->anon_vma && filter_bit(mm_flags, MMF_DUMP_ANON_PRIVATE))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (filter_bit(mm_flags, MMF_DUMP_MAPPED_PRIVATE))
		return whole;
	if (vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ) &&
	    filter_bit(mm_flags, MMF_DUMP_ELF_HEADERS)) {
		if (file_inode(vma->vm_file)->i_mode & 0111)
			return PAGE_SIZE;
		return 1;
	}
	return 0;
}

void fill_meta(struct core_vma_metadata *m, struct vm_area_struct *vma, unsigned long mm_flags,
	       bool is_gate)
{
	m->start = vma->vm_start;
	m->end = vma->vm_end;
	m->flags = vma->vm_flags;
	m->dump_size = vma_dump_size(vma, mm_flags, is_gate);
	m->pgoff = vma->vm_pgoff;
	m->file = vma->vm_file ? get_file(vma->vm_file) : nullptr;
}

} // namespace

extern "C" bool dump_vma_snapshot(struct coredump_params *cprm)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *gate_vma = get_gate_vma(mm);
	struct vm_area_struct *vma;

	if (mmap_write_lock_killable(mm))
		return false;
	cprm->vma_data_size = 0;
	cprm->vma_count = mm->map_count + (gate_vma ? 1 : 0);
	cprm->vma_meta = static_cast<struct core_vma_metadata *>(
		kvmalloc_array((size_t)cprm->vma_count, sizeof(*cprm->vma_meta), GFP_KERNEL));
	if (!cprm->vma_meta) {
		mmap_write_unlock(mm);
		return false;
	}
	int i = 0;
	VMA_ITERATOR(vmi, mm, 0);
	for_each_vma(vmi, vma) {
		if (i >= cprm->vma_count)
			break;
		fill_meta(&cprm->vma_meta[i++], vma, cprm->mm_flags, false);
	}
	if (gate_vma && i < cprm->vma_count)
		fill_meta(&cprm->vma_meta[i++], gate_vma, cprm->mm_flags, true);
	cprm->vma_count = i;
	mmap_write_unlock(mm);

	for (i = 0; i < cprm->vma_count; i++) {
		struct core_vma_metadata *m = &cprm->vma_meta[i];
		if (m->dump_size == 1) {
			u8 magic[SELFMAG];
			if (copy_from_user(magic, UserPtr<const void>::from_addr(m->start), SELFMAG) ||
			    memcmp(magic, ELFMAG, SELFMAG) != 0)
				m->dump_size = 0;
			else
				m->dump_size = PAGE_SIZE;
		}
		cprm->vma_data_size += m->dump_size;
	}
	if (core_sort_vma)
		sort(cprm->vma_meta, (size_t)cprm->vma_count, sizeof(*cprm->vma_meta), cmp_vma_size,
		     nullptr);
	return true;
}

extern "C" void do_coredump(const struct kernel_siginfo *siginfo)
{
	struct core_state core_state;
	struct core_name cn = {};
	struct mm_struct *mm = current->mm;
	struct kavro_binfmt *binfmt;
	const struct cred *old_cred;
	struct cred *cred;
	int retval;
	int ispipe;
	size_t *argv = nullptr;
	int argc = 0;
	bool need_suid_safe = false;
	bool core_dumped = false;
	struct coredump_params cprm = {};

	cprm.siginfo = siginfo;
	cprm.limit = rlimit(RLIMIT_CORE);
	cprm.mm_flags = READ_ONCE(mm->flags);
	cprm.cpu = raw_smp_processor_id();

	binfmt = mm->binfmt;
	if (!binfmt || !binfmt->core_dump)
		return;
	if (!(cprm.mm_flags & 3))
		return;

	cred = prepare_creds();
	if (!cred)
		return;
	// A dump readable by root only is written as root, and only to a
	// path its caller cannot have picked.
	if ((cprm.mm_flags & 3) == 2) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}

	retval = coredump_wait(siginfo->si_signo, &core_state);
	if (retval < 0)
		goto fail_creds;

	old_cred = override_creds(cred);

	ispipe = format_corename(&cn, &cprm, &argv, &argc);
	if (ispipe < 0) {
		coredump_report_failure("format_corename failed, aborting core");
		goto fail_unlock;
	}

	if (ispipe) {
		if (cprm.limit == 1) {
			coredump_report_failure("RLIMIT_CORE is set to 1, aborting core");
			goto fail_unlock;
		}
		cprm.limit = RLIM_INFINITY;
		int dump_count = atomic_inc_return(&core_dump_count);
		if (core_pipe_limit && core_pipe_limit < dump_count) {
			coredump_report_failure("over core_pipe_limit, skipping core dump");
			goto fail_dropcount;
		}
		// Nothing here starts user-mode helpers yet, so a pipe pattern
		// cannot be served; say so instead of dumping nowhere quietly.
		pr_warn("standin: core dump to |%s: user-mode helpers are not built\n", cn.corename);
		coredump_report_failure("|%s pipe failed", cn.corename);
		goto fail_dropcount;
	} else {
		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;
		if (need_suid_safe && cn.corename[0] != '/') {
			coredump_report_failure("this process can only dump core to a fully qualified path, "
						"skipping core dump");
			goto fail_unlock;
		}
		struct file *file = open_core_file(&cn, need_suid_safe);
		if (IS_ERR(file))
			goto fail_unlock;
		cprm.file = file;
	}

	// The dump must not write through descriptors other threads share.
	if (unshare_files())
		goto close_fail;
	if (!dump_interrupted()) {
		if (!dump_vma_snapshot(&cprm))
			goto close_fail;
		core_dumped = binfmt->core_dump(&cprm);
		// Zeros still owed: all but the last byte become a hole, the last
		// one is written so the file covers the whole logical length.
		if (cprm.to_skip) {
			cprm.to_skip--;
			dump_emit(&cprm, "", 1);
		}
		free_vma_snapshot(&cprm);
	}
close_fail:
	if (cprm.file)
		filp_close(cprm.file, nullptr);
fail_dropcount:
	if (ispipe)
		atomic_dec(&core_dump_count);
fail_unlock:
	kfree(argv);
	kfree(cn.corename);
	coredump_finish(core_dumped);
	revert_creds(old_cred);
fail_creds:
	put_cred(cred);
}

/* ---- Settings ---- */

extern "C" void validate_coredump_safety(void)
{
	if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|') {
		coredump_report_failure("Unsafe core_pattern used with fs.suid_dumpable=2: "
					"pipe handler or fully qualified core dump path required. "
					"Set kernel.core_pattern before fs.suid_dumpable.");
	}
}

extern "C" int proc_dostring_coredump(const struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	int error = proc_dostring(table, write, buffer, lenp, ppos);
	if (!error)
		validate_coredump_safety();
	return error;
}

static const struct ctl_table coredump_sysctls[] = {
	{.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
	 .proc_handler = proc_dostring_coredump},
	{.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "core_file_note_size_limit", .data = &core_file_note_size_limit,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_douintvec_minmax,
	 .extra1 = &core_file_note_size_min, .extra2 = &core_file_note_size_max},
	{.procname = "core_sort_vma", .data = &core_sort_vma, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .proc_handler = proc_douintvec_minmax, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE},
};

static int __init init_fs_coredump_sysctls(void)
{
	register_sysctl_init("kernel", coredump_sysctls);
	return 0;
}
fs_initcall(init_fs_coredump_sysctls);

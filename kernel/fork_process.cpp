/*
 * Process creation as user processes need it: the parts of a new task
 * that a clone shares or copies (address space, descriptor table,
 * file-system context, signal handlers, the process record, credentials,
 * identifiers), the parent notifications, and the clone family of calls.
 */
#include <kavro/binfmts.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/numa.h>
#include <kavro/pidfd.h>
#include <asm/page_types.h>
#include <kavro/init.h>
#include <kavro/rculist.h>
#include <asm/fpu.h>
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/futex.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/namei.h>
#include <kavro/nsproxy.h>
#include <kavro/mm_types.h>
#include <kavro/posix-timers.h>
#include <kavro/process.h>
#include <kavro/timekeeping.h>
#include <kavro/kernel_stat.h>
#include <kavro/sched.h>
#include <kavro/tty.h>
#include <kavro/sched/signal.h>
#include <kavro/sched/task.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <asm/ptrace.h>

static struct kmem_cache *sighand_cachep;
static struct kmem_cache *signal_cachep;
static struct kmem_cache *files_cachep;
static struct kmem_cache *fs_cachep;

extern "C" {

// The boot task's process: its record, handlers, credentials, files and
// directories. Its pid is the idle tasks' pid 0, in no list.
static struct signal_struct init_signals;
static struct sighand_struct init_sighand;

static void __init init_task_process_setup(void)
{
	struct task_struct *t = &init_task;

	refcount_set(&init_signals.sigcnt, 1);
	atomic_set(&init_signals.live, 1);
	init_signals.nr_threads = 1;
	INIT_LIST_HEAD(&init_signals.thread_head);
	list_add_tail(&t->thread_node, &init_signals.thread_head);
	init_waitqueue_head(&init_signals.wait_chldexit);
	init_signals.curr_target = t;
	init_sigpending(&init_signals.shared_pending);
	mutex_init(&init_signals.cred_guard_mutex);
	seqcount_init(&init_signals.stats_lock.seqcount);
	raw_spin_lock_init(&init_signals.stats_lock.lock);
	prev_cputime_init(&init_signals.prev_cputime);
	INIT_LIST_HEAD(&init_signals.posix_timers);
	posix_cputimers_group_init(&init_signals.posix_cputimers, RLIM_INFINITY);
	for (int i = 0; i < RLIM_NLIMITS; i++)
		init_signals.rlim[i].rlim_cur = init_signals.rlim[i].rlim_max = RLIM_INFINITY;
	init_signals.rlim[RLIMIT_STACK].rlim_cur = 8UL << 20;
	init_signals.rlim[RLIMIT_NOFILE].rlim_cur = 1024;
	init_signals.rlim[RLIMIT_NOFILE].rlim_max = 4096;
	init_signals.rlim[RLIMIT_CORE].rlim_cur = 0;
	init_signals.rlim[RLIMIT_MEMLOCK].rlim_cur = init_signals.rlim[RLIMIT_MEMLOCK].rlim_max = 8UL << 20;
	init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = init_signals.rlim[RLIMIT_SIGPENDING].rlim_max = 4096;
	init_signals.rlim[RLIMIT_MSGQUEUE].rlim_cur = init_signals.rlim[RLIMIT_MSGQUEUE].rlim_max = 819200;
	init_signals.rlim[RLIMIT_NICE].rlim_cur = init_signals.rlim[RLIMIT_NICE].rlim_max = 0;
	init_signals.rlim[RLIMIT_RTPRIO].rlim_cur = init_signals.rlim[RLIMIT_RTPRIO].rlim_max = 0;
	for (int i = 0; i < PIDTYPE_MAX; i++)
		init_signals.pids[i] = &init_struct_pid;

	refcount_set(&init_sighand.count, 1);
	spin_lock_init(&init_sighand.siglock);
	init_waitqueue_head(&init_sighand.signalfd_wqh);

	spin_lock_init(&t->alloc_lock);
	t->signal = &init_signals;
	t->sighand = &init_sighand;
	init_sigpending(&t->pending);
	t->sas_ss_flags = SS_DISABLE;
	t->real_cred = t->cred = get_cred(&init_cred);
	get_cred(&init_cred);
	t->files = &init_files;
	t->fs = &init_fs;
	t->thread_pid = &init_struct_pid;
	INIT_LIST_HEAD(&t->children);
	INIT_LIST_HEAD(&t->sibling);
	INIT_LIST_HEAD(&t->ptrace_entry);
	INIT_LIST_HEAD(&t->pi_state_list);
	mutex_init(&t->futex_exit_mutex);
	t->restart_block.fn = do_no_restart_syscall;
	posix_cputimers_init(&t->posix_cputimers);
	clear_posix_cputimers_work(t);
	fpu__clear_user_states(&t->thread.fpu);
}

void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0, SLAB_PANIC,
					   nullptr);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0, SLAB_PANIC,
					  nullptr);
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0, SLAB_PANIC,
					 nullptr);
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, SLAB_PANIC, nullptr);
	nsproxy_cache_init();
	init_task_process_setup();
}

// Namespace kinds a task cannot get a new one of yet.
#define NS_KINDS_NOT_BUILT                                                                      \
	(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWCGROUP | \
	 CLONE_NEWTIME)

/* ---- Descriptor tables ---- */

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	struct files_struct *nf = (struct files_struct *)kmem_cache_zalloc(files_cachep, GFP_KERNEL);
	if (!nf) {
		*errorp = -ENOMEM;
		return nullptr;
	}
	atomic_set(&nf->count, 1);
	spin_lock_init(&nf->file_lock);

	spin_lock(&oldf->file_lock);
	unsigned int max = oldf->max_fds;
	spin_unlock(&oldf->file_lock);

	nf->fd = (struct file **)kvzalloc(max * sizeof(struct file *), GFP_KERNEL);
	nf->open_fds = (unsigned long *)kvzalloc(BITS_TO_LONGS(max) * sizeof(long), GFP_KERNEL);
	nf->close_on_exec = (unsigned long *)kvzalloc(BITS_TO_LONGS(max) * sizeof(long), GFP_KERNEL);
	if (!nf->fd || !nf->open_fds || !nf->close_on_exec) {
		kvfree(nf->fd);
		kvfree(nf->open_fds);
		kvfree(nf->close_on_exec);
		kmem_cache_free(files_cachep, nf);
		*errorp = -ENOMEM;
		return nullptr;
	}

	// The table cannot have grown meanwhile: only this thread's clone
	// or another thread could change it, and the copy keeps what fits.
	spin_lock(&oldf->file_lock);
	unsigned int n = min(max, oldf->max_fds);
	nf->max_fds = max;
	nf->next_fd = oldf->next_fd;
	nf->nofile = oldf->nofile;
	for (unsigned int i = 0; i < n; i++) {
		struct file *f = oldf->fd[i];
		if (f) {
			get_file(f);
			nf->fd[i] = f;
			__set_bit(i, nf->open_fds);
			if (test_bit(i, oldf->close_on_exec))
				__set_bit(i, nf->close_on_exec);
		} else if (test_bit(i, oldf->open_fds)) {
			// Reserved but not installed yet: not copied.
			if (i < nf->next_fd)
				nf->next_fd = i;
		}
	}
	spin_unlock(&oldf->file_lock);
	return nf;
}

static void close_files(struct files_struct *files)
{
	for (unsigned int i = 0; i < files->max_fds; i++) {
		struct file *f = files->fd[i];
		if (f) {
			files->fd[i] = nullptr;
			filp_close(f, files);
		}
	}
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		close_files(files);
		if (files != &init_files) {
			kvfree(files->fd);
			kvfree(files->open_fds);
			kvfree(files->close_on_exec);
			kmem_cache_free(files_cachep, files);
		}
	}
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}

int unshare_files(void)
{
	struct task_struct *task = current;
	struct files_struct *old = task->files;
	if (atomic_read(&old->count) == 1)
		return 0;
	int error = 0;
	struct files_struct *copy = dup_fd(old, &error);
	if (!copy)
		return error;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	put_files_struct(old);
	return 0;
}

void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int fd = 0; fd < files->max_fds; fd++) {
		if (!test_bit(fd, files->close_on_exec))
			continue;
		struct file *file = files->fd[fd];
		__clear_bit(fd, files->close_on_exec);
		if (!file)
			continue;
		files->fd[fd] = nullptr;
		__clear_bit(fd, files->open_fds);
		if (fd < files->next_fd)
			files->next_fd = fd;
		spin_unlock(&files->file_lock);
		filp_close(file, files);
		spin_lock(&files->file_lock);
	}
	spin_unlock(&files->file_lock);
}

struct files_struct *current_files(void)
{
	return current->files ? current->files : &init_files;
}

/* ---- File-system context ---- */

// A private copy of a root and working directory, with one user.
extern "C" struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (fs) {
		fs->users = 1;
		spin_lock_init(&fs->lock);
		seqcount_init(&fs->seq);
		fs->umask = old->umask;
		spin_lock(&old->lock);
		fs->root = old->root;
		path_get(&fs->root);
		fs->pwd = old->pwd;
		path_get(&fs->pwd);
		spin_unlock(&old->lock);
	}
	return fs;
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	task_lock(tsk);
	spin_lock(&fs->lock);
	tsk->fs = nullptr;
	int kill = !--fs->users;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	if (kill && fs != &init_fs) {
		path_put(&fs->root);
		path_put(&fs->pwd);
		kmem_cache_free(fs_cachep, fs);
	}
}

struct fs_struct *current_fs_struct(void)
{
	return current->fs ? current->fs : &init_fs;
}

unsigned short current_umask(void)
{
	return current_fs_struct()->umask;
}

int xchg_current_umask(int mask)
{
	struct fs_struct *fs = current_fs_struct();
	int old = fs->umask;
	fs->umask = mask;
	return old;
}

/* ---- Signal handlers and the process record ---- */

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->count))
		kmem_cache_free(sighand_cachep, sighand);
}

struct sighand_struct *alloc_sighand_copy(struct sighand_struct *old)
{
	struct sighand_struct *sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!sig)
		return nullptr;
	refcount_set(&sig->count, 1);
	spin_lock_init(&sig->siglock);
	init_waitqueue_head(&sig->signalfd_wqh);
	spin_lock_irq(&old->siglock);
	memcpy(sig->action, old->action, sizeof(sig->action));
	spin_unlock_irq(&old->siglock);
	return sig;
}

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	struct sighand_struct *sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->count, 1);
	spin_lock_init(&sig->siglock);
	init_waitqueue_head(&sig->signalfd_wqh);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	spin_unlock_irq(&current->sighand->siglock);
	if (clone_flags & CLONE_CLEAR_SIGHAND)
		flush_signal_handlers(tsk, 0);
	return 0;
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	struct signal_struct *sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	refcount_set(&sig->sigcnt, 1);
	INIT_LIST_HEAD(&sig->thread_head);
	list_add_tail(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	mutex_init(&sig->cred_guard_mutex);
	seqcount_init(&sig->stats_lock.seqcount);
	raw_spin_lock_init(&sig->stats_lock.lock);
	prev_cputime_init(&sig->prev_cputime);

	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	posix_cputimers_group_init(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
	sig->oom_score_adj = current->signal->oom_score_adj;
	return 0;
}

void __put_signal_struct(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt))
		kmem_cache_free(signal_cachep, sig);
}

/*
 * Fills in the process half of a new task, between the scheduler's copy
 * of the task record and its first run: returns 0 or a negative error,
 * having undone its own steps.
 */
int copy_process_parts(struct task_struct *p, struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct pid *pid = nullptr;
	struct file *pidfile = nullptr;
	int pidfd = -1;
	int retval;

	// Invalid combinations.
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	if ((clone_flags & CLONE_PARENT) && current->signal->flags & SIGNAL_UNKILLABLE)
		return -EINVAL;
	if (clone_flags & NS_KINDS_NOT_BUILT)
		return -EINVAL;
	if ((clone_flags & CLONE_PIDFD) && (clone_flags & CLONE_DETACHED))
		return -EINVAL;
	p->nsproxy = nullptr;

	init_sigpending(&p->pending);
	sigemptyset(&p->real_blocked);
	p->jobctl = 0;
	p->sas_ss_sp = p->sas_ss_size = 0;
	p->sas_ss_flags = SS_DISABLE;
	p->task_works = nullptr;
	p->robust_list = UserPtr<struct robust_list_head>{};
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
	p->futex_state = FUTEX_STATE_OK;
	mutex_init(&p->futex_exit_mutex);
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->ptrace_entry);
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : UserPtr<int>{};
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : UserPtr<int>{};
	p->pdeath_signal = 0;
	p->in_execve = 0;
	p->restart_block.fn = do_no_restart_syscall;
	posix_cputimers_init(&p->posix_cputimers);
	clear_posix_cputimers_work(p);
	for (int type = 0; type < PIDTYPE_MAX; type++)
		INIT_HLIST_NODE(&p->pid_links[type]);

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		return retval;

	// Files.
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&current_files()->count);
		p->files = current_files();
	} else {
		p->files = dup_fd(current_files(), &retval);
		if (!p->files)
			goto bad_fork_cleanup_creds;
	}

	// Root and working directory.
	if (clone_flags & CLONE_FS) {
		struct fs_struct *fs = current_fs_struct();
		spin_lock(&fs->lock);
		fs->users++;
		spin_unlock(&fs->lock);
		p->fs = fs;
	} else {
		p->fs = copy_fs_struct(current_fs_struct());
		retval = -ENOMEM;
		if (!p->fs)
			goto bad_fork_cleanup_files;
	}

	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;

	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;

	if (args->fn == nullptr)
		fpu_clone(p, current);

	pid = alloc_pid(nullptr, args->set_tid, args->set_tid_size);
	if (IS_ERR(pid)) {
		retval = PTR_ERR(pid);
		goto bad_fork_cleanup_mm;
	}
	p->pid = pid_nr(pid);
	p->thread_pid = pid;

	if (clone_flags & CLONE_PARENT_SETTID) {
		if (put_user(p->pid, args->parent_tid)) {
			retval = -EFAULT;
			goto bad_fork_free_pid;
		}
	}

	// The descriptor table was copied above, so the child never holds its
	// own descriptor; it goes into the parent's table once the child is
	// linked.
	if (clone_flags & CLONE_PIDFD) {
		pidfd = get_unused_fd_flags(O_CLOEXEC);
		if (pidfd < 0) {
			retval = pidfd;
			goto bad_fork_free_pid;
		}
		pidfile = pidfs_alloc_file(pid, O_RDWR | ((clone_flags & CLONE_THREAD) ? PIDFD_THREAD : 0));
		if (IS_ERR(pidfile)) {
			put_unused_fd((unsigned int)pidfd);
			retval = (int)PTR_ERR(pidfile);
			pidfile = nullptr;
			goto bad_fork_free_pid;
		}
		if (put_user(pidfd, args->pidfd)) {
			retval = -EFAULT;
			goto bad_fork_put_pidfd;
		}
	}

	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
		p->exit_signal = -1;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
		p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
							      : args->exit_signal;
	}

	{
		WriteLockIrqGuard g(&tasklist_lock);
		if (clone_flags & (CLONE_PARENT | CLONE_THREAD))
			p->real_parent = current->real_parent;
		else
			p->real_parent = current;
		p->parent = p->real_parent;

		spin_lock(&current->sighand->siglock);
		// A fatal signal already on its way to the parent stops the
		// child from appearing.
		if (fatal_signal_pending(current) || (current->signal->flags & SIGNAL_GROUP_EXIT)) {
			spin_unlock(&current->sighand->siglock);
			g.unlock();
			retval = -EINTR;
			goto bad_fork_put_pidfd;
		}

		if (thread_group_leader(p)) {
			p->signal->pids[PIDTYPE_TGID] = pid;
			p->signal->pids[PIDTYPE_PGID] = task_pgrp(current);
			p->signal->pids[PIDTYPE_SID] = task_session(current);
			if (is_child_reaper(pid))
				p->signal->flags |= SIGNAL_UNKILLABLE;
			p->signal->leader = 0;
			// Taken under the parent's signal lock, which guards its
			// terminal, and only once the child cannot fail any more.
			p->signal->tty = tty_kref_get(current->signal->tty);
			list_add_tail(&p->sibling, &p->real_parent->children);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			refcount_inc(&current->signal->sigcnt);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		list_add_tail_rcu(&p->tasks, &init_task.tasks);
		total_forks++;
		nr_threads++;
		spin_unlock(&current->sighand->siglock);
	}
	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);
	return 0;

bad_fork_put_pidfd:
	if (pidfile) {
		fput(pidfile);
		put_unused_fd((unsigned int)pidfd);
	}
bad_fork_free_pid:
	free_pid(pid);
	p->thread_pid = nullptr;
bad_fork_cleanup_mm:
	if (p->mm)
		drop_mm(p);
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD))
		__put_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_creds:
	exit_creds(p);
	return retval;
}

/* ---- Parent notification ---- */

// Reports a dead child to its parent; true when the parent ignores
// SIGCHLD or set SA_NOCLDWAIT, and the child can be released at once.
int do_notify_parent(struct task_struct *tsk, int sig)
{
	struct kernel_siginfo info;
	bool autoreap = false;

	BUG_ON(sig == -1);

	if (thread_group_leader(tsk) && thread_group_empty(tsk))
		do_notify_pidfd(tsk);

	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_pid = task_pid_vnr(tsk);
	info.si_uid = tsk->real_cred->uid.val;
	info.si_utime = (long)((tsk->utime + tsk->signal->utime) / 10000000ULL);
	info.si_stime = (long)((tsk->stime + tsk->signal->stime) / 10000000ULL);
	int status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
		info.si_status = status;
	} else if (status) {
		info.si_code = CLD_KILLED;
		info.si_status = status;
	} else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}

	struct sighand_struct *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	if (sig == SIGCHLD && (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
			       (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal(sig) && sig)
		__group_send_sig_info(sig, &info, tsk->parent);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct kernel_siginfo info;
	struct task_struct *parent;
	unsigned long flags;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	clear_siginfo(&info);
	info.si_signo = SIGCHLD;
	info.si_errno = 0;
	info.si_pid = task_pid_vnr(tsk);
	info.si_uid = tsk->real_cred->uid.val;
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	}

	struct sighand_struct *sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
		__group_send_sig_info(SIGCHLD, &info, parent);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

} // extern "C"

/* ---- The clone family ---- */

static pid_t do_clone(struct kernel_clone_args *args)
{
	struct completion vfork;
	u64 clone_flags = args->flags;

	// The descriptor and the parent's thread id cannot share one word
	// (the old clone call always gives the same word for both).
	if ((clone_flags & CLONE_PIDFD) && (clone_flags & CLONE_PARENT_SETTID) &&
	    args->pidfd.addr() == args->parent_tid.addr())
		return -EINVAL;

	struct task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, args);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	pid_t nr = task_pid_vnr(p);
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	wake_up_new_task(p);
	// The parent of a vfork child waits until the child lets go of the
	// shared memory by exec or exit.
	if (clone_flags & CLONE_VFORK) {
		wait_for_completion_killable(&vfork);
		task_lock(p);
		p->vfork_done = nullptr;
		task_unlock(p);
		put_task_struct(p);
	}
	return nr;
}

SYSCALL_DEFINE0(fork)
{
	struct kernel_clone_args args = {};
	args.exit_signal = SIGCHLD;
	return do_clone(&args);
}

SYSCALL_DEFINE0(vfork)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_VFORK | CLONE_VM;
	args.exit_signal = SIGCHLD;
	return do_clone(&args);
}

SYSCALL_DEFINE5(clone, unsigned long, clone_flags, unsigned long, newsp, UserPtr<int>, parent_tidptr,
		UserPtr<int>, child_tidptr, unsigned long, tls)
{
	struct kernel_clone_args args = {};
	args.flags = lower_32_bits(clone_flags) & ~CSIGNAL;
	args.pidfd = parent_tidptr;
	args.child_tid = child_tidptr;
	args.parent_tid = parent_tidptr;
	args.exit_signal = (int)(lower_32_bits(clone_flags) & CSIGNAL);
	args.stack = newsp;
	args.tls = tls;
	if (!valid_signal(args.exit_signal))
		return -EINVAL;
	return do_clone(&args);
}

struct clone_args_user {
	u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
		set_tid_size, cgroup;
};
#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER2 88

SYSCALL_DEFINE2(clone3, UserPtr<struct clone_args_user>, uargs, size_t, size)
{
	struct clone_args_user a = {};
	int set_tid[1];

	if (size > PAGE_SIZE)
		return -E2BIG;
	if (size < CLONE_ARGS_SIZE_VER0)
		return -EINVAL;
	size_t ksize = sizeof(a);
	if (copy_from_user(&a, uargs, min(size, ksize)))
		return -EFAULT;
	// Bytes past what this kernel knows must be zero.
	if (size > ksize) {
		int ret = check_zeroed_user(UserPtr<const void>::from_addr(uargs.addr() + ksize), size - ksize);
		if (ret < 0)
			return ret;
		if (!ret)
			return -E2BIG;
	}
	if (a.set_tid_size > 1 || (!a.set_tid && a.set_tid_size) || (a.set_tid && !a.set_tid_size))
		return -EINVAL;
	if (a.exit_signal & ~(u64)CSIGNAL || !valid_signal((int)a.exit_signal))
		return -EINVAL;
	if (a.flags & CLONE_INTO_CGROUP)
		return -EINVAL;
	if (a.flags & (CSIGNAL | CLONE_DETACHED))
		return -EINVAL;
	if ((a.flags & (CLONE_THREAD | CLONE_PARENT)) && a.exit_signal)
		return -EINVAL;
	if (!a.stack != !a.stack_size)
		return -EINVAL;

	struct kernel_clone_args args = {};
	args.flags = a.flags;
	args.pidfd = UserPtr<int>::from_addr(a.pidfd);
	args.child_tid = UserPtr<int>::from_addr(a.child_tid);
	args.parent_tid = UserPtr<int>::from_addr(a.parent_tid);
	args.exit_signal = (int)a.exit_signal;
	args.stack = a.stack;
	args.stack_size = a.stack_size;
	args.tls = a.tls;
	if (a.set_tid_size) {
		if (copy_from_user(set_tid, UserPtr<const void>::from_addr(a.set_tid), sizeof(int)))
			return -EFAULT;
		args.set_tid = set_tid;
		args.set_tid_size = 1;
	}
	return do_clone(&args);
}

SYSCALL_DEFINE1(set_tid_address, UserPtr<int>, tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

/* ---- unshare ---- */

extern "C" void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

// Gives the caller private copies of what it shares: its root and
// working directory, its descriptor table, its mount namespace. The
// thread, handler and address-space flags only succeed when there is
// nothing to unshare.
long ksys_unshare(unsigned long unshare_flags)
{
	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_SIGHAND)
		unshare_flags |= CLONE_THREAD;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;
	if (unshare_flags & ~0x7e070f80UL)
		return -EINVAL;
	if (unshare_flags & NS_KINDS_NOT_BUILT)
		return -EINVAL;
	if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_empty(current))
		return -EINVAL;
	if ((unshare_flags & (CLONE_SIGHAND | CLONE_VM)) && refcount_read(&current->sighand->count) > 1)
		return -EINVAL;
	if ((unshare_flags & CLONE_VM) && current->mm && atomic_read(&current->mm->mm_users) > 1)
		return -EINVAL;

	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int err = 0;
	struct fs_struct *fs = current_fs_struct();
	if ((unshare_flags & CLONE_FS) && fs->users > 1) {
		new_fs = copy_fs_struct(fs);
		if (!new_fs)
			return -ENOMEM;
	}
	if ((unshare_flags & CLONE_FILES) && atomic_read(&current_files()->count) > 1) {
		new_fd = dup_fd(current_files(), &err);
		if (!new_fd)
			goto out_fs;
	}
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_fs);
	if (err)
		goto out_fd;
	if (new_nsproxy)
		switch_task_namespaces(current, new_nsproxy);
	task_lock(current);
	if (new_fs) {
		fs = current->fs;
		spin_lock(&fs->lock);
		current->fs = new_fs;
		// The old record goes with its last user.
		new_fs = --fs->users ? nullptr : fs;
		spin_unlock(&fs->lock);
	}
	if (new_fd) {
		struct files_struct *old = current->files;
		current->files = new_fd;
		new_fd = old;
	}
	task_unlock(current);
out_fd:
	if (new_fd)
		put_files_struct(new_fd);
out_fs:
	if (new_fs && new_fs != &init_fs)
		free_fs_struct(new_fs);
	return err;
}

SYSCALL_DEFINE1(unshare, unsigned long, unshare_flags)
{
	return ksys_unshare(unshare_flags);
}

// The task state files: stat (one line of 52 fields that tools parse),
// statm (memory sizes in pages), status (labelled lines for people) and a
// thread's children. Field order, separators and the values shown to a
// reader without the right to inspect the task are part of the interface.

#include "internal.h"
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/jiffies.h>
#include <kavro/lock_guard.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/namei.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/sched/cputime.h>
#include <kavro/sched/signal.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>

// Indexed by the position of the highest reported state bit.
static constexpr const char *const task_state_array[] = {
	"R (running)",	  "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",	  "Z (zombie)",	  "P (parked)",	    "I (idle)",
};

#define TASK_REPORT_MAX 0x100
#define TASK_REPORT_IDLE 0x80

static_assert(ARRAY_SIZE(task_state_array) == 9);

extern "C" unsigned int __task_state_index(unsigned int tsk_state, unsigned int tsk_exit)
{
	unsigned int state = (tsk_state | tsk_exit) & 0x7f;
	if ((tsk_state & TASK_IDLE) == TASK_IDLE)
		state = TASK_REPORT_IDLE;
	// A sleep on a real-time lock or in the freezer counts as the
	// uninterruptible sleep it stands for.
	if (tsk_state & (TASK_RTLOCK_WAIT | TASK_IN_FREEZE))
		state = TASK_UNINTERRUPTIBLE;
	return state ? (unsigned int)(fls(state)) : 0;
}

static const char *get_task_state(struct task_struct *tsk)
{
	return task_state_array[__task_state_index(READ_ONCE(tsk->__state),
						   (unsigned int)READ_ONCE(tsk->exit_state))];
}

extern "C" void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set)
{
	seq_puts(m, header);
	unsigned long long word = set->sig[0];
	char digits[17];
	for (int i = 0; i < 16; i++)
		digits[i] = "0123456789abcdef"[(word >> ((15 - i) * 4)) & 0xf];
	digits[16] = '\n';
	seq_write(m, digits, sizeof(digits));
}

static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *sigign, sigset_t *sigcatch)
{
	struct k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa.sa_handler == SIG_IGN)
			sigign->sig[0] |= 1UL << (i - 1);
		else if (k->sa.sa_handler != SIG_DFL)
			sigcatch->sig[0] |= 1UL << (i - 1);
	}
}

// --- status ---

static void task_state_lines(struct seq_file *m, struct task_struct *p)
{
	int umask = -1;
	unsigned int max_fds = 0;
	pid_t ppid, tpid = 0;

	const struct cred *cred = get_task_cred(p);
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		ppid = p->thread_pid && p->real_parent ? p->real_parent->tgid : 0;
	}
	task_lock(p);
	if (p->fs)
		umask = p->fs->umask;
	if (p->files)
		max_fds = p->files->max_fds;
	task_unlock(p);

	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)p->tgid);
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)p->pid);
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	seq_put_decimal_ull(m, "\nUid:\t", __kuid_val(cred->uid));
	seq_put_decimal_ull(m, "\t", __kuid_val(cred->euid));
	seq_put_decimal_ull(m, "\t", __kuid_val(cred->suid));
	seq_put_decimal_ull(m, "\t", __kuid_val(cred->fsuid));
	seq_put_decimal_ull(m, "\nGid:\t", __kgid_val(cred->gid));
	seq_put_decimal_ull(m, "\t", __kgid_val(cred->egid));
	seq_put_decimal_ull(m, "\t", __kgid_val(cred->sgid));
	seq_put_decimal_ull(m, "\t", __kgid_val(cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
	seq_puts(m, "\nGroups:\t");
	struct group_info *group_info = cred->group_info;
	for (int g = 0; group_info && g < group_info->ngroups; g++)
		seq_put_decimal_ull(m, g ? " " : "", __kgid_val(group_info->gid[g]));
	put_cred(cred);
	// Trailing blank for compatibility.
	seq_putc(m, ' ');

	// One pid namespace: each id at the single level.
	seq_puts(m, "\nNStgid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)p->tgid);
	seq_puts(m, "\nNSpid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)p->pid);
	pid_t pgid = 0, sid = 0;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		if (p->signal) {
			pgid = pid_nr(task_pgrp(p));
			sid = pid_nr(task_session(p));
		}
	}
	seq_puts(m, "\nNSpgid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)pgid);
	seq_puts(m, "\nNSsid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)sid);
	seq_putc(m, '\n');
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
	unsigned long flags;
	sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;

	if (lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = p->signal->nr_threads;
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}
	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	render_sigset_t(m, "\nSigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

static void render_cap_t(struct seq_file *m, const char *header, kernel_cap_t *a)
{
	seq_puts(m, header);
	seq_put_hex_ll(m, nullptr, a->val, 16);
	seq_putc(m, '\n');
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
	const struct cred *cred = get_task_cred(p);
	kernel_cap_t cap_inheritable = cred->cap_inheritable;
	kernel_cap_t cap_permitted = cred->cap_permitted;
	kernel_cap_t cap_effective = cred->cap_effective;
	kernel_cap_t cap_bset = cred->cap_bset;
	kernel_cap_t cap_ambient = cred->cap_ambient;
	put_cred(cred);
	render_cap_t(m, "CapInh:\t", &cap_inheritable);
	render_cap_t(m, "CapPrm:\t", &cap_permitted);
	render_cap_t(m, "CapEff:\t", &cap_effective);
	render_cap_t(m, "CapBnd:\t", &cap_bset);
	render_cap_t(m, "CapAmb:\t", &cap_ambient);
}

static void task_seccomp(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "NoNewPrivs:\t", p->no_new_privs);
	seq_put_decimal_ull(m, "\nSeccomp:\t", 0);
	seq_put_decimal_ull(m, "\nSeccomp_filters:\t", 0);
	// No speculation controls are offered per task on this machine.
	seq_puts(m, "\nSpeculation_Store_Bypass:\t");
	seq_puts(m, "unknown");
	seq_puts(m, "\nSpeculationIndirectBranch:\t");
	seq_puts(m, "unsupported");
	seq_putc(m, '\n');
}

static void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
	seq_printf(m, "Cpus_allowed:\t%*pb\n", nr_cpu_ids, cpumask_bits(&task->cpus_mask));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", nr_cpu_ids, cpumask_bits(&task->cpus_mask));
}

static void task_context_switch_counts(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->nivcsw);
	seq_putc(m, '\n');
}

extern "C" int proc_pid_status(struct seq_file *m, struct pid_namespace *, struct pid *,
			       struct task_struct *task)
{
	seq_puts(m, "Name:\t");
	proc_task_name(m, task, true);
	seq_putc(m, '\n');
	task_state_lines(m, task);
	seq_printf(m, "Kthread:\t%c\n", (task->flags & PF_KTHREAD) ? '1' : '0');
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem(m, mm);
		seq_puts(m, "CoreDumping:\t");
		seq_putc(m, task->signal->core_state ? '1' : '0');
		seq_putc(m, '\n');
		seq_printf(m, "THP_enabled:\t%d\n", !(mm->flags & (1UL << 24)));
		seq_printf(m, "untag_mask:\t%#lx\n", ~0UL);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	task_seccomp(m, task);
	task_cpus_allowed(m, task);
	task_context_switch_counts(m, task);
	return 0;
}

// --- stat ---

// The thread's own CPU time, or its group's (dead threads included), as
// reported to user space: scaled to the exact run time, never going back.
static void task_times(struct task_struct *task, bool whole, u64 *ut, u64 *st)
{
	if (whole)
		thread_group_cputime_adjusted(task, ut, st);
	else
		task_cputime_adjusted(task, ut, st);
}

static unsigned long resident_pages(struct mm_struct *mm)
{
	static constexpr int members[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
	long n = 0;
	for (int member : members) {
		long v = atomic_long_read(&mm->rss_stat[member]);
		n += v > 0 ? v : 0;
	}
	return (unsigned long)n;
}

static int do_task_stat(struct seq_file *m, struct pid_namespace *, struct pid *,
			struct task_struct *task, bool whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, rsslim = 0;
	int tty_pgrp = -1, tty_nr = 0;
	sigset_t sigign = {}, sigcatch = {};
	pid_t ppid = 0, pgid = -1, sid = -1;
	int num_threads = 0, exit_code = 0;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	u64 cutime = 0, cstime = 0, utime, stime;
	unsigned long flags;

	unsigned int state = __task_state_index(READ_ONCE(task->__state),
						(unsigned int)READ_ONCE(task->exit_state));
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
	struct mm_struct *mm = get_task_mm(task);
	if (mm)
		vsize = task_vsize(mm);

	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		struct tty_struct *tty = sig->tty;
		if (tty) {
			tty_pgrp = pid_nr(tty->ctrl.pgrp);
			tty_nr = (int)new_encode_dev(tty_devnum(tty));
		}
		num_threads = sig->nr_threads;
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
		if (whole) {
			if (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED))
				exit_code = sig->group_exit_code;
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
		}
		sid = pid_nr(task_session(task));
		ppid = task->real_parent ? task->real_parent->tgid : 0;
		pgid = pid_nr(task_pgrp(task));
		unlock_task_sighand(task, &flags);
	}

	int wchan = 0;
	if (permitted && state != 0 && (!whole || num_threads < 2))
		wchan = 1;
	task_times(task, whole, &utime, &stime);
	if (!whole)
		exit_code = task->exit_code;

	int priority = task->prio - MAX_RT_PRIO;
	int nice = task->static_prio - DEFAULT_PRIO;
	u64 start_time = nsec_to_clock_t(task->start_boottime);

	seq_put_decimal_ull(m, "", (unsigned long long)task->pid);
	seq_puts(m, " (");
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, task_state_array[state][0]);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? resident_pages(mm) : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	// The signal words of the old interface hold 31 signals.
	seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", (unsigned long long)wchan);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", 0); // block-I/O delay: no delay accounting
	seq_put_decimal_ull(m, " ", 0); // guest time
	seq_put_decimal_ll(m, " ", 0);
	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->start_data);
		seq_put_decimal_ull(m, " ", mm->end_data);
		seq_put_decimal_ull(m, " ", mm->start_brk);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, " ", permitted ? exit_code : 0);
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}

extern "C" int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			     struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, false);
}

extern "C" int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			      struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, true);
}

// --- statm ---

extern "C" int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *,
			      struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm) {
		seq_write(m, "0 0 0 0 0 0 0\n", 14);
		return 0;
	}
	unsigned long shared, text, data, resident;
	unsigned long size = task_statm(mm, &shared, &text, &data, &resident);
	mmput(mm);
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}

// --- children ---

// The child at position pos of the thread of inode (or the one after the
// child pid_prev when that is still its child), as a counted pid.
static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct pid *pid = nullptr;
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *start = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!start)
		return nullptr;
	if (pid_prev) {
		struct task_struct *task = pid_task(pid_prev, PIDTYPE_PID);
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (list_is_last(&task->sibling, &start->children))
				return nullptr;
			task = list_first_entry(&task->sibling, struct task_struct, sibling);
			return get_pid(task_pid(task));
		}
	}
	struct task_struct *c;
	list_for_each_entry(c, &start->children, sibling) {
		if (!pos--) {
			pid = get_pid(task_pid(c));
			break;
		}
	}
	return pid;
}

static int children_seq_show(struct seq_file *seq, void *v)
{
	seq_printf(seq, "%d ", pid_nr(static_cast<struct pid *>(v)));
	return 0;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	return get_children_pid(file_inode(seq->file), nullptr, *pos);
}

static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct pid *pid = get_children_pid(file_inode(seq->file), static_cast<struct pid *>(v),
					   *pos + 1);
	put_pid(static_cast<struct pid *>(v));
	++*pos;
	return pid;
}

static void children_seq_stop(struct seq_file *, void *v)
{
	put_pid(static_cast<struct pid *>(v));
}

static const struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

static int children_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &children_seq_ops);
}

extern "C" const struct file_operations proc_tid_children_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = children_seq_open,
	.release = seq_release,
};

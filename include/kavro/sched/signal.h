/*
 * Processes as groups of threads: walking them, their identifiers, the
 * job-control word, and the locks around a task's signal state.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/signal.h>
#include <kavro/spinlock.h>
#include <asm/thread_info.h>

/* The job-control word (task->jobctl). */
#define JOBCTL_STOP_SIGMASK 0xffffUL
#define JOBCTL_STOP_DEQUEUED (1UL << 16)
#define JOBCTL_STOP_PENDING (1UL << 17)
#define JOBCTL_STOP_CONSUME (1UL << 18)
#define JOBCTL_TRAP_STOP (1UL << 19)
#define JOBCTL_TRAP_NOTIFY (1UL << 20)
#define JOBCTL_TRAPPING (1UL << 21)
#define JOBCTL_LISTENING (1UL << 22)
#define JOBCTL_TRAP_FREEZE (1UL << 23)
#define JOBCTL_PTRACE_FROZEN (1UL << 24)
#define JOBCTL_STOPPED (1UL << 26)
#define JOBCTL_TRACED (1UL << 27)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

#define PT_SEIZED 0x00010000

/* A stopped task wakes only for SIGKILL or SIGCONT. */
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)

/* The handler value that marks a signal only the kernel may send to a kernel thread. */
#define SIG_KTHREAD_KERNEL ((__sighandler_t)3)

#ifndef INT_MIN
#define INT_MIN (-2147483647 - 1)
#endif

static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->group_leader == p;
}

static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

static inline bool thread_group_empty(const struct task_struct *p)
{
	return list_is_singular(&p->signal->thread_head);
}

static inline struct task_struct *next_thread(const struct task_struct *p)
{
	struct list_head *n = p->thread_node.next;
	if (n == &p->signal->thread_head)
		n = n->next;
	return list_entry(n, struct task_struct, thread_node);
}

#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)
#define while_each_thread(g, t) while ((t = next_thread(t)) != (g))

static inline struct task_struct *next_task_entry(struct task_struct *p)
{
	return list_entry(p->tasks.next, struct task_struct, tasks);
}

/* Every process (thread-group leader) on the task list but the boot task. */
#define for_each_process(p)                                                                        \
	for (p = next_task_entry(&init_task); p != &init_task; p = next_task_entry(p))             \
		if (!p->signal || !thread_group_leader(p))                                         \
			continue;                                                                  \
		else

static inline struct pid *task_pid(struct task_struct *t)
{
	return t->thread_pid;
}

static inline struct pid *task_tgid(struct task_struct *t)
{
	return t->signal->pids[PIDTYPE_TGID];
}

static inline struct pid *task_pgrp(struct task_struct *t)
{
	return t->signal->pids[PIDTYPE_PGID];
}

static inline struct pid *task_session(struct task_struct *t)
{
	return t->signal->pids[PIDTYPE_SID];
}

static inline pid_t task_pid_nr(const struct task_struct *t)
{
	return t->pid;
}

static inline pid_t task_pid_vnr(const struct task_struct *t)
{
	return t->pid;
}

static inline pid_t task_tgid_vnr(const struct task_struct *t)
{
	return t->tgid;
}

static inline bool is_global_init(const struct task_struct *t)
{
	return t->tgid == 1;
}

static inline bool is_child_reaper(struct pid *pid)
{
	return pid_nr(pid) == 1;
}

/* A group leader whose other threads still run is not reported yet. */
static inline bool delay_group_leader(struct task_struct *p)
{
	return thread_group_leader(p) && !thread_group_empty(p);
}

static inline void task_lock(struct task_struct *p)
{
	spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p)
{
	spin_unlock(&p->alloc_lock);
}

static inline bool __fatal_signal_pending(struct task_struct *p)
{
	return sigismember(&p->pending.signal, SIGKILL);
}

static inline bool task_sigpending(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_SIGPENDING);
}

static inline bool task_work_pending(struct task_struct *t)
{
	return READ_ONCE(t->task_works) != nullptr;
}

static inline bool task_is_stopped(const struct task_struct *t)
{
	return (READ_ONCE(t->jobctl) & JOBCTL_STOPPED) != 0;
}

static inline bool task_is_traced(const struct task_struct *t)
{
	return (READ_ONCE(t->jobctl) & JOBCTL_TRACED) != 0;
}

static inline bool task_is_stopped_or_traced(const struct task_struct *t)
{
	return task_is_stopped(t) || task_is_traced(t);
}

static inline bool sig_fatal(struct task_struct *t, int sig)
{
	return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) &&
	       t->sighand->action[sig - 1].sa.sa_handler == SIG_DFL;
}

static inline void set_restore_sigmask(void)
{
	current->restore_sigmask = 1;
}

static inline bool test_thread_flag_restore_sigmask(void)
{
	return current->restore_sigmask;
}

static inline void clear_restore_sigmask(void)
{
	current->restore_sigmask = 0;
}

static inline bool test_and_clear_restore_sigmask(void)
{
	if (!current->restore_sigmask)
		return false;
	current->restore_sigmask = 0;
	return true;
}

extern "C" {
struct sighand_struct *__lock_task_sighand(struct task_struct *task, unsigned long *flags);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
bool task_participate_group_stop(struct task_struct *task);
int *task_stopped_code(struct task_struct *p, bool ptrace);
void set_special_state(unsigned int state);
int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type);
int __group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
int zap_other_threads(struct task_struct *p);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
void __cleanup_sighand(struct sighand_struct *sighand);
void __put_signal_struct(struct signal_struct *sig);
unsigned long current_user_stack_pointer(void);
struct task_struct *init_process(void);
void exit_creds_at_release(struct task_struct *p);
void exit_files(struct task_struct *tsk);
void exit_fs(struct task_struct *tsk);
void exit_thread(struct task_struct *tsk);
void exit_mm(void);
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exit_process_parts(struct task_struct *tsk, long code);
int copy_process_parts(struct task_struct *p, struct kernel_clone_args *args);
int unshare_files(void);
/* The address-space side of processes (kernel/process_mm.cpp). */
int copy_mm(unsigned long clone_flags, struct task_struct *tsk);
void drop_mm(struct task_struct *tsk);
void exit_mm_drop(struct task_struct *tsk);
bool mm_has_other_users(struct mm_struct *mm);
int futex_shared_key(struct mm_struct *mm, unsigned long address, unsigned long *word,
		     unsigned long *offset);
struct sighand_struct *alloc_sighand_copy(struct sighand_struct *old);
void do_close_on_exec(struct files_struct *files);
int xchg_current_umask(int mask);
long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2);
unsigned long get_sigframe_size(void);
void flush_thread(void);
unsigned long arch_align_stack(unsigned long sp);
void set_personality_64bit(void);
struct kavro_binprm;
int arch_setup_additional_pages(struct kavro_binprm *bprm, int uses_interp);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *task, unsigned long *flags)
{
	return __lock_task_sighand(task, flags);
}

static inline void unlock_task_sighand(struct task_struct *task, unsigned long *flags)
{
	spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

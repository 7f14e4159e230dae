/*
 * Task creation and the task list: what creators of tasks and threads
 * call.
 */
#pragma once

#include <kavro/cpuhotplug.h>

#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>

/* Clone flags (user ABI values). */
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PIDFD 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_DETACHED 0x00400000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWCGROUP 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000UL
#define CLONE_UNTRACED_KERNEL CLONE_UNTRACED

struct pid;

/* One request to create a task. */
struct kernel_clone_args {
	u64 flags;
	UserPtr<int> pidfd;
	UserPtr<int> child_tid;
	UserPtr<int> parent_tid;
	const char *name;
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 no_files : 1;
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
	pid_t *set_tid;
	size_t set_tid_size;
	int cgroup;
	int idle;
	int (*fn)(void *);
	void *fn_arg;
	void *cgrp;
	void *cset;
	unsigned int kill_seq;
};

extern "C" {
/* The boot task: CPU 0's idle task, head of the task list. */
extern struct task_struct init_task;
extern rwlock_t tasklist_lock;

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
pid_t kernel_clone(struct kernel_clone_args *args);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);
void init_idle(struct task_struct *idle, int cpu);

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);

int sched_fork(unsigned long clone_flags, struct task_struct *p);
int sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs);
void sched_post_fork(struct task_struct *p);
void sched_cancel_fork(struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void schedule_tail(struct task_struct *prev);

void put_task_struct_rcu_user(struct task_struct *task);
void *try_get_task_stack(struct task_struct *tsk);
void put_task_stack(struct task_struct *tsk);
void release_task(struct task_struct *p);
__noreturn void do_exit(long code);
__noreturn void make_task_dead(int signr);
__noreturn void do_task_dead(void);
void set_task_comm(struct task_struct *tsk, const char *from);

struct pid_namespace;
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
int run_init_process(const char *init_filename);
void sched_set_stop_task(int cpu, struct task_struct *stop);
__noreturn void cpu_startup_entry(int state);
void workqueue_init(void);
void smp_init(void);
}


static inline unsigned long *end_of_stack(const struct task_struct *task)
{
	return (unsigned long *)task->stack;
}

static inline bool task_stack_end_corrupted(const struct task_struct *task)
{
	return *end_of_stack(task) != STACK_END_MAGIC;
}

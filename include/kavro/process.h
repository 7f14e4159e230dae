/*
 * Processes: identifiers, the per-process record shared by a thread group,
 * resource limits, creation, exit and wait.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/hrtimer.h>
#include <kavro/posix-timers_types.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/refcount.h>
#include <kavro/signal.h>
#include <kavro/sched/task.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock_types.h>
#include <kavro/task_io_accounting.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <kavro/wait.h>

struct task_struct;
struct pt_regs;
struct mm_struct;
struct core_state;

/* ---- Identifiers ---- */

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

struct pid_namespace;

struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	spinlock_t lock;
	/* Tasks using this pid, one list per type. */
	struct hlist_head tasks[PIDTYPE_MAX];
	wait_queue_head_t wait_pidfd;
	struct callback_head rcu;
	struct upid numbers[1];
};

extern "C" {
extern struct pid init_struct_pid;
struct pid *alloc_pid(struct pid_namespace *ns, int *set_tid, size_t set_tid_size);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
struct pid *get_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_vpid(int nr);
struct task_struct *find_get_task_by_vpid(int nr);
struct pid *task_pid_type(struct task_struct *task, enum pid_type type);
int pid_vnr(struct pid *pid);
int pid_nr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
void pid_idr_init(void);
}

/* ---- Resource limits ---- */

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0UL)

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

struct rlimit64 {
	u64 rlim_cur;
	u64 rlim_max;
};

/* ---- The process record ---- */

/* signal_struct.flags */
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT 0x00000004
#define SIGNAL_CLD_STOPPED 0x00000010
#define SIGNAL_CLD_CONTINUED 0x00000020
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040

struct signal_struct {
	refcount_t sigcnt;
	atomic_t live;
	int nr_threads;
	struct list_head thread_head;
	wait_queue_head_t wait_chldexit;
	struct task_struct *curr_target;
	struct sigpending shared_pending;
	int group_exit_code;
	int notify_count;
	struct task_struct *group_exec_task;
	int group_stop_count;
	unsigned int flags;
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	struct pid *pids[PIDTYPE_MAX];
	int leader;
	/* CPU time of reaped children and dead threads, nanoseconds. */
	u64 utime, stime, cutime, cstime;
	/* Run time of dead threads, nanoseconds. */
	u64 sum_sched_runtime;
	/* Writers add a dead thread's times under it; group sums read
	 * through its sequence count. */
	seqlock_t stats_lock;
	struct prev_cputime prev_cputime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	/* Reads and writes of dead threads. */
	struct task_io_accounting ioac;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	struct rlimit rlim[RLIM_NLIMITS];
	/* Held by exec from preparing credentials until they are committed. */
	struct mutex cred_guard_mutex;
	unsigned int audit_tty;
	/* The controlling terminal, a counted reference under the signal lock. */
	struct tty_struct *tty;
	/* The foreground group of a terminal that hung up, told when the
	 * session leader leaves. */
	struct pid *tty_old_pgrp;
	short oom_score_adj;
	/* Non-null while a core dump is taken. */
	struct core_state *core_state;
	/* POSIX timers: the next id to try and the process's timers. */
	unsigned int next_posix_timer_id;
	struct list_head posix_timers;
	/* ITIMER_REAL: its timer and reload interval (0 = one-shot). */
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	/* ITIMER_PROF (0) and ITIMER_VIRTUAL (1). */
	struct cpu_itimer it[2];
	/* Running CPU-time totals while process CPU timers need them. */
	struct thread_group_cputimer cputimer;
	struct posix_cputimers posix_cputimers;
};

static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task;
}

/* ---- Creation ---- */

#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#define CLONE_INTO_CGROUP 0x200000000ULL
#define CLONE_NEWTIME 0x00000080UL

/* ---- Wait ---- */

#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3

/* The user's resource-usage record. */
struct rusage_user {
	long ru_utime_sec, ru_utime_usec;
	long ru_stime_sec, ru_stime_usec;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
	long ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock;
	long ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct rusage_user) == 144);

extern "C" {
extern rwlock_t tasklist_lock;

[[noreturn]] void do_exit(long code);
[[noreturn]] void do_group_exit(int exit_code);
[[noreturn]] void make_task_dead(int signr);
long kernel_wait4(int upid, UserPtr<int> stat_addr, int options, UserPtr<struct rusage_user> ru);
int is_current_pgrp_orphaned(void);
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
extern int suid_dumpable;
void exe_file_allow_write_access(struct file *file);
int exe_file_deny_write_access(struct file *file);
int de_thread(struct task_struct *tsk);
unsigned long task_rlimit(const struct task_struct *task, unsigned int limit);
unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit);
unsigned long rlimit(unsigned int limit);
}

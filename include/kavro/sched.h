/*
 * Tasks and the scheduler interface that the locking and RCU code sleeps
 * and wakes through.
 *
 * Only the task fields that the sleeping locks and RCU read or write are
 * defined so far; the scheduler adds the rest of the task and provides
 * the functions declared here.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/rbtree_types.h>
#include <kavro/spinlock_types.h>
#include <kavro/types.h>
#include <kavro/cpumask_types.h>
#include <kavro/llist_types.h>
#include <kavro/smp_types.h>
#include <kavro/refcount_types.h>
#include <asm/current.h>
#include <uapi/kavro/sched.h>
#include <asm/thread_struct.h>
#include <kavro/mutex.h>
#include <kavro/plist.h>
#include <kavro/posix-timers_types.h>
#include <kavro/sched/cputime.h>
#include <kavro/signal_types.h>
#include <kavro/task_io_accounting.h>
#include <kavro/uidgid.h>
#include <kavro/user_ptr.h>

/* Task states (the `__state` word). */
#define TASK_RUNNABLE 0x00000000
#define TASK_LIGHT_SLEEP 0x00000001
#define TASK_DEEP_SLEEP 0x00000002
#define TASK_STOP 0x00000004
#define TASK_TRACE 0x00000008
#define TASK_PARK 0x00000040
#define TASK_EXITED 0x00000080
#define TASK_KILL_WAKES 0x00000100
#define TASK_WAKEUP_PENDING 0x00000200
#define TASK_NO_LOAD 0x00000400
#define TASK_FRESH 0x00000800
#define TASK_RTLOCK_WAIT 0x00001000
#define TASK_FREEZE_OK 0x00002000
#define TASK_IN_FREEZE 0x00008000
#define TASK_KILLABLE_SLEEP (TASK_KILL_WAKES | TASK_DEEP_SLEEP)
#define TASK_IDLE_SLEEP (TASK_NO_LOAD | TASK_DEEP_SLEEP)
/* States only the special-state setter writes (under pi_lock). */
#define TASK_SPECIAL_STATES 0x000080CC

/* The same values under the names the rest of the kernel grew up with. */
#define TASK_RUNNING TASK_RUNNABLE
#define TASK_INTERRUPTIBLE TASK_LIGHT_SLEEP
#define TASK_UNINTERRUPTIBLE TASK_DEEP_SLEEP
#define __TASK_STOPPED TASK_STOP
#define __TASK_TRACED TASK_TRACE
#define EXIT_DEAD 0x00000010
#define EXIT_ZOMBIE 0x00000020
#define TASK_PARKED TASK_PARK
#define TASK_DEAD TASK_EXITED
#define TASK_WAKEKILL TASK_KILL_WAKES
#define TASK_WAKING TASK_WAKEUP_PENDING
#define TASK_NOLOAD TASK_NO_LOAD
#define TASK_NEW TASK_FRESH
#define TASK_KILLABLE TASK_KILLABLE_SLEEP
#define TASK_IDLE TASK_IDLE_SLEEP
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

/* Queue state (`on_rq`). */
#define RQ_STATE_QUEUED 1
#define RQ_STATE_MOVING 2


/* Priorities: 0-99 real-time, 100-139 normal; lower is more important. */
#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_WIDTH (MAX_NICE - MIN_NICE + 1)
#define MAX_RT_PRIO 100
#define MAX_USER_RT_PRIO 100
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

#define TASK_COMM_LEN 16

/* Guard word at the lowest address of every kernel stack. */
#define STACK_END_MAGIC 0x57AC6E9D

struct rt_mutex_waiter;
struct rcu_node;
struct mm_struct;
struct cfs_rq;
struct rt_rq;
struct sched_class;
struct task_group;
struct completion;
struct nameidata;
struct nsproxy;

/* Thread-information bits (`thread_info.flags`). */
#define TIF_RESUME_WORK 1
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3
#define TIF_NOTIFY_SIGNAL 4
#define TIF_FPU_RELOAD 14
#define TIF_POLLING_NRFLAG 21
#define _TIF_NEED_RESCHED (1UL << TIF_NEED_RESCHED)
#define _TIF_POLLING_NRFLAG (1UL << TIF_POLLING_NRFLAG)

/* Heads the task, so that the task and its flag word share one address. */
struct thread_info {
	unsigned long flags;
	unsigned long syscall_work;
	u32 status;
};

/* Link of a task on a wake queue; NULL when it is on none. */
struct wake_q_node {
	struct wake_q_node *next;
};

/* Tasks to wake once the caller has dropped its locks. */
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

/* The end marker of a wake queue; an empty queue starts with it. */
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) struct wake_q_head name = {WAKE_Q_TAIL, &name.first}

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

static inline bool wake_q_empty(struct wake_q_head *head)
{
	return head->first == WAKE_Q_TAIL;
}

/* Why a task that left an RCU read-side section must do more work. */
union rcu_special {
	struct {
		u8 blocked;
		u8 need_qs;
		u8 exp_hint;
		u8 need_mb;
	} b;
	u32 s;
};

/* A weight and its cached inverse (0 = not computed yet). */
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

/* Per-entity load tracking, in 1024 ns periods with a 32-period half-life. */
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	unsigned int util_est;
};

/* The fair class's entity: a task, or a task group on one CPU. */
struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	u64 deadline;
	u64 min_vruntime;
	u64 min_slice;
	struct list_head group_node;
	unsigned char on_rq;
	unsigned char sched_delayed;
	unsigned char rel_deadline;
	unsigned char custom_slice;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 prev_sum_exec_runtime;
	u64 vruntime;
	s64 vlag;
	u64 slice;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq;
	struct cfs_rq *my_q;
	unsigned long runnable_weight;
	struct sched_avg avg;
};

/* The real-time class's entity. */
struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
	struct sched_rt_entity *back;
};

/* The deadline class's entity, as far as the other classes read it. */
struct sched_dl_entity {
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
};

/* Run-delay bookkeeping of one task. */
struct sched_info {
	unsigned long pcount;
	unsigned long long run_delay;
	unsigned long long last_arrival;
	unsigned long long last_queued;
};

/*
 * Task pointers carry flag bits in their low bits in several lock words,
 * so tasks are aligned well beyond that.
 */
struct __aligned(64) task_struct {
	struct thread_info thread_info;
	unsigned int __state;
	/* The regular state kept while the task waits on a sleeping spin lock or is frozen. */
	unsigned int saved_state;
	/* Lowest address of the kernel stack (THREAD_SIZE bytes). */
	void *stack;
	atomic_t usage;
	unsigned int flags;
	unsigned int ptrace;

	/* Scheduling. */
	int on_cpu;
	struct __call_single_node wake_entry;
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int recent_used_cpu;
	int wake_cpu;
	int on_rq;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	struct sched_dl_entity *dl_server;
	const struct sched_class *sched_class;
	struct task_group *sched_task_group;
	unsigned int policy;
	unsigned long max_allowed_capacity;
	int nr_cpus_allowed;
	const struct cpumask *cpus_ptr;
	struct cpumask *user_cpus_ptr;
	struct cpumask cpus_mask;
	void *migration_pending;
	unsigned short migration_disabled;
	unsigned short migration_flags;
	struct sched_info sched_info;
	/* Called around this task's context switches (preempt_notifier_register). */
	struct hlist_head preempt_notifiers;
	/* Link in the real-time runqueue's list of tasks that could run elsewhere. */
	struct plist_node pushable_tasks;
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	unsigned sched_task_hot : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned sched_rt_mutex : 1;
	unsigned in_iowait : 1;
	unsigned long nvcsw;
	/* Bytes and calls of this thread's reads and writes. */
	struct task_io_accounting ioac;
	unsigned long nivcsw;
	/* CPU whose runqueue the task belongs to (task_cpu). */
	int cpu;

	/* Priority inheritance (rt_mutex). */
	raw_spinlock_t pi_lock;
	/* Top waiters of the rt_mutexes this task owns, most important first. */
	struct rb_root_cached pi_waiters;
	struct task_struct *pi_top_task;
	struct rt_mutex_waiter *pi_blocked_on;

	struct wake_q_node wake_q;

	/* Preemptible RCU readers. */
	int rcu_read_lock_nesting;
	union rcu_special rcu_read_unlock_special;
	struct list_head rcu_node_entry;
	struct rcu_node *rcu_blocked_node;

	/* Tasks RCU: set up by task creation (holdout clear, lists empty, idle CPU -1). */
	unsigned long rcu_tasks_nvcsw;
	u8 rcu_tasks_holdout;
	int rcu_tasks_idle_cpu;
	struct list_head rcu_tasks_holdout_list;
	int rcu_tasks_exit_cpu;
	struct list_head rcu_tasks_exit_list;

	/* Tasks-trace RCU readers. */
	int trc_reader_nesting;
	int trc_ipi_to_cpu;
	union rcu_special trc_reader_special;
	struct list_head trc_holdout_list;
	struct list_head trc_blkd_node;
	int trc_blkd_cpu;

	/* Link on the task list headed by init_task. */
	struct list_head tasks;

	/* Address spaces: the own one (NULL for kernel threads) and the one in use. */
	struct mm_struct *mm;
	struct mm_struct *active_mm;

	int exit_state;
	int exit_code;
	int exit_signal;

	pid_t pid;
	pid_t tgid;
	unsigned long stack_canary;
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct task_struct *group_leader;

	struct completion *vfork_done;
	/* Kernel-thread and worker implementations keep their record here. */
	void *worker_private;

	/* CPU time, nanoseconds; guest time is counted in utime too. */
	u64 utime;
	u64 stime;
	u64 gtime;
	/* The split last reported to user space. */
	struct prev_cputime prev_cputime;
	/* CPU-time timers of this thread and the work that expires them. */
	struct posix_cputimers posix_cputimers;
	struct posix_cputimers_work posix_cputimers_work;
	u64 start_time;
	u64 start_boottime;
	/* Hung-task detector. */
	unsigned long last_switch_count;
	unsigned long last_switch_time;

	char comm[TASK_COMM_LEN];

	/* Freed after a grace period once the last RCU user is gone. */
	struct callback_head rcu;
	refcount_t rcu_users;
	refcount_t stack_refcount;

	/* Who logged in, and in which login session: set once by the login
	 * program, inherited by everything it starts. */
	kuid_t loginuid;
	unsigned int sessionid;

	/* Nesting of pagefault_disable(): user accesses fail instead of faulting. */
	int pagefault_disabled;

	/* Guards the task's files, fs, comm and the group leader's limits. */
	spinlock_t alloc_lock;

	/* Task work queued for the next return to user mode (task_work.h). */
	struct callback_head *task_works;

	/* Credentials: objective (as others see the task) and subjective. */
	const struct cred *real_cred;
	const struct cred *cred;

	/* Process record, signal handlers, and the thread's signal state. */
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	sigset_t blocked;
	sigset_t real_blocked;
	sigset_t saved_sigmask;
	struct sigpending pending;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	unsigned long jobctl;
	int pdeath_signal;
	unsigned int personality;
	u64 self_exec_id;
	unsigned int in_execve : 1;
	unsigned int restore_sigmask : 1;
	unsigned int no_new_privs : 1; /* inherited; never cleared */
	struct restart_block restart_block;

	/* Identifiers and the family. */
	struct pid *thread_pid;
	struct hlist_node pid_links[4];
	struct list_head children;
	struct list_head sibling;
	struct list_head thread_node;
	struct list_head ptrace_entry;

	/* Open files and the root and working directory. */
	struct files_struct *files;
	struct fs_struct *fs;
	/* The namespaces the task sees; null once it has exited. */
	struct nsproxy *nsproxy;
	/* The path walk that is following a symbolic link, for nd_jump_link. */
	struct nameidata *nameidata;

	/* Thread-id words the kernel writes at creation and clears at exit. */
	UserPtr<int> set_child_tid;
	UserPtr<int> clear_child_tid;

	/* Futexes: the robust list and the exit state. */
	UserPtr<struct robust_list_head> robust_list;
	struct list_head pi_state_list;
	void *pi_state_cache;
	unsigned int futex_state;
	struct mutex futex_exit_mutex;

	/* The architecture's state; last. */
	struct thread_struct thread;
};

/* Task flags. */
#define PF_VCPU 0x00000001 /* running a guest virtual CPU */
#define PF_IDLE 0x00000002 /* an idle task */
#define PF_IDLE_LOOP PF_IDLE
#define PF_EXITING 0x00000004
#define PF_EXIT_BEGUN PF_EXITING
#define PF_DUMP_PASSED 0x00000008 /* past the core-dump rendezvous in exit */
#define PF_CORE_DUMPED 0x00000200 /* this thread writes a core dump */
#define PF_WQ_WORKER 0x00000020
#define PF_WQ_THREAD PF_WQ_WORKER
#define PF_FORKNOEXEC 0x00000040
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_USER_WORKER 0x00004000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000 /* the address-space layout is randomised */
#define PF_SIGNALED 0x00000400 /* killed by a signal */
#define PF_NPROC_OVER 0x00001000
#define PF_KERNEL_THREAD PF_KTHREAD
#define PF_NO_SETAFFINITY 0x04000000
#define PF_AFFINITY_FIXED PF_NO_SETAFFINITY
#define PF_RANDOMIZE 0x00400000 /* the address-space layout is randomised */

static inline bool is_idle_task(const struct task_struct *p)
{
	return !!(p->flags & PF_IDLE);
}

/*
 * Every thread of every process, for scans that must see them all (tasks
 * RCU). The caller is inside an RCU read-side section. Provided by the
 * process subsystem.
 */
extern "C" {
struct task_struct *task_list_first(void);
struct task_struct *task_list_next(struct task_struct *t);
}
#define for_each_process_thread(p, t)                                          \
	for ((p) = (t) = task_list_first(); (t); (p) = (t) = task_list_next(t))

extern "C" {
void schedule(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
void preempt_schedule(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
bool need_resched(void);
/* Voluntary rescheduling point at the start of sleeping lock operations. */
void might_resched(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
void rt_mutex_pre_schedule(void);
void rt_mutex_schedule(void);
void rt_mutex_post_schedule(void);
void __put_task_struct(struct task_struct *t);

int task_cpu(const struct task_struct *p);
bool task_curr(const struct task_struct *p);
bool idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
void set_tsk_need_resched(struct task_struct *t);
void resched_cpu(int cpu);
/* Reschedules if one is pending and the caller may sleep. */
void cond_resched(void);
int __cond_resched(void);
/*
 * The same for a caller holding a lock (and nothing else): the lock is
 * dropped around the reschedule, and also when the kernel preempts fully
 * and another CPU waits for it. 1 if the lock was dropped.
 */
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_rwlock_read(rwlock_t *lock);
int __cond_resched_rwlock_write(rwlock_t *lock);
void yield(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);
void schedule_idle(void);
void preempt_schedule_irq(void);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
void release_user_cpus_ptr(struct task_struct *p);
/* Keeps the current task on its CPU; it may still sleep and be preempted. */
void migrate_disable(void);
void migrate_enable(void);
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
void set_user_nice(struct task_struct *p, long nice);
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
/* Whether p may take this nice value: the nice limit allows it, or the caller holds CAP_SYS_NICE. */
int can_nice(const struct task_struct *p, int nice);
/* The task a pid names (0: the caller) with a reference, or null. */
struct task_struct *find_get_task_by_pid(pid_t pid);
/* Whether the caller's effective uid is p's real or effective uid. */
bool check_same_owner(struct task_struct *p);
int task_prio(const struct task_struct *p);
void sched_show_task(struct task_struct *p);
void dump_cpu_task(int cpu);
void sched_tick(void);
void sched_init_smp(void);

/* Signals: whether a wake-up by a (fatal) signal is pending for the task. */
bool signal_pending(struct task_struct *p);
bool fatal_signal_pending(struct task_struct *p);
}

#define current get_current()

static inline struct thread_info *task_thread_info(struct task_struct *t)
{
	return &t->thread_info;
}

#define current_thread_info() task_thread_info(current)

static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
	__atomic_fetch_or(&t->thread_info.flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
	__atomic_fetch_and(&t->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

static inline bool test_tsk_thread_flag(struct task_struct *t, int flag)
{
	return (READ_ONCE(t->thread_info.flags) >> flag) & 1;
}

#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)

#define __set_current_state(state_value) WRITE_ONCE(current->__state, (state_value))
/* The full barrier orders the state store before the caller's condition check. */
#define set_current_state(state_value)                                         \
	do {                                                                   \
		WRITE_ONCE(current->__state, (state_value));                   \
		__atomic_thread_fence(__ATOMIC_SEQ_CST);                       \
	} while (0)

static inline unsigned int task_state(const struct task_struct *p)
{
	return READ_ONCE(p->__state);
}

static inline int task_nice(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}

static inline bool task_is_running(const struct task_struct *p)
{
	return task_state(p) == TASK_RUNNING;
}

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	atomic_inc(&t->usage);
	return t;
}

static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

/* Whether a sleep in `state` must end because of a pending signal. */
static inline bool signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

static inline bool rt_or_dl_prio(int prio)
{
	return prio < MAX_RT_PRIO;
}

static inline bool rt_or_dl_task(const struct task_struct *p)
{
	return rt_or_dl_prio(p->prio);
}

static inline bool dl_prio(int prio)
{
	return prio < 0;
}

/*
 * Wake queues: a task is queued at most once on any wake queue; queueing
 * takes a reference that wake_up_q drops after the wake-up.
 */
static inline bool __wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *expect = nullptr;

	/* Full barrier: the caller's state change is visible before the wake. */
	if (!__atomic_compare_exchange_n(&node->next, &expect, WAKE_Q_TAIL, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return false;
	*head->lastp = node;
	head->lastp = &node->next;
	return true;
}

static inline void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	if (__wake_q_add(head, task))
		get_task_struct(task);
}

static inline void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	if (!__wake_q_add(head, task))
		put_task_struct(task);
}

static inline void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;

	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		/* Once cleared the task may be queued again by someone else. */
		__atomic_store_n(&task->wake_q.next, (struct wake_q_node *)nullptr, __ATOMIC_RELAXED);
		wake_up_process(task);
		put_task_struct(task);
	}
}

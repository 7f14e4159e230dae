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

/* Task states (the `__state` word). */
#define TASK_RUNNING 0x00000000
#define TASK_INTERRUPTIBLE 0x00000001
#define TASK_UNINTERRUPTIBLE 0x00000002
#define __TASK_STOPPED 0x00000004
#define __TASK_TRACED 0x00000008
#define EXIT_DEAD 0x00000010
#define EXIT_ZOMBIE 0x00000020
#define TASK_PARKED 0x00000040
#define TASK_DEAD 0x00000080
#define TASK_WAKEKILL 0x00000100
#define TASK_WAKING 0x00000200
#define TASK_NOLOAD 0x00000400
#define TASK_NEW 0x00000800
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

/* Priorities: 0-99 real-time, 100-139 normal; lower is more important. */
#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

#define TASK_COMM_LEN 16

struct rt_mutex_waiter;
struct rcu_node;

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

/* The deadline-scheduling entity, as far as lock priority needs it. */
struct sched_dl_entity_view {
	u64 deadline;
};

/*
 * Task pointers carry flag bits in their low bits in several lock words,
 * so tasks are aligned well beyond that.
 */
struct __aligned(64) task_struct {
	unsigned int __state;
	int on_cpu;
	atomic_t usage;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int policy;
	struct sched_dl_entity_view dl;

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

	pid_t pid;
	char comm[TASK_COMM_LEN];

	/* The user address space (none for kernel threads) and the one loaded. */
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	/* Nesting of pagefault_disable(): user accesses fail instead of faulting. */
	int pagefault_disabled;

	/* Scheduler state that tasks RCU examines. */
	int on_rq;
	unsigned int flags;
	int cpu;
	unsigned long nvcsw;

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
};

/* Task flags. */
#define PF_IDLE 0x00000002 /* an idle task */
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
/* The task running on this CPU. */
struct task_struct *get_current(void);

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

/* Signals: whether a wake-up by a (fatal) signal is pending for the task. */
bool signal_pending(struct task_struct *p);
bool fatal_signal_pending(struct task_struct *p);
}

#define current get_current()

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

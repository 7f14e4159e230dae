// Task creation as far as kernel threads need it: the task record and its
// kernel stack, the copy of the creating task, the task list, and the
// release of a task once its last reference is gone. User processes (their
// address spaces, descriptor tables, signals and pid namespaces) build on
// this with the clone family.

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kthread.h>
#include <kavro/kernel.h>
#include <kavro/kernel_stat.h>
#include <kavro/list.h>
#include <kavro/rculist.h>
#include <kavro/topology.h>
#include <kavro/bug.h>
#include <asm/page_types.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/sched/signal.h>

#include "../init/boot_stages.h"

#define THREAD_SIZE_ORDER 2
static_assert((PAGE_SIZE << THREAD_SIZE_ORDER) == THREAD_SIZE, "a kernel stack is four pages");

extern "C" {

DEFINE_RWLOCK(tasklist_lock);

static struct kmem_cache *task_struct_cachep;

// Counted under tasklist_lock; read without it by the statistics files.
unsigned long total_forks;
int nr_threads;

void __init fork_init(void)
{
	// Signal frames copy the FPU registers straight out of the task.
	task_struct_cachep = kmem_cache_create_usercopy(
		"task_struct", sizeof(struct task_struct), alignof(struct task_struct), SLAB_PANIC,
		offsetof(struct task_struct, thread.fpu.regs),
		sizeof(((struct task_struct *)nullptr)->thread.fpu.regs), nullptr);
}

static void *alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	unsigned long stack = __get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER);

	tsk->stack = (void *)stack;
	return tsk->stack;
}

static void free_thread_stack(struct task_struct *tsk)
{
	free_pages((unsigned long)tsk->stack, THREAD_SIZE_ORDER);
	tsk->stack = nullptr;
}

// A hold on the task's stack, or null once the stack is gone.
void *try_get_task_stack(struct task_struct *tsk)
{
	return refcount_inc_not_zero(&tsk->stack_refcount) ? tsk->stack : nullptr;
}

// The stack goes as soon as its last holder lets go, before the record.
void put_task_stack(struct task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		free_thread_stack(tsk);
}

static void free_task(struct task_struct *tsk)
{
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	if (tsk->stack)
		free_thread_stack(tsk);
	release_user_cpus_ptr(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(tsk == current);
	free_task(tsk);
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);

	put_task_struct(tsk);
}

// A task found under rcu_read_lock stays readable until the reader leaves.
void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

void set_task_comm(struct task_struct *tsk, const char *from)
{
	char buf[TASK_COMM_LEN];

	strscpy(buf, from);
	memcpy(tsk->comm, buf, sizeof(buf));
}

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);

	if (!tsk)
		return nullptr;
	if (arch_dup_task_struct(tsk, orig))
		goto free_tsk;
	if (!alloc_thread_stack_node(tsk, node))
		goto free_tsk;
	refcount_set(&tsk->stack_refcount, 1);
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = 0;
	// One reference for the creator's use of the pointer, one dropped
	// after the RCU users are gone.
	atomic_set(&tsk->usage, 1);
	refcount_set(&tsk->rcu_users, 2);
	tsk->wake_q.next = nullptr;
	tsk->worker_private = nullptr;
	// The copy's mask pointer still names the parent's mask.
	tsk->cpus_ptr = &tsk->cpus_mask;
	// A child is never pinned by its parent's migrate_disable section.
	tsk->migration_disabled = 0;
	if (dup_user_cpus_ptr(tsk, orig, node)) {
		free_thread_stack(tsk);
		goto free_tsk;
	}
	return tsk;

free_tsk:
	kmem_cache_free(task_struct_cachep, tsk);
	return nullptr;
}

static void rt_mutex_init_task(struct task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = {{nullptr}, nullptr};
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
}

static void rcu_copy_process(struct task_struct *p)
{
	p->rcu_read_lock_nesting = 0;
	p->rcu_read_unlock_special.s = 0;
	p->rcu_blocked_node = nullptr;
	INIT_LIST_HEAD(&p->rcu_node_entry);
	p->rcu_tasks_holdout = false;
	INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);
	p->rcu_tasks_idle_cpu = -1;
	p->rcu_tasks_exit_cpu = -1;
	INIT_LIST_HEAD(&p->rcu_tasks_exit_list);
	p->trc_reader_nesting = 0;
	p->trc_reader_special.s = 0;
	INIT_LIST_HEAD(&p->trc_holdout_list);
	INIT_LIST_HEAD(&p->trc_blkd_node);
}

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct task_struct *p;
	int retval = 0;

	p = dup_task_struct(current, node);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	p->flags &= ~(PF_IDLE | PF_WQ_WORKER | PF_NO_SETAFFINITY | PF_EXITING | PF_KTHREAD);
	p->flags |= PF_FORKNOEXEC;
	p->worker_private = nullptr;
	p->vfork_done = nullptr;
	if (args->kthread) {
		p->flags |= PF_KTHREAD;
		if (!set_kthread_struct(p)) {
			retval = -EAGAIN;
			goto bad_fork_free;
		}
	}
	if (args->user_worker)
		p->flags |= PF_USER_WORKER;
	if (args->name)
		set_task_comm(p, args->name);

	rt_mutex_init_task(p);
	rcu_copy_process(p);
	INIT_LIST_HEAD(&p->tasks);
	p->utime = p->stime = p->gtime = 0;
	prev_cputime_init(&p->prev_cputime);
	p->nvcsw = p->nivcsw = 0;
	p->ioac = {};
	p->last_switch_count = 0;
	p->last_switch_time = 0;
	p->start_time = ktime_get_ns();
	p->start_boottime = p->start_time;
	p->exit_state = 0;
	p->exit_code = 0;
	p->thread_info.flags = 0;
	spin_lock_init(&p->alloc_lock);

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_free;

	// Kernel threads have no address space of their own and borrow the
	// last user one while they run.
	p->mm = nullptr;
	p->active_mm = nullptr;

	retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_free;

	retval = sched_cgroup_fork(p, args);
	if (retval)
		goto bad_fork_free;

	if (args->idle) {
		// An idle task keeps pid 0, shares the boot task's process
		// record and stays off the task list.
		p->pid = p->tgid = 0;
		p->group_leader = p;
		p->exit_signal = args->exit_signal;
		p->real_parent = p->parent = current;
	} else {
		// Identifiers, the family, credentials, files, signals and
		// the address space; the task joins the task list here.
		retval = copy_process_parts(p, args);
		if (retval)
			goto bad_fork_free;
	}
	sched_post_fork(p);
	return p;

bad_fork_free:
	free_task(p);
	return (struct task_struct *)ERR_PTR(retval);
}

pid_t kernel_clone(struct kernel_clone_args *args)
{
	struct task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, args);

	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);
	pid_t nr = p->pid;
	wake_up_new_task(p);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = ((flags | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL);
	args.exit_signal = (int)(flags & CSIGNAL);
	args.fn = fn;
	args.fn_arg = arg;
	args.name = name;
	args.kthread = 1;
	return kernel_clone(&args);
}

// A thread that starts in the kernel and becomes a user process by
// executing a program (pid 1).
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = ((flags | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL);
	args.exit_signal = (int)(flags & CSIGNAL);
	args.fn = fn;
	args.fn_arg = arg;
	return kernel_clone(&args);
}

// A CPU's idle task: keeps pid 0 and stays off the task list.
struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};

	args.flags = CLONE_VM;
	args.idle = 1;
	args.kthread = 1;
	args.fn = nullptr;
	struct task_struct *p = copy_process(nullptr, 0, cpu_to_node(cpu), &args);
	if (!IS_ERR(p))
		init_idle(p, cpu);
	return p;
}

// Every thread of every process: the task list under RCU.
struct task_struct *task_list_first(void)
{
	return &init_task;
}

struct task_struct *task_list_next(struct task_struct *t)
{
	struct list_head *next = READ_ONCE(t->tasks.next);

	if (next == &init_task.tasks)
		return nullptr;
	return list_entry(next, struct task_struct, tasks);
}

} // extern "C"

/*
 * Process identifiers: one pid object per thread, holding its number and
 * the tasks that use it as thread, thread-group, process-group or session
 * id. Numbers come from one map, cyclically; below PID_WRAP_FLOOR they are
 * handed out only before the first wrap-around.
 *
 * There is one pid namespace, the initial one. The task lists of a pid
 * change under tasklist_lock held for writing; lookups take it for
 * reading.
 */
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

#define PID_WRAP_FLOOR 300

extern "C" {

int pid_max = 32768;
const int pid_max_min = PID_WRAP_FLOOR + 1;
const int pid_max_max = 4 * 1024 * 1024;

static DEFINE_IDR(pid_idr);
static DEFINE_SPINLOCK(pidmap_lock);
static int pid_cursor;
static struct kmem_cache *pid_cachep;

// The pid of the idle tasks: number 0, never freed.
struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.lock),
	.tasks = {{nullptr}, {nullptr}, {nullptr}, {nullptr}},
	.wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
	.rcu = {nullptr, nullptr},
	.numbers = {{0, nullptr}},
};

void __init pid_idr_init(void)
{
	pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 0, SLAB_PANIC, nullptr);
}

int last_pid_allocated(void)
{
	return READ_ONCE(pid_cursor);
}

static int alloc_number(struct pid *pid, int want)
{
	idr_preload(GFP_KERNEL);
	SpinLockIrqSaveGuard g(&pidmap_lock);
	int nr;
	if (want) {
		nr = idr_alloc(&pid_idr, nullptr, want, want + 1, GFP_ATOMIC);
		if (nr == -ENOSPC)
			nr = -EEXIST;
	} else {
		int min = pid_cursor >= PID_WRAP_FLOOR ? PID_WRAP_FLOOR : 1;
		nr = idr_alloc(&pid_idr, nullptr, max(pid_cursor + 1, min), pid_max, GFP_ATOMIC);
		if (nr == -ENOSPC)
			nr = idr_alloc(&pid_idr, nullptr, PID_WRAP_FLOOR, pid_max, GFP_ATOMIC);
		if (nr >= 0)
			pid_cursor = nr;
	}
	g.unlock();
	idr_preload_end();
	if (nr == -ENOSPC)
		return -EAGAIN;
	return nr;
}

struct pid *alloc_pid(struct pid_namespace *ns, int *set_tid, size_t set_tid_size)
{
	if (set_tid_size > 1)
		return (struct pid *)ERR_PTR(-EINVAL);
	struct pid *pid = (struct pid *)kmem_cache_alloc(pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(-ENOMEM);

	int want = 0;
	if (set_tid_size) {
		want = set_tid[0];
		if (want < 1 || want >= pid_max) {
			kmem_cache_free(pid_cachep, pid);
			return (struct pid *)ERR_PTR(-EINVAL);
		}
	}
	int nr = alloc_number(pid, want);
	if (nr < 0) {
		kmem_cache_free(pid_cachep, pid);
		return (struct pid *)ERR_PTR(nr);
	}

	pid->level = 0;
	pid->numbers[0].nr = nr;
	pid->numbers[0].ns = ns;
	refcount_set(&pid->count, 1);
	spin_lock_init(&pid->lock);
	for (int type = 0; type < PIDTYPE_MAX; type++)
		INIT_HLIST_HEAD(&pid->tasks[type]);
	init_waitqueue_head(&pid->wait_pidfd);

	// Findable from here on.
	SpinLockIrqSaveGuard g(&pidmap_lock);
	idr_replace(&pid_idr, pid, nr);
	return pid;
}

static void delayed_put_pid(struct callback_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

void free_pid(struct pid *pid)
{
	{
		SpinLockIrqSaveGuard g(&pidmap_lock);
		idr_remove(&pid_idr, pid->numbers[0].nr);
	}
	call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

void put_pid(struct pid *pid)
{
	if (!pid || pid == &init_struct_pid)
		return;
	if (refcount_dec_and_test(&pid->count))
		kmem_cache_free(pid_cachep, pid);
}

static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	return *task_pid_ptr(task, type);
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	hlist_add_head(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *nw)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;

	hlist_del_init(&task->pid_links[type]);
	*pid_ptr = nw;
	if (!pid || pid == &init_struct_pid)
		return;
	if (type == PIDTYPE_PID)
		wake_up_all(&pid->wait_pidfd);
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (!hlist_empty(&pid->tasks[tmp]))
			return;
	free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
	__change_pid(task, type, nullptr);
}

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

struct pid *find_vpid(int nr)
{
	if (nr <= 0)
		return nullptr;
	return (struct pid *)idr_find(&pid_idr, nr);
}

// The pid with the lowest number at or above nr, for walks over all
// processes in number order (the caller is in an RCU read-side section).
struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	(void)ns;
	if (nr < 1)
		nr = 1;
	return (struct pid *)idr_get_next(&pid_idr, &nr);
}

struct pid *find_get_pid(int nr)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	return get_pid(find_vpid(nr));
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = READ_ONCE(pid->tasks[type].first);
	if (!first)
		return nullptr;
	return (struct task_struct *)((char *)first - offsetof(struct task_struct, pid_links) -
				      type * sizeof(struct hlist_node));
}

// The task of pid with a reference, or NULL when it has none any more.
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *t = pid_task(pid, type);
	if (t)
		get_task_struct(t);
	return t;
}

struct task_struct *find_task_by_vpid(int nr)
{
	return pid_task(find_vpid(nr), PIDTYPE_PID);
}

struct task_struct *find_get_task_by_vpid(int nr)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *t = find_task_by_vpid(nr);
	if (t)
		get_task_struct(t);
	return t;
}

int pid_nr(struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}

int pid_vnr(struct pid *pid)
{
	return pid_nr(pid);
}

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	(void)ns;
	ReadLockIrqSaveGuard g(&tasklist_lock);
	if (type != PIDTYPE_PID && !task->signal)
		return 0;
	return pid_nr(*task_pid_ptr(task, type));
}

} // extern "C"

extern "C" struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	(void)ns;
	return find_task_by_vpid(nr);
}

// Affinity changes and pinning on the booted machine: a task with
// migration disabled stays on its CPU across sleeps and preemption, mask
// changes made meanwhile (one or several at once) wait until it re-enables
// migration and then all return with the task inside the newest mask; a
// mask asked for by user space bounds later changes made by the kernel; and
// a CPU cannot finish going offline while a task on it is pinned.
// The device model first: its list walker has a member named like the
// running-task macro.
#include <kavro/cpu.h>
#include <kavro/atomic.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include "sched.h"

namespace {

// Pins itself, spins until released, re-enables migration, then records
// where it runs until stopped.
struct Pinned {
	struct task_struct *task;
	volatile int pinned_on;
	volatile int moved_while_pinned;
	volatile int release;
	volatile int cpu_after;
	// Sleeps a tick at a time instead of spinning.
	bool sleepy;
};

int pinned_fn(void *arg)
{
	auto *p = static_cast<Pinned *>(arg);

	migrate_disable();
	p->pinned_on = raw_smp_processor_id();
	while (!READ_ONCE(p->release)) {
		if (raw_smp_processor_id() != p->pinned_on)
			p->moved_while_pinned = 1;
		if (p->sleepy)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	migrate_enable();
	while (!kthread_should_stop()) {
		p->cpu_after = raw_smp_processor_id();
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

// Starts t on cpu and waits until it has pinned itself there; then any CPU
// is allowed, which needs no move.
void start_pinned(struct ktest_result *__ktest, Pinned *p, unsigned int cpu)
{
	p->pinned_on = -1;
	p->moved_while_pinned = 0;
	p->release = 0;
	p->cpu_after = -1;
	p->task = kthread_create(pinned_fn, p, "pinned");
	KASSERT_FALSE(IS_ERR(p->task));
	kthread_bind(p->task, cpu);
	wake_up_process(p->task);
	while (p->pinned_on < 0)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(set_cpus_allowed_ptr(p->task, cpu_possible_mask), 0);
}

// Calls fn(target) from a thread of its own, which may block in it.
struct Caller {
	struct task_struct *task;
	struct task_struct *target;
	struct cpumask mask;
	unsigned int cpu;
	int ret;
	int target_cpu_at_return;
	atomic_t done;
};

int set_mask_fn(void *arg)
{
	auto *c = static_cast<Caller *>(arg);

	c->ret = set_cpus_allowed_ptr(c->target, &c->mask);
	// A task that went to sleep before its CPU's stopper ran is moved by
	// its next wake-up, which starts at wake_cpu.
	c->target_cpu_at_return = task_on_rq_queued(c->target) ? task_cpu(c->target) : c->target->wake_cpu;
	atomic_set(&c->done, 1);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

int remove_cpu_fn(void *arg)
{
	auto *c = static_cast<Caller *>(arg);

	c->ret = remove_cpu(c->cpu);
	atomic_set(&c->done, 1);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void start_caller(struct ktest_result *__ktest, Caller *c, int (*fn)(void *))
{
	atomic_set(&c->done, 0);
	c->ret = -1;
	c->task = kthread_run(fn, c, "aff-caller");
	KASSERT_FALSE(IS_ERR(c->task));
}

// Up to four seconds for done.
bool wait_done(atomic_t *done)
{
	for (int i = 0; i < 400 && !atomic_read(done); i++)
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	return atomic_read(done);
}

// The online CPUs other than the caller's, lowest first.
int other_cpus(unsigned int *out, int max)
{
	unsigned int cpu, me = (unsigned int)raw_smp_processor_id();
	int n = 0;

	for_each_online_cpu(cpu) {
		if (cpu != me && n < max)
			out[n++] = cpu;
	}
	return n;
}

int busy_fn(void *)
{
	while (!kthread_should_stop())
		cond_resched();
	return 0;
}

int sleep_until_stopped(void *)
{
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

KTEST(smp, mask_changes_wait_for_a_pinned_task_and_return_with_it_inside_the_newest)
{
	const struct {
		const char *how;
		int changes;
	} cases[] = {{"one change", 1}, {"two changes at once", 2}};
	unsigned int cpus[3];
	int n = other_cpus(cpus, 3);

	for (const auto &c : cases) {
		if (n < c.changes + 1)
			continue;
		static Pinned p;
		static Caller callers[2];

		start_pinned(__ktest, &p, cpus[0]);
		for (int i = 0; i < c.changes; i++) {
			callers[i].target = p.task;
			cpumask_copy(&callers[i].mask, cpumask_of(cpus[i + 1]));
			start_caller(__ktest, &callers[i], set_mask_fn);
			schedule_timeout_uninterruptible(msecs_to_jiffies(30));
		}
		schedule_timeout_uninterruptible(msecs_to_jiffies(50));
		for (int i = 0; i < c.changes; i++)
			KEXPECT_FALSE(atomic_read(&callers[i].done), "%s: change %d returned while pinned", c.how, i);
		KEXPECT_EQ(task_cpu(p.task), (int)cpus[0], "%s", c.how);

		p.release = 1;
		unsigned int last = cpus[c.changes];

		for (int i = 0; i < c.changes; i++) {
			KEXPECT_TRUE(wait_done(&callers[i].done), "%s: change %d never returned", c.how, i);
			KEXPECT_EQ(callers[i].ret, 0, "%s", c.how);
			KEXPECT_EQ(callers[i].target_cpu_at_return, (int)last, "%s: change %d", c.how, i);
		}
		// The stopper that moves it is queued when it re-enables
		// migration; in the voluntary model the task runs on until its
		// next rescheduling point, so it may note its old CPU once.
		for (int i = 0; i < 100 && p.cpu_after != (int)last; i++)
			schedule_timeout_uninterruptible(1);
		KEXPECT_EQ(p.cpu_after, (int)last, "%s", c.how);
		KEXPECT_FALSE(p.moved_while_pinned, "%s", c.how);
		kthread_stop(p.task);
		for (int i = 0; i < c.changes; i++)
			kthread_stop(callers[i].task);
	}
}

// Its CPU stays busy, so without the pin every wake-up would choose an
// idle one.
KTEST(smp, pinned_task_sleeps_and_wakes_on_its_own_cpu)
{
	unsigned int cpus[1];

	if (other_cpus(cpus, 1) < 1)
		return;
	static Pinned p;

	p.sleepy = true;
	struct task_struct *busy = kthread_create(busy_fn, nullptr, "aff-busy");

	KASSERT_FALSE(IS_ERR(busy));
	kthread_bind(busy, cpus[0]);
	wake_up_process(busy);
	start_pinned(__ktest, &p, cpus[0]);
	KEXPECT_EQ(cpu_rq(cpus[0])->nr_pinned, 1u);
	for (int i = 0; i < 10; i++) {
		schedule_timeout_uninterruptible(2);
		KEXPECT_EQ(task_cpu(p.task), (int)cpus[0]);
	}
	p.release = 1;
	while (p.cpu_after < 0)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(cpu_rq(cpus[0])->nr_pinned, 0u);
	KEXPECT_FALSE(p.moved_while_pinned);
	kthread_stop(p.task);
	kthread_stop(busy);
}

KTEST(smp, user_mask_bounds_later_kernel_changes)
{
	unsigned int cpus[3];

	if (other_cpus(cpus, 3) < 3)
		return;
	struct task_struct *t = kthread_run(sleep_until_stopped, nullptr, "aff-user");

	KASSERT_FALSE(IS_ERR(t));
	static struct cpumask two, got;

	cpumask_clear(&two);
	cpumask_set_cpu(cpus[0], &two);
	cpumask_set_cpu(cpus[1], &two);
	KEXPECT_EQ(sched_setaffinity(t->pid, &two), 0);
	KASSERT_TRUE(t->user_cpus_ptr != nullptr);
	KEXPECT_TRUE(cpumask_equal(t->user_cpus_ptr, &two));

	// Widening by the kernel keeps to what the user asked for.
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpu_possible_mask), 0);
	cpumask_copy(&got, &t->cpus_mask);
	KEXPECT_TRUE(cpumask_equal(&got, &two), "the user's CPUs are kept");
	// Without overlap the kernel's mask applies as given.
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(cpus[2])), 0);
	KEXPECT_TRUE(cpumask_equal(&t->cpus_mask, cpumask_of(cpus[2])));
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(cpus[2])), 0, "the same mask again");
	// A new user request replaces the old one.
	KEXPECT_EQ(sched_setaffinity(t->pid, cpu_possible_mask), 0);
	KEXPECT_TRUE(cpumask_equal(t->user_cpus_ptr, cpu_possible_mask));
	KEXPECT_TRUE(cpumask_equal(&t->cpus_mask, cpu_possible_mask));
	// Binding by the kernel drops it.
	do_set_cpus_allowed(t, cpu_possible_mask);
	KEXPECT_TRUE(t->user_cpus_ptr == nullptr);
	kthread_stop(t);
}

// The hotplug thread waits for pinned tasks: the CPU goes only once the
// task re-enables migration, and the task then runs elsewhere.
KTEST(cpuhp, a_cpu_goes_offline_only_after_its_pinned_task_lets_go)
{
	unsigned int cpus[NR_CPUS > 8 ? 8 : NR_CPUS];
	int n = other_cpus(cpus, ARRAY_SIZE(cpus));

	// The boot CPU (the lowest) cannot go.
	if (n < 1 || cpus[n - 1] == 0)
		return;
	cpus[0] = cpus[n - 1];
	static Pinned p;
	static Caller remover;

	start_pinned(__ktest, &p, cpus[0]);
	remover.cpu = cpus[0];
	start_caller(__ktest, &remover, remove_cpu_fn);
	schedule_timeout_uninterruptible(msecs_to_jiffies(100));
	KEXPECT_FALSE(atomic_read(&remover.done), "the CPU went while a task was pinned there");
	KEXPECT_TRUE(cpu_online(cpus[0]));
	KEXPECT_FALSE(cpu_active(cpus[0]), "no new work is placed there meanwhile");

	p.release = 1;
	KEXPECT_TRUE(wait_done(&remover.done));
	KEXPECT_EQ(remover.ret, 0);
	KEXPECT_FALSE(cpu_online(cpus[0]));
	p.cpu_after = -1;
	while (p.cpu_after < 0)
		schedule_timeout_uninterruptible(1);
	KEXPECT_NE(p.cpu_after, (int)cpus[0]);
	KEXPECT_FALSE(p.moved_while_pinned);
	kthread_stop(p.task);
	kthread_stop(remover.task);
	KEXPECT_EQ(add_cpu(cpus[0]), 0);
}

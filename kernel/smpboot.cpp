// Per-CPU hotplug threads and the idle tasks of the CPUs. A registered
// descriptor gets one thread per CPU, created parked and bound to its CPU,
// unparked when the CPU comes online and parked when it goes down; the
// thread runs a common loop that calls the owner's callbacks.

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kthread.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/topology.h>

extern "C" {
void cpus_read_lock(void);
void cpus_read_unlock(void);
struct task_struct *fork_idle(int cpu);
}

// ---------------------------------------------------------------------
// Idle tasks
// ---------------------------------------------------------------------

namespace {
DEFINE_PER_CPU(struct task_struct *, idle_threads);
}

extern "C" {

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (!tsk)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	return tsk;
}

void __init idle_thread_set_boot_cpu(void)
{
	per_cpu(idle_threads, smp_processor_id()) = current;
}

void __init idle_threads_init(void)
{
	unsigned int cpu, boot_cpu = (unsigned int)smp_processor_id();

	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || per_cpu(idle_threads, cpu))
			continue;
		struct task_struct *tsk = fork_idle((int)cpu);

		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

} // extern "C"

// ---------------------------------------------------------------------
// Hotplug threads
// ---------------------------------------------------------------------

namespace {

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE,
	HP_THREAD_PARKED,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

inline struct task_struct **thread_slot(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	return per_cpu_ptr(ht->store, cpu);
}

int smpboot_thread_fn(void *data)
{
	struct smpboot_thread_data *td = (struct smpboot_thread_data *)data;
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		// Set before the checks: a wake-up between the test and
		// schedule() is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON((unsigned int)smp_processor_id() != td->cpu);
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON((unsigned int)smp_processor_id() != td->cpu);

		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}

		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable_no_resched();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *thread_slot(ht, cpu);
	struct smpboot_thread_data *td;

	if (tsk)
		return 0;
	td = (struct smpboot_thread_data *)kzalloc_node(sizeof(*td), GFP_KERNEL, cpu_to_node((int)cpu));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_set_per_cpu(tsk, (int)cpu);
	// Parked so that it starts on the CPU as soon as that one is up.
	kthread_park(tsk);
	get_task_struct(tsk);
	*thread_slot(ht, cpu) = tsk;
	if (ht->create) {
		// The stopper's task must be off its run queue before it
		// becomes the CPU's stop task.
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *thread_slot(ht, cpu);

	if (!ht->selfparking)
		kthread_unpark(tsk);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *thread_slot(ht, cpu);

	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *thread_slot(ht, cpu);

		if (tsk) {
			kthread_stop_put(tsk);
			*thread_slot(ht, cpu) = nullptr;
		}
	}
}

} // namespace

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	int ret = 0;
	MutexGuard g(&smpboot_threads_lock);

	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	return ret;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	MutexGuard g(&smpboot_threads_lock);

	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	MutexGuard g(&smpboot_threads_lock);

	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	return 0;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	unsigned int cpu;
	int ret = 0;

	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
}

} // extern "C"

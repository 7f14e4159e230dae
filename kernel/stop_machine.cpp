// The CPU stopper and stop_machine. Each CPU's stopper thread
// ("migration/N") runs in the stop class, above everything else on its
// CPU, and executes queued stop works one at a time. stop_machine queues
// one work on every online CPU; the works step together through a small
// state machine, the last to acknowledge a state opening the next, so that
// the function runs while every other CPU spins with interrupts off.

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/nmi.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/spinlock.h>
#include <kavro/stop_machine.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/watchdog.h>

extern "C" {
void cpus_read_lock(void);
void cpus_read_unlock(void);
void sched_set_stop_task(int cpu, struct task_struct *stop);
void rcu_momentary_eqs(void);
}

struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	struct completion completion;
};

namespace {

struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock;
	bool enabled;
	struct list_head works;
	struct cpu_stop_work stop_work;
	unsigned long caller;
	cpu_stop_fn_t fn;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
bool stop_machine_initialized;
DEFINE_MUTEX(stop_cpus_mutex);
bool stop_cpus_in_progress;

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	memset(done, 0, sizeof(*done));
	atomic_set(&done->nr_todo, (int)nr_todo);
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	struct task_struct *wake = nullptr;
	unsigned long flags;
	bool enabled;

	preempt_disable();
	raw_spin_lock_irqsave(&stopper->lock, flags);
	enabled = stopper->enabled;
	if (enabled) {
		list_add_tail(&work->list, &stopper->works);
		wake = stopper->thread;
	} else if (work->done) {
		cpu_stop_signal_done(work->done);
	}
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	if (wake)
		wake_up_process(wake);
	preempt_enable();
	return enabled;
}

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const struct cpumask *active_cpus;
	enum multi_stop_state state;
	atomic_t thread_ack;
};

void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
	// The count is reset before the state is published.
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

int multi_cpu_stop(void *data)
{
	struct multi_stop_data *msdata = (struct multi_stop_data *)data;
	enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
	int cpu = smp_processor_id(), err = 0;
	const struct cpumask *cpumask;
	unsigned long flags;
	bool is_active;

	local_save_flags(flags);
	if (!msdata->active_cpus) {
		cpumask = cpu_online_mask;
		is_active = cpu == (int)cpumask_first(cpumask);
	} else {
		cpumask = msdata->active_cpus;
		is_active = cpumask_test_cpu((unsigned int)cpu, cpumask);
	}

	do {
		stop_machine_yield(cpumask);
		newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			// Every other participant spins here too.
			touch_nmi_watchdog();
			touch_softlockup_watchdog();
		}
		rcu_momentary_eqs();
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
			  struct cpu_stop_done *done)
{
	struct cpu_stop_work *work;
	unsigned int cpu;
	bool queued = false;

	// A concurrent stop_two_cpus cannot queue its pair in the other order
	// meanwhile.
	preempt_disable();
	WRITE_ONCE(stop_cpus_in_progress, true);
	for_each_cpu(cpu, cpumask) {
		work = &per_cpu(cpu_stopper, cpu).stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		work->caller = (unsigned long)__builtin_return_address(0);
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	WRITE_ONCE(stop_cpus_in_progress, false);
	preempt_enable();
	return queued;
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	int run;

	raw_spin_lock_irqsave(&stopper->lock, flags);
	run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	struct cpu_stop_work *work;

repeat:
	work = nullptr;
	raw_spin_lock_irq(&stopper->lock);
	if (!list_empty(&stopper->works)) {
		work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
		list_del_init(&work->list);
	}
	raw_spin_unlock_irq(&stopper->lock);

	if (work) {
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;
		int ret;

		stopper->caller = work->caller;
		stopper->fn = fn;
		// Stop functions must not sleep.
		preempt_count_inc();
		ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_count_dec();
		stopper->fn = nullptr;
		stopper->caller = 0;
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
		goto repeat;
	}
}

void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task((int)cpu, per_cpu(cpu_stopper, cpu).thread);
}

void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	WARN_ON(!list_empty(&stopper->works));
}

struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper.thread,
	.list = LIST_HEAD_INIT(cpu_stop_threads.list),
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

} // namespace

extern "C" {

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = {.fn = fn, .caller = (unsigned long)__builtin_return_address(0), .arg = arg,
				     .done = &done};

	INIT_LIST_HEAD(&work.list);
	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	cond_resched();
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1, work2;
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = arg,
		.num_threads = 2,
		.active_cpus = cpumask_of(cpu1),
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};
	struct cpu_stopper *stopper1, *stopper2;
	int err;

	work1 = work2 = (struct cpu_stop_work){.fn = multi_cpu_stop, .caller = 0, .arg = &msdata, .done = &done};
	work1.caller = work2.caller = (unsigned long)__builtin_return_address(0);
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);
	if (cpu1 > cpu2) {
		unsigned int t = cpu1;

		cpu1 = cpu2;
		cpu2 = t;
	}
	stopper1 = &per_cpu(cpu_stopper, cpu1);
	stopper2 = &per_cpu(cpu_stopper, cpu2);
retry:
	preempt_disable();
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock(&stopper2->lock);
	err = -ENOENT;
	if (!stopper1->enabled || !stopper2->enabled)
		goto unlock;
	// A multi-CPU stop is queueing: back off so that no two lists hold
	// the stops in opposite orders.
	if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
		raw_spin_unlock(&stopper2->lock);
		raw_spin_unlock_irq(&stopper1->lock);
		preempt_enable();
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}
	err = 0;
	list_add_tail(&work1.list, &stopper1->works);
	list_add_tail(&work2.list, &stopper2->works);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	if (!err) {
		wake_up_process(stopper1->thread);
		wake_up_process(stopper2->thread);
	}
	preempt_enable();
	if (err)
		return err;
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	*work_buf = (struct cpu_stop_work){.fn = fn, .caller = (unsigned long)__builtin_return_address(0),
					   .arg = arg, .done = nullptr};
	INIT_LIST_HEAD(&work_buf->list);
	return cpu_stop_queue_work(cpu, work_buf);
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	// The thread drains the pending works under its lock before parking.
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

__weak void stop_machine_yield(const struct cpumask *cpumask)
{
	cpu_relax();
}

void print_stop_info(const char *log_lvl, struct task_struct *task)
{
	struct cpu_stopper *stopper = this_cpu_ptr(&cpu_stopper);

	if (task != stopper->thread)
		return;
	printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn, (void *)stopper->caller);
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = data,
		.num_threads = num_online_cpus(),
		.active_cpus = cpus,
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};
	int ret;

	if (!stop_machine_initialized) {
		// Early boot: no stopper threads; one CPU is the machine.
		unsigned long flags;

		WARN_ON_ONCE(msdata.num_threads != 1);
		local_irq_save(flags);
		ret = (*fn)(data);
		local_irq_restore(flags);
		return ret;
	}
	set_state(&msdata, MULTI_STOP_PREPARE);
	mutex_lock(&stop_cpus_mutex);
	ret = __stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	int ret;

	cpus_read_lock();
	ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
	const struct cpumask *smt_mask = topology_sibling_cpumask(cpu);
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = data,
		.num_threads = cpumask_weight(smt_mask),
		.active_cpus = smt_mask,
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};
	int ret;

	set_state(&msdata, MULTI_STOP_PREPARE);
	mutex_lock(&stop_cpus_mutex);
	ret = __stop_cpus(smt_mask, multi_cpu_stop, &msdata);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = data,
		.num_threads = 0,
		.active_cpus = cpus,
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};
	struct cpu_stop_done done;
	int ret;

	BUG_ON(cpu_active((unsigned int)raw_smp_processor_id()));
	msdata.num_threads = num_active_cpus() + 1;

	// This context cannot sleep.
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, num_active_cpus());
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	ret = multi_cpu_stop(&msdata);
	while (!try_wait_for_completion(&done.completion))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}

} // extern "C"

namespace {

int __init cpu_stop_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);

} // namespace

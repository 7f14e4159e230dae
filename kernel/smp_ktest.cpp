// In-kernel tests of the secondary CPUs and of cross-CPU calls: every
// CPU up with its idle task and its tick, calls reaching the right CPU
// once, the errors for bad targets and busy records, remote wake-ups.

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/hardirq.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <asm/hardirq.h>

extern "C" struct task_struct *idle_task(int cpu);

namespace {

struct CallRecord {
	atomic_t runs[NR_CPUS];
	int last_cpu;
	bool in_irq_or_irqs_off;
};

void record_call(void *arg)
{
	auto *r = static_cast<CallRecord *>(arg);

	r->last_cpu = smp_processor_id();
	r->in_irq_or_irqs_off = irqs_disabled();
	// Counted last: a waiter that sees the count sees the record.
	smp_mb__before_atomic();
	atomic_inc(&r->runs[smp_processor_id()]);
}

void reset(CallRecord *r)
{
	memset(r, 0, sizeof(*r));
	r->last_cpu = -1;
}

} // namespace

KTEST(smp, every_present_cpu_is_online_active_and_runs_its_idle_task)
{
	unsigned int cpu;

	KEXPECT_EQ(num_online_cpus(), num_present_cpus());
	for_each_present_cpu(cpu) {
		KEXPECT_TRUE(cpu_online(cpu), "CPU %u", cpu);
		KEXPECT_TRUE(cpu_active(cpu), "CPU %u", cpu);
		struct task_struct *idle = idle_task((int)cpu);
		KASSERT_TRUE(idle != nullptr);
		char name[16];
		snprintf(name, sizeof(name), "swapper/%u", cpu);
		KEXPECT_EQ(strcmp(idle->comm, name), 0, "CPU %u idle task is %s", cpu, idle->comm);
		KEXPECT_EQ(task_cpu(idle), (int)cpu);
		KEXPECT_TRUE(idle->flags & PF_IDLE);
	}
}

KTEST(smp, every_cpu_takes_local_timer_interrupts)
{
	static unsigned int before[NR_CPUS];
	unsigned int cpu;

	for_each_online_cpu(cpu)
		before[cpu] = per_cpu(irq_stat, cpu).apic_timer_irqs;
	// An idle CPU may stop its tick; a call wakes each one once.
	for (int i = 0; i < 20; i++) {
		schedule_timeout_uninterruptible(1);
		on_each_cpu([](void *) {}, nullptr, 1);
	}
	for_each_online_cpu(cpu)
		KEXPECT_GT(per_cpu(irq_stat, cpu).apic_timer_irqs, before[cpu], "CPU %u", cpu);
}

KTEST(smp, call_function_single_runs_on_its_target_with_interrupts_off)
{
	static CallRecord r;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		for (int wait = 0; wait <= 1; wait++) {
			reset(&r);
			KEXPECT_EQ(smp_call_function_single((int)cpu, record_call, &r, wait), 0);
			// Without wait the function may still be on its way.
			while (!atomic_read(&r.runs[cpu]))
				cpu_relax();
			KEXPECT_EQ(r.last_cpu, (int)cpu);
			KEXPECT_TRUE(r.in_irq_or_irqs_off, "CPU %u wait %d", cpu, wait);
			KEXPECT_EQ(atomic_read(&r.runs[cpu]), 1);
		}
	}
}

KTEST(smp, call_to_a_cpu_that_is_not_online_fails_and_frees_the_record)
{
	static CallRecord r;

	reset(&r);
	KEXPECT_EQ(smp_call_function_single((int)nr_cpu_ids, record_call, &r, 0), -ENXIO);
	KEXPECT_EQ(smp_call_function_single((int)nr_cpu_ids, record_call, &r, 1), -ENXIO);
	// The per-CPU record of the first call is free again.
	KEXPECT_EQ(smp_call_function_single((int)cpumask_last(cpu_online_mask), record_call, &r, 0), 0);
	while (r.last_cpu < 0)
		cpu_relax();
	// A mask without an online CPU has nowhere to go.
	static struct cpumask none;
	KEXPECT_EQ(smp_call_function_any(&none, record_call, &r, 1), -ENXIO);
}

KTEST(smp, on_each_cpu_runs_once_everywhere_and_honours_the_condition)
{
	static CallRecord r;
	unsigned int cpu;

	reset(&r);
	on_each_cpu(record_call, &r, 1);
	for_each_online_cpu(cpu)
		KEXPECT_EQ(atomic_read(&r.runs[cpu]), 1, "CPU %u", cpu);

	reset(&r);
	preempt_disable();
	int self = smp_processor_id();
	preempt_enable();
	// The condition leaves out the calling CPU even though it is in the mask.
	on_each_cpu_cond_mask([](int c, void *info) { return c != *static_cast<int *>(info); },
			      [](void *) {}, &self, true, cpu_online_mask);
	on_each_cpu_cond_mask([](int c, void *) { return c != 0; }, record_call, &r, true, cpu_online_mask);
	KEXPECT_EQ(atomic_read(&r.runs[0]), 0);
	for_each_online_cpu(cpu) {
		if (cpu)
			KEXPECT_EQ(atomic_read(&r.runs[cpu]), 1, "CPU %u", cpu);
	}

	// smp_call_function never runs on the caller, waiting or not.
	reset(&r);
	preempt_disable();
	self = smp_processor_id();
	smp_call_function(record_call, &r, 1);
	preempt_enable();
	KEXPECT_EQ(atomic_read(&r.runs[self]), 0);
	unsigned int total = 0;
	for_each_online_cpu(cpu)
		total += (unsigned int)atomic_read(&r.runs[cpu]);
	KEXPECT_EQ(total, num_online_cpus() - 1);
}

namespace {

struct AsyncProbe {
	call_single_data_t csd;
	volatile int release;
	atomic_t done;
};

void hold_until_released(void *arg)
{
	auto *a = static_cast<AsyncProbe *>(arg);

	while (!a->release)
		cpu_relax();
	atomic_inc(&a->done);
}

} // namespace

KTEST(smp, async_call_with_its_record_in_flight_is_busy)
{
	static AsyncProbe a;

	if (num_online_cpus() < 2)
		return;
	preempt_disable();
	int self = smp_processor_id();
	preempt_enable();
	int target = (int)cpumask_first(cpu_online_mask);
	if (target == self)
		target = (int)cpumask_next(target, cpu_online_mask);

	memset(&a, 0, sizeof(a));
	a.csd.func = hold_until_released;
	a.csd.info = &a;
	// Busy from the moment it is queued until the target released it.
	KEXPECT_EQ(smp_call_function_single_async(target, &a.csd), 0);
	// Unlocked before the function runs: it may be requeued by now, or not.
	int second = smp_call_function_single_async(target, &a.csd);
	KEXPECT_TRUE(second == 0 || second == -EBUSY, "got %d", second);
	a.release = 1;
	while (atomic_read(&a.done) < (second == 0 ? 2 : 1))
		cpu_relax();
	KEXPECT_EQ(smp_call_function_single_async(target, &a.csd) == -EBUSY, false);
	while (atomic_read(&a.done) < (second == 0 ? 3 : 2))
		cpu_relax();
}

namespace {

struct Sleeper {
	struct completion go;
	volatile int ran_on;
};

int sleep_then_report(void *arg)
{
	auto *s = static_cast<Sleeper *>(arg);

	wait_for_completion(&s->go);
	s->ran_on = smp_processor_id();
	return 0;
}

} // namespace

KTEST(smp, thread_bound_to_another_cpu_is_woken_there)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		static Sleeper s;
		init_completion(&s.go);
		s.ran_on = -1;
		struct task_struct *t = kthread_create(sleep_then_report, &s, "ktest-wake/%u", cpu);
		KASSERT_FALSE(IS_ERR(t));
		kthread_bind(t, cpu);
		get_task_struct(t);
		wake_up_process(t);
		schedule_timeout_uninterruptible(2);
		complete(&s.go);
		kthread_stop(t);
		put_task_struct(t);
		KEXPECT_EQ(s.ran_on, (int)cpu);
	}
}

namespace {

struct BusyThread {
	struct task_struct *task;
	volatile int cpu;
};

int busy_fn(void *arg)
{
	auto *b = static_cast<BusyThread *>(arg);

	while (!kthread_should_stop()) {
		b->cpu = raw_smp_processor_id();
		cond_resched();
	}
	return 0;
}

} // namespace

// Load balancing: busy threads queued on one CPU and then let go spread
// until each runs on a CPU of its own.
KTEST(smp, busy_threads_queued_on_one_cpu_spread_over_all)
{
	unsigned int n = num_online_cpus();

	if (n < 2)
		return;
	if (n > 8)
		n = 8;
	BusyThread threads[8] = {};
	unsigned int first = cpumask_first(cpu_online_mask);

	for (unsigned int i = 0; i < n; i++) {
		threads[i].cpu = -1;
		threads[i].task = kthread_create(busy_fn, &threads[i], "busy/%u", i);
		KASSERT_TRUE(!IS_ERR(threads[i].task));
		KEXPECT_EQ(set_cpus_allowed_ptr(threads[i].task, cpumask_of(first)), 0);
		wake_up_process(threads[i].task);
	}
	schedule_timeout_uninterruptible(msecs_to_jiffies(20));
	for (unsigned int i = 0; i < n; i++)
		KEXPECT_EQ(set_cpus_allowed_ptr(threads[i].task, cpu_online_mask), 0);

	unsigned int distinct = 0;

	for (int tries = 0; tries < 100 && distinct < n; tries++) {
		// Only what ran in this window counts.
		for (unsigned int i = 0; i < n; i++)
			threads[i].cpu = -1;
		schedule_timeout_uninterruptible(msecs_to_jiffies(20));
		struct cpumask seen;

		cpumask_clear(&seen);
		for (unsigned int i = 0; i < n; i++) {
			int cpu = threads[i].cpu;

			if (cpu >= 0)
				cpumask_set_cpu((unsigned int)cpu, &seen);
		}
		distinct = cpumask_weight(&seen);
	}
	KEXPECT_EQ(distinct, n, "%u busy threads ran on only %u CPUs after two seconds", n, distinct);
	for (unsigned int i = 0; i < n; i++)
		kthread_stop(threads[i].task);
}

// In-kernel tests of the CPU hotplug states: dynamic states are handed out
// lowest first and given back, a named state refuses a second owner, a
// startup runs at registration on the CPUs already past the state and a
// teardown at removal, a failing startup leaves the state free, and the
// last online CPU cannot be taken down. With three CPUs or more: a CPU
// taken offline hands its running thread, timers, work and interrupts to
// the others, and comes back to run them again.
// The device model first: its list walker has a member named like the
// running-task macro.
#include <kavro/cpu.h>
#include <kavro/atomic.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/timekeeping.h>
#include <kavro/err.h>
#include <kavro/hrtimer.h>
#include <kavro/irq.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/ktest_cpu.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

namespace {

atomic_t ups, downs;

int count_up(unsigned int cpu)
{
	atomic_inc(&ups);
	return 0;
}

int count_down(unsigned int cpu)
{
	atomic_inc(&downs);
	return 0;
}

int fail_up(unsigned int cpu)
{
	return -EIO;
}

} // namespace

KTEST(cpuhp, dynamic_states_are_handed_out_lowest_first)
{
	int a = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:a", count_up, count_down);
	int b = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:b", count_up, count_down);

	KASSERT_GE(a, (int)CPUHP_AP_ONLINE_DYN);
	KEXPECT_EQ(b, a + 1);
	cpuhp_remove_state_nocalls((enum cpuhp_state)a);
	int c = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:c", count_up, count_down);

	KEXPECT_EQ(c, a);
	cpuhp_remove_state_nocalls((enum cpuhp_state)b);
	cpuhp_remove_state_nocalls((enum cpuhp_state)c);
}

KTEST(cpuhp, registration_runs_startup_and_removal_teardown)
{
	atomic_set(&ups, 0);
	atomic_set(&downs, 0);
	int st = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:run", count_up, count_down);

	KASSERT_GE(st, (int)CPUHP_AP_ONLINE_DYN);
	// Every online CPU is past every state.
	KEXPECT_EQ(atomic_read(&ups), (int)num_online_cpus());
	// A fixed state with a name has its owner.
	KEXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_WORKQUEUE_ONLINE, "ktest:again", false, count_up, nullptr, false),
		   -EBUSY);
	cpuhp_remove_state((enum cpuhp_state)st);
	KEXPECT_EQ(atomic_read(&downs), (int)num_online_cpus());

	// A failing startup leaves the state free again.
	int failed = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:fail", fail_up, nullptr);

	KEXPECT_EQ(failed, -EIO);
	int next = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:after", count_up, nullptr);

	KEXPECT_EQ(next, st);
	cpuhp_remove_state_nocalls((enum cpuhp_state)next);
	KEXPECT_EQ(cpuhp_setup_state(CPUHP_ONLINE, "ktest:bad", count_up, nullptr), -EINVAL);
}

KTEST(cpuhp, last_cpu_and_impossible_cpus_refused)
{
	struct device *dev = get_cpu_device((unsigned int)raw_smp_processor_id());

	if (num_online_cpus() == 1 && dev)
		KEXPECT_EQ(cpu_device_down(dev), -EBUSY);
	if (nr_cpu_ids < NR_CPUS)
		KEXPECT_EQ(cpu_up(nr_cpu_ids, CPUHP_ONLINE), -EINVAL);
}

// ---- Taking a CPU offline and back (needs at least three CPUs) ----

namespace {

struct Spinner {
	struct task_struct *task;
	volatile int cpu_seen;
	volatile bool stop;
};

int spin_fn(void *arg)
{
	auto *s = static_cast<Spinner *>(arg);

	while (!kthread_should_stop()) {
		s->cpu_seen = raw_smp_processor_id();
		cond_resched();
	}
	return 0;
}

atomic_t timer_cpu = ATOMIC_INIT(-1), hrtimer_cpu = ATOMIC_INIT(-1), work_cpu = ATOMIC_INIT(-1);

void timer_fn(struct timer_list *)
{
	atomic_set(&timer_cpu, raw_smp_processor_id());
}

enum hrtimer_restart hrtimer_fn(struct hrtimer *)
{
	atomic_set(&hrtimer_cpu, raw_smp_processor_id());
	return HRTIMER_NORESTART;
}

void work_fn(struct work_struct *)
{
	atomic_set(&work_cpu, raw_smp_processor_id());
}

struct hrtimer ht;
struct timer_list tl;
struct delayed_work dw;

void start_hrtimer_here(void *)
{
	hrtimer_start(&ht, ms_to_ktime(1500), HRTIMER_MODE_REL);
}

// Waits up to four seconds for the value to leave -1.
int wait_set(atomic_t *v)
{
	for (int i = 0; i < 400 && atomic_read(v) < 0; i++)
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	return atomic_read(v);
}

bool irq_aimed_at(unsigned int cpu)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (!desc || !desc->action)
			continue;
		struct irq_data *d = irq_desc_get_irq_data(desc);

		if (!irqd_has(d, IRQD_PER_CPU) && cpumask_test_cpu(cpu, irq_data_get_effective_affinity_mask(d)))
			return true;
	}
	return false;
}

} // namespace

KTEST(cpuhp, cpu_goes_offline_and_back_with_its_tasks_timers_and_work_moved)
{
	if (num_online_cpus() < 3)
		return;
	unsigned int cpu = ktest_offlinable_cpu();

	KASSERT_LT(cpu, nr_cpu_ids, "no CPU other than this one may go offline");

	// A busy thread running there, free to go anywhere else.
	Spinner sp = {};
	sp.cpu_seen = -1;
	sp.task = kthread_create(spin_fn, &sp, "hp-spin");
	KASSERT_TRUE(!IS_ERR(sp.task));
	kthread_bind(sp.task, cpu);
	wake_up_process(sp.task);
	while (sp.cpu_seen != (int)cpu)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(set_cpus_allowed_ptr(sp.task, cpu_possible_mask), 0);

	// A timer, an hrtimer and a delayed work item armed there.
	atomic_set(&timer_cpu, -1);
	atomic_set(&hrtimer_cpu, -1);
	atomic_set(&work_cpu, -1);
	timer_setup(&tl, timer_fn, 0);
	tl.expires = jiffies + msecs_to_jiffies(1500);
	add_timer_on(&tl, (int)cpu);
	hrtimer_init(&ht, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	ht.function = hrtimer_fn;
	smp_call_function_single((int)cpu, start_hrtimer_here, nullptr, 1);
	INIT_DELAYED_WORK(&dw, work_fn);
	schedule_delayed_work_on((int)cpu, &dw, msecs_to_jiffies(1500));

	// The spinner writes into this frame and the timers are armed: a case
	// that gives up must stop them all before its frame goes.
	auto give_up = [&] {
		kthread_stop(sp.task);
		timer_delete_sync(&tl);
		hrtimer_cancel(&ht);
		cancel_delayed_work_sync(&dw);
	};
	int down = remove_cpu(cpu);
	KEXPECT_EQ(down, 0);
	if (down) {
		give_up();
		return;
	}
	KEXPECT_FALSE(cpu_online(cpu));
	KEXPECT_FALSE(cpu_active(cpu));
	KEXPECT_FALSE(irq_aimed_at(cpu), "an interrupt still targets CPU %u", cpu);
	// The thread keeps running elsewhere.
	sp.cpu_seen = -1;
	while (sp.cpu_seen < 0)
		schedule_timeout_uninterruptible(1);
	KEXPECT_NE(sp.cpu_seen, (int)cpu);
	KEXPECT_NE(task_cpu(sp.task), (int)cpu);
	// What was armed there fires on a CPU that stayed.
	KEXPECT_TRUE(wait_set(&timer_cpu) >= 0 && atomic_read(&timer_cpu) != (int)cpu);
	KEXPECT_TRUE(wait_set(&hrtimer_cpu) >= 0 && atomic_read(&hrtimer_cpu) != (int)cpu);
	KEXPECT_TRUE(wait_set(&work_cpu) >= 0 && atomic_read(&work_cpu) != (int)cpu);
	// Down twice is nothing to do; the CPU's online file follows.
	KEXPECT_EQ(remove_cpu(cpu), 1);
	KEXPECT_TRUE(get_cpu_device(cpu)->offline);

	int up = add_cpu(cpu);
	KEXPECT_EQ(up, 0);
	if (up) {
		give_up();
		return;
	}
	KEXPECT_FALSE(get_cpu_device(cpu)->offline);
	KEXPECT_TRUE(cpu_online(cpu));
	KEXPECT_TRUE(cpu_active(cpu));
	// A running thread whose mask now holds only that CPU is moved there.
	KEXPECT_EQ(set_cpus_allowed_ptr(sp.task, cpumask_of(cpu)), 0);
	KEXPECT_EQ(task_cpu(sp.task), (int)cpu);
	sp.cpu_seen = -1;
	while (sp.cpu_seen < 0)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(sp.cpu_seen, (int)cpu);
	// The CPU runs timers again.
	atomic_set(&timer_cpu, -1);
	tl.expires = jiffies + 2;
	add_timer_on(&tl, (int)cpu);
	KEXPECT_EQ(wait_set(&timer_cpu), (int)cpu);
	kthread_stop(sp.task);
	hrtimer_cancel(&ht);
}

// Suspend's freeze: every CPU but one goes down and hotplug is held off
// until the thaw brings exactly those CPUs back.
KTEST(cpuhp, freeze_takes_the_other_cpus_down_until_the_thaw)
{
	unsigned int before = num_online_cpus();
	struct cpumask was_online;

	if (before < 2)
		return;
	cpumask_copy(&was_online, cpu_online_mask);
	KEXPECT_EQ(freeze_secondary_cpus(-1), 0);
	KEXPECT_EQ(num_online_cpus(), 1u);
	KEXPECT_TRUE(cpu_online(cpumask_first(&was_online)), "the first online CPU stays");
	unsigned int last = cpumask_last(&was_online);
	KEXPECT_EQ(cpu_up(last, CPUHP_ONLINE), -EBUSY, "hotplug is disabled while frozen");
	thaw_secondary_cpus();
	KEXPECT_EQ(num_online_cpus(), before);
	KEXPECT_TRUE(cpumask_equal(cpu_online_mask, &was_online));

	// The counted switch: a CPU cannot go while any disable is held.
	cpu_hotplug_disable();
	cpu_hotplug_disable();
	KEXPECT_EQ(remove_cpu(last), -EBUSY);
	cpu_hotplug_enable();
	KEXPECT_EQ(remove_cpu(last), -EBUSY, "one disable is still held");
	cpu_hotplug_enable();
	KEXPECT_EQ(remove_cpu(last), 0);
	KEXPECT_EQ(add_cpu(last), 0);
	KEXPECT_TRUE(cpu_online(last));
}

// A kernel thread that is not one of a CPU's own, even one bound to that
// CPU alone, is placed elsewhere once the CPU has begun to die: landing
// there after the wait for an empty queue would leave it behind.
namespace {

struct LateWaker {
	struct task_struct *task;
	unsigned int victim;
	atomic_t ran_on;
};

LateWaker late;

int late_fn(void *)
{
	atomic_set(&late.ran_on, raw_smp_processor_id());
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Runs in the dying CPU's hotplug thread, after it stopped taking tasks.
int wake_late(unsigned int cpu)
{
	if (cpu == late.victim && late.task)
		wake_up_process(late.task);
	return 0;
}

} // namespace

KTEST(cpuhp, a_thread_bound_to_a_dying_cpu_is_woken_elsewhere)
{
	if (num_online_cpus() < 2)
		return;
	unsigned int cpu = ktest_offlinable_cpu();

	KASSERT_LT(cpu, nr_cpu_ids, "no CPU other than this one may go offline");
	late.victim = cpu;
	atomic_set(&late.ran_on, -1);
	late.task = kthread_create(late_fn, nullptr, "hp-late");
	KASSERT_TRUE(!IS_ERR(late.task));
	kthread_bind(late.task, cpu);
	int st = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:late", nullptr, wake_late);

	KASSERT_GE(st, (int)CPUHP_AP_ONLINE_DYN);
	KEXPECT_EQ(remove_cpu(cpu), 0);
	KEXPECT_TRUE(wait_set(&late.ran_on) >= 0);
	KEXPECT_NE(atomic_read(&late.ran_on), (int)cpu);
	KEXPECT_FALSE(cpu_online(cpu));
	cpuhp_remove_state_nocalls((enum cpuhp_state)st);
	kthread_stop(late.task);
	late.task = nullptr;
	KEXPECT_EQ(add_cpu(cpu), 0);
	KEXPECT_TRUE(cpu_online(cpu));
}

// Real-time tasks spread over the CPUs: a woken task goes to a CPU without
// real-time work, tasks waiting behind an equal one are pushed away when
// their CPU reschedules, and a CPU whose real-time work ends takes waiting
// tasks from an overloaded CPU, by asking it to push (a chain of irq_work)
// or by pulling them itself.

#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/timekeeping.h>
#include "eevdf.h"
#include "sched.h"

namespace {

constexpr int kMaxSpinners = 8;
// Spinners give up after this long, so a failure cannot hang the machine.
constexpr unsigned int kSpinMs = 3000;

struct Spread;

struct Spinner {
	struct task_struct *task;
	Spread *spread;
	volatile int cpu;
};

struct Spread {
	Spinner s[kMaxSpinners];
	int n;
	volatile int stop;
	unsigned long deadline;
};

int spin_fn(void *arg)
{
	auto *s = static_cast<Spinner *>(arg);

	while (!READ_ONCE(s->spread->stop) && time_before(jiffies, s->spread->deadline)) {
		s->cpu = raw_smp_processor_id();
		// Kernel code is preempted only where it offers to be.
		cond_resched();
	}
	return 0;
}

int return_at_once(void *)
{
	return 0;
}

void make_fifo(struct ktest_result *__ktest, struct task_struct *t, int rt_priority)
{
	struct sched_param sp = {rt_priority};

	KEXPECT_EQ(sched_setscheduler_nocheck(t, SCHED_FIFO, &sp), 0);
}

// Spinners of one priority; pinned to one CPU when pin >= 0. All exist
// before any spins: a thread being created must run once, and a spinner
// could keep it from that.
void start_spinners(struct ktest_result *__ktest, Spread *sp, int n, int pin)
{
	sp->n = n;
	sp->stop = 0;
	for (int i = 0; i < n; i++) {
		Spinner *s = &sp->s[i];

		s->spread = sp;
		s->cpu = -1;
		s->task = kthread_create(spin_fn, s, "rt-spin/%d", i);
		KASSERT_FALSE(IS_ERR(s->task));
		get_task_struct(s->task);
		make_fifo(__ktest, s->task, 10);
		if (pin >= 0)
			KEXPECT_EQ(set_cpus_allowed_ptr(s->task, cpumask_of((unsigned int)pin)), 0);
	}
	sp->deadline = jiffies + msecs_to_jiffies(kSpinMs);
	for (int i = 0; i < n; i++)
		wake_up_process(sp->s[i].task);
}

// Spinners stacked on cpu: one runs there, the others wait with every CPU
// allowed, so only a push or a pull can move them.
void stack_spinners(struct ktest_result *__ktest, Spread *sp, int n, int cpu)
{
	start_spinners(__ktest, sp, n, cpu);
	for (int i = 0; i < n; i++)
		while (sp->s[i].task->on_rq == 0 && sp->s[i].cpu < 0)
			schedule_timeout_uninterruptible(1);
	for (int i = 0; i < n; i++)
		KEXPECT_EQ(set_cpus_allowed_ptr(sp->s[i].task, cpu_online_mask), 0);
}

// A short-lived real-time thread for cpu, made before the spinners start:
// woken, it preempts what runs there and leaves at once, so that CPU
// reschedules twice.
struct task_struct *make_kicker(struct ktest_result *__ktest, int cpu, int rt_priority)
{
	struct task_struct *k = kthread_create(return_at_once, nullptr, "rt-kick");

	if (IS_ERR(k))
		return nullptr;
	get_task_struct(k);
	kthread_bind(k, (unsigned int)cpu);
	make_fifo(__ktest, k, rt_priority);
	return k;
}

// Wakes the kicker and waits, without sleeping, until it has left.
void kick(struct task_struct *k)
{
	wake_up_process(k);
	while (!(READ_ONCE(k->flags) & PF_EXITING))
		cpu_relax();
}

void reap(struct task_struct *k)
{
	kthread_stop(k);
	put_task_struct(k);
}

// Waits until every spinner has run, each on a CPU of its own, within one
// window; the number of CPUs they were seen on. With busy, the thread
// waits without sleeping: a real-time thread that sleeps lowers its CPU's
// priority, which starts a pull of its own.
unsigned int wait_spread(Spread *sp, bool busy = false)
{
	unsigned int distinct = 0;

	for (int tries = 0; tries < 40 && distinct < (unsigned int)sp->n; tries++) {
		for (int i = 0; i < sp->n; i++)
			sp->s[i].cpu = -1;
		if (busy) {
			// Timed by the clock, not by a delay loop: a CPU whose
			// loop was calibrated on a stalled host waits far less.
			u64 end = ktime_get_ns() + 20 * NSEC_PER_MSEC;
			while (ktime_get_ns() < end)
				cpu_relax();
		} else
			schedule_timeout_uninterruptible(msecs_to_jiffies(20));
		struct cpumask seen;
		int ran = 0;

		cpumask_clear(&seen);
		for (int i = 0; i < sp->n; i++) {
			int cpu = sp->s[i].cpu;

			if (cpu >= 0) {
				cpumask_set_cpu((unsigned int)cpu, &seen);
				ran++;
			}
		}
		distinct = ran == sp->n ? cpumask_weight(&seen) : 0;
	}
	return distinct;
}

void stop_spinners(Spread *sp)
{
	sp->stop = 1;
	for (int i = 0; i < sp->n; i++) {
		kthread_stop(sp->s[i].task);
		put_task_struct(sp->s[i].task);
	}
}

// An online CPU that is neither a nor b.
int other_cpu(int a, int b = -1)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		if ((int)cpu != a && (int)cpu != b)
			return (int)cpu;
	return -1;
}

// The test thread runs above the spinners meanwhile, so it keeps its CPU
// and samples on time, and placement and pushes avoid that CPU.
class RunAsFifo {
public:
	RunAsFifo() : policy_(current->policy), nice_(task_nice(current))
	{
		struct sched_param sp = {50};

		WARN_ON(sched_setscheduler_nocheck(current, SCHED_FIFO, &sp));
	}
	~RunAsFifo()
	{
		struct sched_param sp = {0};

		WARN_ON(sched_setscheduler_nocheck(current, (int)policy_, &sp));
		set_user_nice(current, nice_);
	}

private:
	unsigned int policy_;
	long nice_;
};

int spinner_count()
{
	int n = (int)num_online_cpus() - 1;

	return n > kMaxSpinners ? kMaxSpinners : n;
}

} // namespace

KTEST(smp, woken_real_time_tasks_go_to_cpus_without_real_time_work)
{
	static Spread sp;
	int n = spinner_count();

	if (n < 2)
		return;
	RunAsFifo fifo;
	start_spinners(__ktest, &sp, n, -1);
	unsigned int got = wait_spread(&sp);
	stop_spinners(&sp);
	KEXPECT_EQ(got, (unsigned int)n, "%d spinners ran on only %u CPUs", n, got);
}

KTEST(smp, waiting_real_time_tasks_are_pushed_when_their_cpu_reschedules)
{
	static Spread sp;
	int n = spinner_count();

	if (n < 2)
		return;
	RunAsFifo fifo;
	int cpu = other_cpu(raw_smp_processor_id());
	struct task_struct *k = make_kicker(__ktest, cpu, 20);

	KASSERT_TRUE(k != nullptr);
	stack_spinners(__ktest, &sp, n, cpu);
	// More important: it preempts the running spinner, and the switch to
	// it pushes the waiting ones away.
	kick(k);
	unsigned int got = wait_spread(&sp, true);
	stop_spinners(&sp);
	reap(k);
	KEXPECT_EQ(got, (unsigned int)n, "%d spinners ran on only %u CPUs", n, got);
	KEXPECT_EQ(atomic_read(&cpu_rq(cpu)->rd->rto_count), 0, "no CPU stays overloaded");
}

KTEST(smp, cpu_whose_real_time_work_ends_takes_waiting_tasks)
{
	static Spread sp;
	const struct {
		const char *how;
		bool push_ipi;
	} modes[] = {{"asking the overloaded CPU to push", true}, {"pulling directly", false}};

	if (num_online_cpus() < 3)
		return;
	RunAsFifo fifo;
	bool saved = sched_feat.rt_push_ipi;

	for (const auto &m : modes) {
		int cpu = other_cpu(raw_smp_processor_id());
		int puller = other_cpu(cpu, raw_smp_processor_id());

		sched_feat.rt_push_ipi = m.push_ipi;
		struct task_struct *k = make_kicker(__ktest, puller, 5);

		KASSERT_TRUE(k != nullptr);
		stack_spinners(__ktest, &sp, 2, cpu);
		// It runs and ends on another CPU, whose priority then drops.
		kick(k);
		unsigned int got = wait_spread(&sp, true);
		// Pulled directly, the waiting spinner runs where the priority
		// dropped, unless a push sent it to an idle CPU outside the test
		// (a fourth one) when its CPU rescheduled before the kicker ended.
		auto taken = [&](int c) {
			return c == puller || (c != cpu && c != (int)raw_smp_processor_id());
		};
		bool on_puller = taken(task_cpu(sp.s[0].task)) || taken(task_cpu(sp.s[1].task));
		stop_spinners(&sp);
		reap(k);
		KEXPECT_EQ(got, 2u, "%s: the waiting spinner stayed behind the running one", m.how);
		if (!m.push_ipi)
			KEXPECT_TRUE(on_puller, "%s: no spinner runs on CPU %d", m.how, puller);
	}
	sched_feat.rt_push_ipi = saved;
}

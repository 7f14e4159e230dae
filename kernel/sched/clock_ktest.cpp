// The scheduler clock on the booted machine: the late switch to stable
// mode, readings of other CPUs, and the switch back to unstable mode when
// the counter is declared unstable, after which each CPU's clock is
// clamped to one tick past its last anchor. The switch back is for good,
// so the case runs in a boot of its own (after the initcalls, so after
// the late switch to stable mode).

#include <kavro/cpumask.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/smp.h>
#include <kavro/stop_machine.h>
#include <kavro/timekeeping.h>
#include <kavro/workqueue.h>
#include <asm/processor.h>

namespace {

// Another online CPU than this one, or -1.
int other_cpu(void)
{
	unsigned int cpu;
	int self = raw_smp_processor_id();

	for_each_online_cpu(cpu) {
		if ((int)cpu != self)
			return (int)cpu;
	}
	return -1;
}

// Reading another CPU's clock never leaves this CPU's behind it.
void check_remote_read(struct ktest_result *__ktest, const char *mode)
{
	int cpu = other_cpu();

	if (cpu < 0)
		return;
	for (int i = 0; i < 100; i++) {
		preempt_disable();
		int self = smp_processor_id();
		int target = cpu == self ? other_cpu() : cpu;
		u64 remote = sched_clock_cpu(target);
		u64 local = local_clock();
		preempt_enable();
		if (local < remote) {
			KEXPECT_GE(local, remote, "%s: CPU %d behind CPU %d after reading it", mode, self, target);
			return;
		}
	}
}

void check_monotonic(struct ktest_result *__ktest, const char *mode)
{
	u64 last = local_clock();

	for (int i = 0; i < 10000; i++) {
		u64 now = local_clock();
		if (now < last) {
			KEXPECT_GE(now, last, "%s: the local clock went back", mode);
			return;
		}
		last = now;
	}
}

struct ClampRun {
	u64 a, b, c;
};

int clamp_run(void *arg)
{
	auto *r = static_cast<ClampRun *>(arg);

	sched_clock_tick();
	r->a = local_clock();
	u64 raw0 = sched_clock();
	while (sched_clock() - raw0 < 3 * TICK_NSEC)
		cpu_relax();
	r->b = local_clock();
	sched_clock_tick();
	r->c = local_clock();
	return 0;
}

} // namespace

KTEST_ON_REQUEST(sched_clock, stable_after_boot_then_unstable_for_good)
{
	KASSERT_TRUE(sched_clock_stable(), "nothing declared the counter unstable, yet the clock is not stable");
	check_monotonic(__ktest, "stable");
	check_remote_read(__ktest, "stable");

	u64 before = local_clock();
	clear_sched_clock_stable();
	// The switch runs in a worker; wait for it rather than for a time.
	flush_workqueue(system_unbound_wq);
	KASSERT_FALSE(sched_clock_stable(), "still stable after the switch ran");
	u64 after = local_clock();
	KEXPECT_GE(after, before, "the switch made the clock jump back");
	KEXPECT_LT(after - before, 1000000000ULL, "the switch made the clock jump ahead by a second");

	// A second verdict finds stable mode off and queues nothing.
	clear_sched_clock_stable();
	flush_workqueue(system_unbound_wq);
	KEXPECT_FALSE(sched_clock_stable(), "stable again");
	check_monotonic(__ktest, "unstable");
	check_remote_read(__ktest, "unstable");

	// With interrupts off no tick re-anchors this CPU: its clock stops one
	// tick past the anchor however long the raw counter runs. The other
	// CPUs are held in stop-machine, so none reads this CPU's clock and
	// moves it on to its own.
	static ClampRun run;
	run = {};
	stop_machine(clamp_run, &run, cpumask_of((unsigned int)raw_smp_processor_id()));
	KEXPECT_GE(run.b, run.a, "the clamped clock went back");
	KEXPECT_LE(run.b - run.a, (u64)TICK_NSEC, "ran more than a tick past its anchor");
	KEXPECT_GE(run.c - run.a, 2 * (u64)TICK_NSEC, "a new anchor did not catch up with the time spent");
}

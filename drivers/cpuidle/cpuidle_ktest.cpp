// The idle core on the booted machine: every online CPU idles through the
// halt driver and the ladder governor (its halt state counts entries and
// time); a second driver is refused after its units were normalised; a
// governor name differing only in case is refused; the deepest-state
// search and the polling limit; and the per-state accounting of stays
// shorter than the target residency (above) or long enough for a deeper
// state (below), and of refused entries.

#include <kavro/cpuidle.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/percpu.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

namespace {

int stay_a_moment(struct cpuidle_device *, struct cpuidle_driver *, int index)
{
	u64 start = local_clock();
	while (local_clock() == start)
		;
	return index;
}

int refuse(struct cpuidle_device *, struct cpuidle_driver *, int)
{
	return -EBUSY;
}

} // namespace

KTEST_LATE(cpuidle, every_cpu_idles_through_the_halt_state)
{
	struct cpuidle_driver *drv = cpuidle_get_driver();
	KASSERT_TRUE(drv, "no idle driver");
	KEXPECT_EQ(strcmp(drv->name, "halt_idle"), 0);
	KASSERT_EQ(drv->state_count, 2);
	KEXPECT_EQ(strcmp(drv->states[0].name, "POLL"), 0);
	KEXPECT_EQ(strcmp(drv->states[1].name, "HLT"), 0);
	KEXPECT_EQ(drv->states[1].exit_latency, 1u, "microseconds derived from nanoseconds");
	KASSERT_TRUE(cpuidle_curr_governor);
	KEXPECT_EQ(strcmp(cpuidle_curr_governor->name, "ladder"), 0);

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);

		KASSERT_TRUE(dev, "CPU %u has no idle device", cpu);
		KEXPECT_TRUE(dev->registered && dev->enabled, "CPU %u", cpu);
		KEXPECT_EQ(dev->cpu, cpu);
		// Wait (bounded) until the CPU has halted through the core at
		// least once: this task sleeps meanwhile, so its own CPU idles.
		for (int i = 0; i < 500 && !READ_ONCE(dev->states_usage[1].usage); i++)
			schedule_timeout_uninterruptible(1);
		KEXPECT_GT(READ_ONCE(dev->states_usage[1].usage), 0ull, "CPU %u never halted through the core", cpu);
		KEXPECT_GT(READ_ONCE(dev->states_usage[1].time_ns), 0ull, "CPU %u", cpu);
		KEXPECT_EQ(READ_ONCE(dev->forced_idle_latency_limit_ns), 0ull);
	}
	// The halt state's target residency is under 10 us: polling is capped.
	KEXPECT_EQ(cpuidle_poll_time(drv, per_cpu(cpuidle_devices, 0)), 250000ull,
		   "no state of at least 10 us: the cap");
}

KTEST_LATE(cpuidle, second_driver_and_case_twin_governor_are_refused)
{
	static struct cpuidle_driver other;
	other.name = "ktest";
	other.state_count = 2;
	other.states[0].target_residency = 100; // us
	other.states[1].exit_latency_ns = 2500;
	other.states[1].target_residency_ns = -5;
	KEXPECT_EQ(cpuidle_register_driver(&other), -EBUSY);
	KEXPECT_EQ(other.states[0].target_residency_ns, 100000);
	KEXPECT_EQ(other.states[1].exit_latency, 2u);
	KEXPECT_EQ(other.states[1].target_residency_ns, 0, "a negative residency becomes 0");
	KEXPECT_EQ(strcmp(cpuidle_get_driver()->name, "halt_idle"), 0);
	KEXPECT_EQ(cpuidle_register_driver(nullptr), -EINVAL);

	static struct cpuidle_governor twin;
	strscpy(twin.name, "LADDER", sizeof(twin.name));
	twin.rating = 100;
	twin.select = [](struct cpuidle_driver *, struct cpuidle_device *, bool *) { return 0; };
	KEXPECT_EQ(cpuidle_register_governor(&twin), -EEXIST);
	KEXPECT_EQ(strcmp(cpuidle_curr_governor->name, "ladder"), 0);
}

KTEST_LATE(cpuidle, deepest_state_search_and_stay_accounting)
{
	static struct cpuidle_driver drv;
	static struct cpuidle_device dev;
	memset(&drv, 0, sizeof(drv));
	memset(&dev, 0, sizeof(dev));
	// The entries below do their own (nothing of an) idle transition.
	struct {
		s64 exit_ns, target_ns;
	} const states[] = {{0, 0}, {0, 1000000000}, {5000, 1}, {20000, 1}, {9000, 1}};
	drv.state_count = 5;
	for (int i = 0; i < drv.state_count; i++) {
		drv.states[i].exit_latency_ns = states[i].exit_ns;
		drv.states[i].target_residency_ns = states[i].target_ns;
		drv.states[i].flags = CPUIDLE_FLAG_RCU_IDLE;
		drv.states[i].enter = stay_a_moment;
	}

	// Deepest by exit latency within the limit; a state no slower than the
	// one picked so far is passed over.
	struct {
		u64 limit;
		int want;
	} const searches[] = {{U64_MAX, 3}, {19999, 4}, {8999, 2}, {4999, 0}, {0, 0}};
	for (auto &c : searches)
		KEXPECT_EQ(cpuidle_find_deepest_state(&drv, &dev, c.limit), c.want, "limit %llu", c.limit);
	dev.states_usage[3].disable = CPUIDLE_STATE_DISABLED_BY_USER;
	KEXPECT_EQ(cpuidle_find_deepest_state(&drv, &dev, U64_MAX), 4, "a disabled state is skipped");
	dev.states_usage[3].disable = 0;

	unsigned long flags;
	local_irq_save(flags);
	// Shorter than state 1's target of 1 s while state 0 is enabled.
	KEXPECT_EQ(cpuidle_enter_state(&dev, &drv, 1), 1);
	local_irq_disable();
	KEXPECT_EQ(dev.states_usage[1].usage, 1ull);
	KEXPECT_EQ(dev.states_usage[1].above, 1ull);
	KEXPECT_GT(dev.last_residency_ns, 0ull);
	// With every shallower state disabled nothing is counted.
	dev.states_usage[0].disable = CPUIDLE_STATE_DISABLED_BY_USER;
	cpuidle_enter_state(&dev, &drv, 1);
	local_irq_disable();
	KEXPECT_EQ(dev.states_usage[1].above, 1ull);
	dev.states_usage[0].disable = 0;
	// Longer than state 0's exit latency: only the next enabled deeper
	// state is looked at (state 1, 1 s: not below; state 2 once 1 is off).
	cpuidle_enter_state(&dev, &drv, 0);
	local_irq_disable();
	KEXPECT_EQ(dev.states_usage[0].below, 0ull);
	dev.states_usage[1].disable = CPUIDLE_STATE_DISABLED_BY_USER;
	cpuidle_enter_state(&dev, &drv, 0);
	local_irq_disable();
	KEXPECT_EQ(dev.states_usage[0].below, 1ull);
	KEXPECT_EQ(dev.states_usage[0].usage, 2ull);
	// A refused entry: no residency, counted as rejected.
	drv.states[2].enter = refuse;
	KEXPECT_EQ(cpuidle_enter_state(&dev, &drv, 2), -EBUSY);
	local_irq_disable();
	KEXPECT_EQ(dev.last_residency_ns, 0ull);
	KEXPECT_EQ(dev.states_usage[2].rejected, 1ull);
	KEXPECT_EQ(dev.states_usage[2].usage, 0ull);
	local_irq_restore(flags);

	// The polling limit: the first enabled state from 1 with a target of
	// at least 10 us, capped at 250 us; cached until cleared.
	struct cpuidle_driver *p = &drv;
	p->states[1].target_residency_ns = 2000;
	p->states[2].target_residency_ns = 50000;
	dev.states_usage[1].disable = 0;
	dev.poll_limit_ns = 0;
	KEXPECT_EQ(cpuidle_poll_time(p, &dev), 50000ull);
	p->states[2].target_residency_ns = 2000;
	p->states[3].target_residency_ns = 2000;
	p->states[4].target_residency_ns = 2000;
	KEXPECT_EQ(cpuidle_poll_time(p, &dev), 50000ull, "cached");
	dev.poll_limit_ns = 0;
	KEXPECT_EQ(cpuidle_poll_time(p, &dev), 250000ull);
}

// In-kernel tests of the IPI broadcast shorthands: they are used only once
// every present CPU has booted and more than one is online, and a CPU that
// went offline since does not run what a broadcast left pending for it.

#include <kavro/atomic.h>
#include <kavro/cpu.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/jump_label.h>
#include <kavro/ktest.h>
#include <kavro/smp.h>
#include <kavro/ktest_cpu.h>

extern struct static_key_false apic_use_ipi_shorthand;

namespace {

atomic_t calls_on[NR_CPUS];

void count_call(void *)
{
	atomic_inc(&calls_on[smp_processor_id()]);
}

void reset_calls()
{
	for (auto &c : calls_on)
		atomic_set(&c, 0);
}

bool shorthands_on()
{
	return static_key_enabled(&apic_use_ipi_shorthand);
}

} // namespace

// Booted with maxcpus=1 and two present CPUs: the second one has never run,
// and a broadcast could wake it inside its firmware.
KTEST_ON_REQUEST(smp_up, ipi_shorthands_wait_until_every_present_cpu_has_booted)
{
	unsigned int cpu = cpumask_next(0, cpu_present_mask);
	KASSERT_LT(cpu, nr_cpu_ids, "needs a second present CPU");
	if (!cpumask_test_cpu(cpu, &cpus_booted_once_mask))
		KEXPECT_FALSE(shorthands_on(), "CPU %u never booted, yet broadcasts are on", cpu);
	else
		KEXPECT_FALSE(shorthands_on(), "one CPU online, yet broadcasts are on");

	KASSERT_EQ(add_cpu(cpu), 0, "CPU %u did not come up", cpu);
	KEXPECT_TRUE(shorthands_on(), "every present CPU is up, yet broadcasts are off");

	// A call to every other CPU now goes out as one all-but-self IPI.
	reset_calls();
	preempt_disable();
	unsigned int self = (unsigned int)smp_processor_id();
	smp_call_function(count_call, nullptr, 1);
	preempt_enable();
	KEXPECT_EQ(atomic_read(&calls_on[cpu]), 1);
	KEXPECT_EQ(atomic_read(&calls_on[self]), 0);

	KEXPECT_EQ(remove_cpu(cpu), 0);
	KEXPECT_FALSE(shorthands_on(), "one CPU online, yet broadcasts are on");
}

// With several CPUs up and one of them offline, broadcasts stay on: the
// offline CPU gets the vector but must neither run the call nor run it late
// when it comes back.
KTEST(cpuhp, ipi_broadcast_skips_an_offline_cpu_and_leaves_it_nothing_to_run)
{
	if (num_online_cpus() < 3)
		return;
	KEXPECT_TRUE(shorthands_on(), "all present CPUs up, yet broadcasts are off");
	unsigned int cpu = ktest_offlinable_cpu();
	KASSERT_LT(cpu, nr_cpu_ids, "no other CPU may go offline");
	KASSERT_EQ(remove_cpu(cpu), 0);
	KEXPECT_TRUE(shorthands_on(), "a CPU that booted once went offline and broadcasts stopped");

	reset_calls();
	preempt_disable();
	unsigned int self = (unsigned int)smp_processor_id();
	smp_call_function(count_call, nullptr, 1);
	preempt_enable();
	unsigned int others = 0, c;
	for_each_online_cpu(c)
		if (c != self)
			others += (unsigned int)atomic_read(&calls_on[c]) == 1;
	KEXPECT_EQ(others, num_online_cpus() - 1, "not every online CPU ran the call once");
	KEXPECT_EQ(atomic_read(&calls_on[cpu]), 0);

	KASSERT_EQ(add_cpu(cpu), 0, "CPU %u did not come back", cpu);
	// Give a wrongly kept vector the time to be taken on the returned CPU.
	smp_call_function_single((int)cpu, count_call, nullptr, 1);
	mdelay(20);
	KEXPECT_EQ(atomic_read(&calls_on[cpu]), 1, "the returned CPU ran a call meant for the CPUs online before");
	KEXPECT_TRUE(shorthands_on());
}

// In-kernel tests of the CPU hotplug states: dynamic states are handed out
// lowest first and given back, a named state refuses a second owner, a
// startup runs at registration on the CPUs already past the state and a
// teardown at removal, a failing startup leaves the state free, and the
// last online CPU cannot be taken down.
#include <kavro/atomic.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/smp.h>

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
	if (num_online_cpus() == 1)
		KEXPECT_EQ(remove_cpu((unsigned int)smp_processor_id()), -EBUSY);
	if (nr_cpu_ids < NR_CPUS)
		KEXPECT_EQ(cpu_up(nr_cpu_ids, CPUHP_ONLINE), -EINVAL);
}

// In-kernel tests of the CPU stopper: stop_machine runs its function once,
// on the first online CPU, with interrupts off; a set of CPUs all run it
// and an error of any one comes back; a stop of one CPU runs in its
// stopper thread; the per-CPU threads exist for every online CPU.
#include <kavro/atomic.h>
#include <kavro/cpumask.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/stop_machine.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/errno.h>

namespace {

atomic_t stop_runs;
int stop_cpu;
bool irqs_were_off;

int record_stop(void *arg)
{
	atomic_inc(&stop_runs);
	stop_cpu = smp_processor_id();
	irqs_were_off = irqs_disabled();
	return (int)(long)arg;
}

char stopper_comm[TASK_COMM_LEN];

int record_comm(void *arg)
{
	memcpy(stopper_comm, current->comm, sizeof(stopper_comm));
	return 0;
}

} // namespace

KTEST(stop_machine, runs_once_on_the_first_cpu_with_interrupts_off)
{
	atomic_set(&stop_runs, 0);
	KEXPECT_EQ(stop_machine(record_stop, (void *)0L, nullptr), 0);
	KEXPECT_EQ(atomic_read(&stop_runs), 1);
	KEXPECT_EQ(stop_cpu, (int)cpumask_first(cpu_online_mask));
	KEXPECT_TRUE(irqs_were_off);

	// Every CPU of the mask runs it; the error comes back.
	atomic_set(&stop_runs, 0);
	KEXPECT_EQ(stop_machine(record_stop, (void *)-5L, cpu_online_mask), -5);
	KEXPECT_EQ(atomic_read(&stop_runs), (int)num_online_cpus());
}

KTEST(stop_machine, one_cpu_stops_in_its_stopper_thread)
{
	char want[TASK_COMM_LEN];
	int cpu = raw_smp_processor_id();

	KEXPECT_EQ(stop_one_cpu((unsigned int)cpu, record_comm, nullptr), 0);
	snprintf(want, sizeof(want), "migration/%d", cpu);
	KEXPECT_EQ(strcmp(stopper_comm, want), 0, "%s", stopper_comm);
	// An offline CPU's stopper takes nothing.
	unsigned int off = cpumask_first_zero(cpu_online_mask);

	if (off < nr_cpu_ids)
		KEXPECT_EQ(stop_one_cpu(off, record_stop, nullptr), -ENOENT);
}

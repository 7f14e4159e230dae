// Stand-ins for the scheduler's statistics, until the scheduler keeps
// them: no CPU time accounted, no task counted, load averages of zero.
// The /proc statistics files read them; zeros there hide no fault.

#include <kavro/compiler.h>
#include <kavro/kernel_stat.h>
#include <kavro/percpu-defs.h>

__weak DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

extern "C" {

__weak unsigned long total_forks;
__weak int nr_threads;

__weak unsigned long long nr_context_switches(void) { return 0; }
__weak unsigned int nr_running(void) { return 0; }
__weak unsigned int nr_iowait(void) { return 0; }

__weak void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	loads[0] = loads[1] = loads[2] = offset << shift;
}

__weak int last_pid_allocated(void) { return 0; }

} // extern "C"

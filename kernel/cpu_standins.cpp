// Stand-ins for CPU hotplug, until its state machine exists: the boot-time
// bring-up of the other CPUs goes straight through the steps each CPU
// needs (its idle task, the preparation of its timers, RCU and call
// records, the start-up hand-shake, the scheduler's activation), one CPU
// at a time; nothing takes a CPU down and no per-CPU hotplug thread runs.

#include <kavro/compiler.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/smp.h>
#include <kavro/standin.h>
#include <kavro/timer.h>
#include <kavro/err.h>
#include <kavro/smpboot.h>
#include <kavro/stop_machine.h>
#include <kavro/watchdog.h>
#include <kavro/workqueue.h>

#include "rcu/tree_services.h"
#include "../init/boot_stages.h"

extern "C" {
int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);

__weak void boot_cpu_hotplug_init(void) {}
__weak void cpus_read_lock(void) {}
__weak void cpus_read_unlock(void) {}
/* The CPU-hotplug read lock above records nothing a check could read. */
__weak void lockdep_assert_cpus_held(void) {}
__weak void cpuhp_report_idle_dead(void) {}
// No per-CPU hotplug threads yet: every step runs in the bringing CPU.
__weak void cpuhp_threads_init(void) {}
} // extern "C"

// Where a starting CPU is in the hand-shake with the CPU that kicked it.
enum { AP_SYNC_NONE, AP_SYNC_ALIVE, AP_SYNC_RELEASED };
static DEFINE_PER_CPU(int, ap_sync_state);
static DEFINE_PER_CPU(struct completion, ap_online_done);

#define CPUHP_AP_ONLINE_IDLE 120

// The starting CPU says it is alive and waits to be let go.
extern "C" __weak void cpuhp_ap_sync_alive(void)
{
	int *state = this_cpu_ptr(&ap_sync_state);

	__atomic_store_n(state, AP_SYNC_ALIVE, __ATOMIC_RELEASE);
	while (__atomic_load_n(state, __ATOMIC_ACQUIRE) != AP_SYNC_RELEASED)
		cpu_relax();
}

extern "C" __weak void notify_cpu_starting(unsigned int cpu)
{
	hrtimers_cpu_starting(cpu);
	sched_cpu_starting(cpu);
}

// The starting CPU reached its idle loop: its stopper runs before
// anything else is scheduled there.
extern "C" __weak void cpuhp_online_idle(int state)
{
	if (state == CPUHP_AP_ONLINE_IDLE) {
		stop_machine_unpark(smp_processor_id());
		complete(this_cpu_ptr(&ap_online_done));
	}
}

// The lockup detector starts on the CPU itself.
static long start_lockup_detector(void *arg)
{
	return lockup_detector_online_cpu((unsigned int)smp_processor_id());
}

static bool wait_for_ap_alive(unsigned int cpu)
{
	unsigned long timeout = jiffies + 10 * HZ;

	while (__atomic_load_n(&per_cpu(ap_sync_state, cpu), __ATOMIC_ACQUIRE) != AP_SYNC_ALIVE) {
		if (time_after(jiffies, timeout))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

static int bring_up_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	int ret;

	if (IS_ERR(idle))
		return (int)PTR_ERR(idle);
	init_completion(&per_cpu(ap_online_done, cpu));
	per_cpu(ap_sync_state, cpu) = AP_SYNC_NONE;

	// The CPU's per-CPU threads (parked) and its first kworkers.
	ret = smpboot_create_threads(cpu);
	if (!ret)
		ret = workqueue_prepare_cpu(cpu);
	if (!ret)
		ret = timers_prepare_cpu(cpu);
	if (!ret)
		ret = hrtimers_prepare_cpu(cpu);
	if (!ret)
		ret = rcutree_prepare_cpu(cpu);
	if (!ret)
		ret = smpcfd_prepare_cpu(cpu);
	if (ret)
		return ret;

	ret = arch_cpuhp_kick_ap_alive(cpu, idle);
	if (ret)
		return ret;
	bool alive = wait_for_ap_alive(cpu);
	arch_cpuhp_cleanup_kick_cpu(cpu);
	if (!alive) {
		pr_err("CPU%u failed to report alive state\n", cpu);
		return -EIO;
	}
	__atomic_store_n(&per_cpu(ap_sync_state, cpu), AP_SYNC_RELEASED, __ATOMIC_RELEASE);

	if (!wait_for_completion_timeout(&per_cpu(ap_online_done, cpu), 10 * HZ)) {
		pr_err("CPU%u did not reach its idle loop\n", cpu);
		return -EIO;
	}
	smpboot_unpark_threads(cpu);
	workqueue_online_cpu(cpu);
	work_on_cpu((int)cpu, start_lockup_detector, nullptr);
	sched_cpu_activate(cpu);
	rcutree_online_cpu(cpu);
	return 0;
}

extern "C" __weak void bringup_nonboot_cpus(unsigned int max_cpus)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= max_cpus)
			break;
		if (!cpu_online(cpu))
			bring_up_cpu(cpu);
	}
}

// A CPU that goes offline stops here until it is brought back.
extern "C" __weak void arch_cpu_idle_dead(void)
{
	for (;;)
		asm volatile("cli; hlt");
}

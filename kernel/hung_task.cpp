// The hung-task detector: the thread "khungtaskd" wakes up periodically,
// walks every thread and reports those that stayed in uninterruptible
// sleep, without one context switch, for longer than the timeout.

#include <kavro/atomic.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/notifier.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/smp.h>
#include <kavro/sysctl.h>
#include <kavro/string.h>
#include <kavro/utsname.h>

#include <kavro/watchdog.h>

extern "C" {
void sched_show_task(struct task_struct *p);
}

namespace {

int sysctl_hung_task_all_cpu_backtrace;
int sysctl_hung_task_panic;
int sysctl_hung_task_check_count = 4194304;
unsigned long sysctl_hung_task_timeout_secs = 120;
unsigned long sysctl_hung_task_check_interval_secs;
int sysctl_hung_task_warnings = 10;
unsigned long hung_task_timeout_max = LONG_MAX / HZ;
int neg_one = -1;

int did_panic;
atomic_t reset_hung_task;
bool hung_detector_suspended;
struct task_struct *watchdog_task;
bool hung_task_show_all_bt;
bool hung_task_call_panic;

constexpr unsigned long HUNG_TASK_LOCK_BREAK = HZ / 10;

void check_hung_task(struct task_struct *t, unsigned long timeout)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;

	if (unlikely(READ_ONCE(t->__state) & TASK_IN_FREEZE))
		return;
	// Never switched out since it was made: not observed yet.
	if (unlikely(!switch_count))
		return;
	if (switch_count != t->last_switch_count) {
		t->last_switch_count = switch_count;
		t->last_switch_time = jiffies;
		return;
	}
	if (time_is_after_jiffies(t->last_switch_time + timeout * HZ))
		return;

	if (sysctl_hung_task_panic) {
		console_verbose();
		hung_task_call_panic = true;
	}
	if (sysctl_hung_task_warnings || hung_task_call_panic) {
		if (sysctl_hung_task_warnings > 0)
			sysctl_hung_task_warnings--;
		pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
		       (long)((jiffies - t->last_switch_time) / HZ));
		pr_err("      %s %s %.*s%s\n", print_tainted(), init_uts_ns.name.release,
		       (int)strcspn(init_uts_ns.name.version, " "), init_uts_ns.name.version, "");
		pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
		sched_show_task(t);
		if (sysctl_hung_task_all_cpu_backtrace)
			hung_task_show_all_bt = true;
		if (!sysctl_hung_task_warnings)
			pr_info("Future hung task reports are suppressed, see sysctl kernel.hung_task_warnings\n");
	}
	touch_nmi_watchdog();
}

// Leaves the RCU section for a moment; false when the walk must stop
// because the pinned tasks went away meanwhile.
bool rcu_lock_break(struct task_struct *g, struct task_struct *t)
{
	bool can_cont;

	get_task_struct(g);
	get_task_struct(t);
	rcu_read_unlock();
	cond_resched();
	rcu_read_lock();
	// Released tasks are marked dead before they leave the list.
	can_cont = READ_ONCE(g->exit_state) != EXIT_DEAD && READ_ONCE(t->exit_state) != EXIT_DEAD;
	put_task_struct(t);
	put_task_struct(g);
	return can_cont;
}

void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	int max_count = sysctl_hung_task_check_count;
	unsigned long last_break = jiffies;
	struct task_struct *g, *t;

	if (test_taint(TAINT_DIE) || did_panic)
		return;
	hung_task_show_all_bt = false;
	rcu_read_lock();
	for_each_process_thread(g, t) {
		unsigned int state;

		if (!max_count--)
			goto unlock;
		if (time_after(jiffies, last_break + HUNG_TASK_LOCK_BREAK)) {
			if (!rcu_lock_break(g, t))
				goto unlock;
			last_break = jiffies;
		}
		// Uninterruptible, neither killable nor idle.
		state = READ_ONCE(t->__state);
		if ((state & (TASK_UNINTERRUPTIBLE | TASK_WAKEKILL | TASK_NOLOAD)) == TASK_UNINTERRUPTIBLE)
			check_hung_task(t, timeout);
	}
unlock:
	rcu_read_unlock();
	if (hung_task_call_panic)
		panic("hung_task: blocked tasks");
}

long hung_timeout_jiffies(unsigned long last_checked, unsigned long timeout)
{
	return timeout ? (long)(last_checked - jiffies + timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

int proc_dohung_task_timeout_secs(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	wake_up_process(watchdog_task);
	return ret;
}

const struct ctl_table hung_task_sysctls[] = {
	{"hung_task_all_cpu_backtrace", &sysctl_hung_task_all_cpu_backtrace, sizeof(int), 0644,
	 proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"hung_task_panic", &sysctl_hung_task_panic, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{"hung_task_check_count", &sysctl_hung_task_check_count, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"hung_task_timeout_secs", &sysctl_hung_task_timeout_secs, sizeof(unsigned long), 0644,
	 proc_dohung_task_timeout_secs, nullptr, nullptr, &hung_task_timeout_max},
	{"hung_task_check_interval_secs", &sysctl_hung_task_check_interval_secs, sizeof(unsigned long), 0644,
	 proc_dohung_task_timeout_secs, nullptr, nullptr, &hung_task_timeout_max},
	{"hung_task_warnings", &sysctl_hung_task_warnings, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 &neg_one, nullptr},
};

int hung_task_panic(struct notifier_block *nb, unsigned long event, void *ptr)
{
	did_panic = 1;
	return NOTIFY_DONE;
}

struct notifier_block panic_block = {.notifier_call = hung_task_panic};

int watchdog(void *dummy)
{
	unsigned long hung_last_checked = jiffies;

	set_user_nice(current, 0);
	for (;;) {
		unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		unsigned long interval = READ_ONCE(sysctl_hung_task_check_interval_secs);
		long t;

		if (interval == 0 || interval > timeout)
			interval = timeout;
		t = hung_timeout_jiffies(hung_last_checked, interval);
		if (t <= 0) {
			if (!atomic_xchg(&reset_hung_task, 0) && !hung_detector_suspended)
				check_hung_uninterruptible_tasks(timeout);
			hung_last_checked = jiffies;
			continue;
		}
		schedule_timeout_interruptible(t);
	}
	return 0;
}

int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	watchdog_task = kthread_run(watchdog, nullptr, "khungtaskd");
	register_sysctl("kernel", hung_task_sysctls);
	return 0;
}
subsys_initcall(hung_task_init);

} // namespace

extern "C" void reset_hung_task_detector(void)
{
	atomic_set(&reset_hung_task, 1);
}

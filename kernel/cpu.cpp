// CPU hotplug: every CPU climbs an ordered list of states from
// CPUHP_OFFLINE to CPUHP_ONLINE, running each state's startup on the way
// up and its teardown on the way down, and a failed walk rolls back to
// where it started. Prepare states run here, on the control CPU; starting
// and dying states run on the CPU itself with interrupts off; online
// states run in the CPU's hotplug thread "cpuhp/N", which the control CPU
// kicks and waits for. Also the boot CPU's place in the CPU masks, the
// hotplug locks, state registration and the boot-time bring-up.

// The device model first: its list walker has a member named like the
// running-task macro.
#include <kavro/cpu.h>
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/completion.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/find.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>
#include <kavro/percpu-rwsem.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/stop_machine.h>
#include <kavro/timekeeping.h>
#include <kavro/topology.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/sysfs.h>
#include <kavro/kstrtox.h>
#include <kavro/workqueue.h>

#include "../init/boot_stages.h"

extern "C" {
// Callbacks of the table, each its subsystem's.
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead(void);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_wait_empty(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int lockup_detector_online_cpu(unsigned int cpu);
int lockup_detector_offline_cpu(unsigned int cpu);
void mmdrop(struct mm_struct *mm);
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
extern struct mm_struct init_mm;
// The architecture's side of starting and stopping a CPU.
int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
bool arch_cpuhp_init_parallel_bringup(void);
void arch_cpuhp_sync_state_poll(void);
int __cpu_disable(void);
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu);
}

// ---------------------------------------------------------------------
// The boot CPU and the CPU ids
// ---------------------------------------------------------------------

extern "C" {

struct cpumask __cpu_dying_mask;

// The CPU the kernel started on; CPU hotplug never takes it offline.
int __boot_cpu_id;

void boot_cpu_init(void)
{
	int cpu = smp_processor_id();

	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
	__boot_cpu_id = cpu;
}

// One id past the highest possible CPU: ids above it never come online.
void setup_nr_cpu_ids(void)
{
	unsigned long last = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS);

	if (last < NR_CPUS)
		nr_cpu_ids = (unsigned int)last + 1;
}

int cpuhp_tasks_frozen;
struct cpumask cpus_booted_once_mask;

} // extern "C"

// ---------------------------------------------------------------------
// The state table and the per-CPU record
// ---------------------------------------------------------------------

namespace {

typedef int (*cpuhp_single_fn)(unsigned int cpu);
typedef int (*cpuhp_multi_fn)(unsigned int cpu, struct hlist_node *node);

struct cpuhp_step {
	const char *name;
	union {
		cpuhp_single_fn single;
		cpuhp_multi_fn multi;
	} startup;
	union {
		cpuhp_single_fn single;
		cpuhp_multi_fn multi;
	} teardown;
	struct hlist_head list;
	bool cant_stop;
	bool multi_instance;
};

enum cpuhp_sync_state {
	SYNC_STATE_DEAD,
	SYNC_STATE_KICKED,
	SYNC_STATE_SHOULD_DIE,
	SYNC_STATE_ALIVE,
	SYNC_STATE_SHOULD_ONLINE,
	SYNC_STATE_ONLINE,
};

struct cpuhp_cpu_state {
	int state;
	int target;
	int fail;
	struct task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	struct hlist_node *node;
	struct hlist_node *last;
	int cb_state;
	int result;
	atomic_t ap_sync_state;
	struct completion done_up;
	struct completion done_down;
};

DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_cpu_state_pcpu);

int cpuhp_kick_ap_alive(unsigned int cpu);
int cpuhp_bringup_ap(unsigned int cpu);
int finish_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);

#define STEP(n, s, t) {.name = (n), .startup = {.single = (s)}, .teardown = {.single = (t)}}

constexpr int CPUHP_NR_STATES = CPUHP_ONLINE + 1;

struct cpuhp_step cpuhp_hp_states[CPUHP_NR_STATES];

void __init cpuhp_fill_table(void)
{
	struct {
		int state;
		struct cpuhp_step step;
		bool cant_stop;
	} table[] = {
		{CPUHP_OFFLINE, STEP("offline", nullptr, nullptr), false},
		{CPUHP_CREATE_THREADS, STEP("threads:prepare", smpboot_create_threads, nullptr), true},
		{CPUHP_WORKQUEUE_PREP, STEP("workqueue:prepare", workqueue_prepare_cpu, nullptr), false},
		{CPUHP_HRTIMERS_PREPARE, STEP("hrtimers:prepare", hrtimers_prepare_cpu, nullptr), false},
		{CPUHP_SMPCFD_PREPARE, STEP("smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu), false},
		{CPUHP_RCUTREE_PREP, STEP("RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu), false},
		{CPUHP_TIMERS_PREPARE, STEP("timers:prepare", timers_prepare_cpu, timers_dead_cpu), false},
		{CPUHP_BP_KICK_AP, STEP("cpu:kick_ap", cpuhp_kick_ap_alive, nullptr), false},
		{CPUHP_BRINGUP_CPU, STEP("cpu:bringup", cpuhp_bringup_ap, finish_cpu), true},
		{CPUHP_AP_IDLE_DEAD, STEP("idle:dead", nullptr, nullptr), false},
		{CPUHP_AP_OFFLINE, STEP("ap:offline", nullptr, nullptr), true},
		{CPUHP_AP_SCHED_STARTING, STEP("sched:starting", sched_cpu_starting, sched_cpu_dying), false},
		{CPUHP_AP_RCUTREE_DYING, STEP("RCU/tree:dying", nullptr, rcutree_dying_cpu), false},
		{CPUHP_AP_SMPCFD_DYING, STEP("smpcfd:dying", nullptr, smpcfd_dying_cpu), false},
		{CPUHP_AP_HRTIMERS_DYING, STEP("hrtimers:dying", hrtimers_cpu_starting, hrtimers_cpu_dying), false},
		{CPUHP_AP_TICK_DYING, STEP("tick:dying", nullptr, tick_cpu_dying), false},
		{CPUHP_AP_ONLINE, STEP("ap:online", nullptr, nullptr), false},
		{CPUHP_TEARDOWN_CPU, STEP("cpu:teardown", nullptr, takedown_cpu), true},
		{CPUHP_AP_SCHED_WAIT_EMPTY, STEP("sched:waitempty", nullptr, sched_cpu_wait_empty), false},
		{CPUHP_AP_SMPBOOT_THREADS, STEP("smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads),
		 false},
		{CPUHP_AP_IRQ_AFFINITY_ONLINE, STEP("irq/affinity:online", irq_affinity_online_cpu, nullptr), false},
		{CPUHP_AP_WATCHDOG_ONLINE,
		 STEP("lockup_detector:online", lockup_detector_online_cpu, lockup_detector_offline_cpu), false},
		{CPUHP_AP_WORKQUEUE_ONLINE, STEP("workqueue:online", workqueue_online_cpu, workqueue_offline_cpu), false},
		{CPUHP_AP_RCUTREE_ONLINE, STEP("RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu), false},
		{CPUHP_AP_ACTIVE, STEP("sched:active", sched_cpu_activate, sched_cpu_deactivate), false},
		{CPUHP_ONLINE, STEP("online", nullptr, nullptr), false},
	};

	for (auto &e : table) {
		cpuhp_hp_states[e.state] = e.step;
		cpuhp_hp_states[e.state].cant_stop = e.cant_stop;
	}
}

DEFINE_MUTEX(cpu_add_remove_lock);
DEFINE_MUTEX(cpuhp_state_mutex);
struct percpu_rw_semaphore cpu_hotplug_lock;
// Until the lock exists only the boot task runs: nothing to exclude.
bool cpu_hotplug_lock_ready;
bool __cpuhp_parallel_bringup = true;
int cpu_hotplug_disabled;

inline struct cpuhp_step *cpuhp_get_step(int state)
{
	return &cpuhp_hp_states[state];
}

inline bool cpuhp_step_empty(bool bringup, struct cpuhp_step *step)
{
	return bringup ? !step->startup.single : !step->teardown.single;
}

inline bool cpuhp_is_ap_state(int state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

inline bool cpuhp_is_atomic_state(int state)
{
	return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE;
}

// ---------------------------------------------------------------------
// Invoking callbacks and walking ranges
// ---------------------------------------------------------------------

int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	struct cpuhp_step *step = cpuhp_get_step(state);
	cpuhp_multi_fn cbm;
	struct hlist_node *first;
	int ret, cnt;

	// Test injection: one invocation fails here.
	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return -EAGAIN;
	}
	if (cpuhp_step_empty(bringup, step)) {
		WARN_ON_ONCE(1);
		return 0;
	}
	if (!step->multi_instance) {
		WARN_ON_ONCE(lastp && *lastp);
		return bringup ? step->startup.single(cpu) : step->teardown.single(cpu);
	}
	cbm = bringup ? step->startup.multi : step->teardown.multi;
	if (node)
		return cbm(cpu, node);

	cnt = 0;
	hlist_for_each(node, &step->list) {
		if (lastp && node == *lastp)
			break;
		ret = cbm(cpu, node);
		if (ret) {
			if (!lastp)
				goto err;
			*lastp = node;
			return ret;
		}
		cnt++;
	}
	if (lastp)
		*lastp = nullptr;
	return 0;
err:
	// Undo the instances that succeeded.
	cbm = !bringup ? step->startup.multi : step->teardown.multi;
	if (!cbm)
		return ret;
	first = node;
	hlist_for_each(node, &step->list) {
		if (!cnt--)
			break;
		WARN_ON_ONCE(cbm(cpu, node));
	}
	(void)first;
	return ret;
}

bool cpuhp_next_state(bool bringup, int *state_to_run, struct cpuhp_cpu_state *st,
		      int target)
{
	do {
		if (bringup) {
			if (st->state >= target)
				return false;
			*state_to_run = ++st->state;
		} else {
			if (st->state <= target)
				return false;
			*state_to_run = st->state;
			st->state = (int)(st->state - 1);
		}
		if (!cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)))
			break;
	} while (true);
	return true;
}

int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				  int target, bool nofail)
{
	int state;
	int ret = 0;

	while (cpuhp_next_state(bringup, &state, st, target)) {
		int err = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);

		if (!err)
			continue;
		if (nofail) {
			pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
				cpuhp_get_step(st->state)->name, st->state, err);
			ret = -1;
		} else {
			ret = err;
			break;
		}
	}
	return ret;
}

inline int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				       int target)
{
	return __cpuhp_invoke_callback_range(bringup, cpu, st, target, false);
}

// ---------------------------------------------------------------------
// The hotplug thread and kicking it
// ---------------------------------------------------------------------

int cpuhp_set_state(unsigned int cpu, struct cpuhp_cpu_state *st, int target)
{
	int prev_state = st->state;
	bool bringup = st->state < target;

	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = bringup;
	set_cpu_dying(cpu, !bringup);
	return prev_state;
}

void cpuhp_reset_state(unsigned int cpu, struct cpuhp_cpu_state *st, int prev_state)
{
	bool bringup = !st->bringup;

	st->target = prev_state;
	if (st->rollback)
		return;
	st->rollback = true;
	// A half-done multi-instance walk already sits on the failed state.
	if (!st->last) {
		if (st->bringup)
			st->state = (int)(st->state - 1);
		else
			st->state = (int)(st->state + 1);
	}
	st->bringup = bringup;
	set_cpu_dying(cpu, !bringup);
}

void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	// Orders the walk parameters before should_run.
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_completion(st->bringup ? &st->done_up : &st->done_down);
}

int cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st, int target)
{
	int prev_state;
	int ret;

	prev_state = cpuhp_set_state(cpu, st, target);
	__cpuhp_kick_ap(st);
	if ((ret = st->result)) {
		cpuhp_reset_state(cpu, st, prev_state);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);

	return cpuhp_kick_ap(cpu, st, st->target);
}

int cpuhp_should_run(unsigned int cpu)
{
	return this_cpu_ptr(&cpuhp_cpu_state_pcpu)->should_run;
}

void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_state_pcpu);
	bool bringup = st->bringup;
	int state;

	if (WARN_ON_ONCE(!st->should_run))
		return;
	// Pairs with the kicker's barrier.
	smp_mb();

	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else {
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
		if (!st->should_run)
			goto next;
	}
	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		// Starting and dying states must not fail.
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		// No way back from a failed rollback.
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
next:
	if (!st->should_run)
		complete(bringup ? &st->done_up : &st->done_down);
}

struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_cpu_state_pcpu.thread,
	.list = LIST_HEAD_INIT(cpuhp_threads.list),
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

// Runs one state's callback for one CPU, in its thread when the state
// belongs to the thread's section.
int cpuhp_invoke_ap_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	int ret;

	if (!cpu_online(cpu))
		return 0;
	// Early boot: the thread does not exist yet.
	if (!st->thread)
		return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);

	st->rollback = false;
	st->last = nullptr;
	st->node = node;
	st->bringup = bringup;
	st->cb_state = state;
	st->single = true;
	__cpuhp_kick_ap(st);
	if ((ret = st->result) && st->last) {
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap(st);
	}
	st->node = st->last = nullptr;
	return ret;
}

int cpuhp_issue_call(int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int ret;

	if (cpuhp_step_empty(bringup, sp))
		return 0;
	if (cpuhp_is_ap_state(state))
		ret = cpuhp_invoke_ap_callback((unsigned int)cpu, state, bringup, node);
	else
		ret = cpuhp_invoke_callback((unsigned int)cpu, state, bringup, node, nullptr);
	// Teardowns must succeed.
	BUG_ON(ret && !bringup);
	return ret;
}

// ---------------------------------------------------------------------
// Bringing a CPU up
// ---------------------------------------------------------------------

bool cpuhp_wait_for_sync_state(unsigned int cpu, enum cpuhp_sync_state state, enum cpuhp_sync_state next_state)
{
	atomic_t *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu.ap_sync_state, cpu);
	u64 start = ktime_get_ns(), now, end = start + 10ULL * NSEC_PER_SEC, poll_end = start + NSEC_PER_MSEC;
	int sync = atomic_read(st);

	for (;;) {
		if (sync == (int)state) {
			if (atomic_try_cmpxchg(st, &sync, (int)next_state))
				return true;
			continue;
		}
		now = ktime_get_ns();
		if (now > end)
			return false;
		if (now < poll_end)
			arch_cpuhp_sync_state_poll();
		else
			schedule_timeout_uninterruptible(1);
		sync = atomic_read(st);
	}
}

// Whether a CPU may stay up: a secondary thread with SMT off is brought
// up once only, so that its firmware state is set, and then goes down.
bool cpu_bootable(unsigned int cpu)
{
	if (cpu_smt_control == CPU_SMT_ENABLED || cpu_smt_control == CPU_SMT_NOT_SUPPORTED ||
	    cpu_smt_control == CPU_SMT_NOT_IMPLEMENTED)
		return true;
	if (topology_is_primary_thread(cpu))
		return true;
	return !cpumask_test_cpu(cpu, &cpus_booted_once_mask);
}

int cpuhp_kick_ap_alive(unsigned int cpu)
{
	atomic_t *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu.ap_sync_state, cpu);
	int sync = atomic_read(st);

	do {
		// A CPU in limbo is never kicked again.
		if (sync != SYNC_STATE_DEAD && sync != SYNC_STATE_KICKED && sync != SYNC_STATE_ALIVE)
			return -EAGAIN;
	} while (!atomic_try_cmpxchg(st, &sync, SYNC_STATE_KICKED));
	return arch_cpuhp_kick_ap_alive(cpu, idle_thread_get(cpu));
}

int cpuhp_bringup_ap(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	bool alive = cpuhp_wait_for_sync_state(cpu, SYNC_STATE_ALIVE, SYNC_STATE_SHOULD_ONLINE);

	arch_cpuhp_cleanup_kick_cpu(cpu);
	if (!alive) {
		pr_err("CPU%u failed to report alive state\n", cpu);
		return -EIO;
	}
	// The CPU runs its starting states and reports from its idle loop.
	wait_for_completion(&st->done_up);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;
	kthread_unpark(st->thread);
	if (!cpu_bootable(cpu))
		return -ECANCELED;
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap(cpu, st, st->target);
}

int _cpu_up(unsigned int cpu, int tasks_frozen, int target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	int prev_state;
	int ret = 0;

	cpus_write_lock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE) {
		struct task_struct *idle = idle_thread_get(cpu);

		if (IS_ERR(idle)) {
			ret = (int)PTR_ERR(idle);
			goto out;
		}
	}
	cpuhp_tasks_frozen = tasks_frozen;
	prev_state = cpuhp_set_state(cpu, st, target);
	// A partial earlier transition left the CPU in its thread's section.
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
	}
	target = min(target, CPUHP_BRINGUP_CPU);
	ret = cpuhp_invoke_callback_range(true, cpu, st, target);
	if (ret) {
		pr_debug("CPU UP failed (%d) CPU %u state %s (%d)\n", ret, cpu, cpuhp_get_step(st->state)->name,
			 st->state);
		cpuhp_reset_state(cpu, st, prev_state);
		WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, prev_state));
	}
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

// ---------------------------------------------------------------------
// Taking a CPU down
// ---------------------------------------------------------------------

int take_cpu_down(void *_param)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_state_pcpu);
	int target = max(st->target, CPUHP_AP_OFFLINE);
	int err, cpu = smp_processor_id();

	err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != (CPUHP_TEARDOWN_CPU - 1));
	// Dying states must not fail.
	__cpuhp_invoke_callback_range(false, (unsigned int)cpu, st, target, true);
	stop_machine_park(cpu);
	return 0;
}

// Waits for the dying CPU's dead report, which may already be there.
void cpuhp_bp_sync_dead(unsigned int cpu)
{
	atomic_t *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu.ap_sync_state, cpu);
	int sync = atomic_read(st);

	do {
		if (sync == SYNC_STATE_DEAD)
			return;
	} while (!atomic_try_cmpxchg(st, &sync, SYNC_STATE_SHOULD_DIE));
	if (!cpuhp_wait_for_sync_state(cpu, SYNC_STATE_DEAD, SYNC_STATE_DEAD))
		pr_err("CPU%u failed to report dead state\n", cpu);
}

int takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	int err;

	kthread_park(st->thread);
	err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
	if (err) {
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));
	wait_for_completion(&st->done_down);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	cpuhp_bp_sync_dead(cpu);
	arch_cpuhp_cleanup_dead_cpu(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	rcutree_migrate_callbacks((int)cpu);
	return 0;
}

int finish_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	struct mm_struct *mm = idle->active_mm;

	// The dead CPU's idle task gives back the address space it borrowed.
	if (mm != &init_mm) {
		idle->active_mm = &init_mm;
		mmdrop(mm);
	}
	return 0;
}

void cpuhp_complete_idle_dead(void *arg)
{
	struct cpuhp_cpu_state *st = (struct cpuhp_cpu_state *)arg;

	complete(&st->done_down);
}

int _cpu_down(unsigned int cpu, int tasks_frozen, int target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	int prev_state, ret = 0;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;

	cpus_write_lock();
	cpuhp_tasks_frozen = tasks_frozen;
	prev_state = cpuhp_set_state(cpu, st, target);
	if (st->state > CPUHP_TEARDOWN_CPU) {
		st->target = max(CPUHP_TEARDOWN_CPU, target);
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
		if (st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}
	ret = cpuhp_invoke_callback_range(false, cpu, st, target);
	if (ret && st->state < prev_state) {
		pr_debug("CPU DOWN failed (%d) CPU %u state %s (%d)\n", ret, cpu, cpuhp_get_step(st->state)->name,
			 st->state);
		if (st->state == CPUHP_TEARDOWN_CPU) {
			cpuhp_reset_state(cpu, st, (int)prev_state);
			__cpuhp_kick_ap(st);
		} else {
			WARN(1, "DEAD callback error for CPU%d", cpu);
		}
	}
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

struct cpu_down_work {
	unsigned int cpu;
	int target;
	int tasks_frozen;
};

long __cpu_down_maps_locked(void *arg)
{
	struct cpu_down_work *work = (struct cpu_down_work *)arg;

	return _cpu_down(work->cpu, work->tasks_frozen, work->target);
}

// Takes cpu down from a worker on another CPU, so that the controlling
// task never runs on the dying one; the caller holds cpu_add_remove_lock.
int cpu_down_from_other(unsigned int cpu, int target, int tasks_frozen)
{
	struct cpu_down_work work = {.cpu = cpu, .target = target, .tasks_frozen = tasks_frozen};
	unsigned int other;

	for_each_online_cpu(other) {
		if (other != cpu)
			return (int)work_on_cpu((int)other, __cpu_down_maps_locked, &work);
	}
	return -EBUSY;
}

bool cpu_hotplug_offline_disabled;

int cpu_down_maps_locked(unsigned int cpu, int target)
{
	if (cpu_hotplug_offline_disabled)
		return -EOPNOTSUPP;
	if (cpu_hotplug_disabled)
		return -EBUSY;
	return cpu_down_from_other(cpu, target, 0);
}

} // namespace

// ---------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------

extern "C" {

// Before any other task exists.
void __init cpu_hotplug_lock_init(void)
{
	BUG_ON(percpu_init_rwsem(&cpu_hotplug_lock));
	cpu_hotplug_lock_ready = true;
}

void cpus_read_lock(void)
{
	if (cpu_hotplug_lock_ready)
		percpu_down_read(&cpu_hotplug_lock);
}

int cpus_read_trylock(void)
{
	return cpu_hotplug_lock_ready ? percpu_down_read_trylock(&cpu_hotplug_lock) : 1;
}

void cpus_read_unlock(void)
{
	if (cpu_hotplug_lock_ready)
		percpu_up_read(&cpu_hotplug_lock);
}

void cpus_write_lock(void)
{
	if (cpu_hotplug_lock_ready)
		percpu_down_write(&cpu_hotplug_lock);
}

void cpus_write_unlock(void)
{
	if (cpu_hotplug_lock_ready)
		percpu_up_write(&cpu_hotplug_lock);
}

// Nothing records the read side for a check to read.
void lockdep_assert_cpus_held(void) {}

void cpu_maps_update_begin(void)
{
	mutex_lock(&cpu_add_remove_lock);
}

void cpu_maps_update_done(void)
{
	mutex_unlock(&cpu_add_remove_lock);
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	int err = 0;

	if (!cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	if (cpu_hotplug_disabled)
		err = -EBUSY;
	else if (!cpu_bootable(cpu))
		err = -EPERM;
	else
		err = _cpu_up(cpu, 0, target);
	cpu_maps_update_done();
	return err;
}

int cpu_device_up(struct device *dev)
{
	return cpu_up(dev->id, CPUHP_ONLINE);
}

int cpu_device_down(struct device *dev)
{
	int ret;

	cpu_maps_update_begin();
	ret = cpu_down_maps_locked(dev->id, CPUHP_OFFLINE);
	cpu_maps_update_done();
	return ret;
}

// Through the CPU's device, so that its online file follows; 1 when the
// CPU already was online.
int add_cpu(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	int ret;

	if (!dev)
		return cpu_up(cpu, CPUHP_ONLINE);
	lock_device_hotplug();
	ret = device_online(dev);
	unlock_device_hotplug();
	return ret;
}

// 1 when the CPU already was offline; -EPERM for a CPU that cannot go.
int remove_cpu(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	int ret;

	if (!dev) {
		cpu_maps_update_begin();
		ret = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
		cpu_maps_update_done();
		return ret;
	}
	lock_device_hotplug();
	ret = device_offline(dev);
	unlock_device_hotplug();
	return ret;
}

// On the new CPU, early: it says it is alive and waits to be let go.
void cpuhp_ap_sync_alive(void)
{
	atomic_t *st = this_cpu_ptr(&cpuhp_cpu_state_pcpu.ap_sync_state);

	atomic_xchg(st, SYNC_STATE_ALIVE);
	while (atomic_read(st) != SYNC_STATE_SHOULD_ONLINE)
		cpu_relax();
}

// On the new CPU, interrupts off: its starting states.
void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);
	int target = min(st->target, CPUHP_AP_ONLINE);

	rcutree_report_cpu_starting(cpu);
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	__cpuhp_invoke_callback_range(true, cpu, st, target, true);
}

// Every CPU entering its idle loop; only a new CPU passes this state.
void cpuhp_online_idle(int state)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_state_pcpu);

	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	atomic_set(&st->ap_sync_state, SYNC_STATE_ONLINE);
	// The stopper runs before anything is scheduled here.
	stop_machine_unpark(smp_processor_id());
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete(&st->done_up);
}

void cpuhp_ap_report_dead(void)
{
	atomic_set(this_cpu_ptr(&cpuhp_cpu_state_pcpu.ap_sync_state), SYNC_STATE_DEAD);
}

// The dying CPU's idle task: it cannot complete after leaving RCU, so the
// first online CPU does.
void cpuhp_report_idle_dead(void)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_state_pcpu);

	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	rcutree_report_cpu_dead();
	st->state = CPUHP_AP_IDLE_DEAD;
	smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

// ---------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------

} // extern "C"

namespace {

int cpuhp_reserve_state(int state)
{
	int i, end;

	switch (state) {
	case CPUHP_AP_ONLINE_DYN:
		end = CPUHP_AP_ONLINE_DYN_END;
		break;
	case CPUHP_BP_PREPARE_DYN:
		end = CPUHP_BP_PREPARE_DYN_END;
		break;
	default:
		return -EINVAL;
	}
	for (i = state; i <= end; i = (int)(i + 1))
		if (!cpuhp_hp_states[i].name)
			return i;
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

int cpuhp_store_callbacks(int state, const char *name, cpuhp_single_fn startup,
			  cpuhp_single_fn teardown, bool multi_instance)
{
	struct cpuhp_step *sp;
	int ret = 0;

	// Clearing a step (no name) never reserves a new one.
	if (name && (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN)) {
		ret = cpuhp_reserve_state(state);
		if (ret < 0)
			return ret;
		state = (enum cpuhp_state)ret;
	}
	sp = cpuhp_get_step(state);
	if (name && sp->name)
		return -EBUSY;
	sp->startup.single = startup;
	sp->teardown.single = teardown;
	sp->name = name;
	sp->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&sp->list);
	return ret;
}

void cpuhp_rollback_install(int failedcpu, int state, struct hlist_node *node)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);

		if ((int)cpu >= failedcpu)
			break;
		if (st->state >= state)
			cpuhp_issue_call((int)cpu, state, false, node);
	}
}

} // namespace

extern "C" {

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance)
{
	unsigned int cpu;
	int ret = 0;
	bool dynstate;

	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	dynstate = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
	if (ret > 0 && dynstate) {
		state = (enum cpuhp_state)ret;
		ret = 0;
	}
	if (ret || !invoke || !startup)
		goto out;

	for_each_present_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);

		if (st->state < state)
			continue;
		ret = cpuhp_issue_call((int)cpu, state, true, nullptr);
		if (ret) {
			if (teardown)
				cpuhp_rollback_install((int)cpu, state, nullptr);
			cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	if (!ret && dynstate)
		return state;
	return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance)
{
	int ret;

	cpus_read_lock();
	ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	unsigned int cpu;

	BUG_ON(state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE);
	mutex_lock(&cpuhp_state_mutex);
	if (sp->multi_instance) {
		WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
		goto remove;
	}
	if (!invoke || cpuhp_step_empty(false, sp))
		goto remove;
	for_each_present_cpu(cpu) {
		if (per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu)->state >= state)
			cpuhp_issue_call((int)cpu, state, false, nullptr);
	}
remove:
	cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	unsigned int cpu;
	int ret = 0;

	if (!sp->multi_instance)
		return -EINVAL;
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->startup.multi) {
		for_each_present_cpu(cpu) {
			if (per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu)->state < state)
				continue;
			ret = cpuhp_issue_call((int)cpu, state, true, node);
			if (ret) {
				if (sp->teardown.multi)
					cpuhp_rollback_install((int)cpu, state, node);
				goto unlock;
			}
		}
	}
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	int ret;

	cpus_read_lock();
	ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	unsigned int cpu;

	BUG_ON(state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE);
	if (!sp->multi_instance)
		return -EINVAL;
	cpus_read_lock();
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && !cpuhp_step_empty(false, sp)) {
		for_each_present_cpu(cpu) {
			if (per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu)->state >= state)
				cpuhp_issue_call((int)cpu, state, false, node);
		}
	}
	hlist_del(node);
	mutex_unlock(&cpuhp_state_mutex);
	cpus_read_unlock();
	return 0;
}

// ---------------------------------------------------------------------
// Hotplug control: disabling, freezing, SMT, mitigations
// ---------------------------------------------------------------------

namespace {

struct cpumask frozen_cpus;
unsigned int cpu_smt_max_threads;
enum cpu_mitigations cpu_mitigation_mode = CPU_MITIGATIONS_AUTO;

void __cpu_hotplug_enable(void)
{
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_disabled--;
}

// The CPU's device follows a change made without the device model.
void cpuhp_device_set_offline(unsigned int cpu, bool offline)
{
	struct device *dev = get_cpu_device(cpu);

	if (!dev)
		return;
	dev->offline = offline;
	kobject_uevent(&dev->kobj, offline ? KOBJ_OFFLINE : KOBJ_ONLINE);
}

} // namespace

extern "C" {

enum cpuhp_smt_control cpu_smt_control = CPU_SMT_ENABLED;
unsigned int cpu_smt_num_threads = UINT_MAX;

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	cpu_maps_update_done();
}

void cpu_hotplug_disable_offlining(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_offline_disabled = true;
	cpu_maps_update_done();
}

// Takes every online CPU but one down before suspend; hotplug stays
// disabled until thaw_secondary_cpus, which the caller always calls.
int freeze_secondary_cpus(int primary)
{
	int cpu, error = 0;

	cpu_maps_update_begin();
	if (primary == -1 || !cpu_online((unsigned int)primary))
		primary = (int)cpumask_first(cpu_online_mask);
	cpumask_clear(&frozen_cpus);
	pr_info("Disabling non-boot CPUs ...\n");
	for (cpu = (int)nr_cpu_ids - 1; cpu >= 0; cpu--) {
		if (!cpu_online((unsigned int)cpu) || cpu == primary)
			continue;
		error = cpu_down_from_other((unsigned int)cpu, CPUHP_OFFLINE, 1);
		if (error) {
			pr_err("Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
		cpumask_set_cpu((unsigned int)cpu, &frozen_cpus);
	}
	if (!error)
		BUG_ON(num_online_cpus() > 1);
	else
		pr_err("Non-boot CPUs are not disabled\n");
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
	return error;
}

void thaw_secondary_cpus(void)
{
	unsigned int cpu;

	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	if (cpumask_empty(&frozen_cpus))
		goto out;
	pr_info("Enabling non-boot CPUs ...\n");
	for_each_cpu(cpu, &frozen_cpus) {
		int error = _cpu_up(cpu, 1, CPUHP_ONLINE);

		if (!error) {
			pr_info("CPU%d is up\n", cpu);
			continue;
		}
		pr_warn("Error taking CPU%d up: %d\n", cpu, error);
	}
	cpumask_clear(&frozen_cpus);
out:
	cpu_maps_update_done();
}

int bringup_hibernate_cpu(unsigned int sleep_cpu)
{
	int ret;

	if (cpu_online(sleep_cpu))
		return 0;
	pr_info("Hibernated on a CPU that is offline! Bringing CPU up.\n");
	ret = cpu_up(sleep_cpu, CPUHP_ONLINE);
	if (ret)
		pr_err("Failed to bring hibernate-CPU up!\n");
	return ret;
}

void __init cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads)
{
	WARN_ON(!num_threads || num_threads > max_threads);
	if (max_threads == 1)
		cpu_smt_control = CPU_SMT_NOT_SUPPORTED;
	cpu_smt_max_threads = max_threads;
	if (cpu_smt_control != CPU_SMT_ENABLED)
		cpu_smt_num_threads = 1;
	else if (num_threads < cpu_smt_num_threads)
		cpu_smt_num_threads = num_threads;
}

bool cpu_smt_possible(void)
{
	return cpu_smt_control != CPU_SMT_FORCE_DISABLED && cpu_smt_control != CPU_SMT_NOT_SUPPORTED;
}

void __init cpu_smt_disable(bool force)
{
	if (!cpu_smt_possible())
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_control = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_control = CPU_SMT_DISABLED;
	}
	cpu_smt_num_threads = 1;
}

static int __init smt_cmdline_disable(char *str)
{
	cpu_smt_disable(str && !strcmp(str, "force"));
	return 0;
}
early_param("nosmt", smt_cmdline_disable);

int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval)
{
	unsigned int cpu;
	int ret = 0;

	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		if (ctrlval == CPU_SMT_ENABLED || topology_is_primary_thread(cpu))
			continue;
		ret = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
		if (ret)
			break;
		// Not through the device model: it would take our lock again.
		cpuhp_device_set_offline(cpu, true);
	}
	if (!ret)
		cpu_smt_control = ctrlval;
	cpu_maps_update_done();
	return ret;
}

int cpuhp_smt_enable(void)
{
	unsigned int cpu;
	int ret = 0;

	cpu_maps_update_begin();
	cpu_smt_control = CPU_SMT_ENABLED;
	for_each_present_cpu(cpu) {
		if (cpu_online(cpu) || !node_online(cpu_to_node((int)cpu)))
			continue;
		ret = _cpu_up(cpu, 0, CPUHP_ONLINE);
		if (ret)
			break;
		cpuhp_device_set_offline(cpu, false);
	}
	cpu_maps_update_done();
	return ret;
}

bool cpu_mitigations_off(void)
{
	return cpu_mitigation_mode == CPU_MITIGATIONS_OFF;
}

bool cpu_mitigations_auto_nosmt(void)
{
	return cpu_mitigation_mode == CPU_MITIGATIONS_AUTO_NOSMT;
}

static int __init mitigations_parse_cmdline(char *arg)
{
	if (arg && !strcmp(arg, "off"))
		cpu_mitigation_mode = CPU_MITIGATIONS_OFF;
	else if (arg && !strcmp(arg, "auto"))
		cpu_mitigation_mode = CPU_MITIGATIONS_AUTO;
	else if (arg && !strcmp(arg, "auto,nosmt"))
		cpu_mitigation_mode = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg ? arg : "");
	return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

} // extern "C"

// ---------------------------------------------------------------------
// The sysfs files: /sys/devices/system/cpu/{smt,hotplug}/ and
// cpuN/hotplug/
// ---------------------------------------------------------------------

namespace {

const char *const smt_states[] = {"on", "off", "forceoff", "notsupported", "notimplemented"};

ssize_t control_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (cpu_smt_control == CPU_SMT_ENABLED && cpu_smt_num_threads != cpu_smt_max_threads)
		return sysfs_emit(buf, "%d\n", cpu_smt_num_threads);
	return sysfs_emit(buf, "%s\n", smt_states[cpu_smt_control]);
}

ssize_t control_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	enum cpuhp_smt_control ctrlval;
	int num_threads, ret;

	if (cpu_smt_control == CPU_SMT_FORCE_DISABLED)
		return -EPERM;
	if (cpu_smt_control == CPU_SMT_NOT_SUPPORTED)
		return -ENODEV;
	if (sysfs_streq(buf, "on")) {
		ctrlval = CPU_SMT_ENABLED;
		num_threads = (int)cpu_smt_max_threads;
	} else if (sysfs_streq(buf, "off")) {
		ctrlval = CPU_SMT_DISABLED;
		num_threads = 1;
	} else if (sysfs_streq(buf, "forceoff")) {
		ctrlval = CPU_SMT_FORCE_DISABLED;
		num_threads = 1;
	} else if (kstrtoint(buf, 10, &num_threads) == 0) {
		if (num_threads == 1)
			ctrlval = CPU_SMT_DISABLED;
		else if (num_threads == (int)cpu_smt_max_threads)
			ctrlval = CPU_SMT_ENABLED;
		else
			return -EINVAL;
	} else {
		return -EINVAL;
	}

	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	int orig_threads = (int)cpu_smt_num_threads;
	bool force_off = ctrlval != cpu_smt_control && ctrlval == CPU_SMT_FORCE_DISABLED;

	cpu_smt_num_threads = (unsigned int)num_threads;
	if (num_threads > orig_threads)
		ret = cpuhp_smt_enable();
	else if (num_threads < orig_threads || force_off)
		ret = cpuhp_smt_disable(ctrlval);
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}

// Whether some core runs more than one thread now.
bool smt_active(void)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (cpumask_weight_and(topology_sibling_cpumask(cpu), cpu_online_mask) > 1)
			return true;
	}
	return false;
}

ssize_t active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", smt_active());
}

ssize_t states_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t cur = 0;

	MutexGuard g(&cpuhp_state_mutex);
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
		struct cpuhp_step *sp = cpuhp_get_step(i);

		if (sp->name)
			cur += sysfs_emit_at(buf, (int)cur, "%3d: %s\n", i, sp->name);
	}
	return cur;
}

struct cpuhp_cpu_state *dev_cpuhp_state(struct device *dev)
{
	return per_cpu_ptr(&cpuhp_cpu_state_pcpu, dev->id);
}

ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_cpuhp_state(dev)->state);
}

ssize_t target_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_cpuhp_state(dev)->target);
}

ssize_t target_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct cpuhp_cpu_state *st = dev_cpuhp_state(dev);
	int target, ret;

	ret = kstrtoint(buf, 10, &target);
	if (ret)
		return ret;
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;
	// A CPU the machine cannot lose (the boot CPU) has no online file
	// either: its target stays.
	if (dev->offline_disabled && target < st->state)
		return -EPERM;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	{
		MutexGuard g(&cpuhp_state_mutex);
		struct cpuhp_step *sp = cpuhp_get_step(target);

		if (!sp->name || sp->cant_stop)
			ret = -EINVAL;
	}
	if (!ret) {
		if (st->state < target) {
			ret = cpu_up(dev->id, (enum cpuhp_state)target);
		} else if (st->state > target) {
			cpu_maps_update_begin();
			ret = cpu_down_maps_locked(dev->id, target);
			cpu_maps_update_done();
		} else if (WARN_ON(st->target != target)) {
			st->target = target;
		}
	}
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}

ssize_t fail_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_cpuhp_state(dev)->fail);
}

// Fault injection: the next walk over the state fails there once.
ssize_t fail_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct cpuhp_cpu_state *st = dev_cpuhp_state(dev);
	int fail, ret;

	ret = kstrtoint(buf, 10, &fail);
	if (ret)
		return ret;
	if (fail == CPUHP_INVALID) {
		st->fail = fail;
		return (ssize_t)count;
	}
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
		return -EINVAL;
	// Starting and dying callbacks must not fail.
	if (cpuhp_is_atomic_state(fail))
		return -EINVAL;
	// A failure at or below the bring-up could not be rolled back now.
	if (fail <= CPUHP_BRINGUP_CPU && st->state > CPUHP_BRINGUP_CPU)
		return -EINVAL;
	{
		MutexGuard g(&cpuhp_state_mutex);
		struct cpuhp_step *sp = cpuhp_get_step(fail);

		if (!sp->startup.single && !sp->teardown.single)
			return -EINVAL;
	}
	st->fail = fail;
	return (ssize_t)count;
}

DEVICE_ATTR_RW(control);
DEVICE_ATTR_RO(active);
DEVICE_ATTR_RO(states);
DEVICE_ATTR_RO(state);
DEVICE_ATTR_RW(target);
DEVICE_ATTR_RW(fail);

struct attribute *cpuhp_smt_attrs[] = {&dev_attr_control.attr, &dev_attr_active.attr, nullptr};
const struct attribute_group cpuhp_smt_attr_group = {.name = "smt", .attrs = cpuhp_smt_attrs};

struct attribute *cpuhp_cpu_root_attrs[] = {&dev_attr_states.attr, nullptr};
const struct attribute_group cpuhp_cpu_root_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_root_attrs};

struct attribute *cpuhp_cpu_attrs[] = {&dev_attr_state.attr, &dev_attr_target.attr, &dev_attr_fail.attr,
				       nullptr};
const struct attribute_group cpuhp_cpu_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_attrs};

int __init cpuhp_sysfs_init(void)
{
	struct device *dev_root = bus_get_dev_root(&cpu_subsys);
	unsigned int cpu;
	int ret;

	if (!dev_root)
		return -ENODEV;
	ret = sysfs_create_group(&dev_root->kobj, &cpuhp_smt_attr_group);
	if (!ret)
		ret = sysfs_create_group(&dev_root->kobj, &cpuhp_cpu_root_attr_group);
	put_device(dev_root);
	if (ret)
		return ret;
	for_each_possible_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);

		if (!dev)
			continue;
		ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(cpuhp_sysfs_init);

} // namespace

// ---------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------

void __init boot_cpu_hotplug_init(void)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_state_pcpu);

	cpuhp_fill_table();
	cpumask_set_cpu((unsigned int)smp_processor_id(), &cpus_booted_once_mask);
	atomic_set(&st->ap_sync_state, SYNC_STATE_ONLINE);
	st->state = CPUHP_ONLINE;
	st->target = CPUHP_ONLINE;
	st->fail = CPUHP_INVALID;
}

void __init cpuhp_threads_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);

		init_completion(&st->done_up);
		init_completion(&st->done_down);
		if (cpu != (unsigned int)smp_processor_id())
			st->fail = CPUHP_INVALID;
	}
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(this_cpu_read(cpuhp_cpu_state_pcpu.thread));
}

} // extern "C"

namespace {

// A CPU whose bring-up stopped at a prepare state is cleaned up here.
inline bool can_rollback_cpu(struct cpuhp_cpu_state *st)
{
	return st->state <= CPUHP_BRINGUP_CPU;
}

// Brings each CPU of mask to target; a failed one is walked back down.
void __init cpuhp_bringup_mask(const struct cpumask *mask, unsigned int ncpus, int target)
{
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_cpu_state_pcpu, cpu);

		if (cpu_up(cpu, (enum cpuhp_state)target) && can_rollback_cpu(st)) {
			WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, CPUHP_OFFLINE));
		}
		if (!--ncpus)
			break;
	}
}

} // namespace

extern "C" void __init bringup_nonboot_cpus(unsigned int max_cpus)
{
	if (!max_cpus)
		return;
	if (__cpuhp_parallel_bringup)
		__cpuhp_parallel_bringup = arch_cpuhp_init_parallel_bringup();
	if (__cpuhp_parallel_bringup) {
		// Kick every CPU alive first so that their start-up overlaps.
		cpuhp_bringup_mask(cpu_present_mask, max_cpus, CPUHP_BP_KICK_AP);
		cpuhp_bringup_mask(cpu_present_mask, max_cpus, CPUHP_ONLINE);
		return;
	}
	cpuhp_bringup_mask(cpu_present_mask, max_cpus, CPUHP_ONLINE);
}

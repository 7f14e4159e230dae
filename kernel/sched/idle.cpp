/*
 * The idle loop and the idle class: every CPU's idle task keeps the CPU
 * halted (or polling) until a reschedule is requested, and the idle class
 * hands out that task when no other class has one.
 */
#include <kavro/cpuidle.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <asm/processor.h>

#include "sched.h"

extern "C" {

void arch_cpu_idle(void);
void arch_cpu_idle_dead(void);
void cpuhp_online_idle(int state);
void cpuhp_report_idle_dead(void);
void flush_smp_call_function_queue(void);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void rcu_nocb_flush_deferred_wakeup(void);

int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

static int __init cpu_idle_poll_setup(char *str)
{
	if (str && !strcmp(str, "poll"))
		cpu_idle_poll_ctrl(true);
	return 1;
}
__setup("idle=", cpu_idle_poll_setup);

static inline void current_set_polling(void)
{
	set_bit(TIF_POLLING_NRFLAG, &current->thread_info.flags);
}

static inline void current_clr_polling(void)
{
	clear_bit(TIF_POLLING_NRFLAG, &current->thread_info.flags);
	// Orders the clear before the need-resched test that follows it.
	smp_mb();
}

static inline bool tif_need_resched(void)
{
	return test_bit(TIF_NEED_RESCHED, &current->thread_info.flags);
}

static void cpu_idle_poll(void)
{
	local_irq_enable();
	while (!tif_need_resched() && cpu_idle_force_poll)
		cpu_relax();
}

void default_idle_call(void)
{
	current_clr_polling();
	if (tif_need_resched()) {
		local_irq_enable();
		return;
	}
	// Halts until an interrupt; returns with interrupts enabled.
	arch_cpu_idle();
}

void sched_idle_set_state(struct cpuidle_state *idle_state)
{
	this_rq()->idle_state = idle_state;
}

static int call_cpuidle(struct cpuidle_driver *drv, struct cpuidle_device *dev, int next_state)
{
	// From here a waker sends an interrupt; a request that came while
	// polling is seen now instead of being slept through.
	current_clr_polling();
	if (tif_need_resched()) {
		dev->last_residency_ns = 0;
		local_irq_enable();
		return -EBUSY;
	}
	// Returns with interrupts enabled.
	return cpuidle_enter(drv, dev, next_state);
}

// Entered with interrupts off and the polling flag set. The idle core
// picks and enters a state; without a usable driver the CPU halts.
static void cpuidle_idle_call(void)
{
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (tif_need_resched()) {
		local_irq_enable();
		return;
	}
	if (cpuidle_not_available(drv, dev)) {
		default_idle_call();
	} else if (dev->forced_idle_latency_limit_ns) {
		// An idle injection: the deepest state within its latency.
		int next_state = cpuidle_find_deepest_state(drv, dev, dev->forced_idle_latency_limit_ns);
		call_cpuidle(drv, dev, next_state);
	} else {
		bool stop_tick = true;
		int next_state = cpuidle_select(drv, dev, &stop_tick);
		int entered_state = call_cpuidle(drv, dev, next_state);

		cpuidle_reflect(dev, entered_state);
	}
	current_set_polling();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

static void do_idle(void)
{
	int cpu = smp_processor_id();

	current_set_polling();
	tick_nohz_idle_enter();
	while (!tif_need_resched()) {
		smp_rmb();
		local_irq_disable();
		if (!cpu_online(cpu)) {
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		rcu_nocb_flush_deferred_wakeup();
		if (cpu_idle_force_poll)
			cpu_idle_poll();
		else
			cpuidle_idle_call();
	}
	// A polling CPU gets no interrupt that would fold the request.
	set_preempt_need_resched();
	tick_nohz_idle_exit();
	current_clr_polling();
	flush_smp_call_function_queue();
	schedule_idle();
}

__noreturn void cpu_startup_entry(int state)
{
	current->flags |= PF_IDLE;
	cpuhp_online_idle(state);
	for (;;)
		do_idle();
}

/* ---- The idle class ---- */

static bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_rq_unlock(rq);
	local_irq_enable();
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	local_irq_disable();
	raw_spin_rq_lock_nested(rq, 0);
	return true;
}

static void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags)
{
	resched_curr(rq);
}

static int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(1);
	return 1;
}

static struct task_struct *pick_task_idle(struct rq *rq)
{
	return rq->idle;
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	prev->se.exec_start = rq_clock_task(rq);
}

static void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	rq->sched_goidle++;
	rq->idle_stamp = rq_clock(rq);
	next->se.exec_start = rq_clock_task(rq);
}

static int select_task_rq_idle(struct task_struct *p, int cpu, int flags)
{
	return task_cpu(p);
}

static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}

static void switched_to_idle(struct rq *rq, struct task_struct *p)
{
	BUG();
}

static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG();
}

static void update_curr_idle(struct rq *rq) {}

DEFINE_SCHED_CLASS(idle) = {
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_idle,
	.balance = balance_idle,
	.pick_task = pick_task_idle,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_idle,
	.set_next_task = set_next_task_idle,
	.select_task_rq = select_task_rq_idle,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switching_to = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.reweight_task = nullptr,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_idle,
	.task_change_group = nullptr,
};

} // extern "C"

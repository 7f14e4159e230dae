/*
 * Context tracking: each CPU records whether it runs kernel code at task
 * level, is idle or runs user code, and whether an interrupt or NMI made
 * RCU watch it. Every change of the watching bit is one locked atomic add
 * on the CPU's state word, so it is fully ordered with the accesses around
 * it and a remote CPU that samples the word (acquire) can conclude that
 * this CPU passed through an extended quiescent state.
 */
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "rcu/tree.h"

namespace {

/*
 * Boot state of every CPU: kernel context, watched, task level. The load
 * area's copy is what every CPU's area starts from.
 */
DEFINE_PER_CPU(struct context_tracking, cpu_context_tracking) = {
	.active = false,
	.recursion = 0,
	.state = {CT_RCU_WATCHING},
	.nesting = 1,
	.nmi_nesting = CT_NESTING_IRQ_NONIDLE,
};

struct context_tracking *this_ct(void)
{
	return ct_of(smp_processor_id());
}

bool ct_watching(struct context_tracking *ct)
{
	return atomic_read(&ct->state) & CT_RCU_WATCHING;
}

/* Task level to idle or user: RCU stops watching this CPU. */
void ct_kernel_exit(int offset)
{
	struct context_tracking *ct = this_ct();

	WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);
	WRITE_ONCE(ct->nmi_nesting, 0);
	if (ct->nesting != 1) {
		WRITE_ONCE(ct->nesting, ct->nesting - 1);
		return;
	}
	/* A reader that left with its report deferred reports it now. */
	rcu_preempt_deferred_qs(current);
	WRITE_ONCE(ct->nesting, 0);
	atomic_add(offset, &ct->state);
	/* Tasks RCU sees this task idle or in user mode on this CPU. */
	WRITE_ONCE(current->rcu_tasks_idle_cpu, smp_processor_id());
}

/* Idle or user to task level: RCU watches again. */
void ct_kernel_enter(int offset)
{
	struct context_tracking *ct = this_ct();

	if (ct->nesting) {
		WRITE_ONCE(ct->nesting, ct->nesting + 1);
		return;
	}
	WRITE_ONCE(current->rcu_tasks_idle_cpu, -1);
	atomic_add(offset, &ct->state);
	WRITE_ONCE(ct->nesting, 1);
	WARN_ON_ONCE(ct->nmi_nesting);
	WRITE_ONCE(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
}

} // namespace

extern "C" {

long context_tracking_key;

struct context_tracking *ct_of(int cpu)
{
	return &per_cpu(cpu_context_tracking, cpu);
}

void ct_idle_enter(void)
{
	ct_kernel_exit(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_exit(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_kernel_enter(CT_RCU_WATCHING - CT_STATE_IDLE);
	local_irq_restore(flags);
}

void ct_nmi_enter(void)
{
	struct context_tracking *ct = this_ct();
	long incby = 2;

	WARN_ON_ONCE(ct->nmi_nesting < 0);
	if (!ct_watching(ct)) {
		if (!rcu_in_nmi())
			WRITE_ONCE(current->rcu_tasks_idle_cpu, -1);
		atomic_add(CT_RCU_WATCHING, &ct->state);
		incby = 1;
	} else if (!rcu_in_nmi()) {
		__rcu_irq_enter_check_tick();
	}
	WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting + incby);
}

void ct_nmi_exit(void)
{
	struct context_tracking *ct = this_ct();

	WARN_ON_ONCE(ct->nmi_nesting <= 0);
	WARN_ON_ONCE(!ct_watching(ct));
	if (ct->nmi_nesting != 1) {
		WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting - 2);
		return;
	}
	/* This handler interrupted an extended quiescent state: back to it. */
	WRITE_ONCE(ct->nmi_nesting, 0);
	atomic_add(CT_RCU_WATCHING, &ct->state);
	if (!rcu_in_nmi())
		WRITE_ONCE(current->rcu_tasks_idle_cpu, smp_processor_id());
}

void ct_irq_enter(void)
{
	ct_nmi_enter();
}

void ct_irq_exit(void)
{
	ct_nmi_exit();
}

void ct_irq_enter_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_irq_enter();
	local_irq_restore(flags);
}

void ct_irq_exit_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_irq_exit();
	local_irq_restore(flags);
}

/* The recursion guard: true when this is the outermost transition. */
static bool context_tracking_recursion_enter(struct context_tracking *ct)
{
	int recursion = ++ct->recursion;

	if (recursion == 1)
		return true;
	WARN_ONCE(recursion < 1, "Invalid context tracking recursion value %d\n", recursion);
	ct->recursion--;
	return false;
}

void __ct_user_enter(enum ctx_state state)
{
	struct context_tracking *ct = this_ct();

	if (!context_tracking_recursion_enter(ct))
		return;
	if ((atomic_read(&ct->state) & CT_STATE_MASK) != state) {
		if (ct->active)
			ct_kernel_exit(CT_RCU_WATCHING + state);
		else
			atomic_add(state, &ct->state);
	}
	ct->recursion--;
}

void __ct_user_exit(enum ctx_state state)
{
	struct context_tracking *ct = this_ct();

	if (!context_tracking_recursion_enter(ct))
		return;
	if ((atomic_read(&ct->state) & CT_STATE_MASK) == state) {
		if (ct->active)
			ct_kernel_enter(CT_RCU_WATCHING - state);
		else
			atomic_sub(state, &ct->state);
	}
	ct->recursion--;
}

void ct_user_enter(enum ctx_state state)
{
	unsigned long flags;

	if (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET))
		return;
	local_irq_save(flags);
	__ct_user_enter(state);
	local_irq_restore(flags);
}

void ct_user_exit(enum ctx_state state)
{
	unsigned long flags;

	if (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET))
		return;
	local_irq_save(flags);
	__ct_user_exit(state);
	local_irq_restore(flags);
}

void user_enter_callable(void)
{
	if (READ_ONCE(context_tracking_key))
		ct_user_enter(CT_STATE_USER);
}

void user_exit_callable(void)
{
	if (READ_ONCE(context_tracking_key))
		ct_user_exit(CT_STATE_USER);
}

void ct_cpu_track_user(int cpu)
{
	struct context_tracking *ct = ct_of(cpu);

	if (!ct->active) {
		ct->active = true;
		WRITE_ONCE(context_tracking_key, context_tracking_key + 1);
	}
}

} // extern "C"

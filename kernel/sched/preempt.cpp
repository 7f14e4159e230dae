/*
 * Preemption models and the voluntary rescheduling points.
 *
 * The model (none, voluntary or full) decides which of five call sites do
 * anything: the check at the end of a preemption-disabled section, its
 * untraced twin, the check on return from an interrupt to kernel code,
 * cond_resched and the rescheduling point of might_sleep. Each site calls
 * through a pointer that the model retargets, so a disabled site costs one
 * indirect call to a function that returns at once.
 *
 * Also here: the conditional reschedules that drop a held lock, and the
 * preempt notifiers fired around every context switch.
 */
#include <kavro/init.h>
#include <kavro/bug.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

extern "C" {

int preempt_dynamic_mode = preempt_dynamic_undefined;
bool klp_override;
static DEFINE_MUTEX(sched_dynamic_mutex);

static int sc_return0(void)
{
	return 0;
}

static void sc_noop(void) {}

void raw_irqentry_exit_cond_resched(void);

// Every site starts at its enabled target: code that runs before the
// model is chosen loses no rescheduling point.
int (*cond_resched_call)(void) = __cond_resched;
int (*might_resched_call)(void) = __cond_resched;
void (*preempt_schedule_call)(void) = preempt_schedule;
void (*preempt_schedule_notrace_call)(void) = preempt_schedule_notrace;
void (*irqentry_exit_cond_resched_call)(void) = raw_irqentry_exit_cond_resched;

void cond_resched(void)
{
	READ_ONCE(cond_resched_call)();
}

void might_resched(void)
{
	READ_ONCE(might_resched_call)();
}

void irqentry_exit_cond_resched(void)
{
	READ_ONCE(irqentry_exit_cond_resched_call)();
}

static bool model_is(int mode)
{
	int cur = READ_ONCE(preempt_dynamic_mode);

	WARN_ON_ONCE(cur == preempt_dynamic_undefined);
	return cur == mode;
}

bool preempt_model_none(void)
{
	return model_is(preempt_dynamic_none);
}

bool preempt_model_voluntary(void)
{
	return model_is(preempt_dynamic_voluntary);
}

bool preempt_model_full(void)
{
	return model_is(preempt_dynamic_full);
}

int sched_dynamic_mode(const char *str)
{
	if (!strcmp(str, "none"))
		return preempt_dynamic_none;
	if (!strcmp(str, "voluntary"))
		return preempt_dynamic_voluntary;
	if (!strcmp(str, "full"))
		return preempt_dynamic_full;
	return -EINVAL;
}

static const char *const preempt_mode_names[] = {"none", "voluntary", "full"};

static void __sched_dynamic_update(int mode)
{
	// Everything on first, so that no moment of the change has every
	// rescheduling point off.
	if (!klp_override)
		WRITE_ONCE(cond_resched_call, __cond_resched);
	WRITE_ONCE(might_resched_call, __cond_resched);
	WRITE_ONCE(preempt_schedule_call, preempt_schedule);
	WRITE_ONCE(preempt_schedule_notrace_call, preempt_schedule_notrace);
	WRITE_ONCE(irqentry_exit_cond_resched_call, raw_irqentry_exit_cond_resched);

	switch (mode) {
	case preempt_dynamic_none:
		WRITE_ONCE(might_resched_call, sc_return0);
		WRITE_ONCE(preempt_schedule_call, sc_noop);
		WRITE_ONCE(preempt_schedule_notrace_call, sc_noop);
		WRITE_ONCE(irqentry_exit_cond_resched_call, sc_noop);
		break;
	case preempt_dynamic_voluntary:
		WRITE_ONCE(preempt_schedule_call, sc_noop);
		WRITE_ONCE(preempt_schedule_notrace_call, sc_noop);
		WRITE_ONCE(irqentry_exit_cond_resched_call, sc_noop);
		break;
	case preempt_dynamic_full:
		if (!klp_override)
			WRITE_ONCE(cond_resched_call, sc_return0);
		WRITE_ONCE(might_resched_call, sc_return0);
		break;
	}

	if (mode != preempt_dynamic_mode)
		pr_info("Dynamic Preempt: %s\n", preempt_mode_names[mode]);
	WRITE_ONCE(preempt_dynamic_mode, mode);
}

void sched_dynamic_update(int mode)
{
	mutex_lock(&sched_dynamic_mutex);
	__sched_dynamic_update(mode);
	mutex_unlock(&sched_dynamic_mutex);
}

int klp_cond_resched(void)
{
	// No live patch transition can be under way: nothing to switch
	// the task to before the ordinary check.
	return __cond_resched();
}

void sched_dynamic_klp_enable(void)
{
	mutex_lock(&sched_dynamic_mutex);
	klp_override = true;
	WRITE_ONCE(cond_resched_call, klp_cond_resched);
	mutex_unlock(&sched_dynamic_mutex);
}

void sched_dynamic_klp_disable(void)
{
	mutex_lock(&sched_dynamic_mutex);
	klp_override = false;
	__sched_dynamic_update(preempt_dynamic_mode);
	mutex_unlock(&sched_dynamic_mutex);
}

static int __init setup_preempt_mode(char *str)
{
	int mode = sched_dynamic_mode(str);

	if (mode < 0) {
		pr_warn("Dynamic Preempt: unsupported mode: %s\n", str);
		return 0;
	}
	sched_dynamic_update(mode);
	return 1;
}
__setup("preempt=", setup_preempt_mode);

void __init preempt_dynamic_init(void)
{
	if (preempt_dynamic_mode == preempt_dynamic_undefined)
		sched_dynamic_update(preempt_dynamic_voluntary);
}

/* ---- Rescheduling points that drop a lock ---- */

// Whether a reschedule is worth dropping a lock held at one preemption
// level: one is pending, or (only when the kernel preempts fully, where
// the holder could otherwise keep a waiter off for long) someone waits.
static bool resched_lock_wanted(bool contended)
{
	if (should_resched(PREEMPT_OFFSET))
		return true;
	int mode = READ_ONCE(preempt_dynamic_mode);

	WARN_ON_ONCE(mode == preempt_dynamic_undefined);
	return mode == preempt_dynamic_full && contended;
}

static void resched_dropped_lock(void)
{
	if (!READ_ONCE(cond_resched_call)())
		cpu_relax();
}

int __cond_resched_lock(spinlock_t *lock)
{
	if (!resched_lock_wanted(spin_is_contended(lock)))
		return 0;
	spin_unlock(lock);
	resched_dropped_lock();
	spin_lock(lock);
	return 1;
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
	if (!resched_lock_wanted(queued_rwlock_is_contended(&lock->raw_lock)))
		return 0;
	read_unlock(lock);
	resched_dropped_lock();
	read_lock(lock);
	return 1;
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
	if (!resched_lock_wanted(queued_rwlock_is_contended(&lock->raw_lock)))
		return 0;
	write_unlock(lock);
	resched_dropped_lock();
	write_lock(lock);
	return 1;
}

/* ---- Preempt notifiers ---- */

DEFINE_STATIC_KEY_FALSE(preempt_notifier_key);

void preempt_notifier_inc(void)
{
	atomic_inc(&preempt_notifier_key.key.enabled);
}

void preempt_notifier_dec(void)
{
	atomic_dec(&preempt_notifier_key.key.enabled);
}

void preempt_notifier_register(struct preempt_notifier *notifier)
{
	if (!static_branch_unlikely(&preempt_notifier_key))
		WARN(1, "registering preempt_notifier while notifiers disabled\n");
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

// The notifier's task is current or stopped, so the switch path cannot
// be walking the list.
void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
}

void __fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	struct preempt_notifier *notifier;

	hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
		notifier->ops->sched_in(notifier, raw_smp_processor_id());
}

void __fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	struct preempt_notifier *notifier;

	hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
		notifier->ops->sched_out(notifier, next);
}

} // extern "C"

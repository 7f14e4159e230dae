// Per-CPU reference counts: the mode switches between per-CPU counting and
// one shared atomic count, kill, resurrection and exit.

#define pr_fmt(fmt) "percpu ref: " fmt

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/percpu-refcount.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

// While per-CPU counters may be outstanding, the shared count carries
// this bias so that no put in atomic mode can see zero early.
#define PERCPU_COUNT_BIAS (1UL << (BITS_PER_LONG - 1))

static DEFINE_SPINLOCK(percpu_ref_switch_lock);
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
static int underflows;

static unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

extern "C" int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release,
			       unsigned int flags, gfp_t gfp)
{
	size_t align = kmax(sizeof(unsigned long), (size_t)(1 << __PERCPU_REF_FLAG_BITS));
	unsigned long start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	auto *data = static_cast<struct percpu_ref_data *>(kzalloc(sizeof(*ref->data), gfp));
	if (!data) {
		free_percpu((void *)ref->percpu_count_ptr);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}

	data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		data->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_long_set(&data->count, (long)start_count);
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

static void __percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);

	if (percpu_count) {
		// A pending switch would fold counters that are gone.
		WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
}

extern "C" void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_data *data = ref->data;
	unsigned long flags;

	__percpu_ref_exit(ref);
	if (!data)
		return;

	// The final count stays readable in the word for percpu_ref_is_zero.
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->percpu_count_ptr |= (unsigned long)atomic_long_read(&ref->data->count)
				 << __PERCPU_REF_FLAG_BITS;
	ref->data = nullptr;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	kfree(data);
}

static void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;

	data->confirm_switch(ref);
	data->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);

	if (!data->allow_reinit)
		__percpu_ref_exit(ref);

	// Drops the reference taken for the grace period.
	percpu_ref_put(ref);
}

static void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		count += *per_cpu_ptr(percpu_count, cpu);

	pr_debug("%s: global %lu percpu %lu\n", "percpu_ref_switch_to_atomic_rcu",
		 (unsigned long)atomic_long_read(&data->count), count);

	// One add folds the per-CPU sum in and removes the bias; no reader
	// can still be using the per-CPU counters after the grace period.
	atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);

	long now = atomic_long_read(&data->count);
	if (WARN_ONCE(now <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		      data->release, now)) {
		if (__atomic_fetch_add(&underflows, 1, __ATOMIC_RELAXED) < 3)
			pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
			       "percpu_ref_switch_to_atomic_rcu");
	}

	percpu_ref_call_confirm_rcu(rcu);
}

extern "C" void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;

	// A switch is pending exactly while confirm_switch is set.
	ref->data->confirm_switch = confirm_switch ?: percpu_ref_noop_confirm_switch;

	percpu_ref_get(ref);
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);

	if (WARN_ON_ONCE(!percpu_count))
		return;
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (WARN_ON_ONCE(!ref->data->allow_reinit))
		return;

	atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);

	// Zeroed counters must be visible before the mode is: a CPU that sees
	// per-CPU mode counts on top of zero.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		*per_cpu_ptr(percpu_count, cpu) = 0;

	__atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC,
			 __ATOMIC_RELEASE);
}

// The caller took the switch lock (flags hold the saved interrupt state);
// this may drop it to wait for a pending switch.
static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch,
				     unsigned long *flags)
{
	lockdep_assert_held(&percpu_ref_switch_lock);
	struct percpu_ref_data *data = ref->data;

	while (data->confirm_switch) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
		wait_event(percpu_ref_switch_waitq, !__atomic_load_n(&data->confirm_switch, __ATOMIC_ACQUIRE));
		spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
	}

	if (data->force_atomic || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

extern "C" void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

extern "C" void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq,
		   !__atomic_load_n(&ref->data->confirm_switch, __ATOMIC_ACQUIRE));
}

extern "C" void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

extern "C" void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!",
		  "percpu_ref_kill_and_confirm", ref->data->release);

	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill, &flags);
	// Goes to the shared count, still biased until the fold.
	percpu_ref_put(ref);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

extern "C" bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long count, flags;

	if (__ref_is_percpu(ref, &percpu_count))
		return false;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	if (ref->data)
		count = (unsigned long)atomic_long_read(&ref->data->count);
	else
		count = ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

	return count == 0;
}

extern "C" void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);

	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));

	ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr, &flags);

	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

extern "C" void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

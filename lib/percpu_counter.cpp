// Per-CPU counters: private 32-bit deltas folded into a shared 64-bit
// total at the batch size, exact sums under the counter's lock, limits,
// and the folding of a departing CPU's deltas.

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/lockdep.h>
#include <kavro/percpu_counter.h>
#include <kavro/spinlock.h>

extern "C" {
int percpu_counter_batch = 32;
}

static LIST_HEAD(percpu_counters);

static inline s64 kabs(s64 v)
{
	return v < 0 ? -v : v;
}
static DEFINE_SPINLOCK(percpu_counters_lock);

// CPUs that may hold private deltas. Until CPU bring-up marks CPUs online,
// every possible CPU counts: the rough answers only get more careful.
static unsigned int counter_online_cpus(void)
{
	unsigned int n = num_online_cpus();
	return n ? n : nr_cpu_ids;
}

// Offline CPUs hold no deltas (they are folded when a CPU dies), so
// summing every possible CPU gives the online-or-dying sum.
#define for_each_counting_cpu(cpu) for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++)

extern "C" int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
					  u32 nr_counters, struct lock_class_key *key)
{
	unsigned long flags;

	s32 *counters = static_cast<s32 *>(
		__alloc_percpu_gfp(nr_counters * sizeof(*counters), __alignof__(*counters), gfp));
	if (!counters) {
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}

	for (u32 i = 0; i < nr_counters; i++) {
		raw_spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		fbc[i].counters = &counters[i];
		INIT_LIST_HEAD(&fbc[i].list);
	}

	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

extern "C" void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	unsigned long flags;

	if (WARN_ON_ONCE(!fbc))
		return;
	if (!fbc[0].counters)
		return;

	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_del(&fbc[i].list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);

	free_percpu(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

extern "C" void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	unsigned int cpu;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	for_each_counting_cpu(cpu)
		__atomic_store_n(per_cpu_ptr(fbc->counters, cpu), 0, __ATOMIC_RELAXED);
	fbc->count = amount;
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

extern "C" void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	unsigned long flags;
	s64 count = this_cpu_read(*fbc->counters);

	for (;;) {
		if (kabs(count + amount) >= batch) {
			// Folding: the lock keeps the total and the private value
			// consistent for an exact sum running elsewhere.
			raw_spin_lock_irqsave(&fbc->lock, flags);
			count = __this_cpu_read(*fbc->counters);
			fbc->count += count + amount;
			__this_cpu_sub(*fbc->counters, count);
			raw_spin_unlock_irqrestore(&fbc->lock, flags);
			return;
		}
		s32 old = (s32)count;
		if (this_cpu_try_cmpxchg(*fbc->counters, &old, (s32)(count + amount)))
			return;
		count = old;
	}
}

extern "C" void percpu_counter_sync(struct percpu_counter *fbc)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	s64 count = __this_cpu_read(*fbc->counters);
	fbc->count += count;
	__this_cpu_sub(*fbc->counters, count);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

static s64 sum_locked(struct percpu_counter *fbc)
{
	lockdep_assert_held(&fbc->lock);
	s64 ret = fbc->count;
	unsigned int cpu;

	for_each_counting_cpu(cpu)
		ret += __atomic_load_n(per_cpu_ptr(fbc->counters, cpu), __ATOMIC_RELAXED);
	return ret;
}

extern "C" s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&fbc->lock, flags);
	s64 ret = sum_locked(fbc);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

extern "C" int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);

	// Far enough from rhs that the private deltas cannot change the answer.
	if (kabs(count - rhs) > (s64)batch * counter_online_cpus())
		return count > rhs ? 1 : -1;

	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

extern "C" bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount,
					     s32 batch)
{
	unsigned long flags;
	bool good = false;
	s64 count, unknown;

	if (amount == 0)
		return true;

	local_irq_save(flags);
	unknown = (s64)batch * counter_online_cpus();
	count = __this_cpu_read(*fbc->counters);

	if (kabs(count + amount) <= batch &&
	    ((amount > 0 && fbc->count + unknown <= limit) ||
	     (amount < 0 && fbc->count - unknown >= limit))) {
		__this_cpu_add(*fbc->counters, (s32)amount);
		local_irq_restore(flags);
		return true;
	}

	raw_spin_lock(&fbc->lock);
	count = fbc->count + amount;

	if (amount > 0) {
		if (count - unknown > limit)
			goto out;
		if (count + unknown <= limit)
			good = true;
	} else {
		if (count + unknown < limit)
			goto out;
		if (count - unknown >= limit)
			good = true;
	}

	if (!good) {
		unsigned int cpu;
		for_each_counting_cpu(cpu)
			count += __atomic_load_n(per_cpu_ptr(fbc->counters, cpu), __ATOMIC_RELAXED);
		if (amount > 0 ? count > limit : count < limit)
			goto out;
		good = true;
	}

	count = __this_cpu_read(*fbc->counters);
	fbc->count += count + amount;
	__this_cpu_sub(*fbc->counters, (s32)count);
out:
	raw_spin_unlock(&fbc->lock);
	local_irq_restore(flags);
	return good;
}

extern "C" int compute_batch_value(unsigned int cpu)
{
	int nr = counter_online_cpus();

	__atomic_store_n(&percpu_counter_batch, kmax(nr * 2, 32), __ATOMIC_RELAXED);
	return 0;
}

extern "C" int percpu_counter_cpu_dead(unsigned int cpu)
{
	struct percpu_counter *fbc;
	unsigned long flags;

	compute_batch_value(cpu);

	spin_lock_irqsave(&percpu_counters_lock, flags);
	list_for_each_entry(fbc, &percpu_counters, list) {
		raw_spin_lock(&fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock(&fbc->lock);
	}
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

// No CPU-hotplug state machine exists yet to register the online and dead
// callbacks with: the batch is computed once for the CPUs there are.
static int __init percpu_counter_startup(void)
{
	compute_batch_value(0);
	return 0;
}
device_initcall(percpu_counter_startup);

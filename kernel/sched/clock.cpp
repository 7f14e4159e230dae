/*
 * The scheduler clock: a cheap per-CPU nanosecond stamp that never runs
 * backwards on one CPU and stays close to monotonic time.
 *
 * Stable mode trusts the raw counter to be synchronised across CPUs and
 * adds one global offset. Unstable mode keeps a filtered clock per CPU,
 * re-anchored to monotonic time at every tick and clamped between the
 * last value handed out and one tick past the anchor. Boot runs unstable;
 * the late initcall switches to stable unless the counter was declared
 * unstable first, and a later verdict of instability switches back from a
 * worker, for good.
 */
#include <kavro/atomic.h>
#include <asm/barrier.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched/clock.h>
#include <kavro/smp.h>
#include <kavro/timekeeping.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

#include "clock_filter.h"

struct sched_clock_data {
	u64 tick_raw;
	u64 tick_gtod;
	u64 clock;
};

static DEFINE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);

extern "C" {

u64 __sched_clock_offset;
static u64 __gtod_offset;
static int __sched_clock_stable_early = 1;
static DEFINE_STATIC_KEY_FALSE(__sched_clock_stable);
// Counted: 1 after sched_clock_init, 2 after the late initcall.
static struct static_key sched_clock_running = STATIC_KEY_INIT_FALSE;

static void __sched_clock_work(struct work_struct *work);
static DECLARE_WORK(sched_clock_work, __sched_clock_work);

static inline struct sched_clock_data *this_scd(void)
{
	return this_cpu_ptr(&sched_clock_data);
}

static inline struct sched_clock_data *cpu_sdc(int cpu)
{
	return per_cpu_ptr(&sched_clock_data, cpu);
}

static inline int sched_clock_running_count(void)
{
	return atomic_read(&sched_clock_running.enabled);
}

int sched_clock_stable(void)
{
	return static_branch_likely(&__sched_clock_stable);
}

// Interrupts off, on the record's own CPU: monotonic time first, so the
// raw stamp is never older than the anchor it goes with.
static void __scd_stamp(struct sched_clock_data *scd)
{
	scd->tick_gtod = ktime_get_ns();
	scd->tick_raw = sched_clock();
}

static u64 sched_clock_local(struct sched_clock_data *scd)
{
	u64 old, clock;

	do {
		u64 now = sched_clock();

		old = READ_ONCE(scd->clock);
		clock = sched_clock_filter(now, READ_ONCE(scd->tick_raw),
					   READ_ONCE(scd->tick_gtod) + __gtod_offset, old, TICK_NSEC);
	} while (!try_cmpxchg(&scd->clock, &old, clock));
	return clock;
}

// Both clocks end at the larger of the two, so a value read on one CPU is
// never ahead of what either CPU hands out next.
static u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_scd();
	u64 this_clock, remote_clock, val;
	u64 *ptr, old;

	sched_clock_local(my_scd);
	do {
		this_clock = READ_ONCE(my_scd->clock);
		remote_clock = READ_ONCE(scd->clock);
		if ((s64)(remote_clock - this_clock) < 0) {
			ptr = &scd->clock;
			old = remote_clock;
			val = this_clock;
		} else {
			ptr = &my_scd->clock;
			old = this_clock;
			val = remote_clock;
		}
	} while (!try_cmpxchg(ptr, &old, val));
	return val;
}

u64 sched_clock_cpu(int cpu)
{
	struct sched_clock_data *scd;
	u64 clock;

	if (sched_clock_stable())
		return sched_clock() + __sched_clock_offset;
	if (!sched_clock_running_count())
		return sched_clock();

	preempt_disable_notrace();
	scd = cpu_sdc(cpu);
	if (cpu != raw_smp_processor_id())
		clock = sched_clock_remote(scd);
	else
		clock = sched_clock_local(scd);
	preempt_enable_notrace();
	return clock;
}

u64 local_clock_noinstr(void)
{
	if (sched_clock_stable())
		return sched_clock() + __sched_clock_offset;
	if (!sched_clock_running_count())
		return sched_clock();
	return sched_clock_local(this_scd());
}

u64 local_clock(void)
{
	u64 now;

	preempt_disable_notrace();
	now = local_clock_noinstr();
	preempt_enable_notrace();
	return now;
}

u64 running_clock(void)
{
	return local_clock();
}

void sched_clock_tick(void)
{
	if (sched_clock_stable() || !sched_clock_running_count())
		return;
	struct sched_clock_data *scd = this_scd();

	__scd_stamp(scd);
	sched_clock_local(scd);
}

// Keeps the monotonic offset current while stable, so that a later switch
// to unstable mode continues the same time line.
void sched_clock_tick_stable(void)
{
	unsigned long flags;

	if (!sched_clock_stable())
		return;
	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();

	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
	local_irq_restore(flags);
}

void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu(smp_processor_id());
}

void sched_clock_idle_wakeup_event(void)
{
	unsigned long flags;

	if (sched_clock_stable() || timekeeping_suspended)
		return;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

static void __sched_clock_work(struct work_struct *work)
{
	struct sched_clock_data *scd;
	unsigned int cpu;

	preempt_disable();
	scd = this_scd();
	__scd_stamp(scd);
	scd->clock = scd->tick_gtod + __gtod_offset;
	for_each_possible_cpu(cpu) {
		if (cpu_sdc((int)cpu) != scd)
			*cpu_sdc((int)cpu) = *scd;
	}
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", (long long)scd->tick_gtod,
		(long long)__gtod_offset, (long long)scd->tick_raw, (long long)__sched_clock_offset);
	preempt_enable();
	static_branch_disable(&__sched_clock_stable);
}

void clear_sched_clock_stable(void)
{
	__sched_clock_stable_early = 0;
	// Pairs with the barrier of the late initcall: either it sees the
	// early verdict cleared, or this sees it running and switches back.
	smp_mb();
	if (sched_clock_running_count() == 2 && sched_clock_stable())
		queue_work(system_unbound_wq, &sched_clock_work);
}

void __init sched_clock_init(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();

	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
	local_irq_restore(flags);
	atomic_inc(&sched_clock_running.enabled);
}

static void __set_sched_clock_stable(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();

	// The offset that makes the stable reading continue the filtered one.
	__sched_clock_offset = (scd->tick_gtod + __gtod_offset) - scd->tick_raw;
	local_irq_restore(flags);
	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n", (long long)scd->tick_gtod,
		(long long)__gtod_offset, (long long)scd->tick_raw, (long long)__sched_clock_offset);
	static_branch_enable(&__sched_clock_stable);
}

static int __init sched_clock_init_late(void)
{
	atomic_inc(&sched_clock_running.enabled);
	smp_mb();
	if (__sched_clock_stable_early)
		__set_sched_clock_stable();
	return 0;
}
late_initcall(sched_clock_init_late);

} // extern "C"

// The runqueue clock and the scheduler tick on the booted machine: two
// clock updates in one lock section both advance it, and the load-tracking
// clock runs with it on a busy CPU; the slice-end timer is armed at least
// 10 us ahead, and for a fair task that shares its CPU when HRTICK is on;
// the tick may stop only where it has nothing to share out; a timer goes to
// a busy CPU.

#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/timekeeping.h>
#include <asm/processor.h>

#include "eevdf.h"
#include "sched.h"

extern "C" {
bool sched_can_stop_tick(struct rq *rq);
int get_nohz_timer_target(void);
}

KTEST(sched, clock_updates_in_one_section_both_advance)
{
	struct rq *rq;
	unsigned long flags;

	local_irq_save(flags);
	rq = this_rq();
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	u64 c0 = rq->clock, t0 = rq->clock_task, p0 = rq->clock_pelt;
	u64 raw0 = sched_clock();
	while (sched_clock() - raw0 < 20000)
		cpu_relax();
	update_rq_clock(rq);
	u64 c1 = rq->clock, t1 = rq->clock_task, p1 = rq->clock_pelt;
	raw_spin_rq_unlock(rq);
	local_irq_restore(flags);

	KEXPECT_GE(c1 - c0, 20000ULL, "the second update did not advance the clock");
	KEXPECT_EQ(t1 - t0, c1 - c0, "the task clock moved apart from the clock");
	// This thread is running, so the CPU is busy; full capacity and speed.
	KEXPECT_EQ(p1 - p0, t1 - t0, "the load-tracking clock moved apart on a busy CPU");
}

KTEST(sched, slice_end_timer_is_armed_at_least_ten_microseconds_ahead)
{
	const struct {
		u64 delay, min_ahead;
	} cases[] = {{5000, 10000}, {0, 10000}, {2000000, 2000000}};

	for (const auto &c : cases) {
		unsigned long flags;

		local_irq_save(flags);
		struct rq *rq = this_rq();
		raw_spin_rq_lock(rq);
		ktime_t before = rq->hrtick_timer.base->get_time();
		hrtick_start(rq, c.delay);
		ktime_t after = rq->hrtick_timer.base->get_time();
		ktime_t expires = hrtimer_get_expires(&rq->hrtick_timer);
		bool queued = hrtimer_is_queued(&rq->hrtick_timer);
		raw_spin_rq_unlock(rq);
		local_irq_restore(flags);

		KEXPECT_TRUE(queued, "delay %llu: the timer is not armed", (unsigned long long)c.delay);
		KEXPECT_GE((u64)(expires - before), c.min_ahead, "delay %llu", (unsigned long long)c.delay);
		KEXPECT_LE((s64)(expires - after), (s64)c.min_ahead, "delay %llu", (unsigned long long)c.delay);
		// Let it fire (it asks this CPU to reschedule, which is harmless)
		// or cancel the long one.
		hrtimer_cancel(&rq->hrtick_timer);
	}
}

namespace {

struct SliceShare {
	volatile int started;
	volatile int armed_at_start;
	volatile int stop;
	unsigned long deadline;
};

// Picked while the test thread still waits on the same CPU: its slice end
// was timed when it was chosen.
int slice_spinner(void *arg)
{
	auto *s = static_cast<SliceShare *>(arg);

	preempt_disable();
	s->armed_at_start = hrtimer_is_queued(&this_rq()->hrtick_timer);
	preempt_enable();
	s->started = 1;
	while (!s->stop && time_before(jiffies, s->deadline))
		cpu_relax();
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

} // namespace

KTEST(sched, fair_task_sharing_its_cpu_gets_a_slice_end_timer_with_hrtick)
{
	static SliceShare s;
	bool saved = sched_feat.hrtick;

	s = {};
	s.deadline = jiffies + msecs_to_jiffies(3000);
	migrate_disable();
	int cpu = raw_smp_processor_id();
	struct task_struct *t = kthread_create(slice_spinner, &s, "ktest-hrtick");
	if (IS_ERR(t)) {
		migrate_enable();
		KASSERT_FALSE(IS_ERR(t));
	}
	kthread_bind(t, (unsigned int)cpu);
	bool usable = hrtick_enabled(this_rq());
	sched_feat.hrtick = true;
	wake_up_process(t);
	// Stay runnable here, so the spinner is picked with two fair tasks
	// queued on this CPU; it gives the CPU back only when its slice ends.
	while (!s.started && time_before(jiffies, s.deadline))
		yield();
	s.stop = 1;
	sched_feat.hrtick = saved;
	migrate_enable();
	kthread_stop(t);

	KASSERT_TRUE(s.started, "the spinner never ran");
	if (usable)
		KEXPECT_TRUE(s.armed_at_start, "no slice-end timer for a task sharing its CPU");
	else
		KEXPECT_FALSE(s.armed_at_start, "a slice-end timer without high-resolution timers");
}

KTEST(sched, tick_stops_only_where_nothing_is_shared_out)
{
	const struct {
		const char *what;
		unsigned int dl, rt, rr, cfs;
		bool can_stop;
	} cases[] = {
		{"idle", 0, 0, 0, 0, true},
		{"one fair task", 0, 0, 0, 1, true},
		{"two fair tasks", 0, 0, 0, 2, false},
		{"a deadline task", 1, 0, 0, 0, false},
		{"one round-robin task", 0, 1, 1, 0, true},
		{"two round-robin tasks", 0, 2, 2, 0, false},
		{"one FIFO task and one fair task", 0, 1, 0, 1, true},
		{"FIFO task over two fair tasks", 0, 1, 0, 2, true},
		{"one FIFO and one round-robin task", 0, 2, 1, 0, true},
	};
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	KASSERT_TRUE(rq != nullptr);
	for (const auto &c : cases) {
		rq->dl.dl_nr_running = c.dl;
		rq->rt.rt_nr_running = c.rt;
		rq->rt.rr_nr_running = c.rr;
		rq->cfs.h_nr_queued = c.cfs;
		KEXPECT_EQ(sched_can_stop_tick(rq), c.can_stop, "%s", c.what);
	}
	kfree(rq);
}

KTEST(sched, timer_target_of_a_busy_cpu_is_that_cpu)
{
	preempt_disable();
	int self = smp_processor_id();
	int target = get_nohz_timer_target();
	preempt_enable();
	KEXPECT_EQ(target, self);
}

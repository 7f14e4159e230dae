// Tick devices: each CPU's clock event device for its periodic tick, the
// periodic handler that advances jiffies and wall time, and one-shot mode
// for high-resolution timers.

#include <kavro/clockchips.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/irqflags.h>
#include <kavro/bug.h>
#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/sched.h>
#include "tick-internal.h"

extern "C" {

static DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
ktime_t tick_next_period;
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return 0;
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

int tick_oneshot_mode_active(void)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
	local_irq_restore(flags);
	return ret;
}

static void tick_periodic(int cpu)
{
	if (READ_ONCE(tick_do_timer_cpu) == cpu) {
		raw_spin_lock(&jiffies_lock);
		write_seqcount_begin(&jiffies_seq.seqcount);

		tick_next_period = ktime_add_ns(tick_next_period, TICK_NSEC);
		do_timer(1);

		write_seqcount_end(&jiffies_seq.seqcount);
		raw_spin_unlock(&jiffies_lock);
		update_wall_time();
	}

	update_process_times(tick_user_mode());
	profile_tick(1);
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	tick_periodic(cpu);

	// The handler changed from inside the tick (switch to one-shot), or
	// the device is periodic by itself.
	if (dev->event_handler != tick_handle_periodic)
		return;
	if (!clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next = ktime_add_ns(next, TICK_NSEC);
		if (!clockevents_program_event(dev, next, false))
			return;
		// Catching up only terminates against a clock that does not
		// itself advance with each tick.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = tick_handle_periodic;

	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;

	if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
	} else {
		unsigned int seq;
		ktime_t next;

		do {
			seq = read_seqcount_begin(&jiffies_seq.seqcount);
			next = tick_next_period;
		} while (read_seqcount_retry(&jiffies_seq.seqcount, seq));

		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
		for (;;) {
			if (!clockevents_program_event(dev, next, false))
				return;
			next = ktime_add_ns(next, TICK_NSEC);
		}
	}
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			      const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		// The first CPU to get a tick device keeps jiffies.
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			WRITE_ONCE(tick_do_timer_cpu, cpu);
			tick_next_period = ktime_get();
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;

	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev,
			      int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, newdev->cpumask))
		return false;
	if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
		return true;
	// A global device's interrupt must be movable to this CPU; interrupt
	// affinity comes with the interrupt core, until then only one CPU runs.
	if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
		return false;
	return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	// A CPU-local device beats a global one of higher rating.
	return !curdev || newdev->rating > curdev->rating ||
	       !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	struct clock_event_device *curdev;
	struct tick_device *td;
	int cpu = smp_processor_id();

	td = &per_cpu(tick_cpu_device, cpu);
	curdev = td->evtdev;

	if (!tick_check_replacement(curdev, newdev)) {
		tick_install_broadcast_device(newdev, cpu);
		return;
	}

	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

// --- One-shot mode ------------------------------------------------------

int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (unlikely(expires == KTIME_MAX)) {
		// Nothing to wait for: stop the device.
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}

	if (unlikely(clockevent_state_oneshot_stopped(dev)))
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

	return clockevents_program_event(dev, expires, force);
}

void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) ||
	    (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}

	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_init_highres(void)
{
	return tick_switch_to_oneshot(hrtimer_interrupt);
}

void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(dev, ktime_get(), true);
}

// --- Suspend and resume ---------------------------------------------------

void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
bool tick_resume_check_broadcast(void);

void tick_suspend_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	bool broadcast = tick_resume_check_broadcast();

	if (td->evtdev) {
		clockevents_tick_resume(td->evtdev);
		if (!broadcast) {
			if (td->mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(td->evtdev, 0);
			else
				tick_resume_oneshot();
		}
	}
	hrtimers_resume_local();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

// --- Emulated tick in high-resolution mode -------------------------------
// Once a CPU runs high-resolution timers its tick device is one-shot, and
// the periodic tick becomes an hrtimer. Stopping that tick in idle (the
// tickless idle layer) comes with the idle loop.

static DEFINE_PER_CPU(unsigned long, check_clocks);
static DEFINE_PER_CPU(struct hrtimer, sched_timer);
static DEFINE_PER_CPU(bool, sched_timer_active);
static ktime_t last_jiffies_update;

void tick_clock_notify(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(check_clocks, cpu));
}

void tick_oneshot_notify(void)
{
	set_bit(0, this_cpu_ptr(&check_clocks));
}

int tick_check_oneshot_change(int allow_nohz)
{
	if (!test_and_clear_bit(0, this_cpu_ptr(&check_clocks)))
		return 0;
	if (*this_cpu_ptr(&sched_timer_active))
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	// Low-resolution tickless mode needs the idle loop; without high
	// resolution the CPU stays periodic.
	return !allow_nohz;
}

static void tick_do_update_jiffies64(ktime_t now)
{
	unsigned long ticks = 1;
	ktime_t delta;

	if (now < READ_ONCE(tick_next_period))
		return;

	raw_spin_lock(&jiffies_lock);
	if (now < tick_next_period) {
		raw_spin_unlock(&jiffies_lock);
		return;
	}
	write_seqcount_begin(&jiffies_seq.seqcount);

	delta = ktime_sub(now, tick_next_period);
	if (unlikely(delta >= (ktime_t)TICK_NSEC)) {
		ticks += (unsigned long)(delta / TICK_NSEC);
		last_jiffies_update = ktime_add_ns(last_jiffies_update, (s64)ticks * TICK_NSEC);
	} else {
		last_jiffies_update = ktime_add_ns(last_jiffies_update, TICK_NSEC);
	}
	jiffies_64 = jiffies_64 + ticks;
	WRITE_ONCE(tick_next_period, ktime_add_ns(last_jiffies_update, TICK_NSEC));

	write_seqcount_end(&jiffies_seq.seqcount);
	calc_global_load();
	raw_spin_unlock(&jiffies_lock);
	update_wall_time();
}

static ktime_t tick_init_jiffy_update(void)
{
	ktime_t period;

	raw_spin_lock(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq.seqcount);
	if (last_jiffies_update == 0) {
		u32 rem;
		// Align to the tick period, so the emulated tick continues the
		// periodic one.
		div_u64_rem((u64)tick_next_period, TICK_NSEC, &rem);
		if (rem)
			tick_next_period += TICK_NSEC - rem;
		last_jiffies_update = tick_next_period;
	}
	period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq.seqcount);
	raw_spin_unlock(&jiffies_lock);
	return period;
}

static enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer)
{
	int cpu = smp_processor_id();
	ktime_t now = ktime_get();

	if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);

	update_process_times(tick_user_mode());
	profile_tick(1);

	hrtimer_forward(timer, now, TICK_NSEC);
	return HRTIMER_RESTART;
}

void tick_setup_sched_timer(bool hrtimer)
{
	struct hrtimer *t = this_cpu_ptr(&sched_timer);

	// Only the high-resolution form exists; see tick_check_oneshot_change.
	WARN_ON_ONCE(!hrtimer);
	hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	t->function = tick_nohz_handler;
	hrtimer_set_expires(t, tick_init_jiffy_update());
	hrtimer_forward(t, ktime_get(), TICK_NSEC);
	hrtimer_start(t, hrtimer_get_expires(t), HRTIMER_MODE_ABS_PINNED_HARD);
	*this_cpu_ptr(&sched_timer_active) = true;
}

// On the dying CPU while every other CPU is held in stop-machine: the
// timekeeping duty goes to the first online CPU and the CPU's emulated
// tick stops, before its hrtimers move away.
int tick_cpu_dying(unsigned int dying_cpu)
{
	if (tick_do_timer_cpu == (int)dying_cpu)
		tick_do_timer_cpu = (int)cpumask_first(cpu_online_mask);
	if (*this_cpu_ptr(&sched_timer_active)) {
		hrtimer_cancel(this_cpu_ptr(&sched_timer));
		*this_cpu_ptr(&sched_timer_active) = false;
	}
	return 0;
}

// The dead CPU's tick device is given back; it registers it anew when it
// comes up again.
void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *dev = td->evtdev;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// Detached without a call into the device: its CPU is gone.
		clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

void tick_init(void)
{
}

} // extern "C"

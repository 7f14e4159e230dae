// A counter the time tests move by hand, installed as the timekeeper's
// clocksource, and the boot steps of the time code in their order.
#pragma once

#include "kavro_host.h"
#include <kavro/clocksource.h>
#include <kavro/timekeeping.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/hrtimer.h>
#include <kavro/timer.h>
#include <kavro/interrupt.h>
#include <kavro/cpumask.h>
#include <kavro/smp.h>

extern "C" {
typedef void (*softirq_handler_t)(void);
softirq_handler_t hosted_softirq_handler(int nr);
int clocksource_done_booting(void);
void hosted_hold_jiffies(bool hold);
}

namespace timetest {

// 1 GHz, 64 bits wide: one cycle is one nanosecond.
inline u64 fake_counter;
inline u64 fake_read(struct clocksource *) { return fake_counter; }

inline struct clocksource fake_clock = [] {
	struct clocksource cs = {};
	cs.name = "fake";
	cs.rating = 400;
	cs.read = fake_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	return cs;
}();

// Boots the time code once per test program and makes the fake counter
// the timekeeper's clocksource.
inline void boot_time_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	// The time tests move jiffies themselves.
	hosted_hold_jiffies(true);
	set_cpu_online(smp_processor_id(), true);
	set_cpu_possible(smp_processor_id(), true);
	init_timers();
	hrtimers_init();
	timekeeping_init();
	fake_counter = 1000000;
	clocksource_register_hz(&fake_clock, 1000000000);
	clocksource_done_booting();
}

// Runs a raised softirq by hand: the hosted queue only records it.
inline void run_softirq(int nr)
{
	if (softirq_handler_t h = hosted_softirq_handler(nr))
		h();
}

} // namespace timetest

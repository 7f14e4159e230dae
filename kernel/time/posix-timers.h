/*
 * Inside the POSIX clock and timer code: the tables the timer code
 * switches between and the timer operations every hrtimer-backed clock
 * shares.
 */
#pragma once

#include <kavro/posix-timers.h>

extern const struct k_clock clock_realtime;
extern const struct k_clock clock_monotonic;

extern "C" {
int common_timer_create(struct k_itimer *new_timer);
void common_hrtimer_rearm(struct k_itimer *timr);
s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now);
ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now);
int common_hrtimer_try_to_cancel(struct k_itimer *timr);
void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
void common_timer_wait_running(struct k_itimer *timer);
}

/* A clock on the hrtimer bases: its own reads and sleep, the common timers. */
constexpr struct k_clock hrtimer_clock(int (*getres)(clockid_t, struct timespec64 *),
				       int (*set)(clockid_t, const struct timespec64 *),
				       int (*get_timespec)(clockid_t, struct timespec64 *),
				       ktime_t (*get_ktime)(clockid_t),
				       int (*adj)(clockid_t, struct __kernel_timex *),
				       int (*nsleep)(clockid_t, int, const struct timespec64 *))
{
	struct k_clock kc = {};
	kc.clock_getres = getres;
	kc.clock_set = set;
	kc.clock_get_timespec = get_timespec;
	kc.clock_get_ktime = get_ktime;
	kc.clock_adj = adj;
	kc.timer_create = common_timer_create;
	kc.nsleep = nsleep;
	kc.timer_set = common_timer_set;
	kc.timer_del = common_timer_del;
	kc.timer_get = common_timer_get;
	kc.timer_rearm = common_hrtimer_rearm;
	kc.timer_forward = common_hrtimer_forward;
	kc.timer_remaining = common_hrtimer_remaining;
	kc.timer_try_to_cancel = common_hrtimer_try_to_cancel;
	kc.timer_arm = common_hrtimer_arm;
	kc.timer_wait_running = common_timer_wait_running;
	return kc;
}

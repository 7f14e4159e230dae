/*
 * POSIX clocks: the operations behind every clock id user space can name.
 * A null slot is an operation the clock does not support.
 */
#pragma once

#include <kavro/ktime.h>
#include <kavro/time64.h>
#include <kavro/types.h>

typedef int clockid_t;

struct k_itimer;
struct itimerspec64;
struct __kernel_timex;

struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec64 *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec64 *tp);
	int (*clock_get_timespec)(const clockid_t which_clock, struct timespec64 *tp);
	ktime_t (*clock_get_ktime)(const clockid_t which_clock);
	int (*clock_adj)(const clockid_t which_clock, struct __kernel_timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, const struct timespec64 *tp);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct k_itimer *timr);
	s64 (*timer_forward)(struct k_itimer *timr, ktime_t now);
	ktime_t (*timer_remaining)(struct k_itimer *timr, ktime_t now);
	int (*timer_try_to_cancel)(struct k_itimer *timr);
	void (*timer_arm)(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct k_itimer *timr);
};

#define TIMER_ABSTIME 0x01

extern "C" {
const struct k_clock *clockid_to_kclock(const clockid_t id);
}

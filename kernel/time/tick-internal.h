// Interfaces shared among the timekeeping, tick and timer files.
#pragma once

#include <kavro/types.h>
#include <kavro/ktime.h>
#include <kavro/seqlock.h>
#include <kavro/clocksource.h>
#include <kavro/jiffies.h>
#include <kavro/math64.h>
#include <kavro/bug.h>
#include <kavro/log2.h>

struct clock_event_device;
struct timekeeper;

struct task_struct;

static inline s64 abs_s64(s64 v)
{
	return v < 0 ? -v : v;
}

extern "C" {

extern raw_spinlock_t jiffies_lock;
extern seqcount_raw_spinlock_t jiffies_seq;
extern ktime_t tick_next_period;
extern int tick_do_timer_cpu;
#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

int timekeeping_notify(struct clocksource *clock);
void tick_clock_notify(void);
int tick_oneshot_mode_active(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_shutdown(unsigned int cpu);
void tick_install_broadcast_device(struct clock_event_device *dev, int cpu);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_broadcast_switch_to_oneshot(void);
int tick_broadcast_oneshot_available(void);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
void tick_oneshot_notify(void);
int tick_program_event(ktime_t expires, int force);
int tick_init_highres(void);
int tick_is_oneshot_available(void);
void tick_setup_sched_timer(bool hrtimer);
void tick_check_new_device(struct clock_event_device *newdev);
void do_timer(unsigned long ticks);
void update_wall_time(void);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real,
				     ktime_t *offs_boot, ktime_t *offs_tai);
void clock_was_set_delayed(void);
void clock_was_set(unsigned int bases);
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
u64 hrtimer_get_next_event(void);
void clockevents_shutdown(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_handle_noop(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t nextevt);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
// The scheduler's hooks on each tick, until it exists.
void calc_global_load(void);
void account_process_tick(struct task_struct *p, int user_tick);
void sched_tick(void);
void run_posix_cpu_timers(void);
void rcu_sched_clock_irq(int user);
void profile_tick(int type);
// Whether the tick interrupted user mode.
int tick_user_mode(void);
void wake_up_nohz_cpu(int cpu);
}

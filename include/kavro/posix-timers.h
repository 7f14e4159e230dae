/*
 * POSIX clocks: the operations behind every clock id user space can name.
 * A null slot is an operation the clock does not support.
 */
#pragma once

#include <kavro/hrtimer.h>
#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/spinlock_types.h>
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

/* Notification kinds of a timer (sigev_notify). */
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

struct pid;
struct task_struct;
struct signal_struct;
struct sigqueue;
struct kernel_siginfo;
struct restart_block;

/* A CPU-time timer's place on its clock. */
struct cpu_timer {
	struct timerqueue_node node; /* expires: absolute on the clock, 0 = disarmed */
	struct timerqueue_head *head;
	struct pid *pid;
	struct list_head elist;
	int firing; /* 1 collected, -1 a set asked to drop the event, 0 otherwise */
	struct task_struct *handling;
};

/* One POSIX timer of a process. */
struct k_itimer {
	struct list_head list;
	struct hlist_node t_hash;
	spinlock_t it_lock;
	const struct k_clock *kclock;
	clockid_t it_clock;
	int it_id;
	int it_active;
	s64 it_overrun;
	s64 it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	ktime_t it_interval;
	struct signal_struct *it_signal;
	union {
		struct pid *it_pid;
		struct task_struct *it_process;
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
		} real;
		struct cpu_timer cpu;
	} it;
	struct callback_head rcu;
};

/* Bit 0 of it_requeue_pending: a signal is out and the timer waits for its delivery. */
#define REQUEUE_PENDING 1

/* CPU clock ids: bits 0-1 the kind, bit 2 a thread clock, the rest the complemented pid. */
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)4) != 0)
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)3)
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_CLOCK_MASK 3
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK(tid, (clock) | CPUCLOCK_PERTHREAD_MASK)
#define CLOCKFD 3
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)

/* Where an interrupted sleep writes its remaining time (restart_block.nanosleep.type). */
enum timespec_type {
	TT_NONE = 0,
	TT_NATIVE = 1,
	TT_COMPAT = 2,
};

extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_process;
extern const struct k_clock clock_thread;
extern const struct k_clock clock_posix_dynamic;

extern "C" {
const struct k_clock *clockid_to_kclock(const clockid_t id);

/* Timer objects (kernel/time/posix-timers.cpp). */
void exit_itimers(struct task_struct *tsk);
void posixtimer_rearm(struct kernel_siginfo *info);
bool posix_timer_queue_signal(struct k_itimer *timr);
void posix_timer_set_common(struct k_itimer *timer, struct itimerspec64 *new_setting);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting);
void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);
int common_timer_del(struct k_itimer *timer);
int common_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp);

/* Sleeps (kernel/time/nanosleep.cpp). */
long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid);
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);

/* CPU-time clocks and timers (kernel/time/posix-cpu-timers.cpp). */
void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit);
void posix_cputimers_init(struct posix_cputimers *pct);
void clear_posix_cputimers_work(struct task_struct *p);
void posix_cpu_timers_exit(struct task_struct *task);
void posix_cpu_timers_exit_group(struct task_struct *task);
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx, u64 *newval, u64 *oldval);
void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples);
int update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void run_posix_cpu_timers(void);
void account_group_user_time(struct task_struct *tsk, u64 cputime);
void account_group_system_time(struct task_struct *tsk, u64 cputime);
void account_group_exec_runtime(struct task_struct *tsk, u64 ns);

/* Interval timers (kernel/time/itimer.cpp). */
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
}

/* Arithmetic of the timer code, kept pure so it can be checked on its own. */
namespace posix_timer_math {

/*
 * Moves a periodic CPU timer's expiry past now in logarithmic steps; adds
 * the number of whole intervals skipped to *overrun. One-shot timers
 * (incr 0) and expiries still ahead are left alone.
 */
static inline u64 bump_expiry(u64 expires, u64 incr, u64 now, s64 *overrun)
{
	if (!incr || now < expires)
		return expires;
	u64 delta = now + incr - expires;
	int i = 0;
	// Written so the doubling cannot overflow.
	for (; incr < delta - incr; i++)
		incr = incr << 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		expires += incr;
		*overrun += (s64)1 << i;
		delta -= incr;
	}
	return expires;
}

/* The whole seconds alarm() reports for a remaining time: a pending alarm never reads 0. */
static inline unsigned int alarm_seconds_left(s64 sec, long nsec)
{
	if ((!sec && nsec) || nsec >= 500000000L)
		sec++;
	return (unsigned int)sec;
}

/* A timer's overrun as timer_getoverrun and the siginfo report it. */
static inline int clamp_overrun(s64 overrun)
{
	return overrun > 0x7fffffffLL ? 0x7fffffff : (int)overrun;
}

} // namespace posix_timer_math

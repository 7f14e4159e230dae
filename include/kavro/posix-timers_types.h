/*
 * The CPU-time timer records a thread and a process embed: per clock kind
 * a queue of armed timers with the earliest expiry cached, the running
 * process totals, the task's expiry work, and the two CPU interval timers.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/mutex.h>
#include <kavro/timerqueue_types.h>
#include <kavro/types.h>

/* CPU clock kinds: user + system time, user time, exact run time. */
enum {
	CPUCLOCK_PROF = 0,
	CPUCLOCK_VIRT = 1,
	CPUCLOCK_SCHED = 2,
	CPUCLOCK_MAX = 3,
};

struct posix_cputimer_base {
	/* Earliest time the tick must act for this kind; all ones: nothing to do. */
	u64 nextevt;
	struct timerqueue_head tqhead;
};

struct posix_cputimers {
	struct posix_cputimer_base bases[CPUCLOCK_MAX];
	/* Process only: the running totals are being advanced. */
	unsigned int timers_active;
	/* Process only: one thread handles the process timers now. */
	unsigned int expiry_active;
};

struct posix_cputimers_work {
	struct callback_head work;
	/* Held while the task expires its timers. */
	struct mutex mutex;
	unsigned int scheduled;
};

struct task_cputime_atomic {
	atomic64_t utime;
	atomic64_t stime;
	atomic64_t sum_exec_runtime;
};

struct thread_group_cputimer {
	struct task_cputime_atomic cputime_atomic;
};

/* ITIMER_PROF (0) and ITIMER_VIRTUAL (1) of a process. */
struct cpu_itimer {
	u64 expires; /* absolute process CPU time in ns, 0 = disarmed */
	u64 incr;
};

/*
 * CPU-time clocks and timers: the clocks of the CPU time a thread or a
 * whole process has used (user + system, user only, or the exact run
 * time), timers and sleeps on them, the two CPU interval timers and the
 * CPU-time resource limits.
 *
 * Every tick looks at the current task's expiry caches; only when one is
 * reached does it queue work that runs as the task returns to user mode,
 * where the due timers are collected under the signal lock and fired with
 * it released. Process totals are summed by the scheduler's accounting
 * only while some process-wide timer needs them.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/posix-timers.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <kavro/task_work.h>
#include <kavro/time64.h>
#include <kavro/timerqueue.h>

extern "C" u64 task_sched_runtime(struct task_struct *p);

namespace {

constexpr int TIMER_RETRY = 1;
// At most this many timers less one are expired per clock kind and pass.
constexpr int MAX_COLLECTED = 20;
constexpr u64 U64_MAX_ = ~0ULL;
constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2);

inline enum pid_type clock_pid_type(const clockid_t clock)
{
	return CPUCLOCK_PERTHREAD(clock) ? PIDTYPE_PID : PIDTYPE_TGID;
}

inline bool pid_has_task(struct pid *pid, enum pid_type type)
{
	return pid && !hlist_empty(&pid->tasks[type]);
}

// The pid a CPU clock id names, under RCU. The read form (gettime) also
// takes the caller's own thread id as its process.
struct pid *pid_for_clock(const clockid_t clock, bool gettime)
{
	const bool thread = CPUCLOCK_PERTHREAD(clock);
	const pid_t upid = CPUCLOCK_PID(clock);
	struct pid *pid;

	if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
		return nullptr;
	if (upid == 0)
		return thread ? task_pid(current) : task_tgid(current);
	pid = find_vpid(upid);
	if (!pid)
		return nullptr;
	if (thread) {
		struct task_struct *tsk = pid_task(pid, PIDTYPE_PID);
		return (tsk && same_thread_group(tsk, current)) ? pid : nullptr;
	}
	if (gettime && pid == task_pid(current))
		return task_tgid(current);
	return pid_has_task(pid, PIDTYPE_TGID) ? pid : nullptr;
}

int validate_clock_permissions(const clockid_t clock)
{
	rcu_read_lock();
	int ret = pid_for_clock(clock, false) ? 0 : -EINVAL;
	rcu_read_unlock();
	return ret;
}

inline struct task_struct *cpu_timer_task_rcu(struct k_itimer *timr)
{
	return pid_task(timr->it.cpu.pid, clock_pid_type(timr->it_clock));
}

inline u64 cpu_timer_getexpires(struct cpu_timer *ctmr)
{
	return (u64)ctmr->node.expires;
}

inline void cpu_timer_setexpires(struct cpu_timer *ctmr, u64 exp)
{
	ctmr->node.expires = (ktime_t)exp;
}

inline bool cpu_timer_enqueue(struct timerqueue_head *head, struct cpu_timer *ctmr)
{
	ctmr->head = head;
	return timerqueue_add(head, &ctmr->node);
}

inline bool cpu_timer_dequeue(struct cpu_timer *ctmr)
{
	if (!ctmr->head)
		return false;
	timerqueue_del(ctmr->head, &ctmr->node);
	ctmr->head = nullptr;
	return true;
}

inline u64 ts_to_ns(const struct timespec64 &ts)
{
	return (u64)timespec64_to_ktime(ts);
}

void store_samples(u64 *samples, u64 stime, u64 utime, u64 rtime)
{
	samples[CPUCLOCK_PROF] = stime + utime;
	samples[CPUCLOCK_VIRT] = utime;
	samples[CPUCLOCK_SCHED] = rtime;
}

void task_sample_cputime(struct task_struct *p, u64 *samples)
{
	store_samples(samples, p->stime, p->utime, p->se.sum_exec_runtime);
}

u64 cpu_clock_sample(const clockid_t clkid, struct task_struct *p)
{
	if (clkid == CPUCLOCK_SCHED)
		return task_sched_runtime(p);
	return clkid == CPUCLOCK_PROF ? p->utime + p->stime : p->utime;
}

// The process's totals, dead threads included.
static void group_totals_sample(struct task_struct *tsk, u64 *samples)
{
	struct task_cputime ct;

	thread_group_cputime(tsk, &ct);
	store_samples(samples, ct.stime, ct.utime, ct.sum_exec_runtime);
}

void proc_sample_cputime_atomic(struct task_cputime_atomic *at, u64 *samples)
{
	store_samples(samples, (u64)atomic64_read(&at->stime), (u64)atomic64_read(&at->utime),
		      (u64)atomic64_read(&at->sum_exec_runtime));
}

// Raises a running total to at least val; never lowers it.
void __update_gt_cputime(atomic64_t *cputime, u64 sum_cputime)
{
	s64 curr = atomic64_read(cputime);

	do {
		if ((u64)curr >= sum_cputime)
			break;
	} while (!atomic64_try_cmpxchg(cputime, &curr, (s64)sum_cputime));
}

void thread_group_start_cputime(struct task_struct *tsk, u64 *samples)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	struct posix_cputimers *pct = &tsk->signal->posix_cputimers;

	if (!READ_ONCE(pct->timers_active)) {
		u64 sum[CPUCLOCK_MAX];

		// The totals may already be ahead (accounting ran before);
		// a clock must never go back.
		group_totals_sample(tsk, sum);
		__update_gt_cputime(&cputimer->cputime_atomic.utime, sum[CPUCLOCK_VIRT]);
		__update_gt_cputime(&cputimer->cputime_atomic.stime, sum[CPUCLOCK_PROF] - sum[CPUCLOCK_VIRT]);
		__update_gt_cputime(&cputimer->cputime_atomic.sum_exec_runtime, sum[CPUCLOCK_SCHED]);
		WRITE_ONCE(pct->timers_active, 1);
	}
	proc_sample_cputime_atomic(&cputimer->cputime_atomic, samples);
}

// A process clock; with start, group accounting begins (for timers).
// The caller holds the signal lock.
u64 cpu_clock_sample_group(const clockid_t clkid, struct task_struct *p, bool start)
{
	struct posix_cputimers *pct = &p->signal->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];

	if (!READ_ONCE(pct->timers_active)) {
		if (start)
			thread_group_start_cputime(p, samples);
		else
			group_totals_sample(p, samples);
	} else {
		proc_sample_cputime_atomic(&p->signal->cputimer.cputime_atomic, samples);
	}
	return samples[clkid];
}

inline struct posix_cputimer_base *timer_base(struct k_itimer *timer, struct task_struct *p)
{
	int clkidx = CPUCLOCK_WHICH(timer->it_clock);

	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return p->posix_cputimers.bases + clkidx;
	return p->signal->posix_cputimers.bases + clkidx;
}

// The cache may have been this timer's: the next tick works it out again.
inline void trigger_base_recalc_expires(struct k_itimer *timer, struct task_struct *tsk)
{
	timer_base(timer, tsk)->nextevt = 0;
}

void disarm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct cpu_timer *ctmr = &timer->it.cpu;

	if (!cpu_timer_dequeue(ctmr))
		return;
	struct posix_cputimer_base *base = timer_base(timer, p);
	if (cpu_timer_getexpires(ctmr) == base->nextevt)
		trigger_base_recalc_expires(timer, p);
}

void cleanup_timers(struct posix_cputimers *pct)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		struct timerqueue_head *head = &pct->bases[i].tqhead;
		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(head))) {
			timerqueue_del(head, node);
			container_of(node, struct cpu_timer, node)->head = nullptr;
		}
	}
}

// Queues an armed timer; the caller holds the target's signal lock.
void arm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct posix_cputimer_base *base = timer_base(timer, p);
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 newexp = cpu_timer_getexpires(ctmr);

	timer->it_active = 1;
	if (!cpu_timer_enqueue(&base->tqhead, ctmr))
		return;
	// The earliest timer of its kind now: the tick must look at it.
	if (newexp < base->nextevt)
		base->nextevt = newexp;
}

u64 bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 exp = posix_timer_math::bump_expiry(cpu_timer_getexpires(ctmr), (u64)timer->it_interval, now,
						&timer->it_overrun);
	cpu_timer_setexpires(ctmr, exp);
	return exp;
}

inline bool expiry_cache_is_inactive(const struct posix_cputimers *pct)
{
	return !(~pct->bases[CPUCLOCK_PROF].nextevt | ~pct->bases[CPUCLOCK_VIRT].nextevt |
		 ~pct->bases[CPUCLOCK_SCHED].nextevt);
}

void __posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp, u64 now)
{
	bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
	u64 expires, iv = (u64)timer->it_interval;

	// A periodic timer whose signal is out (or that never signals) is
	// moved past now first, so the next expiry is reported.
	if (iv && ((timer->it_requeue_pending & REQUEUE_PENDING) || sigev_none))
		expires = bump_cpu_timer(timer, now);
	else
		expires = cpu_timer_getexpires(&timer->it.cpu);

	if (now < expires)
		itp->it_value = ns_to_timespec64((s64)(expires - now));
	else if (!sigev_none)
		// Due but not fired: the signal is still coming.
		itp->it_value.tv_nsec = 1;
}

u64 collect_timerqueue(struct timerqueue_head *head, struct list_head *firing, u64 now)
{
	struct timerqueue_node *next;
	int i = 0;

	while ((next = timerqueue_getnext(head))) {
		struct cpu_timer *ctmr = container_of(next, struct cpu_timer, node);
		u64 expires = cpu_timer_getexpires(ctmr);

		// Bounded work per pass: the next tick goes on where this stopped.
		if (++i == MAX_COLLECTED || now < expires)
			return expires;
		ctmr->firing = 1;
		WRITE_ONCE(ctmr->handling, current);
		cpu_timer_dequeue(ctmr);
		list_add_tail(&ctmr->elist, firing);
	}
	return U64_MAX_;
}

void collect_posix_cputimers(struct posix_cputimers *pct, u64 *samples, struct list_head *firing)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct posix_cputimers *pct = &tsk->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];

	if (expiry_cache_is_inactive(pct))
		return;
	task_sample_cputime(tsk, samples);
	collect_posix_cputimers(pct, samples, firing);

	// The real-time limit, in microseconds of real-time run without sleep.
	unsigned long soft = task_rlimit(tsk, RLIMIT_RTTIME);
	if (soft != RLIM_INFINITY) {
		unsigned long rttime = tsk->rt.timeout * (USEC_PER_SEC / HZ);
		unsigned long hard = task_rlimit_max(tsk, RLIMIT_RTTIME);

		if (hard != RLIM_INFINITY && rttime >= hard) {
			send_signal_locked(SIGKILL, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
			return;
		}
		if (rttime >= soft) {
			send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
			tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft + USEC_PER_SEC;
		}
	}
}

void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		if (it->incr)
			it->expires += it->incr;
		else
			it->expires = 0;
		__group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
	}
	if (it->expires && it->expires < *expires)
		*expires = it->expires;
}

void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	struct posix_cputimers *pct = &sig->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];

	// Not running, or another thread of the process is at it.
	if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
		return;
	pct->expiry_active = 1;

	proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
	collect_posix_cputimers(pct, samples, firing);

	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt,
			 samples[CPUCLOCK_PROF], SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt,
			 samples[CPUCLOCK_VIRT], SIGVTALRM);

	unsigned long soft = task_rlimit(tsk, RLIMIT_CPU);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = task_rlimit_max(tsk, RLIMIT_CPU);
		u64 ptime = samples[CPUCLOCK_PROF];
		u64 softns = (u64)soft * NSEC_PER_SEC;
		u64 hardns = (u64)hard * NSEC_PER_SEC;

		if (hard != RLIM_INFINITY && ptime >= hardns) {
			send_signal_locked(SIGKILL, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
			goto out;
		}
		if (ptime >= softns) {
			// Again every second of CPU time until the hard limit.
			send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
			sig->rlim[RLIMIT_CPU].rlim_cur = soft + 1;
			softns += NSEC_PER_SEC;
		}
		if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
			pct->bases[CPUCLOCK_PROF].nextevt = softns;
	}

	if (expiry_cache_is_inactive(pct))
		WRITE_ONCE(pct->timers_active, 0);
out:
	pct->expiry_active = 0;
}

// Fires a collected timer; the timer's lock is held.
void cpu_timer_fire(struct k_itimer *timer);

void posix_cpu_timer_rearm(struct k_itimer *timer)
{
	clockid_t clkid = CPUCLOCK_WHICH(timer->it_clock);
	unsigned long flags;
	u64 now;

	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	if (p && lock_task_sighand(p, &flags)) {
		if (CPUCLOCK_PERTHREAD(timer->it_clock))
			now = cpu_clock_sample(clkid, p);
		else
			now = cpu_clock_sample_group(clkid, p, true);
		bump_cpu_timer(timer, now);
		arm_timer(timer, p);
		unlock_task_sighand(p, &flags);
	}
	rcu_read_unlock();
}

void cpu_timer_fire(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;

	timer->it_active = 0;
	if (unlikely(timer->sigq == nullptr)) {
		// The temporary timer of a CPU-clock sleep: wake the sleeper.
		wake_up_process(timer->it_process);
		cpu_timer_setexpires(ctmr, 0);
	} else if (!timer->it_interval) {
		posix_timer_queue_signal(timer);
		cpu_timer_setexpires(ctmr, 0);
	} else if (posix_timer_queue_signal(timer)) {
		// Ignored: no delivery will re-arm it, so it is done here.
		posix_cpu_timer_rearm(timer);
		++timer->it_requeue_pending;
	}
}

void handle_posix_cpu_timers(struct task_struct *tsk)
{
	struct k_itimer *timer, *next;
	unsigned long flags;
	LIST_HEAD(firing);

	if (!lock_task_sighand(tsk, &flags))
		return;
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	tsk->posix_cputimers_work.scheduled = 0;
	unlock_task_sighand(tsk, &flags);

	// The timers' locks come before the signal lock: fire with it released.
	list_for_each_entry_safe(timer, next, &firing, it.cpu.elist) {
		spin_lock_irqsave(&timer->it_lock, flags);
		list_del_init(&timer->it.cpu.elist);
		int cpu_firing = timer->it.cpu.firing;
		timer->it.cpu.firing = 0;
		// A set that met the timer here asked for its event to be dropped.
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		WRITE_ONCE(timer->it.cpu.handling, nullptr);
		spin_unlock_irqrestore(&timer->it_lock, flags);
	}
}

void posix_cpu_timers_work(struct callback_head *work)
{
	struct posix_cputimers_work *cw = container_of(work, struct posix_cputimers_work, work);

	mutex_lock(&cw->mutex);
	handle_posix_cpu_timers(current);
	mutex_unlock(&cw->mutex);
}

inline bool task_cputimers_expired(const u64 *samples, struct posix_cputimers *pct)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		if (samples[i] >= pct->bases[i].nextevt)
			return true;
	}
	return false;
}

// The tick's check, without locks: a stale read delays by a tick at most.
bool fastpath_timer_check(struct task_struct *tsk)
{
	struct posix_cputimers *pct = &tsk->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];

	if (!expiry_cache_is_inactive(pct)) {
		task_sample_cputime(tsk, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	struct signal_struct *sig = tsk->signal;
	pct = &sig->posix_cputimers;
	if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
		proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	return false;
}

/* ---- Clock operations ---- */

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	int error = validate_clock_permissions(which_clock);

	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = (NSEC_PER_SEC + HZ - 1) / HZ;
		// The run-time clock is exact.
		if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
			tp->tv_nsec = 1;
	}
	return error;
}

int posix_cpu_clock_set(const clockid_t clock, const struct timespec64 *tp)
{
	int error = validate_clock_permissions(clock);

	// CPU clocks count what was used; they cannot be set.
	return error ? error : -EPERM;
}

int posix_cpu_clock_get(const clockid_t clock, struct timespec64 *tp)
{
	const clockid_t clkid = CPUCLOCK_WHICH(clock);
	unsigned long flags;
	u64 t;

	rcu_read_lock();
	struct task_struct *tsk = pid_task(pid_for_clock(clock, true), clock_pid_type(clock));
	if (!tsk) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (CPUCLOCK_PERTHREAD(clock)) {
		t = cpu_clock_sample(clkid, tsk);
	} else {
		if (!lock_task_sighand(tsk, &flags)) {
			rcu_read_unlock();
			return -EINVAL;
		}
		t = cpu_clock_sample_group(clkid, tsk, false);
		unlock_task_sighand(tsk, &flags);
	}
	rcu_read_unlock();
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	rcu_read_lock();
	struct pid *pid = pid_for_clock(new_timer->it_clock, false);
	if (!pid) {
		rcu_read_unlock();
		return -EINVAL;
	}
	new_timer->kclock = &clock_posix_cpu;
	timerqueue_init(&new_timer->it.cpu.node);
	INIT_LIST_HEAD(&new_timer->it.cpu.elist);
	new_timer->it.cpu.pid = get_pid(pid);
	rcu_read_unlock();
	return 0;
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	unsigned long flags;
	int ret = 0;

	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	if (p) {
		if (unlikely(!lock_task_sighand(p, &flags))) {
			// Being reaped: the exit took it off its queue already.
			WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
		} else {
			if (timer->it.cpu.firing)
				ret = TIMER_RETRY;
			else
				disarm_timer(timer, p);
			unlock_task_sighand(p, &flags);
		}
	}
	rcu_read_unlock();
	if (!ret) {
		timer->it_active = 0;
		put_pid(ctmr->pid);
		ctmr->pid = nullptr;
	}
	return ret;
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
			struct itimerspec64 *old)
{
	bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
	clockid_t clkid = CPUCLOCK_WHICH(timer->it_clock);
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 old_expires, new_expires, now;
	unsigned long flags;
	int ret = 0;

	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	new_expires = ts_to_ns(new_setting->it_value);
	if (!lock_task_sighand(p, &flags)) {
		rcu_read_unlock();
		return -ESRCH;
	}

	old_expires = cpu_timer_getexpires(ctmr);
	if (unlikely(timer->it.cpu.firing)) {
		// Being expired right now: drop that event and retry.
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		cpu_timer_dequeue(ctmr);
		timer->it_active = 0;
	}

	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		now = cpu_clock_sample(clkid, p);
	else
		now = cpu_clock_sample_group(clkid, p, !sigev_none);

	if (old) {
		old->it_value = {};
		if (old_expires)
			__posix_cpu_timer_get(timer, old, now);
	}
	if (unlikely(ret)) {
		unlock_task_sighand(p, &flags);
		rcu_read_unlock();
		return ret;
	}

	if (new_expires && !(timer_flags & TIMER_ABSTIME))
		new_expires += now;
	cpu_timer_setexpires(ctmr, new_expires);

	if (!sigev_none) {
		if (new_expires && now < new_expires)
			arm_timer(timer, p);
		else
			trigger_base_recalc_expires(timer, p);
	}
	unlock_task_sighand(p, &flags);

	posix_timer_set_common(timer, new_setting);
	// Already reached: fire now, even if the target never runs again.
	if (!sigev_none && new_expires && now >= new_expires)
		cpu_timer_fire(timer);
	rcu_read_unlock();
	return 0;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp)
{
	clockid_t clkid = CPUCLOCK_WHICH(timer->it_clock);
	unsigned long flags;
	u64 now;

	rcu_read_lock();
	struct task_struct *p = cpu_timer_task_rcu(timer);
	if (p && cpu_timer_getexpires(&timer->it.cpu) && lock_task_sighand(p, &flags)) {
		itp->it_interval = ktime_to_timespec64(timer->it_interval);
		if (CPUCLOCK_PERTHREAD(timer->it_clock))
			now = cpu_clock_sample(clkid, p);
		else
			now = cpu_clock_sample_group(clkid, p, false);
		unlock_task_sighand(p, &flags);
		__posix_cpu_timer_get(timer, itp, now);
	}
	rcu_read_unlock();
}

// Called inside an RCU read section; waits until the task that expires
// the timer has finished its pass.
void posix_cpu_timer_wait_running(struct k_itimer *timr)
{
	struct task_struct *tsk = READ_ONCE(timr->it.cpu.handling);

	if (!tsk)
		return;
	get_task_struct(tsk);
	rcu_read_unlock();
	mutex_lock(&tsk->posix_cputimers_work.mutex);
	mutex_unlock(&tsk->posix_cputimers_work.mutex);
	put_task_struct(tsk);
	rcu_read_lock();
}

/* ---- Sleeping on a CPU clock ---- */

int do_cpu_nanosleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct itimerspec64 it = {};
	struct k_itimer timer;
	u64 expires;
	int error;

	// A timer of our own on the stack, with no signal: it wakes us.
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	error = posix_cpu_timer_create(&timer);
	timer.it_process = current;
	if (error)
		return error;

	it.it_value = *rqtp;
	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		spin_unlock_irq(&timer.it_lock);
		return error;
	}
	while (!signal_pending(current)) {
		if (!cpu_timer_getexpires(&timer.it.cpu)) {
			// It fired: deleting cannot fail now.
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	// A signal: disarm and read what was left.
	expires = cpu_timer_getexpires(&timer.it.cpu);
	struct itimerspec64 zero_it = {};
	error = posix_cpu_timer_set(&timer, 0, &zero_it, &it);
	while (error == TIMER_RETRY) {
		spin_unlock_irq(&timer.it_lock);
		rcu_read_lock();
		posix_cpu_timer_wait_running(&timer);
		rcu_read_unlock();
		spin_lock_irq(&timer.it_lock);
		error = posix_cpu_timer_set(&timer, 0, &zero_it, &it);
	}
	posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.it_lock);

	if ((it.it_value.tv_sec | it.it_value.tv_nsec) == 0)
		return 0;

	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.expires = expires;
	if (restart->nanosleep.type != TT_NONE)
		return nanosleep_copyout(restart, &it.it_value);
	return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct timespec64 t = ns_to_timespec64((s64)restart_block->nanosleep.expires);

	return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

int cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct restart_block *restart_block = &current->restart_block;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp);

	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		restart_block->nanosleep.clockid = which_clock;
		restart_block->fn = posix_cpu_nsleep_restart;
	}
	return error;
}

int posix_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	// Sleeping until one's own thread has used more CPU cannot end.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;
	return cpu_nsleep(which_clock, flags, rqtp);
}

int process_cpu_clock_getres(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}

int process_cpu_clock_get(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}

int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}

int process_cpu_nsleep(const clockid_t, int flags, const struct timespec64 *rqtp)
{
	return cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}

int thread_cpu_clock_getres(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}

int thread_cpu_clock_get(const clockid_t, struct timespec64 *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}

int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

} // namespace

constexpr struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get_timespec = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
	.timer_rearm = posix_cpu_timer_rearm,
	.timer_wait_running = posix_cpu_timer_wait_running,
};

constexpr struct k_clock clock_process = {
	.clock_getres = process_cpu_clock_getres,
	.clock_get_timespec = process_cpu_clock_get,
	.timer_create = process_cpu_timer_create,
	.nsleep = process_cpu_nsleep,
};

constexpr struct k_clock clock_thread = {
	.clock_getres = thread_cpu_clock_getres,
	.clock_get_timespec = thread_cpu_clock_get,
	.timer_create = thread_cpu_timer_create,
};

extern "C" {

void posix_cputimers_init(struct posix_cputimers *pct)
{
	memset(pct, 0, sizeof(*pct));
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		pct->bases[i].nextevt = U64_MAX_;
		timerqueue_init_head(&pct->bases[i].tqhead);
	}
}

void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit)
{
	posix_cputimers_init(pct);
	if (cpu_limit != RLIM_INFINITY) {
		pct->bases[CPUCLOCK_PROF].nextevt = cpu_limit * NSEC_PER_SEC;
		pct->timers_active = 1;
	}
}

void clear_posix_cputimers_work(struct task_struct *p)
{
	memset(&p->posix_cputimers_work.work, 0, sizeof(p->posix_cputimers_work.work));
	init_task_work(&p->posix_cputimers_work.work, posix_cpu_timers_work);
	mutex_init(&p->posix_cputimers_work.mutex);
	p->posix_cputimers_work.scheduled = 0;
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	cleanup_timers(&tsk->posix_cputimers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	cleanup_timers(&tsk->signal->posix_cputimers);
}

void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples)
{
	WARN_ON_ONCE(!tsk->signal->posix_cputimers.timers_active);
	proc_sample_cputime_atomic(&tsk->signal->cputimer.cputime_atomic, samples);
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
	if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
		return;

	u64 *nextevt = &tsk->signal->posix_cputimers.bases[clkid].nextevt;
	u64 now = cpu_clock_sample_group((clockid_t)clkid, tsk, true);

	if (oldval) {
		// Absolute in, time left out; a due timer has a tick left.
		if (*oldval) {
			if (*oldval <= now)
				*oldval = TICK_NSEC;
			else
				*oldval -= now;
		}
		if (!*newval)
			return;
		*newval += now;
	}
	if (*newval < *nextevt)
		*nextevt = *newval;
}

int update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	u64 nsecs = (u64)rlim_new * NSEC_PER_SEC;
	unsigned long irq_fl;

	if (!lock_task_sighand(task, &irq_fl))
		return -ESRCH;
	set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
	unlock_task_sighand(task, &irq_fl);
	return 0;
}

void run_posix_cpu_timers(void)
{
	struct task_struct *tsk = current;

	// Expiry runs on the way back to user mode, which a kernel thread
	// never takes.
	if (tsk->exit_state || (tsk->flags & PF_KTHREAD) || !tsk->signal)
		return;
	if (tsk->posix_cputimers_work.scheduled)
		return;
	if (!fastpath_timer_check(tsk))
		return;
	tsk->posix_cputimers_work.scheduled = 1;
	if (task_work_add(tsk, &tsk->posix_cputimers_work.work, TWA_RESUME))
		tsk->posix_cputimers_work.scheduled = 0;
}

// The scheduler's accounting feeds the running totals while they are in use.
static inline struct task_cputime_atomic *group_cputime(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;

	if (!sig || !READ_ONCE(sig->posix_cputimers.timers_active) || unlikely(tsk->exit_state))
		return nullptr;
	return &sig->cputimer.cputime_atomic;
}

void account_group_user_time(struct task_struct *tsk, u64 cputime)
{
	if (struct task_cputime_atomic *at = group_cputime(tsk))
		atomic64_add((s64)cputime, &at->utime);
}

void account_group_system_time(struct task_struct *tsk, u64 cputime)
{
	if (struct task_cputime_atomic *at = group_cputime(tsk))
		atomic64_add((s64)cputime, &at->stime);
}

void account_group_exec_runtime(struct task_struct *tsk, u64 ns)
{
	if (struct task_cputime_atomic *at = group_cputime(tsk))
		atomic64_add((s64)ns, &at->sum_exec_runtime);
}

} // extern "C"

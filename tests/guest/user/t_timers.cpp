/*
 * Timers and time of day: POSIX timers with each kind of notification,
 * overruns, absolute and relative settings; the CPU-time clocks and a
 * timer on one; the interval timers and alarm(); time, gettimeofday and
 * settimeofday; and sleeps that a stop and continue does not cut short.
 */
#include "rt/rt.h"

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define TIMER_ABSTIME 1
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD_ID 4
#define SI_TIMER -2
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#define MS 1000000L

struct ts {
	long sec, nsec;
};
struct itspec {
	struct ts interval, value;
};
struct tv {
	long sec, usec;
};
struct itval {
	struct tv interval, value;
};
struct sigev {
	unsigned long value;
	int signo, notify;
	int tid;
	int pad[11];
};
static_assert(sizeof(struct sigev) == 64, "the event record is 64 bytes");

/* The timer fields of the signal information. */
struct timer_info {
	int signo, errno_, code, pad;
	int tid, overrun;
	unsigned long value;
};

static volatile int hits[65];
static volatile int last_code, last_tid, last_overrun;
static volatile unsigned long last_value;
// The overrun test's timer, and what its first delivery reported: a
// re-armed periodic timer may deliver again before the test looks.
static volatile int overrun_timer = -1;
static volatile int first_overrun;
static volatile long first_getoverrun;

static void on_timer(int sig, void *info, void *)
{
	struct timer_info *ti = (struct timer_info *)info;
	hits[sig] = hits[sig] + 1;
	last_code = ti->code;
	last_tid = ti->tid;
	last_overrun = ti->overrun;
	last_value = ti->value;
	if (hits[sig] == 1 && overrun_timer >= 0 && ti->tid == overrun_timer) {
		first_overrun = ti->overrun;
		first_getoverrun = sys(__NR_timer_getoverrun, overrun_timer);
	}
}

static long now_ns(int clock = CLOCK_MONOTONIC)
{
	struct ts t;
	sys(__NR_clock_gettime, clock, &t);
	return t.sec * 1000000000L + t.nsec;
}

static void sleep_ns(long ns)
{
	struct ts t = {ns / 1000000000L, ns % 1000000000L};
	sys(__NR_nanosleep, &t, 0);
}

/* Waits (at most about 2 s) until signal sig was handled n times. */
static bool wait_hits(int sig, int n)
{
	for (int i = 0; i < 400 && hits[sig] < n; i++)
		sleep_ns(5 * MS);
	return hits[sig] >= n;
}

/* Burns CPU in user mode until the signal came or the thread used `limit` ns. */
static long burn_until(int sig, long limit)
{
	long start = now_ns(CLOCK_THREAD_CPUTIME_ID), wall = now_ns();
	volatile unsigned long x = 0;
	while (!hits[sig] && now_ns(CLOCK_THREAD_CPUTIME_ID) - start < limit && now_ns() - wall < 5000 * MS)
		for (int i = 0; i < 10000; i++)
			x = x + i;
	return now_ns(CLOCK_THREAD_CPUTIME_ID) - start;
}

static long timer_create(int clock, struct sigev *ev, int *id)
{
	return sys(__NR_timer_create, clock, ev, id);
}

static long timer_settime(int id, int flags, long value, long interval, struct itspec *old = nullptr)
{
	struct itspec it = {{interval / 1000000000L, interval % 1000000000L},
			    {value / 1000000000L, value % 1000000000L}};
	return sys(__NR_timer_settime, id, flags, &it, old);
}

static long ns_of(const struct ts &t)
{
	return t.sec * 1000000000L + t.nsec;
}

static void reset_hits(void)
{
	for (int i = 0; i < 65; i++)
		hits[i] = 0;
}

static int fresh_process_ids(void *)
{
	// A new process numbers its timers from 0.
	int id[3] = {-1, -1, -1};
	struct sigev ev = {};
	ev.notify = SIGEV_NONE;
	for (int i = 0; i < 3; i++)
		if (timer_create(CLOCK_MONOTONIC, &ev, &id[i]))
			return 10 + i;
	if (id[0] != 0 || id[1] != 1 || id[2] != 2)
		return 20;
	// A deleted id is not reused while the counter goes on.
	if (sys(__NR_timer_delete, 1) || timer_create(CLOCK_MONOTONIC, &ev, &id[1]) || id[1] != 3)
		return 21;
	return 0;
}

static void notification_kinds(void)
{
	CHECK_RET(run_child(fresh_process_ids, nullptr), 0);
	reset_hits();
	rt_sigaction(SIGALRM, on_timer, SA_SIGINFO);
	rt_sigaction(SIGUSR1, on_timer, SA_SIGINFO);
	rt_sigaction(SIGUSR2, on_timer, SA_SIGINFO);

	// No event: SIGALRM to the process, the id as the value.
	int id = -1;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, nullptr, &id), 0);
	CHECK_RET(timer_settime(id, 0, 10 * MS, 0), 0);
	CHECK(wait_hits(SIGALRM, 1), "no SIGALRM from a default timer");
	CHECK(last_code == SI_TIMER && last_tid == id && last_value == (unsigned long)id,
	      "code %d tid %d value %lu (id %d)", last_code, last_tid, last_value, id);
	// A one-shot timer that fired reads all zero.
	struct itspec cur = {{9, 9}, {9, 9}};
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.value) == 0 && ns_of(cur.interval) == 0, "fired timer reads %ld/%ld", cur.value.nsec,
	      cur.interval.nsec);
	CHECK_RET(sys(__NR_timer_delete, id), 0);
	CHECK_RET(sys(__NR_timer_delete, id), -EINVAL);

	// SIGEV_SIGNAL with a value, on the wall clock.
	struct sigev ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	ev.value = 0x1234567890UL;
	CHECK_RET(timer_create(CLOCK_REALTIME, &ev, &id), 0);
	CHECK_RET(timer_settime(id, 0, 5 * MS, 0), 0);
	CHECK(wait_hits(SIGUSR1, 1), "no SIGUSR1");
	CHECK(last_value == 0x1234567890UL && last_code == SI_TIMER, "value %#lx code %d", last_value, last_code);
	CHECK_RET(sys(__NR_timer_delete, id), 0);

	// To this thread by its id.
	ev.notify = SIGEV_THREAD_ID;
	ev.signo = SIGUSR2;
	ev.tid = (int)sys(__NR_gettid);
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_RET(timer_settime(id, 0, 5 * MS, 0), 0);
	CHECK(wait_hits(SIGUSR2, 1), "no thread-targeted SIGUSR2");
	CHECK_RET(sys(__NR_timer_delete, id), 0);
	// A thread of another process is refused.
	ev.tid = 1;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);

	// SIGEV_NONE: never signals, its expiry is still worked out.
	ev.notify = SIGEV_NONE;
	ev.signo = 0; // any number is accepted
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_RET(timer_settime(id, 0, 30 * MS, 0), 0);
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.value) > 0 && ns_of(cur.value) <= 30 * MS, "SIGEV_NONE remaining %ld", ns_of(cur.value));
	sleep_ns(40 * MS);
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.value) == 0, "SIGEV_NONE after its expiry reads %ld", ns_of(cur.value));
	// Periodic SIGEV_NONE reads the next period.
	CHECK_RET(timer_settime(id, 0, 10 * MS, 10 * MS), 0);
	sleep_ns(25 * MS);
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.value) > 0 && ns_of(cur.value) <= 10 * MS && ns_of(cur.interval) == 10 * MS,
	      "periodic SIGEV_NONE reads %ld/%ld", ns_of(cur.value), ns_of(cur.interval));
	CHECK_RET(sys(__NR_timer_delete, id), 0);
}

static void settings_and_overruns(void)
{
	reset_hits();
	struct sigev ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	int id = -1;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), 0);

	// Setting returns the previous setting; zero disarms.
	CHECK_RET(timer_settime(id, 0, 5000 * MS, 1000 * MS), 0);
	struct itspec old = {};
	CHECK_RET(timer_settime(id, 0, 0, 0, &old), 0);
	CHECK(ns_of(old.interval) == 1000 * MS && ns_of(old.value) > 4000 * MS && ns_of(old.value) <= 5000 * MS,
	      "old setting %ld/%ld", ns_of(old.value), ns_of(old.interval));
	struct itspec cur = {{1, 1}, {1, 1}};
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.value) == 0 && ns_of(cur.interval) == 0, "disarmed reads %ld", ns_of(cur.value));

	// An absolute time already past fires at once.
	unsigned long oldmask;
	rt_sigmask(SIG_BLOCK, 1UL << (SIGUSR1 - 1), &oldmask);
	CHECK_RET(timer_settime(id, TIMER_ABSTIME, now_ns() - 1000 * MS, 0), 0);
	for (int i = 0; i < 100; i++) {
		unsigned long pending = 0;
		sys(__NR_rt_sigpending, &pending, 8);
		if (pending & (1UL << (SIGUSR1 - 1)))
			break;
		sleep_ns(1 * MS);
	}
	unsigned long pending = 0;
	sys(__NR_rt_sigpending, &pending, 8);
	CHECK(pending & (1UL << (SIGUSR1 - 1)), "a past absolute expiry did not signal");
	rt_sigmask(SIG_SETMASK, oldmask, nullptr);
	CHECK(hits[SIGUSR1] == 1, "hits %d", hits[SIGUSR1]);

	// An absolute time 20 ms ahead.
	CHECK_RET(timer_settime(id, TIMER_ABSTIME, now_ns() + 20 * MS, 0), 0);
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.value) > 0 && ns_of(cur.value) <= 20 * MS, "absolute remaining %ld", ns_of(cur.value));
	CHECK(wait_hits(SIGUSR1, 2), "the absolute timer did not fire");

	// A periodic timer whose signal stays blocked counts the periods it
	// missed; delivery reports them and re-arms it.
	reset_hits();
	overrun_timer = id;
	rt_sigmask(SIG_BLOCK, 1UL << (SIGUSR1 - 1), &oldmask);
	long armed = now_ns();
	CHECK_RET(timer_settime(id, 0, 10 * MS, 10 * MS), 0);
	sleep_ns(105 * MS);
	long before = now_ns();
	rt_sigmask(SIG_SETMASK, oldmask, nullptr);
	int delivered = hits[SIGUSR1];
	long after = now_ns();
	overrun_timer = -1;
	// Delivery re-arms the timer, so a second signal needs a whole period
	// after the unblock: only a host that stalled this long may show it.
	CHECK(delivered == 1 || (delivered > 1 && after - before >= 10 * MS),
	      "blocked periodic timer delivered %d times in %ld ns", delivered, after - before);
	// Every period after the first that went by before delivery is missed.
	long least = (before - armed) / (10 * MS) - 2, most = (after - armed) / (10 * MS);
	CHECK(least >= 8 && first_overrun >= least && first_overrun <= most && first_getoverrun == first_overrun,
	      "overrun in the signal %d (want %ld..%ld), timer_getoverrun %ld", first_overrun, least, most,
	      first_getoverrun);
	// Re-armed at delivery: it goes on signalling.
	CHECK(wait_hits(SIGUSR1, 3), "the periodic timer stopped after delivery");
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.interval) == 10 * MS && ns_of(cur.value) <= 10 * MS, "periodic reads %ld/%ld",
	      ns_of(cur.value), ns_of(cur.interval));

	// An ignored periodic signal does not storm and keeps the timer going.
	rt_sigaction(SIGUSR1, (void (*)(int, void *, void *))1 /* SIG_IGN */, 0);
	CHECK_RET(timer_settime(id, 0, 1 * MS, 1 * MS), 0);
	sleep_ns(30 * MS);
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	CHECK(ns_of(cur.interval) == 1 * MS && ns_of(cur.value) > 0, "ignored periodic reads %ld",
	      ns_of(cur.value));
	CHECK_RET(sys(__NR_timer_delete, id), 0);
	rt_sigaction(SIGUSR1, on_timer, SA_SIGINFO);
}

static void timer_errors(void)
{
	int id = -1;
	struct sigev ev = {};
	CHECK_RET(timer_create(10, nullptr, &id), -EINVAL);
	CHECK_RET(timer_create(12, nullptr, &id), -EINVAL);
	CHECK_RET(timer_create(CLOCK_MONOTONIC_RAW, nullptr, &id), -EOPNOTSUPP);
	ev.notify = SIGEV_SIGNAL;
	ev.signo = 0;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	ev.signo = 65;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	ev.signo = SIGUSR1;
	ev.notify = 3;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	CHECK_RET(sys(__NR_timer_create, CLOCK_MONOTONIC, (void *)16, &id), -EFAULT);
	CHECK_RET(sys(__NR_timer_create, CLOCK_MONOTONIC, nullptr, (void *)16), -EFAULT);

	struct itspec it = {};
	CHECK_RET(sys(__NR_timer_settime, 12345, 0, &it, 0), -EINVAL);
	CHECK_RET(sys(__NR_timer_settime, -1, 0, &it, 0), -EINVAL);
	CHECK_RET(sys(__NR_timer_gettime, 12345, &it), -EINVAL);
	CHECK_RET(sys(__NR_timer_getoverrun, 12345), -EINVAL);
	CHECK_RET(sys(__NR_timer_delete, 12345), -EINVAL);

	CHECK_RET(timer_create(CLOCK_MONOTONIC, nullptr, &id), 0);
	CHECK_RET(sys(__NR_timer_settime, id, 0, 0, 0), -EINVAL);
	struct itspec bad = {{0, 0}, {0, 1000000000}};
	CHECK_RET(sys(__NR_timer_settime, id, 0, &bad, 0), -EINVAL);
	struct itspec bad2 = {{-1, 0}, {1, 0}};
	CHECK_RET(sys(__NR_timer_settime, id, 0, &bad2, 0), -EINVAL);
	CHECK_RET(sys(__NR_timer_settime, id, 0, (void *)16, 0), -EFAULT);
	CHECK_RET(sys(__NR_timer_getoverrun, id), 0);
	CHECK_RET(sys(__NR_timer_delete, id), 0);

	// A descriptor as a clock id: an ordinary file or a closed descriptor
	// is no clock; such ids take no timers.
	int fd = (int)sys(__NR_open, "/", O_RDONLY);
	CHECK(fd >= 0, "open / %d", fd);
	int fdclock = (~fd << 3) | 3, closed = (~900 << 3) | 3;
	struct ts t;
	CHECK_RET(sys(__NR_clock_gettime, fdclock, &t), -EINVAL);
	CHECK_RET(sys(__NR_clock_getres, closed, &t), -EINVAL);
	struct ts badts = {0, 1000000000};
	CHECK_RET(sys(__NR_clock_settime, fdclock, &badts), -EINVAL);
	CHECK_RET(timer_create(fdclock, nullptr, &id), -EOPNOTSUPP);
	CHECK_RET(sys(__NR_clock_nanosleep, fdclock, 0, &badts, 0), -EOPNOTSUPP);
	sys(__NR_close, fd);
}

static void cpu_clocks(void)
{
	reset_hits();
	struct ts res;
	CHECK_RET(sys(__NR_clock_getres, CLOCK_PROCESS_CPUTIME_ID, &res), 0);
	CHECK(res.sec == 0 && res.nsec == 1, "process clock resolution %ld", res.nsec);
	int pid = (int)sys(__NR_getpid);
	int prof = (~pid << 3) | 0; // this process's user + system clock
	CHECK_RET(sys(__NR_clock_getres, prof, &res), 0);
	CHECK(res.nsec == 4 * MS, "prof clock resolution %ld", res.nsec);
	CHECK_RET(sys(__NR_clock_settime, CLOCK_PROCESS_CPUTIME_ID, &res), -EINVAL);
	CHECK_RET(sys(__NR_clock_settime, prof, &res), -EPERM);
	// A pid that does not exist, and kind 3 of a thread clock.
	CHECK_RET(sys(__NR_clock_gettime, (~99999 << 3) | 2, &res), -EINVAL);
	CHECK_RET(sys(__NR_clock_gettime, (~0 << 3) | 7, &res), -EINVAL);
	// Sleeping on one's own thread clock could never end.
	struct ts ten_ms = {0, 10 * MS};
	CHECK_RET(sys(__NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, &ten_ms, 0), -EOPNOTSUPP);
	CHECK_RET(sys(__NR_clock_nanosleep, (~0 << 3) | 6, 0, &ten_ms, 0), -EINVAL);

	// Both clocks advance with busy work; the caller's own thread id as a
	// process clock reads the whole process.
	long p0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
	long used = burn_until(0, 30 * MS);
	long p1 = now_ns(CLOCK_PROCESS_CPUTIME_ID), t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
	CHECK(used >= 30 * MS && t1 - t0 >= 30 * MS && p1 - p0 >= t1 - t0 - 1 * MS,
	      "thread clock +%ld, process clock +%ld", t1 - t0, p1 - p0);
	long by_pid = now_ns((~pid << 3) | 2);
	CHECK(by_pid >= p1, "the process clock by pid %ld, by id %ld", by_pid, p1);

	// A timer on the process clock fires after that much CPU time.
	rt_sigaction(SIGUSR2, on_timer, SA_SIGINFO);
	struct sigev ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR2;
	int id = -1;
	CHECK_RET(timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id), 0);
	// The clocks are read around each step: a loaded host can stop the
	// virtual CPU between two instructions, and the guest counts that
	// time as run by whoever was running.
	long armed = now_ns(CLOCK_PROCESS_CPUTIME_ID);
	CHECK_RET(timer_settime(id, 0, 20 * MS, 0), 0);
	struct itspec cur = {};
	CHECK_RET(sys(__NR_timer_gettime, id, &cur), 0);
	long read_at = now_ns(CLOCK_PROCESS_CPUTIME_ID);
	CHECK(ns_of(cur.value) <= 20 * MS && (ns_of(cur.value) > 0 || read_at - armed >= 20 * MS),
	      "CPU timer remaining %ld", ns_of(cur.value));
	burn_until(SIGUSR2, 2000 * MS);
	used = now_ns(CLOCK_PROCESS_CPUTIME_ID) - armed;
	CHECK(hits[SIGUSR2] == 1 && used >= 20 * MS, "CPU timer: %d signals after %ld ns", hits[SIGUSR2], used);
	CHECK(last_code == SI_TIMER && last_tid == id, "CPU timer code %d tid %d", last_code, last_tid);
	// An absolute value already reached fires at once.
	CHECK_RET(timer_settime(id, TIMER_ABSTIME, 1, 0), 0);
	CHECK(wait_hits(SIGUSR2, 2), "a reached CPU-time expiry did not fire");
	CHECK_RET(sys(__NR_timer_delete, id), 0);

	// A thread-clock timer.
	reset_hits();
	CHECK_RET(timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &id), 0);
	CHECK_RET(timer_settime(id, 0, 10 * MS, 10 * MS), 0);
	burn_until(SIGUSR2, 2000 * MS);
	CHECK(hits[SIGUSR2] >= 1, "thread CPU timer did not fire");
	CHECK_RET(sys(__NR_timer_delete, id), 0);
}

static void interval_timers(void)
{
	reset_hits();
	rt_sigaction(SIGALRM, on_timer, SA_SIGINFO);
	rt_sigaction(SIGVTALRM, on_timer, SA_SIGINFO);
	rt_sigaction(SIGPROF, on_timer, SA_SIGINFO);

	struct itval v = {{0, 0}, {0, 20000}}, o = {};
	CHECK_RET(sys(__NR_setitimer, ITIMER_REAL, &v, 0), 0);
	CHECK_RET(sys(__NR_getitimer, ITIMER_REAL, &o), 0);
	CHECK(o.value.sec == 0 && o.value.usec > 0 && o.value.usec <= 20000, "ITIMER_REAL reads %ld us", o.value.usec);
	CHECK(wait_hits(SIGALRM, 1), "no SIGALRM from ITIMER_REAL");
	CHECK_RET(sys(__NR_getitimer, ITIMER_REAL, &o), 0);
	CHECK(o.value.sec == 0 && o.value.usec == 0, "expired ITIMER_REAL reads %ld us", o.value.usec);

	// Periodic, reloaded at each delivery; disarming returns what was left.
	struct itval per = {{0, 10000}, {0, 10000}};
	CHECK_RET(sys(__NR_setitimer, ITIMER_REAL, &per, 0), 0);
	CHECK(wait_hits(SIGALRM, 4), "periodic ITIMER_REAL: %d signals", hits[SIGALRM]);
	struct itval zero = {};
	CHECK_RET(sys(__NR_setitimer, ITIMER_REAL, &zero, &o), 0);
	CHECK(o.interval.usec == 10000 && o.value.usec <= 10000, "old periodic setting %ld/%ld", o.value.usec,
	      o.interval.usec);
	CHECK_RET(sys(__NR_getitimer, ITIMER_REAL, &o), 0);
	CHECK(o.value.usec == 0 && o.interval.usec == 0, "disarmed ITIMER_REAL reads %ld", o.value.usec);

	// Invalid settings.
	struct itval bad = {{0, 0}, {0, 1000000}};
	CHECK_RET(sys(__NR_setitimer, ITIMER_REAL, &bad, 0), -EINVAL);
	struct itval bad2 = {{0, 0}, {-1, 0}};
	CHECK_RET(sys(__NR_setitimer, ITIMER_REAL, &bad2, 0), -EINVAL);
	struct itval bad3 = {{0, -1}, {1, 0}};
	CHECK_RET(sys(__NR_setitimer, ITIMER_PROF, &bad3, 0), -EINVAL);
	CHECK_RET(sys(__NR_setitimer, 3, &v, 0), -EINVAL);
	CHECK_RET(sys(__NR_getitimer, 3, &o), -EINVAL);
	CHECK_RET(sys(__NR_getitimer, ITIMER_REAL, (void *)16), -EFAULT);

	// The CPU-time timers: a tick is added to the new value.
	struct itval prof = {{0, 0}, {0, 10000}};
	CHECK_RET(sys(__NR_setitimer, ITIMER_PROF, &prof, 0), 0);
	CHECK_RET(sys(__NR_getitimer, ITIMER_PROF, &o), 0);
	CHECK(o.value.sec == 0 && o.value.usec >= 6000 && o.value.usec <= 14000, "ITIMER_PROF reads %ld us",
	      o.value.usec);
	long used = burn_until(SIGPROF, 3000 * MS);
	CHECK(hits[SIGPROF] == 1 && used >= 5 * MS, "SIGPROF: %d after %ld ns", hits[SIGPROF], used);

	struct itval virt = {{0, 5000}, {0, 10000}};
	CHECK_RET(sys(__NR_setitimer, ITIMER_VIRTUAL, &virt, 0), 0);
	burn_until(SIGVTALRM, 3000 * MS);
	CHECK(hits[SIGVTALRM] >= 1, "no SIGVTALRM");
	CHECK_RET(sys(__NR_setitimer, ITIMER_VIRTUAL, &zero, &o), 0);
	CHECK(o.interval.usec == 5000, "old ITIMER_VIRTUAL interval %ld", o.interval.usec);
	CHECK_RET(sys(__NR_getitimer, ITIMER_VIRTUAL, &o), 0);
	CHECK(o.value.usec == 0 && o.value.sec == 0, "disarmed ITIMER_VIRTUAL reads %ld", o.value.usec);

	// alarm(): the old remaining time in whole seconds, rounded.
	CHECK_RET(sys(__NR_alarm, 10), 0);
	long left = sys(__NR_alarm, 5);
	CHECK(left == 10 || left == 9, "alarm(5) after alarm(10): %ld", left);
	CHECK_RET(sys(__NR_getitimer, ITIMER_REAL, &o), 0);
	CHECK(o.value.sec == 4 || o.value.sec == 5, "alarm(5) reads %ld s", o.value.sec);
	left = sys(__NR_alarm, 0);
	CHECK(left == 5 || left == 4, "alarm(0) after alarm(5): %ld", left);
	CHECK_RET(sys(__NR_alarm, 0), 0);
}

static int drop_privileges(void *)
{
	if (sys(__NR_setresuid, 65534, 65534, 65534))
		return 10;
	struct tv t = {1000000000, 0};
	if (sys(__NR_settimeofday, &t, 0) != -EPERM)
		return 11;
	struct ts s = {1000000000, 0};
	if (sys(__NR_clock_settime, CLOCK_REALTIME, &s) != -EPERM)
		return 12;
	struct { int minuteswest, dsttime; } tz = {0, 0};
	if (sys(__NR_settimeofday, 0, &tz) != -EPERM)
		return 13;
	return 0;
}

static void time_of_day(void)
{
	struct tv t = {};
	struct ts c = {};
	long secs = sys(__NR_time, 0);
	CHECK_RET(sys(__NR_gettimeofday, &t, 0), 0);
	CHECK_RET(sys(__NR_clock_gettime, CLOCK_REALTIME, &c), 0);
	CHECK(t.usec >= 0 && t.usec < 1000000, "tv_usec %ld", t.usec);
	CHECK(secs > 0 && t.sec >= secs && c.sec >= t.sec && c.sec - secs <= 1, "time %ld, gettimeofday %ld, clock %ld",
	      secs, t.sec, c.sec);
	long stored = 0;
	CHECK(sys(__NR_time, &stored) == stored && stored >= secs, "time(&t) stored %ld", stored);
	CHECK_RET(sys(__NR_time, (void *)16), -EFAULT);
	CHECK_RET(sys(__NR_gettimeofday, (void *)16, 0), -EFAULT);
	struct { int minuteswest, dsttime; } tz = {-1, -1};
	CHECK_RET(sys(__NR_gettimeofday, 0, &tz), 0);
	CHECK(tz.minuteswest == 0 && tz.dsttime == 0, "zone %d/%d", tz.minuteswest, tz.dsttime);

	// Invalid microseconds, checked before any permission.
	struct tv bad = {secs, 1000000};
	CHECK_RET(sys(__NR_settimeofday, &bad, 0), -EINVAL);
	struct tv bad2 = {secs, -1};
	CHECK_RET(sys(__NR_settimeofday, &bad2, 0), -EINVAL);
	CHECK_RET(sys(__NR_settimeofday, 0, 0), 0);
	CHECK_RET(run_child(drop_privileges, nullptr), 0);
}

static volatile int usr1_hits;
static void on_usr1(int, void *, void *)
{
	usr1_hits = usr1_hits + 1;
}

static int sleeper(void *arg)
{
	long kind = (long)arg;
	long t0 = now_ns();
	long r;
	if (kind == 0) {
		struct ts t = {0, 300 * MS}, left = {-1, -1};
		r = sys(__NR_nanosleep, &t, &left);
	} else {
		struct ts t = {0, 0};
		long target = t0 + 300 * MS;
		t.sec = target / 1000000000L;
		t.nsec = target % 1000000000L;
		r = sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &t, 0);
	}
	long slept = now_ns() - t0;
	if (r != 0)
		return 10;
	if (slept < 300 * MS)
		return 11;
	if (slept > 10000 * MS)
		return 12;
	return 0;
}

/* A sleep stopped and continued is resumed, not cut short. */
static void stopped_sleep(long kind)
{
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit_group, sleeper((void *)kind));
	CHECK(pid > 0, "fork %ld", pid);
	sleep_ns(50 * MS);
	CHECK_RET(sys(__NR_kill, pid, SIGSTOP), 0);
	int st = 0;
	CHECK_RET(sys(__NR_wait4, pid, &st, WUNTRACED, 0), pid);
	CHECK(wifstopped(st), "child not stopped: %#x", st);
	sleep_ns(30 * MS);
	CHECK_RET(sys(__NR_kill, pid, SIGCONT), 0);
	CHECK_RET(sys(__NR_wait4, pid, &st, 0, 0), pid);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "%s sleep after stop/continue: status %#x",
	      kind ? "absolute clock_nanosleep" : "nanosleep", st);
}

static void sleeps(void)
{
	stopped_sleep(0);
	stopped_sleep(1);

	// A handled signal ends a relative sleep with EINTR and the time left.
	usr1_hits = 0;
	rt_sigaction(SIGUSR1, on_usr1, SA_SIGINFO);
	int id = -1;
	struct sigev ev = {};
	ev.notify = SIGEV_SIGNAL;
	ev.signo = SIGUSR1;
	CHECK_RET(timer_create(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_RET(timer_settime(id, 0, 20 * MS, 0), 0);
	struct ts t = {1, 0}, left = {-1, -1};
	CHECK_RET(sys(__NR_nanosleep, &t, &left), -EINTR);
	CHECK(usr1_hits == 1 && left.sec == 0 && left.nsec > 500 * MS, "left %ld.%09ld, hits %d", left.sec,
	      left.nsec, usr1_hits);
	// Even with SA_RESTART: the sleep reports what was left instead.
	rt_sigaction(SIGUSR1, on_usr1, SA_SIGINFO | SA_RESTART);
	CHECK_RET(timer_settime(id, 0, 20 * MS, 0), 0);
	CHECK_RET(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &t, &left), -EINTR);
	CHECK(usr1_hits == 2, "hits %d", usr1_hits);
	CHECK_RET(sys(__NR_timer_delete, id), 0);
	CHECK_RET(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, &t, 0), -EOPNOTSUPP);
	CHECK_RET(sys(__NR_clock_nanosleep, 10, 0, &t, 0), -EINVAL);
	struct ts bad = {0, 1000000000};
	CHECK_RET(sys(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &bad, 0), -EINVAL);
	// A sleep on the process's CPU clock ends once that much CPU is used.
	struct ts cpu = {0, 1 * MS};
	long r = sys(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &cpu, 0);
	CHECK(r == 0, "an absolute CPU-clock sleep already reached: %ld", r);
}

int main(int, char **, char **)
{
	notification_kinds();
	settings_and_overruns();
	timer_errors();
	cpu_clocks();
	interval_timers();
	time_of_day();
	sleeps();
	return rt_report();
}

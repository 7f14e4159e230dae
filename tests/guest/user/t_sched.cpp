/*
 * Scheduling policy and priority calls: sched_setscheduler/setparam/
 * setattr and their readers, the priority ranges, the round-robin
 * interval, reset-on-fork across fork, getpriority/setpriority over a
 * process, a group and a user, and what an unprivileged process may and
 * may not do within its nice and real-time priority limits.
 */
#include "rt/rt.h"
#include <uapi/kavro/sched.h>

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14

struct rlimit64 {
	unsigned long cur, max;
};

static long setattr(int pid, const void *attr, unsigned flags = 0)
{
	return sys(__NR_sched_setattr, pid, attr, flags);
}

static long getattr(int pid, struct sched_attr *a, unsigned size = sizeof(struct sched_attr))
{
	memset(a, 0, sizeof(*a));
	return sys(__NR_sched_getattr, pid, a, size, 0);
}

static long setsched(int pid, int policy, int prio)
{
	int p = prio;
	return sys(__NR_sched_setscheduler, pid, policy, &p);
}

static struct sched_attr fair(int nice, unsigned long runtime = 0, unsigned long flags = 0)
{
	struct sched_attr a = {};
	a.size = sizeof(a);
	a.sched_policy = SCHED_NORMAL;
	a.sched_nice = nice;
	a.sched_runtime = runtime;
	a.sched_flags = flags;
	return a;
}

static int nice_of(int pid)
{
	return 20 - (int)sys(__NR_getpriority, PRIO_PROCESS, pid);
}

static void back_to_normal(void)
{
	struct sched_attr a = fair(0);
	CHECK_RET(setattr(0, &a), 0);
}

// The ranges: real-time 1..99, every other known policy 0..0.
static void priority_ranges(void)
{
	static const struct {
		int policy;
		long max, min;
	} cases[] = {
		{SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1},	{SCHED_RR, 99, 1},	{SCHED_BATCH, 0, 0},
		{4, -EINVAL, -EINVAL}, {SCHED_IDLE, 0, 0},	{SCHED_DEADLINE, 0, 0}, {7, 0, 0},
		{8, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL},
	};
	for (auto &c : cases) {
		CHECK_RET(sys(__NR_sched_get_priority_max, c.policy), c.max);
		CHECK_RET(sys(__NR_sched_get_priority_min, c.policy), c.min);
	}
}

// Requests refused before anything changes.
static void bad_requests(void)
{
	int prio = 0;
	static const struct {
		int pid, policy, prio;
		long want;
	} cases[] = {
		{0, SCHED_FIFO, 0, -EINVAL},	 {0, SCHED_NORMAL, 1, -EINVAL}, {0, 4, 0, -EINVAL},
		{0, 7, 0, -EINVAL},		 {0, -2, 0, -EINVAL},		  {0, SCHED_FIFO, 100, -EINVAL},
		{0, SCHED_RR, -1, -EINVAL},	 {-1, SCHED_NORMAL, 0, -EINVAL}, {999999, SCHED_NORMAL, 0, -ESRCH},
		{0, SCHED_DEADLINE, 0, -EINVAL},
	};
	for (auto &c : cases) {
		long r = setsched(c.pid, c.policy, c.prio);
		CHECK(r == c.want, "setscheduler(%d, %d, %d): got %ld, want %ld", c.pid, c.policy, c.prio, r, c.want);
	}
	CHECK_RET(sys(__NR_sched_setscheduler, 0, SCHED_NORMAL, 0), -EINVAL);
	CHECK_RET(sys(__NR_sched_setscheduler, 0, SCHED_NORMAL, 16), -EFAULT);
	CHECK_RET(sys(__NR_sched_setparam, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_sched_getparam, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_sched_getparam, 0, 16), -EFAULT);
	CHECK_RET(sys(__NR_sched_getparam, -1, &prio), -EINVAL);
	CHECK_RET(sys(__NR_sched_getscheduler, -1), -EINVAL);
	CHECK_RET(sys(__NR_sched_getscheduler, 999999), -ESRCH);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_NORMAL);

	struct sched_attr a;
	CHECK_RET(sys(__NR_sched_getattr, 0, &a, 47, 0), -EINVAL);
	CHECK_RET(sys(__NR_sched_getattr, 0, &a, 4097, 0), -EINVAL);
	CHECK_RET(sys(__NR_sched_getattr, 0, &a, sizeof(a), 1), -EINVAL);
	CHECK_RET(sys(__NR_sched_getattr, 0, 0, sizeof(a), 0), -EINVAL);
	CHECK_RET(sys(__NR_sched_getattr, 0, 16, sizeof(a), 0), -EFAULT);
	a = fair(0);
	CHECK_RET(setattr(0, &a, 1), -EINVAL);
	CHECK_RET(setattr(-1, &a), -EINVAL);
	CHECK_RET(setattr(0, nullptr), -EINVAL);
	CHECK_RET(setattr(0, (void *)16), -EFAULT);
	a.sched_policy = 0x80000000u;
	CHECK_RET(setattr(0, &a), -EINVAL);
	a = fair(0, 0, 0x80);
	CHECK_RET(setattr(0, &a), -EINVAL);
}

// The size rules of the attribute block, on a page whose tail is the
// caller's: a size the kernel cannot take is answered with its own size.
static void attr_sizes(void)
{
	char *page = (char *)rt_mmap(nullptr, 4096 * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(!is_err(page), "mmap");
	struct sched_attr a = fair(2);
	static const struct {
		unsigned size;
		int poke; // a non-zero byte at this offset, or 0
		long want;
		unsigned size_after;
	} cases[] = {
		{0, 0, 0, 0},	       {48, 0, 0, 48},	   {56, 0, 0, 56},	  {64, 0, 0, 64},
		{64, 60, -E2BIG, 56}, {47, 0, -E2BIG, 56}, {4097, 0, -E2BIG, 56}, {4096, 4095, -E2BIG, 56},
	};
	for (auto &c : cases) {
		memset(page, 0, 4096 * 2);
		memcpy(page, &a, sizeof(a));
		((struct sched_attr *)page)->size = c.size;
		if (c.poke)
			page[c.poke] = 1;
		long r = setattr(0, page);
		unsigned after = ((struct sched_attr *)page)->size;
		CHECK(r == c.want && after == c.size_after, "size %u: got %ld with size %u, want %ld with size %u", c.size,
		      r, after, c.want, c.size_after);
	}
	CHECK(nice_of(0) == 2, "nice %d after the accepted blocks", nice_of(0));

	// The clamp flags: not understood in a version-0 block, not supported
	// in a version-1 one.
	a = fair(0, 0, SCHED_FLAG_UTIL_CLAMP_MIN);
	a.size = SCHED_ATTR_SIZE_VER0;
	CHECK_RET(setattr(0, &a), -EINVAL);
	a.size = SCHED_ATTR_SIZE_VER1;
	CHECK_RET(setattr(0, &a), -EOPNOTSUPP);

	// A reader's block of 48 bytes gets 48 bytes and no more.
	memset(page, 0x5a, 64);
	CHECK_RET(sys(__NR_sched_getattr, 0, page, 48, 0), 0);
	struct sched_attr *g = (struct sched_attr *)page;
	CHECK(g->size == 48 && g->sched_policy == SCHED_NORMAL && g->sched_nice == 2 &&
		      (unsigned char)page[48] == 0x5a,
	      "getattr of 48: size %u policy %u nice %d byte 48 %#x", g->size, g->sched_policy, g->sched_nice,
	      (unsigned char)page[48]);
	// A reader's block that runs into an unmapped page faults.
	sys(__NR_munmap, page + 4096, 4096);
	CHECK_RET(sys(__NR_sched_getattr, 0, page + 4096 - 40, 56, 0), -EFAULT);
	sys(__NR_munmap, page, 4096);
	back_to_normal();
}

// Fair tasks: nice clamped, custom slices clamped and reported, the idle
// policy keeping its nice value.
static void fair_params(void)
{
	struct sched_attr a = fair(-100);
	CHECK_RET(setattr(0, &a), 0);
	CHECK_RET(nice_of(0), -20);
	CHECK_RET(sys(__NR_getpriority, PRIO_PROCESS, 0), 40);

	static const struct {
		unsigned long asked, got;
	} slices[] = {{50000, 100000}, {300000, 300000}, {1000000000, 100000000}};
	for (auto &s : slices) {
		a = fair(0, s.asked);
		CHECK_RET(setattr(0, &a), 0);
		struct sched_attr g;
		CHECK_RET(getattr(0, &g), 0);
		CHECK(g.sched_runtime == s.got && g.size == sizeof(g), "slice %lu: reported %llu", s.asked,
		      g.sched_runtime);
	}
	// The old-style call keeps the custom slice.
	CHECK_RET(setsched(0, SCHED_BATCH, 0), 0);
	struct sched_attr g;
	CHECK_RET(getattr(0, &g), 0);
	CHECK(g.sched_policy == SCHED_BATCH && g.sched_runtime == 100000000, "batch: policy %u slice %llu",
	      g.sched_policy, g.sched_runtime);

	// Keep-policy changes only the parameters; keep-params only the policy.
	a = fair(4, 0, SCHED_FLAG_KEEP_POLICY);
	a.sched_policy = SCHED_FIFO;
	CHECK_RET(setattr(0, &a), 0);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_BATCH);
	CHECK_RET(nice_of(0), 4);
	a = fair(-7, 0, SCHED_FLAG_KEEP_PARAMS);
	a.sched_policy = SCHED_BATCH;
	CHECK_RET(setattr(0, &a), 0);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_BATCH);
	CHECK_RET(nice_of(0), 4);

	// The idle policy keeps the nice value it had; another nice value for
	// it changes nothing.
	CHECK_RET(setsched(0, SCHED_IDLE, 0), 0);
	a = fair(9);
	a.sched_policy = SCHED_IDLE;
	CHECK_RET(setattr(0, &a), 0);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_IDLE);
	CHECK_RET(nice_of(0), 4);
	back_to_normal();
}

static int report_policy(void *)
{
	return (int)sys(__NR_sched_getscheduler, 0);
}

static int report_nice(void *)
{
	return nice_of(0) + 20;
}

// Real-time policies, their readers, the round-robin interval and
// reset-on-fork across a fork.
static void realtime(void)
{
	CHECK_RET(setsched(0, SCHED_FIFO, 10), 0);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_FIFO);
	int prio = -1;
	CHECK_RET(sys(__NR_sched_getparam, 0, &prio), 0);
	CHECK(prio == 10, "getparam: %d", prio);
	struct sched_attr g;
	CHECK_RET(getattr(0, &g), 0);
	CHECK(g.sched_policy == SCHED_FIFO && g.sched_priority == 10 && g.sched_flags == 0, "getattr: %u %u %llu",
	      g.sched_policy, g.sched_priority, g.sched_flags);
	struct {
		long sec, nsec;
	} ts = {-1, -1};
	CHECK_RET(sys(__NR_sched_rr_get_interval, 0, &ts), 0);
	CHECK(ts.sec == 0 && ts.nsec == 0, "FIFO interval %ld.%09ld", ts.sec, ts.nsec);

	// setparam keeps the policy.
	prio = 20;
	CHECK_RET(sys(__NR_sched_setparam, 0, &prio), 0);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_FIFO);
	prio = 0;
	CHECK_RET(sys(__NR_sched_getparam, 0, &prio), 0);
	CHECK(prio == 20, "getparam after setparam: %d", prio);

	CHECK_RET(setsched(0, SCHED_RR | SCHED_RESET_ON_FORK, 5), 0);
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_RR | SCHED_RESET_ON_FORK);
	CHECK_RET(getattr(0, &g), 0);
	CHECK(g.sched_flags == SCHED_FLAG_RESET_ON_FORK, "flags %llu", g.sched_flags);
	CHECK_RET(sys(__NR_sched_rr_get_interval, 0, &ts), 0);
	CHECK(ts.sec == 0 && ts.nsec == 100000000, "RR interval %ld.%09ld", ts.sec, ts.nsec);
	CHECK_RET(sys(__NR_sched_rr_get_interval, 0, 16), -EFAULT);
	CHECK_RET(sys(__NR_sched_rr_get_interval, -1, &ts), -EINVAL);
	// The child starts with the normal policy.
	int st = run_child(report_policy, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == SCHED_NORMAL, "child of a reset-on-fork task: %#x", st);

	// Without reset-on-fork the child inherits the policy.
	CHECK_RET(setsched(0, SCHED_RR, 5), 0);
	st = run_child(report_policy, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == SCHED_RR, "child of a round-robin task: %#x", st);
	back_to_normal();

	// A negative nice value is reset in the child, a positive one kept.
	struct sched_attr a = fair(-5, 0, SCHED_FLAG_RESET_ON_FORK);
	CHECK_RET(setattr(0, &a), 0);
	st = run_child(report_nice, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 20, "nice in the child: %d", wexitstatus(st) - 20);
	a = fair(6);
	CHECK_RET(setattr(0, &a), 0);
	st = run_child(report_nice, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 26, "nice in the child: %d", wexitstatus(st) - 20);
	back_to_normal();
}

// Deadline parameters are checked; valid ones find no bandwidth to admit
// them.
static void deadline(void)
{
	static const struct {
		unsigned long runtime, deadline, period;
		long want;
	} cases[] = {
		{1023, 1000000, 0, -EINVAL},
		{2000000, 1000000, 0, -EINVAL},
		{1000, 1000000, 2000000, -EINVAL},
		{500000, 1000000, 500000, -EINVAL},
		{1024, 99000, 0, -EINVAL},
		{1024, 1000000, 4194305000UL, -EINVAL},
		{1024, 1UL << 63, 0, -EINVAL},
		{0, 0, 0, -EINVAL},
		{1024, 1000000, 0, -EBUSY},
		{500000, 1000000, 2000000, -EBUSY},
	};
	for (auto &c : cases) {
		struct sched_attr a = {};
		a.size = sizeof(a);
		a.sched_policy = SCHED_DEADLINE;
		a.sched_runtime = c.runtime;
		a.sched_deadline = c.deadline;
		a.sched_period = c.period;
		long r = setattr(0, &a);
		CHECK(r == c.want, "deadline %lu/%lu/%lu: got %ld, want %ld", c.runtime, c.deadline, c.period, r, c.want);
	}
	CHECK_RET(sys(__NR_sched_getscheduler, 0), SCHED_NORMAL);
}

static void set_limit(int res, unsigned long cur, unsigned long max = 20)
{
	struct rlimit64 rl = {cur, max};
	CHECK_RET(sys(__NR_prlimit64, 0, res, &rl, 0), 0);
}

// An unprivileged process within its limits: real-time priority limit
// 10, nice limit 20 - 5 = 15 (nice 5 and up).
static int unprivileged(void *)
{
	set_limit(RLIMIT_RTPRIO, 10);
	set_limit(RLIMIT_NICE, 15);
	struct sched_attr a = fair(0, 0, SCHED_FLAG_RESET_ON_FORK);
	CHECK_RET(setattr(0, &a), 0);
	CHECK_RET(sys(__NR_setresuid, 1000, 1000, 1000), 0);

	// Clearing reset-on-fork needs privilege; setting it again does not.
	a = fair(0);
	CHECK_RET(setattr(0, &a), -EPERM);
	a = fair(0, 0, SCHED_FLAG_RESET_ON_FORK);
	CHECK_RET(setattr(0, &a), 0);

	CHECK_RET(setsched(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 11), -EPERM);
	CHECK_RET(setsched(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 5), 0);
	CHECK_RET(setsched(0, SCHED_FIFO | SCHED_RESET_ON_FORK, 10), 0);
	CHECK_RET(setsched(0, SCHED_RR | SCHED_RESET_ON_FORK, 11), -EPERM);
	a = fair(0, 0, SCHED_FLAG_RESET_ON_FORK);
	CHECK_RET(setattr(0, &a), 0);

	// Nice: lowering is allowed down to the limit's nice 5, from above.
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, 0, 8), 0);
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, 0, 4), -EACCES);
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, 0, 5), 0);
	CHECK_RET(nice_of(0), 5);
	a = fair(4, 0, SCHED_FLAG_RESET_ON_FORK);
	CHECK_RET(setattr(0, &a), -EPERM);
	set_limit(RLIMIT_NICE, 0);
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, 0, -30), -EACCES);
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, 0, 40), 0);
	CHECK_RET(nice_of(0), 19);

	// The idle policy cannot be left without a nice limit that allows the
	// current nice value.
	a = fair(19, 0, SCHED_FLAG_RESET_ON_FORK);
	a.sched_policy = SCHED_IDLE;
	CHECK_RET(setattr(0, &a), 0);
	a.sched_policy = SCHED_BATCH;
	CHECK_RET(setattr(0, &a), -EPERM);
	set_limit(RLIMIT_NICE, 1);
	CHECK_RET(setattr(0, &a), 0);

	// Deadline always needs privilege; another user's process is out of
	// reach.
	a = {};
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	a.sched_runtime = 1024;
	a.sched_deadline = 1000000;
	CHECK_RET(setattr(0, &a), -EPERM);
	CHECK_RET(setsched(1, SCHED_NORMAL, 0), -EPERM);
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, 1, 10), -EPERM);
	CHECK_RET(sys(__NR_sched_getscheduler, 1), SCHED_NORMAL);
	return rt_failures;
}

struct pipes {
	int ready[2], go[2];
};

// A child that becomes user 4321, says so, and waits to be let go; it
// ends with its nice value + 20.
static int user_child(void *arg)
{
	auto *p = (struct pipes *)arg;
	char c = 1;
	sys(__NR_setresuid, 4321, 4321, 4321);
	sys(__NR_write, p->ready[1], &c, 1);
	sys(__NR_read, p->go[0], &c, 1);
	return nice_of(0) + 20;
}

// setpriority and getpriority over a process group and a user.
static void groups_and_users(void)
{
	CHECK_RET(sys(__NR_setpriority, 3, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_getpriority, -1, 0), -EINVAL);
	CHECK_RET(sys(__NR_getpriority, PRIO_PROCESS, 999999), -ESRCH);
	CHECK_RET(sys(__NR_setpriority, PRIO_USER, 4321, 1), -ESRCH);
	CHECK_RET(sys(__NR_getpriority, PRIO_USER, 4321), -ESRCH);
	CHECK_RET(sys(__NR_getpriority, PRIO_PGRP, 999999), -ESRCH);

	// Two children of user 4321 in a group of their own.
	struct pipes p;
	CHECK_RET(sys(__NR_pipe, p.ready), 0);
	CHECK_RET(sys(__NR_pipe, p.go), 0);
	long kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = sys(__NR_fork);
		if (kids[i] == 0)
			sys(__NR_exit_group, user_child(&p));
		CHECK_RET(sys(__NR_setpgid, kids[i], kids[0]), 0);
	}
	char c[2];
	CHECK_RET(sys(__NR_read, p.ready[0], c, 1), 1);
	CHECK_RET(sys(__NR_read, p.ready[0], c, 1), 1);
	CHECK_RET(sys(__NR_setpriority, PRIO_PGRP, kids[0], 7), 0);
	CHECK_RET(nice_of(kids[1]), 7);
	CHECK_RET(sys(__NR_setpriority, PRIO_PROCESS, kids[1], 3), 0);
	// A group's or a user's value is the highest priority among them.
	CHECK_RET(sys(__NR_getpriority, PRIO_PGRP, kids[0]), 20 - 3);
	CHECK_RET(sys(__NR_getpriority, PRIO_USER, 4321), 20 - 3);
	CHECK_RET(nice_of(0), 0);
	CHECK_RET(sys(__NR_setpriority, PRIO_USER, 4321, -2), 0);
	CHECK_RET(nice_of(kids[0]), -2);
	CHECK_RET(nice_of(0), 0);
	c[0] = c[1] = 1;
	sys(__NR_write, p.go[1], c, 2);
	for (int i = 0; i < 2; i++) {
		int st = 0;
		sys(__NR_wait4, kids[i], &st, 0, 0);
		CHECK(wifexited(st) && wexitstatus(st) == 18, "child %d ended with nice %d", i, wexitstatus(st) - 20);
	}
	for (int i = 0; i < 2; i++) {
		sys(__NR_close, p.ready[i]);
		sys(__NR_close, p.go[i]);
	}
}

// ---- The real-time settings under /proc/sys/kernel ----

#define O_RDONLY_ 0
#define O_WRONLY_ 1
#define SIGXCPU_ 24
#define RLIMIT_RTTIME 15
#define CLOCK_MONOTONIC_ 1

static long read_setting(const char *name, char *buf, size_t size)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	long fd = sys(__NR_open, path, O_RDONLY_, 0);
	if (fd < 0)
		return fd;
	long n = sys(__NR_read, fd, buf, size - 1);
	sys(__NR_close, fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static long write_setting(const char *name, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	long fd = sys(__NR_open, path, O_WRONLY_, 0);
	if (fd < 0)
		return fd;
	long n = sys(__NR_write, fd, text, strlen(text));
	sys(__NR_close, fd);
	return n;
}

static void expect_setting(const char *name, const char *want, const char *when)
{
	char buf[64];
	long n = read_setting(name, buf, sizeof(buf));
	CHECK(n > 0 && strcmp(buf, want) == 0, "%s %s: \"%s\" (%ld), want \"%s\"", name, when, n > 0 ? buf : "",
	      n, want);
}

// The limit on real-time bandwidth: the runtime may not exceed the period
// (either way round), -1 lifts the limit, a refused write changes nothing.
static void rt_limit_settings(void)
{
	expect_setting("sched_rt_period_us", "1000000\n", "at boot");
	expect_setting("sched_rt_runtime_us", "950000\n", "at boot");
	expect_setting("sched_rr_timeslice_ms", "100\n", "at boot");

	static const struct {
		const char *file, *text;
		bool ok;
		const char *period, *runtime; // afterwards
	} cases[] = {
		{"sched_rt_runtime_us", "1000001", false, "1000000\n", "950000\n"},
		{"sched_rt_period_us", "0", false, "1000000\n", "950000\n"},
		{"sched_rt_runtime_us", "-2", false, "1000000\n", "950000\n"},
		{"sched_rt_runtime_us", "-1", true, "1000000\n", "-1\n"},
		{"sched_rt_period_us", "500000", true, "500000\n", "-1\n"},
		{"sched_rt_runtime_us", "500000", true, "500000\n", "500000\n"},
		{"sched_rt_period_us", "400000", false, "500000\n", "500000\n"},
		{"sched_rt_runtime_us", "600000", false, "500000\n", "500000\n"},
		{"sched_rt_period_us", "1000000", true, "1000000\n", "500000\n"},
		{"sched_rt_runtime_us", "950000", true, "1000000\n", "950000\n"},
	};
	for (auto &c : cases) {
		long r = write_setting(c.file, c.text);
		if (c.ok)
			CHECK(r == (long)strlen(c.text), "%s <- %s: %ld", c.file, c.text, r);
		else
			CHECK(r == -EINVAL, "%s <- %s: %ld, want -EINVAL", c.file, c.text, r);
		expect_setting("sched_rt_period_us", c.period, c.text);
		expect_setting("sched_rt_runtime_us", c.runtime, c.text);
	}

	// The round-robin slice: in milliseconds, rounded up to whole ticks;
	// zero or less restores 100 ms.
	struct {
		long sec, nsec;
	} ts;
	CHECK_RET(setsched(0, SCHED_RR, 1), 0);
	CHECK(write_setting("sched_rr_timeslice_ms", "1") == 1, "slice 1 ms refused");
	CHECK_RET(sys(__NR_sched_rr_get_interval, 0, &ts), 0);
	CHECK(ts.sec == 0 && ts.nsec == 4000000, "a 1 ms slice is one 4 ms tick: %ld.%09ld", ts.sec, ts.nsec);
	CHECK(write_setting("sched_rr_timeslice_ms", "0") == 1, "slice 0 refused");
	expect_setting("sched_rr_timeslice_ms", "100\n", "after writing 0");
	CHECK_RET(sys(__NR_sched_rr_get_interval, 0, &ts), 0);
	CHECK(ts.sec == 0 && ts.nsec == 100000000, "the default slice: %ld.%09ld", ts.sec, ts.nsec);
	back_to_normal();
}

// ---- RLIMIT_RTTIME ----

static volatile int xcpu_seen;

static void on_xcpu(int, void *, void *)
{
	xcpu_seen = xcpu_seen + 1;
}

static long monotonic_ms(void)
{
	struct {
		long sec, nsec;
	} ts = {};
	sys(__NR_clock_gettime, CLOCK_MONOTONIC_, &ts);
	return ts.sec * 1000 + ts.nsec / 1000000;
}

// Spins as a real-time task for at most ms milliseconds (or until a
// SIGXCPU), sleeping 1 ms after each stretch of stretch_ms when that is
// not 0. Exit status: 0 with a SIGXCPU, 1 without.
struct Spin {
	long ms, stretch_ms;
};

static int spin_realtime(void *arg)
{
	const Spin *sp = (const Spin *)arg;
	rt_sigaction(SIGXCPU_, on_xcpu, 0);
	// 40 ms of real-time run without sleeping, at most 2 s.
	set_limit(RLIMIT_RTTIME, 40000, 2000000);
	if (setsched(0, SCHED_FIFO, 1) != 0)
		return 3;
	long start = monotonic_ms(), stretch = start;
	while (!xcpu_seen && monotonic_ms() - start < sp->ms) {
		if (sp->stretch_ms && monotonic_ms() - stretch >= sp->stretch_ms) {
			struct {
				long sec, nsec;
			} nap = {0, 1000000};
			sys(__NR_nanosleep, &nap, 0);
			stretch = monotonic_ms();
		}
	}
	if (!xcpu_seen)
		return 1;
	// The signal repeats a second later: the soft limit moved on.
	struct rlimit64 rl = {};
	sys(__NR_prlimit64, 0, RLIMIT_RTTIME, 0, &rl);
	return rl.cur == 1040000 && rl.max == 2000000 ? 0 : 2;
}

static void rt_time_limit(void)
{
	Spin forever = {20000, 0};
	int st = run_child(spin_realtime, &forever);
	CHECK(wifexited(st) && wexitstatus(st) == 0,
	      "a real-time spinner past its RLIMIT_RTTIME: status %#x (exit 1: no SIGXCPU in 20 s, 2: soft limit "
	      "not raised, killed by 9: only the hard limit acted)",
	      st);
	// Sleeping restarts the count: stretches of 8 ms never reach 40 ms.
	Spin napping = {300, 8};
	st = run_child(spin_realtime, &napping);
	CHECK(wifexited(st) && wexitstatus(st) == 1, "a real-time task that sleeps every 8 ms: status %#x", st);
}

int main(int, char **, char **)
{
	priority_ranges();
	bad_requests();
	attr_sizes();
	fair_params();
	realtime();
	deadline();
	int st = run_child(unprivileged, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "unprivileged: %d checks failed (status %#x)", wexitstatus(st),
	      st);
	groups_and_users();
	rt_limit_settings();
	rt_time_limit();
	return rt_report();
}

/*
 * Processes: fork and exit codes, wait4 and waitid status words, WNOHANG,
 * ECHILD, copy-on-write after fork, vfork, process groups and sessions,
 * and the identity calls.
 */
#include "rt/rt.h"

static int exit_with(void *arg)
{
	return (int)(long)arg;
}

static int die_by_signal(void *arg)
{
	sys(__NR_kill, sys(__NR_getpid), (long)arg);
	for (;;)
		sys(__NR_sched_yield);
}

static void exit_codes(void)
{
	static const int codes[] = {0, 1, 42, 255};
	for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); i++) {
		int st = run_child(exit_with, (void *)(long)codes[i]);
		CHECK(wifexited(st) && wexitstatus(st) == codes[i], "exit(%d) gave status %#x", codes[i], st);
	}
	// exit_group keeps only the low byte.
	int st = run_child(exit_with, (void *)(long)0x1234);
	CHECK(wifexited(st) && wexitstatus(st) == 0x34, "exit(0x1234) gave status %#x", st);

	static const int sigs[] = {SIGKILL, SIGTERM, SIGUSR1};
	for (unsigned i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		st = run_child(die_by_signal, (void *)(long)sigs[i]);
		CHECK(wifsignaled(st) && wtermsig(st) == sigs[i], "signal %d gave status %#x", sigs[i], st);
	}
}

static void wait_cases(void)
{
	int st;
	CHECK_RET(sys(__NR_wait4, -1, &st, WNOHANG, 0), -ECHILD);
	CHECK_RET(sys(__NR_wait4, 99999, &st, 0, 0), -ECHILD);
	CHECK_RET(sys(__NR_wait4, -1, &st, 0x4000, 0), -EINVAL);

	// A child blocked on a pipe is not reported under WNOHANG.
	int fds[2];
	CHECK_RET(sys(__NR_pipe, fds), 0);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		char c;
		sys(__NR_read, fds[0], &c, 1);
		sys(__NR_exit_group, c);
	}
	CHECK_RET(sys(__NR_wait4, pid, &st, WNOHANG, 0), 0);
	char c = 7;
	sys(__NR_write, fds[1], &c, 1);

	// waitid with WNOWAIT leaves the zombie for a second wait.
	struct ksiginfo si;
	memset(&si, 0, sizeof(si));
	CHECK_RET(sys(__NR_waitid, P_PID, pid, &si, WEXITED | WNOWAIT, 0), 0);
	CHECK(si.si_signo == SIGCHLD && si.si_code == CLD_EXITED && si.kill.pid == pid &&
		      si.kill.status == 7,
	      "waitid: signo %d code %d pid %d status %d", si.si_signo, si.si_code, si.kill.pid,
	      si.kill.status);
	st = 0;
	CHECK_RET(sys(__NR_wait4, pid, &st, 0, 0), pid);
	CHECK(wifexited(st) && wexitstatus(st) == 7, "status %#x", st);
	CHECK_RET(sys(__NR_wait4, pid, &st, 0, 0), -ECHILD);
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);

	// waitid rejects an empty option set and unknown id types.
	CHECK_RET(sys(__NR_waitid, P_ALL, 0, &si, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_waitid, 7, 0, &si, WEXITED, 0), -EINVAL);

	// A killed child: CLD_KILLED with the signal.
	pid = sys(__NR_fork);
	if (pid == 0)
		die_by_signal((void *)(long)SIGKILL);
	memset(&si, 0, sizeof(si));
	CHECK_RET(sys(__NR_waitid, P_PID, pid, &si, WEXITED, 0), 0);
	CHECK(si.si_code == CLD_KILLED && si.kill.status == SIGKILL, "code %d status %d", si.si_code,
	      si.kill.status);
}

static int global_value = 1;

static void copy_on_write(void)
{
	static char big[3 * 4096];
	memset(big, 'p', sizeof(big));
	int local = 10;
	char *anon = (char *)rt_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(!is_err(anon), "mmap: %ld", (long)anon);
	if (is_err(anon))
		return;
	anon[0] = 'a';
	anon[4096] = 'b';

	int fds[2];
	sys(__NR_pipe, fds);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		global_value = 2;
		local = 20;
		memset(big, 'c', sizeof(big));
		anon[0] = 'x';
		char ok = 1;
		sys(__NR_write, fds[1], &ok, 1);
		sys(__NR_exit_group, (global_value == 2 && local == 20 && big[8191] == 'c' && anon[0] == 'x' &&
				      anon[4096] == 'b') ? 0 : 1);
	}
	char c;
	sys(__NR_read, fds[0], &c, 1);
	int st = 0;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "the child did not see its own writes: %#x", st);
	CHECK(global_value == 1 && local == 10 && big[0] == 'p' && big[8191] == 'p' && anon[0] == 'a',
	      "the parent saw the child's writes: %d %d %c %c", global_value, local, big[0], anon[0]);
	// The parent's later writes stay its own too.
	anon[4096] = 'z';
	CHECK(anon[4096] == 'z', "write after fork lost");
	sys(__NR_munmap, anon, 8192);
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);
}

static volatile int vfork_marker;

static void vfork_shares_memory(void)
{
	vfork_marker = 0;
	long pid;
	// The child runs in the parent's memory until it exits.
	asm volatile("" ::: "memory");
	pid = sys(__NR_vfork);
	if (pid == 0) {
		vfork_marker = 5;
		sys(__NR_exit, 3);
	}
	CHECK(vfork_marker == 5, "the vfork child's write is not visible: %d", vfork_marker);
	int st = 0;
	CHECK_RET(sys(__NR_wait4, pid, &st, 0, 0), pid);
	CHECK(wifexited(st) && wexitstatus(st) == 3, "status %#x", st);
}

static void groups_and_sessions(void)
{
	long pid = sys(__NR_getpid);
	long pgid = sys(__NR_getpgid, 0);
	long sid = sys(__NR_getsid, 0);
	CHECK(pgid > 0 && sid > 0, "pgid %ld sid %ld", pgid, sid);
	CHECK_RET(sys(__NR_getpgrp), pgid);
	CHECK_RET(sys(__NR_getpgid, 99999), -ESRCH);
	CHECK_RET(sys(__NR_setpgid, 0, -1), -EINVAL);

	int fds[2];
	sys(__NR_pipe, fds);
	long child = sys(__NR_fork);
	if (child == 0) {
		// A new session: the child leads it and its own group.
		long s = sys(__NR_setsid);
		long me = sys(__NR_getpid);
		int bad = (s != me) + (sys(__NR_getsid, 0) != me) + (sys(__NR_getpgrp) != me);
		// A session leader cannot start another, nor move groups.
		bad += sys(__NR_setsid) != -EPERM;
		bad += sys(__NR_setpgid, 0, 0) != -EPERM;
		char c = (char)bad;
		sys(__NR_write, fds[1], &c, 1);
		for (;;)
			sys(__NR_pause);
	}
	char c = 1;
	sys(__NR_read, fds[0], &c, 1);
	CHECK(c == 0, "%d session checks failed in the child", c);
	CHECK_RET(sys(__NR_getsid, child), child);
	// The child left our session: we cannot move it into our group.
	CHECK_RET(sys(__NR_setpgid, child, pgid), -EPERM);
	// Signalling its group reaches it.
	CHECK_RET(sys(__NR_kill, -child, SIGTERM), 0);
	int st = 0;
	sys(__NR_wait4, child, &st, 0, 0);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGTERM, "status %#x", st);
	CHECK_RET(sys(__NR_kill, -child, SIGTERM), -ESRCH);

	// A child moved into a group of its own by its parent.
	child = sys(__NR_fork);
	if (child == 0) {
		for (;;)
			sys(__NR_pause);
	}
	CHECK_RET(sys(__NR_setpgid, child, child), 0);
	CHECK_RET(sys(__NR_getpgid, child), child);
	CHECK_RET(sys(__NR_kill, -child, SIGKILL), 0);
	sys(__NR_wait4, child, &st, 0, 0);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGKILL, "status %#x", st);
	CHECK_RET(sys(__NR_getpid), pid);
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);
}

static int drop_identity(void *)
{
	int bad = 0;
	bad += sys(__NR_setresgid, 100, 100, 100) != 0;
	bad += sys(__NR_setresuid, 1000, 1000, 1000) != 0;
	bad += sys(__NR_getuid) != 1000 || sys(__NR_geteuid) != 1000;
	bad += sys(__NR_getgid) != 100 || sys(__NR_getegid) != 100;
	// No way back without the capability.
	bad += sys(__NR_setuid, 0) != -EPERM;
	bad += sys(__NR_setresuid, 0, -1, -1) != -EPERM;
	bad += sys(__NR_sethostname, "x", 1) != -EPERM;
	// Signals to processes of another user are refused.
	bad += sys(__NR_kill, 1, 0) != -EPERM;
	unsigned int r, e, s;
	bad += sys(__NR_getresuid, &r, &e, &s) != 0 || r != 1000 || e != 1000 || s != 1000;
	return bad;
}

static void identities(void)
{
	CHECK_RET(sys(__NR_getuid), 0);
	CHECK_RET(sys(__NR_geteuid), 0);
	int st = run_child(drop_identity, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "%d identity checks failed", wexitstatus(st));
	CHECK_RET(sys(__NR_getresuid, 0, 0, 0), -EFAULT);
	CHECK_RET(sys(__NR_getppid) > 0, 1);
}

struct utsname_u {
	char f[6][65];
};

struct rlimit_u {
	unsigned long cur, max;
};

static void system_information(void)
{
	struct utsname_u u;
	CHECK_RET(sys(__NR_uname, &u), 0);
	CHECK(strcmp(u.f[0], "Kavro") == 0, "sysname %s", u.f[0]);
	CHECK(strcmp(u.f[4], "x86_64") == 0, "machine %s", u.f[4]);

	char name[65];
	memset(name, 'h', 64);
	CHECK_RET(sys(__NR_sethostname, name, 64), 0);
	CHECK_RET(sys(__NR_sethostname, name, 65), -EINVAL);
	CHECK_RET(sys(__NR_sethostname, name, -1), -EINVAL);
	CHECK_RET(sys(__NR_uname, &u), 0);
	CHECK(strlen(u.f[1]) == 64, "nodename length %lu", strlen(u.f[1]));
	CHECK_RET(sys(__NR_sethostname, "kavro", 5), 0);

	struct rlimit_u rl, old;
	CHECK_RET(sys(__NR_getrlimit, 7 /* NOFILE */, &old), 0);
	rl.cur = 32;
	rl.max = old.max;
	CHECK_RET(sys(__NR_setrlimit, 7, &rl), 0);
	CHECK_RET(sys(__NR_getrlimit, 7, &rl), 0);
	CHECK(rl.cur == 32, "NOFILE soft limit %lu", rl.cur);
	rl.cur = rl.max + 1;
	CHECK_RET(sys(__NR_setrlimit, 7, &rl), -EINVAL);
	CHECK_RET(sys(__NR_setrlimit, 7, &old), 0);
	CHECK_RET(sys(__NR_getrlimit, 99, &rl), -EINVAL);
	CHECK_RET(sys(__NR_prlimit64, 0, 3 /* STACK */, 0, &rl), 0);
	CHECK(rl.cur > 0, "stack limit %lu", rl.cur);

	long t[4];
	CHECK(sys(__NR_times, t) >= 0, "times failed");
	struct {
		long uptime;
		unsigned long loads[3];
		unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
		unsigned short procs, pad;
		unsigned long totalhigh, freehigh;
		unsigned int mem_unit;
		char pad2[8];
	} si;
	CHECK_RET(sys(__NR_sysinfo, &si), 0);
	CHECK(si.procs >= 2 && si.totalram > 0 && si.mem_unit > 0, "procs %u totalram %lu", si.procs,
	      si.totalram);
}

struct rusage_k {
	long utime_sec, utime_usec, stime_sec, stime_usec;
	long rest[14];
};

static long cpu_us(const struct rusage_k &r)
{
	return (r.utime_sec + r.stime_sec) * 1000000 + r.utime_usec + r.stime_usec;
}

// wait4 reports the child's own time and that of the children it
// collected, as getrusage(RUSAGE_CHILDREN) then does for the parent.
static void wait_reports_collected_time(void)
{
	long child = sys(__NR_fork);
	if (child == 0) {
		long grandchild = sys(__NR_fork);
		if (grandchild == 0) {
			// Spin until this process has used 150 ms of CPU time.
			struct rusage_k self = {};
			while (sys(__NR_getrusage, 0, &self) == 0 && cpu_us(self) < 150000)
				;
			sys(__NR_exit_group, 0);
		}
		sys(__NR_wait4, grandchild, 0, 0, 0);
		sys(__NR_exit_group, 0);
	}
	struct rusage_k r = {}, children = {};
	int st = -1;
	CHECK_RET(sys(__NR_wait4, child, &st, 0, &r), child);
	CHECK(cpu_us(r) >= 150000, "wait4 reports %ld us: the grandchild's 150 ms are missing", cpu_us(r));
	CHECK_RET(sys(__NR_getrusage, -1, &children), 0);
	CHECK(cpu_us(children) >= cpu_us(r), "children's time %ld us below the reaped child's %ld us",
	      cpu_us(children), cpu_us(r));
}

int main(int argc, char **argv, char **envp)
{
	exit_codes();
	wait_cases();
	wait_reports_collected_time();
	copy_on_write();
	vfork_shares_memory();
	groups_and_sessions();
	identities();
	system_information();
	return rt_report();
}

/*
 * Process descriptors: pidfd_open and its refusals, poll readable once
 * the process has exited and hung up once it is reaped, waitid on a
 * descriptor (blocking and not), signals sent through one with and
 * without a caller's record, descriptors taken from another process with
 * pidfd_getfd, and descriptors made by clone3 and clone with CLONE_PIDFD.
 */
#include "rt/rt.h"
#include <uapi/kavro/pidfd.h>

#define P_PIDFD 3
#define CLONE_PIDFD 0x00001000UL
#define CLONE_DETACHED 0x00400000UL
#define SI_QUEUE (-1)
#define POLLIN 0x1
#define POLLHUP 0x10

struct pollfd_u {
	int fd;
	short events;
	short revents;
};

struct clone_args_u {
	unsigned long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
		set_tid_size, cgroup;
};

static short poll_one(int fd, int timeout_ms)
{
	struct pollfd_u p = {fd, POLLIN, 0};
	long r = sys(__NR_poll, &p, 1, timeout_ms);
	return r < 0 ? (short)r : p.revents;
}

// A child that waits for one byte on the pipe and exits with it.
static long child_on_pipe(int fds[2])
{
	CHECK_RET(sys(__NR_pipe, fds), 0);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		char c = 0;
		sys(__NR_read, fds[0], &c, 1);
		sys(__NR_exit_group, c);
	}
	return pid;
}

static void release(int fds[2], char code)
{
	sys(__NR_write, fds[1], &code, 1);
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);
}

static volatile int thread_may_end;

static int short_thread(void *)
{
	while (!thread_may_end)
		sys(__NR_sched_yield);
	sys(__NR_exit, 0);
	return 0;
}

static void open_refusals(void)
{
	CHECK_RET(sys(__NR_pidfd_open, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_pidfd_open, -1, 0), -EINVAL);
	CHECK_RET(sys(__NR_pidfd_open, 999999, 0), -ESRCH);
	CHECK_RET(sys(__NR_pidfd_open, sys(__NR_getpid), 1), -EINVAL);
	CHECK_RET(sys(__NR_pidfd_open, sys(__NR_getpid), O_CLOEXEC), -EINVAL);

	long fd = sys(__NR_pidfd_open, sys(__NR_getpid), 0);
	CHECK(fd >= 0, "pidfd_open of itself: %ld", fd);
	CHECK_RET(sys(__NR_fcntl, fd, F_GETFD), FD_CLOEXEC);
	CHECK_RET(poll_one((int)fd, 0), 0);
	sys(__NR_close, fd);

	// A thread that is not the leader needs the thread flag.
	static char stack[16384] __attribute__((aligned(16)));
	int tid = 0;
	long r = rt_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_PARENT_SETTID,
			  stack + sizeof(stack), &tid, nullptr, 0, short_thread, nullptr);
	CHECK(r > 0, "thread: %ld", r);
	CHECK_RET(sys(__NR_pidfd_open, r, 0), -EINVAL);
	fd = sys(__NR_pidfd_open, r, PIDFD_THREAD);
	CHECK(fd >= 0, "pidfd_open of a thread with the thread flag: %ld", fd);
	CHECK_RET(poll_one((int)fd, 0), 0);
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, 0, 0, 0), 0);
	// Readable once the thread alone has ended.
	thread_may_end = 1;
	short ev = poll_one((int)fd, 5000);
	CHECK(ev > 0 && (ev & POLLIN), "thread descriptor after the thread ended: %d", ev);
	sys(__NR_close, fd);
}

// Poll and waitid through a descriptor.
static void poll_and_wait(void)
{
	int fds[2];
	long pid = child_on_pipe(fds);
	long fd = sys(__NR_pidfd_open, pid, 0);
	long nfd = sys(__NR_pidfd_open, pid, PIDFD_NONBLOCK);
	CHECK(fd >= 0 && nfd >= 0, "pidfd_open: %ld %ld", fd, nfd);
	CHECK_RET(poll_one((int)fd, 0), 0);
	struct ksiginfo si;
	memset(&si, 0, sizeof(si));
	CHECK_RET(sys(__NR_waitid, P_PIDFD, nfd, &si, WEXITED, 0), -EAGAIN);
	CHECK_RET(sys(__NR_waitid, P_PIDFD, fd, &si, WEXITED | WNOHANG, 0), 0);
	CHECK_RET(sys(__NR_waitid, P_PIDFD, -1, &si, WEXITED, 0), -EINVAL);
	CHECK_RET(sys(__NR_waitid, P_PIDFD, fds[0], &si, WEXITED, 0), -EBADF);
	CHECK_RET(sys(__NR_waitid, P_PIDFD, 999, &si, WEXITED, 0), -EBADF);

	release(fds, 9);
	CHECK_RET(poll_one((int)fd, 5000), POLLIN);
	// Still a zombie: readable, not hung up, and reported once.
	CHECK_RET(poll_one((int)nfd, 0), POLLIN);
	CHECK_RET(sys(__NR_waitid, P_PIDFD, fd, &si, WEXITED, 0), 0);
	CHECK(si.si_code == CLD_EXITED && si.kill.pid == pid && si.kill.status == 9, "waitid: code %d pid %d status %d",
	      si.si_code, si.kill.pid, si.kill.status);
	CHECK_RET(poll_one((int)fd, 0), POLLIN | POLLHUP);
	CHECK_RET(sys(__NR_waitid, P_PIDFD, fd, &si, WEXITED, 0), -ECHILD);
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGTERM, 0, 0), -ESRCH);
	sys(__NR_close, fd);
	sys(__NR_close, nfd);
}

static volatile int got_code, got_value;

static void on_usr1(int, void *info, void *)
{
	struct ksiginfo *si = (struct ksiginfo *)info;
	got_code = si->si_code;
	got_value = (int)((long *)info)[3];
}

// got_code is 99 until the handler ran (set before the fork: the signal
// may come before the child's first instruction).
static int wait_for_usr1(void *)
{
	static const long ten_ms[2] = {0, 10000000};
	for (int i = 0; i < 500 && got_code == 99; i++)
		sys(__NR_nanosleep, ten_ms, 0);
	return got_code == SI_QUEUE && got_value == 1234 ? 0 : 1;
}

// Signals through a descriptor.
static void send_signal(void)
{
	long fd = sys(__NR_pidfd_open, sys(__NR_getpid), 0);
	static const struct {
		int fd_kind; // 0 the descriptor, 1 a pipe, 2 not open
		int sig;
		unsigned flags;
		long want;
	} cases[] = {
		{0, SIGUSR1, 3, -EINVAL},	   {0, SIGUSR1, 6, -EINVAL},  {0, SIGUSR1, 8, -EINVAL},
		{1, SIGUSR1, 0, -EBADF},	   {2, SIGUSR1, 0, -EBADF},   {0, 65, 0, -EINVAL},
		{0, 0, 0, 0},			   {0, 0, PIDFD_SIGNAL_THREAD, 0}, {0, 0, PIDFD_SIGNAL_PROCESS_GROUP, 0},
	};
	int p[2];
	CHECK_RET(sys(__NR_pipe, p), 0);
	for (auto &c : cases) {
		long target = c.fd_kind == 0 ? fd : c.fd_kind == 1 ? p[0] : 999;
		long r = sys(__NR_pidfd_send_signal, target, c.sig, 0, c.flags);
		CHECK(r == c.want, "kind %d sig %d flags %u: got %ld, want %ld", c.fd_kind, c.sig, c.flags, r, c.want);
	}
	sys(__NR_close, p[0]);
	sys(__NR_close, p[1]);

	// The caller's record: its number must match, and it may not pose as
	// the kernel to another process.
	struct ksiginfo si;
	memset(&si, 0, sizeof(si));
	si.si_signo = SIGUSR2;
	si.si_code = SI_QUEUE;
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGUSR1, &si, 0), -EINVAL);
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGUSR1, 16, 0), -EFAULT);
	si.si_signo = SIGUSR1;
	((char *)&si)[100] = 1;
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGUSR1, &si, 0), -E2BIG);
	sys(__NR_close, fd);

	CHECK_RET(rt_sigaction(SIGUSR1, on_usr1, SA_SIGINFO), 0);
	got_code = 99;
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit_group, wait_for_usr1(nullptr));
	fd = sys(__NR_pidfd_open, pid, 0);
	memset(&si, 0, sizeof(si));
	si.si_signo = SIGUSR1;
	si.si_code = 0;
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGUSR1, &si, 0), -EPERM);
	si.si_code = SI_QUEUE;
	((long *)&si)[3] = 1234;
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGUSR1, &si, 0), 0);
	int st = 0;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "the child saw code/value of the record: status %#x", st);
	sys(__NR_close, fd);

	// Without a record, a plain kill.
	int fds[2];
	pid = child_on_pipe(fds);
	fd = sys(__NR_pidfd_open, pid, 0);
	CHECK_RET(sys(__NR_pidfd_send_signal, fd, SIGTERM, 0, 0), 0);
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGTERM, "status %#x", st);
	release(fds, 0);
	sys(__NR_close, fd);
}

static int as_other_user(void *arg)
{
	long fd = (long)arg;
	sys(__NR_setresuid, 1000, 1000, 1000);
	// Root's descriptors are out of reach.
	return sys(__NR_pidfd_getfd, fd, 0, 0) == -EPERM ? 0 : 1;
}

// Descriptors taken from another process.
static void getfd(void)
{
	int data[2], ready[2], go[2];
	CHECK_RET(sys(__NR_pipe, data), 0);
	CHECK_RET(sys(__NR_pipe, ready), 0);
	CHECK_RET(sys(__NR_pipe, go), 0);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		char c;
		sys(__NR_write, data[1], "hi", 2);
		sys(__NR_write, ready[1], "r", 1);
		sys(__NR_read, go[0], &c, 1);
		sys(__NR_exit_group, 0);
	}
	char c;
	CHECK_RET(sys(__NR_read, ready[0], &c, 1), 1);
	long fd = sys(__NR_pidfd_open, pid, 0);
	CHECK_RET(sys(__NR_pidfd_getfd, fd, data[0], 1), -EINVAL);
	CHECK_RET(sys(__NR_pidfd_getfd, fd, 999, 0), -EBADF);
	CHECK_RET(sys(__NR_pidfd_getfd, fd, -1, 0), -EBADF);
	CHECK_RET(sys(__NR_pidfd_getfd, data[0], 0, 0), -EBADF);
	// The parent lets go of its own read end: only the copy taken from the
	// child can read what the child wrote.
	sys(__NR_close, data[0]);
	long got = sys(__NR_pidfd_getfd, fd, data[0], 0);
	CHECK(got >= 0, "pidfd_getfd: %ld", got);
	CHECK_RET(sys(__NR_fcntl, got, F_GETFD), FD_CLOEXEC);
	char buf[4] = {};
	CHECK_RET(sys(__NR_read, got, buf, 2), 2);
	CHECK(buf[0] == 'h' && buf[1] == 'i', "read %c%c", buf[0], buf[1]);
	sys(__NR_close, got);

	int st = run_child(as_other_user, (void *)fd);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "another user took root's descriptor: %#x", st);

	sys(__NR_write, go[1], "g", 1);
	sys(__NR_wait4, pid, &st, 0, 0);
	const int fds[] = {data[1], ready[0], ready[1], go[0], go[1], (int)fd};
	for (int f : fds)
		sys(__NR_close, f);
}

// The lowest free descriptor number, which the next new one takes.
static long next_fd(void)
{
	long fd = sys(__NR_dup, 1);
	sys(__NR_close, fd);
	return fd;
}

static void clone_pidfd(void)
{
	struct clone_args_u a;
	memset(&a, 0, sizeof(a));
	int pidfd = -1;
	long expect = next_fd();
	a.flags = CLONE_PIDFD;
	a.pidfd = (unsigned long)&pidfd;
	a.exit_signal = SIGCHLD;
	long pid = sys(__NR_clone3, &a, sizeof(a));
	if (pid == 0) {
		// The child's table was copied before the descriptor was made.
		sys(__NR_exit_group, sys(__NR_fcntl, expect, F_GETFD) == -EBADF ? 7 : 1);
	}
	CHECK(pid > 0 && pidfd == expect, "clone3: pid %ld pidfd %d (expected %ld)", pid, pidfd, expect);
	CHECK_RET(sys(__NR_fcntl, pidfd, F_GETFD), FD_CLOEXEC);
	CHECK_RET(poll_one(pidfd, 5000), POLLIN);
	struct ksiginfo si;
	memset(&si, 0, sizeof(si));
	CHECK_RET(sys(__NR_waitid, P_PIDFD, pidfd, &si, WEXITED, 0), 0);
	CHECK(si.kill.pid == pid && si.kill.status == 7, "waitid: pid %d status %d", si.kill.pid, si.kill.status);
	sys(__NR_close, pidfd);

	// A bad place for the number fails the clone and leaves no process.
	a.pidfd = 16;
	CHECK_RET(sys(__NR_clone3, &a, sizeof(a)), -EFAULT);
	CHECK_RET(sys(__NR_wait4, -1, 0, WNOHANG, 0), -ECHILD);
	CHECK_RET(next_fd(), expect);

	// The old call stores it where the parent's thread id would go, so the
	// two cannot be asked for together; nor can a detached child.
	CHECK_RET(sys(__NR_clone, CLONE_PIDFD | CLONE_PARENT_SETTID | SIGCHLD, 0, &pidfd, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_clone, CLONE_PIDFD | CLONE_DETACHED | SIGCHLD, 0, &pidfd, 0, 0), -EINVAL);
	pidfd = -1;
	pid = sys(__NR_clone, CLONE_PIDFD | SIGCHLD, 0, &pidfd, 0, 0);
	if (pid == 0)
		sys(__NR_exit_group, 5);
	CHECK(pid > 0 && pidfd >= 0, "clone: pid %ld pidfd %d", pid, pidfd);
	memset(&si, 0, sizeof(si));
	CHECK_RET(sys(__NR_waitid, P_PIDFD, pidfd, &si, WEXITED, 0), 0);
	CHECK(si.kill.pid == pid && si.kill.status == 5, "waitid: pid %d status %d", si.kill.pid, si.kill.status);
	sys(__NR_close, pidfd);
}

int main(int, char **, char **)
{
	open_refusals();
	poll_and_wait();
	send_signal();
	getfd();
	clone_pidfd();
	return rt_report();
}

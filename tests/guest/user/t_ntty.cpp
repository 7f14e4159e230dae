/*
 * The terminal line discipline seen through a pseudo-terminal pair: lines
 * in canonical mode with their echo, erase, word-erase, kill and end of
 * file; non-canonical reads by VMIN and VTIME; Ctrl-C and Ctrl-Z turned
 * into SIGINT and SIGTSTP for the foreground job (pending input flushed,
 * the character echoed); data both ways with output processing; poll and
 * select on both ends and on a pipe; the slave's last close seen by the
 * master. Then the memory devices and getrandom from user space.
 */
#include "rt/rt.h"
#include <uapi/kavro/termbits.h>

#define MS_NONE 0UL
#define POLLIN 0x1
#define POLLOUT 0x4
#define POLLHUP 0x10
#define CLOCK_MONOTONIC 1
#define GRND_NONBLOCK 0x1
#define GRND_RANDOM 0x2
#define GRND_INSECURE 0x4

struct timespec_u {
	long sec, nsec;
};

struct pollfd_u {
	int fd;
	short events, revents;
};

static long now_ms(void)
{
	struct timespec_u t;
	sys(__NR_clock_gettime, CLOCK_MONOTONIC, &t);
	return t.sec * 1000 + t.nsec / 1000000;
}

// A wait on a futex word nobody wakes: it ends by its timeout or a signal.
static void sleep_ms(long ms)
{
	static int never;
	struct timespec_u t = {ms / 1000, (ms % 1000) * 1000000};
	sys(__NR_futex, &never, 0 /* FUTEX_WAIT */, 0, &t);
}

static int poll1(int fd, short events, int ms)
{
	struct pollfd_u p = {fd, events, 0};
	long r = sys(__NR_poll, &p, 1, ms);
	return r < 0 ? (int)r : p.revents;
}

// Reads until `want` bytes came or nothing more comes for `ms`: the echo
// and the other side's data arrive through the buffer worker, in pieces.
static long read_for(int fd, char *buf, long want, int ms = 1000)
{
	long got = 0;
	while (got < want && poll1(fd, POLLIN, ms) & POLLIN) {
		long n = sys(__NR_read, fd, buf + got, want - got);
		if (n <= 0)
			return got ? got : n;
		got += n;
	}
	return got;
}

// The master read back exactly `text` (and nothing more came).
#define EXPECT_OUT(fd, text)                                                                    \
	do {                                                                                    \
		char __b[128] = {};                                                             \
		long __n = read_for(fd, __b, sizeof(__b) - 1, 300);                             \
		CHECK(__n == (long)strlen(text) && !memcmp(__b, text, __n), "read %ld: \"%s\"", \
		      __n, __b);                                                                \
	} while (0)

struct pty {
	int master, slave;
};

static bool open_pty(struct pty *p, int slave_flags = O_NOCTTY)
{
	p->master = (int)sys(__NR_open, "/dev/ptmx", O_RDWR | O_NOCTTY, 0);
	if (p->master < 0) {
		printf("  t_ntty: /dev/ptmx: %d\n", p->master);
		return false;
	}
	int zero = 0, n = -1;
	CHECK_RET(sys(__NR_ioctl, p->master, TTYIOC_SET_PTY_LOCK, &zero), 0);
	CHECK_RET(sys(__NR_ioctl, p->master, TTYIOC_GET_PTY_NUMBER, &n), 0);
	char path[32];
	snprintf(path, sizeof(path), "/dev/pts/%d", n);
	p->slave = (int)sys(__NR_open, path, O_RDWR | slave_flags, 0);
	CHECK(p->slave >= 0, "%s: %d", path, p->slave);
	return p->slave >= 0;
}

static void close_pty(struct pty *p)
{
	sys(__NR_close, p->slave);
	sys(__NR_close, p->master);
}

// The slave's modes: the given local flags, output with NL -> CR NL, input
// with CR -> NL, and the given VMIN/VTIME.
static void set_modes(int fd, unsigned int lflag, int vmin = 1, int vtime = 0)
{
	struct termios t;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_TERMIOS, &t), 0);
	t.c_lflag = lflag;
	t.c_iflag = ICRNL;
	t.c_oflag = OPOST | ONLCR;
	t.c_cc[VMIN] = (cc_t)vmin;
	t.c_cc[VTIME] = (cc_t)vtime;
	t.c_cc[VERASE] = 0x7f;
	t.c_cc[VKILL] = 0x15;
	t.c_cc[VWORDERASE] = 0x17;
	t.c_cc[VEOF] = 0x04;
	t.c_cc[VINTR] = 0x03;
	t.c_cc[VSUSP] = 0x1a;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_TERMIOS, &t), 0);
}

static void type(int master, const char *s)
{
	long n = (long)strlen(s);
	CHECK_RET(sys(__NR_write, master, s, n), n);
}

#define CANON_ECHO (ICANON | ECHO | ECHOE | ECHOK | ECHOCONTROL | ECHOKILLERASE | ISIG | IEXTEN)

// Canonical mode: a read returns one line once it is complete, edited by
// erase, word erase and kill, each echoed as the terminal shows it.
static void canonical(void)
{
	struct pty p;
	if (!open_pty(&p))
		return;
	set_modes(p.slave, CANON_ECHO);
	char buf[64] = {};

	// An unfinished line is not there for the reader yet.
	type(p.master, "ab");
	EXPECT_OUT(p.master, "ab");
	CHECK(!(poll1(p.slave, POLLIN, 100) & POLLIN), "an unfinished line polls readable");
	type(p.master, "\x7f" "c\r");
	EXPECT_OUT(p.master, "\b \bc\r\n");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 3);
	CHECK(!memcmp(buf, "ac\n", 3), "erase: read \"%.3s\"", buf);

	// Kill erases the whole line on the screen too (ECHOKE).
	type(p.master, "xyz\x15ok\n");
	EXPECT_OUT(p.master, "xyz\b \b\b \b\b \bok\r\n");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 3);
	CHECK(!memcmp(buf, "ok\n", 3), "kill: read \"%.3s\"", buf);

	type(p.master, "one two\x17three\n");
	CHECK_RET(read_for(p.master, buf, sizeof(buf), 300) > 0, 1);
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 10);
	CHECK(!memcmp(buf, "one three\n", 10), "word erase: read \"%.10s\"", buf);

	// Lines come one per read, even when both are waiting.
	type(p.master, "l1\nl2\n");
	EXPECT_OUT(p.master, "l1\r\nl2\r\n");
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 3);
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 3);
	CHECK(!memcmp(buf, "l2\n", 3), "second line \"%.3s\"", buf);

	// End of file: a partial line without its EOF character; alone, 0.
	type(p.master, "ab\x04");
	EXPECT_OUT(p.master, "ab");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 2);
	type(p.master, "\x04");
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 0);

	// Without ECHO nothing comes back; control characters echo as ^X.
	set_modes(p.slave, ICANON | ISIG);
	type(p.master, "quiet\n");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 6);
	CHECK(!(poll1(p.master, POLLIN, 100) & POLLIN), "echo without ECHO");
	set_modes(p.slave, CANON_ECHO);
	type(p.master, "\x01\n");
	EXPECT_OUT(p.master, "^A\r\n");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 2);
	close_pty(&p);
}

// Non-canonical mode: VMIN characters or the VTIME timer end a read.
static void raw(void)
{
	struct pty p;
	if (!open_pty(&p))
		return;
	char buf[16];

	// VMIN 1: every character at once, no editing, no echo.
	set_modes(p.slave, 0);
	type(p.master, "x\x7f");
	CHECK_RET(read_for(p.slave, buf, 2), 2);
	CHECK(buf[0] == 'x' && buf[1] == 0x7f, "raw bytes %#x %#x", buf[0], buf[1]);
	CHECK(!(poll1(p.master, POLLIN, 100) & POLLIN), "raw mode echoed");

	// VMIN 3, VTIME 0: poll and read wait for three characters.
	set_modes(p.slave, 0, 3, 0);
	type(p.master, "ab");
	CHECK(!(poll1(p.slave, POLLIN, 150) & POLLIN), "two of three characters poll readable");
	type(p.master, "c");
	CHECK(poll1(p.slave, POLLIN, 1000) & POLLIN, "three characters do not poll readable");
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 3);

	// VMIN 0, VTIME 0: a read never waits.
	set_modes(p.slave, 0, 0, 0);
	long t = now_ms();
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 0);
	CHECK(now_ms() - t < 100, "a polling read waited %ld ms", now_ms() - t);

	// VMIN 0, VTIME 2: nothing for 0.2 s ends the read with 0.
	set_modes(p.slave, 0, 0, 2);
	t = now_ms();
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 0);
	long waited = now_ms() - t;
	CHECK(waited >= 150 && waited < 2000, "VTIME 2 waited %ld ms", waited);

	// VMIN 2, VTIME 1: the timer runs from the first character, so one
	// character alone is returned after 0.1 s.
	set_modes(p.slave, 0, 2, 1);
	type(p.master, "q");
	t = now_ms();
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 1);
	CHECK(now_ms() - t < 2000, "the inter-character timer waited %ld ms", now_ms() - t);

	// O_NONBLOCK with nothing there.
	set_modes(p.slave, 0, 1, 0);
	sys(__NR_fcntl, p.slave, 4 /* F_SETFL */, O_NONBLOCK);
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), -EAGAIN);
	close_pty(&p);
}

static int job(void *)
{
	for (;;)
		sleep_ms(1000);
	return 0;
}

// wait4 that gives up after 3 s (and kills the child): a signal that never
// comes fails the check instead of hanging the run.
static int wait_timed(long pid, int options)
{
	int st = 0;
	for (int i = 0; i < 300; i++) {
		long r = sys(__NR_wait4, pid, &st, options | WNOHANG, 0);
		if (r == pid)
			return st;
		sleep_ms(10);
	}
	sys(__NR_kill, pid, SIGKILL);
	sys(__NR_wait4, pid, &st, 0, 0);
	return -1;
}

// Ctrl-C and Ctrl-Z reach the foreground job as signals. The job's group
// has its parent (the session leader) in the same session, so it is not
// orphaned and may be stopped.
static int session(void *)
{
	sys(__NR_setsid);
	struct pty p;
	if (!open_pty(&p, 0))
		return 1;
	set_modes(p.slave, CANON_ECHO);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		sys(__NR_setpgid, 0, 0);
		sys(__NR_exit_group, job(nullptr));
	}
	sys(__NR_setpgid, pid, pid);
	int pgrp = (int)pid;
	CHECK_RET(sys(__NR_ioctl, p.slave, TTYIOC_SET_PGRP, &pgrp), 0);

	type(p.master, "\x1a");
	int st = wait_timed(pid, WUNTRACED);
	CHECK(st != -1 && wifstopped(st) && wstopsig(st) == SIGTSTP, "Ctrl-Z: status %#x", st);
	EXPECT_OUT(p.master, "^Z");
	sys(__NR_kill, pid, SIGCONT);

	// Ctrl-C throws away the unfinished line (no NOFLSH).
	type(p.master, "abc");
	EXPECT_OUT(p.master, "abc");
	type(p.master, "\x03");
	st = wait_timed(pid, 0);
	CHECK(st != -1 && wifsignaled(st) && wtermsig(st) == SIGINT, "Ctrl-C: status %#x", st);
	EXPECT_OUT(p.master, "^C");
	// The leader takes the terminal back, blocking SIGTTOU as shells do.
	unsigned long old;
	rt_sigmask(SIG_BLOCK, 1UL << (SIGTTOU - 1), &old);
	pgrp = (int)sys(__NR_getpid);
	CHECK_RET(sys(__NR_ioctl, p.slave, TTYIOC_SET_PGRP, &pgrp), 0);
	rt_sigmask(SIG_SETMASK, old, nullptr);
	char buf[16] = {};
	type(p.master, "\n");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 1);
	CHECK(buf[0] == '\n', "input before Ctrl-C survived: \"%s\"", buf);
	read_for(p.master, buf, sizeof(buf), 200);

	// Without ISIG it is an ordinary character.
	set_modes(p.slave, ICANON);
	type(p.master, "\x03\n");
	CHECK_RET(read_for(p.slave, buf, sizeof(buf)), 2);
	CHECK(buf[0] == 0x03, "Ctrl-C without ISIG read as %#x", buf[0]);
	// Closing the master hangs up our own controlling terminal.
	rt_sigaction(SIGHUP, (void (*)(int, void *, void *))1 /* SIG_IGN */, 0);
	close_pty(&p);
	return rt_report();
}

// Data both ways, poll and select on both ends, and the slave's last
// close seen by the master.
static void data_and_poll(void)
{
	struct pty p;
	if (!open_pty(&p))
		return;
	set_modes(p.slave, ICANON);
	char buf[32] = {};

	CHECK_RET(poll1(p.master, POLLIN | POLLOUT, 0), POLLOUT);
	CHECK_RET(poll1(p.slave, POLLIN | POLLOUT, 0), POLLOUT);
	type(p.slave, "hello\n");
	CHECK(poll1(p.master, POLLIN, 1000) & POLLIN, "slave output does not poll readable on the master");
	EXPECT_OUT(p.master, "hello\r\n");

	// select: the slave becomes readable when the master sends a line.
	unsigned long rd = 1UL << p.slave;
	long tv[2] = {0, 0};
	CHECK_RET(sys(__NR_select, p.slave + 1, &rd, 0, 0, tv), 0);
	type(p.master, "in\n");
	rd = 1UL << p.slave;
	long tv2[2] = {1, 0};
	CHECK_RET(sys(__NR_select, p.slave + 1, &rd, 0, 0, tv2), 1);
	CHECK(rd == 1UL << p.slave, "select set %#lx", rd);
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 3);

	// A poller sleeping on the slave is woken by data from the master.
	long pid = sys(__NR_fork);
	if (pid == 0) {
		sleep_ms(100);
		type(p.master, "late\n");
		sys(__NR_exit_group, 0);
	}
	long t = now_ms();
	CHECK(poll1(p.slave, POLLIN, 5000) & POLLIN, "a sleeping poller was not woken");
	CHECK(now_ms() - t < 4000, "woken after %ld ms", now_ms() - t);
	sys(__NR_wait4, pid, 0, 0, 0);
	CHECK_RET(sys(__NR_read, p.slave, buf, sizeof(buf)), 5);

	// The slave's last close: the master hangs up and reads fail with EIO.
	sys(__NR_close, p.slave);
	CHECK(poll1(p.master, POLLIN, 1000) & POLLHUP, "the master does not see the hang-up");
	CHECK_RET(sys(__NR_read, p.master, buf, sizeof(buf)), -EIO);
	sys(__NR_close, p.master);

	// A pipe for comparison: readable once written, hang-up when the
	// writer goes.
	int fds[2];
	CHECK_RET(sys(__NR_pipe, fds), 0);
	CHECK_RET(poll1(fds[0], POLLIN, 0), 0);
	sys(__NR_write, fds[1], "x", 1);
	CHECK_RET(poll1(fds[0], POLLIN, 0), POLLIN);
	sys(__NR_close, fds[1]);
	CHECK_RET(poll1(fds[0], POLLIN, 0), POLLIN | POLLHUP);
	sys(__NR_close, fds[0]);
}

static void memory_devices(void)
{
	char buf[64];
	int fd = (int)sys(__NR_open, "/dev/null", O_RDWR, 0);
	CHECK(fd >= 0, "/dev/null: %d", fd);
	CHECK_RET(sys(__NR_read, fd, buf, sizeof(buf)), 0);
	CHECK_RET(sys(__NR_write, fd, buf, sizeof(buf)), sizeof(buf));
	sys(__NR_close, fd);

	fd = (int)sys(__NR_open, "/dev/zero", O_RDWR, 0);
	CHECK(fd >= 0, "/dev/zero: %d", fd);
	memset(buf, 0x5a, sizeof(buf));
	CHECK_RET(sys(__NR_read, fd, buf, sizeof(buf)), sizeof(buf));
	bool zeros = true;
	for (char c : buf)
		zeros = zeros && c == 0;
	CHECK(zeros, "/dev/zero gave non-zero bytes");
	CHECK_RET(sys(__NR_write, fd, buf, 5), 5);
	sys(__NR_close, fd);

	fd = (int)sys(__NR_open, "/dev/full", O_RDWR, 0);
	CHECK(fd >= 0, "/dev/full: %d", fd);
	CHECK_RET(sys(__NR_write, fd, buf, 1), -ENOSPC);
	buf[0] = 1;
	CHECK_RET(sys(__NR_read, fd, buf, 8), 8);
	CHECK(buf[0] == 0, "/dev/full reads %#x", buf[0]);
	sys(__NR_close, fd);
}

// By the time user space runs the pool is ready (the CPU's generator
// credits it at boot), so no flag makes getrandom wait or fail.
static void random_bytes(void)
{
	unsigned char a[32] = {}, b[32] = {};
	CHECK_RET(sys(__NR_getrandom, a, sizeof(a), GRND_NONBLOCK), 32);
	CHECK_RET(sys(__NR_getrandom, b, sizeof(b), GRND_NONBLOCK | GRND_RANDOM), 32);
	CHECK(memcmp(a, b, sizeof(a)), "two reads gave the same bytes");
	CHECK_RET(sys(__NR_getrandom, a, sizeof(a), GRND_INSECURE), 32);
	CHECK_RET(sys(__NR_getrandom, a, 0, GRND_NONBLOCK), 0);
	CHECK_RET(sys(__NR_getrandom, (void *)16, 8, GRND_NONBLOCK), -EFAULT);
	CHECK_RET(sys(__NR_getrandom, a, 8, GRND_INSECURE | GRND_RANDOM), -EINVAL);
	int fd = (int)sys(__NR_open, "/dev/urandom", O_RDONLY, 0);
	CHECK(fd >= 0, "/dev/urandom: %d", fd);
	CHECK_RET(sys(__NR_read, fd, a, sizeof(a)), 32);
	sys(__NR_close, fd);
}

int main(int, char **, char **)
{
	sys(__NR_mkdir, "/dev", 0755);
	long r = sys(__NR_mount, "devtmpfs", "/dev", "devtmpfs", MS_NONE, 0);
	CHECK(r == 0 || r == -EBUSY, "devtmpfs: %ld", r);
	sys(__NR_mkdir, "/dev/pts", 0755);
	CHECK_RET(sys(__NR_mount, "devpts", "/dev/pts", "devpts", MS_NONE, 0), 0);

	canonical();
	raw();
	int st = run_child(session, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "session: status %#x", st);
	data_and_poll();
	memory_devices();
	random_bytes();

	sys(__NR_umount, "/dev/pts", 0);
	return rt_report();
}

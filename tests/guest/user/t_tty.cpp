/*
 * Controlling terminals and job control on pseudo-terminals: a session
 * leader takes the terminal it opens for reading, the session and
 * foreground group ioctls with their errors, background jobs stopped by
 * SIGTTOU and SIGTTIN (or refused when they ignore them or are orphaned),
 * giving the terminal up, stealing it, setsid, the hang-up when the master
 * closes, and SIGHUP to the foreground job when the leader exits. Then the
 * serial line's own ioctls on the console's port.
 */
#include "rt/rt.h"
#include <uapi/kavro/termbits.h>

#define MS_NONE 0UL

struct timespec_u {
	long sec, nsec;
};

// A wait on a futex word nobody wakes: it ends by its timeout or a signal.
static void sleep_ms(long ms)
{
	static int never;
	struct timespec_u t = {ms / 1000, (ms % 1000) * 1000000};
	sys(__NR_futex, &never, 0 /* FUTEX_WAIT */, 0, &t);
}

static long ioctl_int(int fd, unsigned long cmd, int *v)
{
	return sys(__NR_ioctl, fd, cmd, v);
}

static int getpgrp_nr(int fd)
{
	int v = -1;
	long r = ioctl_int(fd, TTYIOC_GET_PGRP, &v);
	return r < 0 ? (int)r : v;
}

static int getsid_nr(int fd)
{
	int v = -1;
	long r = ioctl_int(fd, TTYIOC_GET_SID, &v);
	return r < 0 ? (int)r : v;
}

static long setpgrp_nr(int fd, int pgrp)
{
	return ioctl_int(fd, TTYIOC_SET_PGRP, &pgrp);
}

struct pty {
	int master;
	char slave[32];
};

// A new pair with its slave unlocked; the master never makes a terminal
// controlling.
static bool open_pty(struct pty *p)
{
	p->master = (int)sys(__NR_open, "/dev/ptmx", O_RDWR, 0);
	if (p->master < 0) {
		printf("  t_tty: /dev/ptmx: %d\n", p->master);
		return false;
	}
	int zero = 0, n = -1;
	CHECK_RET(ioctl_int(p->master, TTYIOC_SET_PTY_LOCK, &zero), 0);
	CHECK_RET(ioctl_int(p->master, TTYIOC_GET_PTY_NUMBER, &n), 0);
	snprintf(p->slave, sizeof(p->slave), "/dev/pts/%d", n);
	return true;
}

static void set_lflag(int fd, unsigned int set, unsigned int clear)
{
	struct termios t;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_TERMIOS, &t), 0);
	t.c_lflag = (t.c_lflag | set) & ~clear;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_TERMIOS, &t), 0);
}

static void ignore(int sig)
{
	struct ksigaction sa = {(void (*)(int, void *, void *))1 /* SIG_IGN */, SA_RESTORER, rt_restore_rt,
				0};
	sys(__NR_rt_sigaction, sig, &sa, 0, 8);
}

static volatile int hups, conts;
static void on_hup(int, void *, void *)
{
	hups = hups + 1;
}
static void on_cont(int, void *, void *)
{
	conts = conts + 1;
}

// The first pair's master: children close it, so that the leader's close
// is the last one.
static int master_fd = -1;

static long fork_without_master(void)
{
	long pid = sys(__NR_fork);
	if (pid == 0 && master_fd >= 0)
		sys(__NR_close, master_fd);
	return pid;
}

// Forks a job in a process group of its own that runs fn and exits with
// its result; returns its pid.
static long spawn_job(int (*fn)(void *), void *arg)
{
	long pid = fork_without_master();
	if (pid == 0) {
		sys(__NR_setpgid, 0, 0);
		sys(__NR_exit_group, fn(arg));
	}
	// Both sides set the group, so neither races the other.
	if (pid > 0)
		sys(__NR_setpgid, pid, pid);
	return pid;
}

static int wait_status(long pid, int options = 0)
{
	int st = 0;
	long r = sys(__NR_wait4, pid, &st, options, 0);
	return r == pid ? st : -1;
}

static const char *slave_path;

// A background job writing with TOSTOP set: stopped by SIGTTOU until it
// is put in the foreground and continued, then the write goes through.
static int write_job(void *)
{
	int fd = (int)sys(__NR_open, slave_path, O_RDWR | O_NOCTTY, 0);
	return sys(__NR_write, fd, "x", 1) == 1 ? 0 : 1;
}

static int read_job(void *)
{
	int fd = (int)sys(__NR_open, slave_path, O_RDWR | O_NOCTTY, 0);
	char c;
	sys(__NR_read, fd, &c, 1);
	return 1; // Never reached: it is stopped, then killed.
}

// Ignored SIGTTIN: a background read fails with EIO; ignored SIGTTOU: a
// background termios change goes through.
static int ignoring_job(void *)
{
	ignore(SIGTTIN);
	ignore(SIGTTOU);
	int fd = (int)sys(__NR_open, slave_path, O_RDWR | O_NOCTTY, 0);
	char c;
	CHECK_RET(sys(__NR_read, fd, &c, 1), -EIO);
	set_lflag(fd, 0, 0);
	return rt_report();
}

// An orphaned background group may not be stopped: its write fails.
static int orphan_job(void *arg)
{
	int *fds = (int *)arg;
	long pid = sys(__NR_fork);
	if (pid != 0)
		return 0; // The parent leaves; the child's group is orphaned.
	// Wait until the parent has gone and init took the child.
	for (int i = 0; i < 500 && sys(__NR_getppid) != 1; i++)
		sleep_ms(2);
	int fd = (int)sys(__NR_open, slave_path, O_RDWR | O_NOCTTY, 0);
	long r = sys(__NR_write, fd, "o", 1);
	char c = r == -EIO ? 'E' : 'W';
	sys(__NR_write, fds[1], &c, 1);
	sys(__NR_exit_group, 0);
	return 0;
}

// A member that is not the leader: it cannot take a terminal, and giving
// up its own affects nobody else.
static int member_job(void *)
{
	int fd = (int)sys(__NR_open, slave_path, O_RDWR | O_NOCTTY, 0);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_CTTY, 0), -EPERM);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_DROP_CTTY, 0), 0);
	CHECK_RET(sys(__NR_open, "/dev/tty", O_RDWR, 0), -ENXIO);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_DROP_CTTY, 0), -ENOTTY);
	// setsid from a process that leads no group: a new session and no
	// terminal.
	long sid = sys(__NR_setsid);
	CHECK_RET(sid, sys(__NR_getpid));
	return rt_report();
}

// The session leader of the first pair: everything but the leader's exit.
static int leader(void *)
{
	long sid = sys(__NR_setsid);
	CHECK_RET(sid, sys(__NR_getpid));
	struct pty p;
	if (!open_pty(&p))
		return 1;
	slave_path = p.slave;
	master_fd = p.master;

	// Before the slave has a session: the master reports none.
	CHECK_RET(getpgrp_nr(p.master), 0);
	CHECK_RET(getsid_nr(p.master), -ENOTTY);
	CHECK_RET(sys(__NR_open, "/dev/tty", O_RDWR, 0), -ENXIO);

	// A write-only open does not make it ours; O_NOCTTY neither.
	int wfd = (int)sys(__NR_open, p.slave, O_WRONLY, 0);
	CHECK(wfd >= 0, "write-only open: %d", wfd);
	CHECK_RET(sys(__NR_open, "/dev/tty", O_RDWR, 0), -ENXIO);
	int nfd = (int)sys(__NR_open, p.slave, O_RDWR | O_NOCTTY, 0);
	CHECK_RET(sys(__NR_open, "/dev/tty", O_RDWR, 0), -ENXIO);
	sys(__NR_close, wfd);
	sys(__NR_close, nfd);

	// A read-write open does.
	int s = (int)sys(__NR_open, p.slave, O_RDWR, 0);
	CHECK(s >= 0, "slave open: %d", s);
	CHECK_RET(getsid_nr(s), sid);
	CHECK_RET(getpgrp_nr(s), sid);
	CHECK_RET(getsid_nr(p.master), sid);
	CHECK_RET(getpgrp_nr(p.master), sid);
	int t = (int)sys(__NR_open, "/dev/tty", O_RDWR, 0);
	CHECK(t >= 0, "/dev/tty: %d", t);
	sys(__NR_close, t);
	// Already ours: setting it again is no error.
	CHECK_RET(sys(__NR_ioctl, s, TTYIOC_SET_CTTY, 0), 0);

	// Foreground groups: only existing groups of this session.
	CHECK_RET(setpgrp_nr(s, -1), -EINVAL);
	CHECK_RET(setpgrp_nr(s, 99999), -ESRCH);
	CHECK_RET(setpgrp_nr(s, 1), -EPERM); // init's group, another session
	// Through the master the leader sets its slave's group too.
	CHECK_RET(setpgrp_nr(p.master, (int)sid), 0);

	// A background writer with TOSTOP stops on SIGTTOU; in the foreground
	// and continued, its write restarts and goes through.
	set_lflag(s, TOSTOP, 0);
	long job = spawn_job(write_job, nullptr);
	int st = wait_status(job, WUNTRACED);
	CHECK(wifstopped(st) && wstopsig(st) == SIGTTOU, "background write: status %#x", st);
	CHECK_RET(setpgrp_nr(s, (int)job), 0);
	CHECK_RET(getpgrp_nr(s), job);
	sys(__NR_kill, job, SIGCONT);
	st = wait_status(job);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "foreground write: status %#x", st);

	// The leader is in the background now: taking the foreground back
	// would stop it, unless it blocks SIGTTOU as shells do.
	unsigned long old;
	rt_sigmask(SIG_BLOCK, 1UL << (SIGTTOU - 1), &old);
	CHECK_RET(setpgrp_nr(s, (int)sid), 0);
	rt_sigmask(SIG_SETMASK, old, nullptr);
	CHECK_RET(getpgrp_nr(s), sid);
	set_lflag(s, 0, TOSTOP);

	// A background reader stops on SIGTTIN.
	job = spawn_job(read_job, nullptr);
	st = wait_status(job, WUNTRACED);
	CHECK(wifstopped(st) && wstopsig(st) == SIGTTIN, "background read: status %#x", st);
	sys(__NR_kill, job, SIGKILL);
	wait_status(job);
	char c;

	job = spawn_job(ignoring_job, nullptr);
	st = wait_status(job);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "ignoring job: status %#x", st);

	set_lflag(s, TOSTOP, 0);
	int fds[2];
	CHECK_RET(sys(__NR_pipe, fds), 0);
	job = spawn_job(orphan_job, fds);
	wait_status(job);
	c = 0;
	CHECK_RET(sys(__NR_read, fds[0], &c, 1), 1);
	CHECK(c == 'E', "an orphaned background write gave '%c', not EIO", c);
	set_lflag(s, 0, TOSTOP);

	long pid = fork_without_master();
	if (pid == 0)
		sys(__NR_exit_group, member_job(nullptr));
	st = wait_status(pid);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "member: status %#x", st);
	// The member giving up its terminal left the leader's alone.
	CHECK_RET(getsid_nr(s), sid);

	// The master's last close hangs the slave up: the leader hears SIGHUP
	// and SIGCONT and loses its terminal; the slave's file reads end of
	// file, refuses writes, and answers the foreground-group ioctl with
	// ENOTTY and others with EIO.
	CHECK_RET(rt_sigaction(SIGHUP, on_hup, 0), 0);
	CHECK_RET(rt_sigaction(SIGCONT, on_cont, 0), 0);
	sys(__NR_close, p.master);
	for (int i = 0; i < 200 && (!hups || !conts); i++)
		sleep_ms(5);
	CHECK(hups == 1 && conts == 1, "hang-up: %d SIGHUP, %d SIGCONT", hups, conts);
	CHECK_RET(sys(__NR_read, s, &c, 1), 0);
	CHECK_RET(sys(__NR_write, s, "x", 1), -EIO);
	CHECK_RET(setpgrp_nr(s, (int)sid), -ENOTTY);
	CHECK_RET(getpgrp_nr(s), -EIO);
	CHECK_RET(sys(__NR_open, "/dev/tty", O_RDWR, 0), -ENXIO);
	sys(__NR_close, s);
	return rt_report();
}

// Another leader takes the terminal away, as only the administrator may:
// the first session loses it.
static int thief(void *arg)
{
	const char *path = (const char *)arg;
	sys(__NR_setsid);
	int fd = (int)sys(__NR_open, path, O_RDWR | O_NOCTTY, 0);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_CTTY, 0), -EPERM);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_CTTY, 1), 0);
	CHECK_RET(getsid_nr(fd), sys(__NR_getpid));
	return rt_report();
}

static int victim(void *)
{
	sys(__NR_setsid);
	struct pty p;
	if (!open_pty(&p))
		return 1;
	int s = (int)sys(__NR_open, p.slave, O_RDWR, 0);
	CHECK_RET(getsid_nr(s), sys(__NR_getpid));
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit_group, thief(p.slave));
	int st = wait_status(pid);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "thief: status %#x", st);
	CHECK_RET(sys(__NR_open, "/dev/tty", O_RDWR, 0), -ENXIO);
	CHECK_RET(getsid_nr(s), -ENOTTY);
	return rt_report();
}

// A foreground job of a session whose leader exits on a pseudo-terminal
// gets SIGHUP; it reports what it got through the pipe.
static int fds_hup[2];
static void hup_reporter(int, void *, void *)
{
	sys(__NR_write, fds_hup[1], "H", 1);
	sys(__NR_exit_group, 0);
}

static int exiting_leader(void *)
{
	sys(__NR_setsid);
	struct pty p;
	if (!open_pty(&p))
		return 1;
	int s = (int)sys(__NR_open, p.slave, O_RDWR, 0);
	CHECK(s >= 0, "slave open: %d", s);
	int ready[2];
	sys(__NR_pipe, ready);
	long job = sys(__NR_fork);
	if (job == 0) {
		sys(__NR_setpgid, 0, 0);
		rt_sigaction(SIGHUP, hup_reporter, 0);
		sys(__NR_write, ready[1], "r", 1);
		// It keeps the master open, so only the leader's exit is seen.
		for (int i = 0; i < 1000; i++)
			sleep_ms(5);
		sys(__NR_write, fds_hup[1], "T", 1);
		sys(__NR_exit_group, 0);
	}
	sys(__NR_setpgid, job, job);
	char c;
	sys(__NR_read, ready[0], &c, 1);
	CHECK_RET(setpgrp_nr(s, (int)job), 0);
	return rt_report();
}

// The serial line's own ioctls on the console's port: its description,
// the counters, the transmitter state, changes only an idle line or the
// administrator may make, and the modes the 8250 does not have.
struct serial_info {
	int type, line;
	unsigned int port;
	int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
	unsigned short close_delay;
	char io_type, reserved_char;
	int hub6;
	unsigned short closing_wait, closing_wait2;
	unsigned long iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
static_assert(sizeof(struct serial_info) == 72);

struct icounts {
	int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun, reserved[9];
};

static int unprivileged_serial(void *arg)
{
	int fd = (int)(long)arg;
	struct serial_info si;
	if (sys(__NR_setresgid, 1000, 1000, 1000) || sys(__NR_setresuid, 1000, 1000, 1000))
		return 1;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_SERIAL, &si), 0);
	si.baud_base = 57600;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &si), -EPERM);
	si.baud_base = 115200;
	si.irq = 3;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &si), -EPERM);
	si.irq = 4;
	// Nothing asked for: allowed.
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &si), 0);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SERIAL_CONFIG, 0), -EPERM);
	return rt_report();
}

static void serial_line(void)
{
	// Two opens: the line is in use whoever else has it open.
	int fd = (int)sys(__NR_open, "/dev/ttyS0", O_RDWR | O_NOCTTY, 0);
	int fd2 = (int)sys(__NR_open, "/dev/ttyS0", O_RDWR | O_NOCTTY, 0);
	CHECK(fd >= 0 && fd2 >= 0, "ttyS0: %d %d", fd, fd2);
	if (fd < 0 || fd2 < 0)
		return;
	struct serial_info si;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_SERIAL, &si), 0);
	CHECK(si.type == 4 && si.line == 0 && si.port == 0x3f8 && si.irq == 4 && si.baud_base == 115200 &&
		      si.xmit_fifo_size == 16,
	      "ttyS0 is type %d line %d at %#x irq %d base %d fifo %d", si.type, si.line, si.port, si.irq,
	      si.baud_base, si.xmit_fifo_size);
	// Delays in hundredths of a second: half a second, 30 seconds.
	CHECK(si.close_delay == 50 && si.closing_wait == 3000, "close delay %u, closing wait %u", si.close_delay,
	      si.closing_wait);

	struct icounts before, after;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_ICOUNT, &before), 0);
	CHECK_RET(sys(__NR_write, fd, "serial line\n", 12), 12);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_ICOUNT, &after), 0);
	// The interrupt-driven line sends what was written: at least those 12
	// and the CR the output processing adds.
	for (int i = 0; i < 100 && after.tx - before.tx < 13; i++) {
		sleep_ms(10);
		sys(__NR_ioctl, fd, TTYIOC_GET_ICOUNT, &after);
	}
	CHECK(after.tx - before.tx >= 13, "the counters saw %d characters sent", after.tx - before.tx);

	unsigned int lsr = 0xdead;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_LSR, &lsr), 0);
	CHECK(lsr == 0 || lsr == TTYIOC_LSR_TEMT, "GET_LSR stored %#x", lsr);

	// Same values back: nothing changes. The hardware cannot move while the
	// console keeps the line open; an impossible clock is refused.
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &si), 0);
	struct serial_info bad = si;
	bad.irq = 3;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &bad), -EBUSY);
	bad = si;
	bad.baud_base = 0;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &bad), -EINVAL);
	bad = si;
	bad.baud_base = 4800;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_SERIAL, &bad), -EINVAL);
	// Another open of the line is in use: no new type detection.
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SERIAL_CONFIG, 0), -EBUSY);

	unsigned char rs485[32];
	for (unsigned char &b : rs485)
		b = 0xff;
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_RS485, rs485), 0);
	bool zero = true;
	for (unsigned char b : rs485)
		zero = zero && b == 0;
	CHECK(zero, "a port without RS485 reports settings");
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_SET_RS485, rs485), -ENOTTY);
	unsigned char iso[40] = {};
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_ISO7816, iso), -ENOTTY);

	int st = run_child(unprivileged_serial, (void *)(long)fd);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "unprivileged serial: status %#x", st);
	CHECK_RET(sys(__NR_ioctl, fd, TTYIOC_GET_SERIAL, &bad), 0);
	CHECK(bad.baud_base == 115200 && bad.irq == 4, "the line changed: base %d irq %d", bad.baud_base,
	      bad.irq);
	sys(__NR_close, fd2);
	sys(__NR_close, fd);
}

int main(int, char **, char **)
{
	// Our own device nodes and pseudo-terminal instance.
	sys(__NR_mkdir, "/dev", 0755);
	long r = sys(__NR_mount, "devtmpfs", "/dev", "devtmpfs", MS_NONE, 0);
	CHECK(r == 0 || r == -EBUSY, "devtmpfs: %ld", r);
	sys(__NR_mkdir, "/dev/pts", 0755);
	CHECK_RET(sys(__NR_mount, "devpts", "/dev/pts", "devpts", MS_NONE, 0), 0);

	int st = run_child(leader, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "leader: status %#x", st);
	st = run_child(victim, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "victim: status %#x", st);

	CHECK_RET(sys(__NR_pipe, fds_hup), 0);
	st = run_child(exiting_leader, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "exiting leader: status %#x", st);
	// Only the job keeps the pipe open: a read never waits for nobody.
	sys(__NR_close, fds_hup[1]);
	char c = 0;
	CHECK_RET(sys(__NR_read, fds_hup[0], &c, 1), 1);
	CHECK(c == 'H', "the foreground job of an exiting leader got '%c', not SIGHUP", c);

	serial_line();

	sys(__NR_umount, "/dev/pts", 0);
	return rt_report();
}

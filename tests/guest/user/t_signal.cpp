/*
 * Signals: handlers with SA_SIGINFO, masks and pending sets, the
 * temporary masks of sigsuspend and ppoll, SA_RESTART
 * against EINTR, the alternate stack, SA_RESETHAND and SA_NODEFER, FPU
 * and vector registers across a handler, and the faults a program
 * causes: SIGSEGV with its code, address and the frame's fault record
 * (error code, trap number, CR2), SIGFPE, SIGILL; SIGHUP and
 * SIGCONT to a stopped job that is orphaned.
 */
#include "rt/rt.h"

#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define FPE_INTDIV 1
#define ILL_ILLOPN 2
#define SI_USER 0
#define SI_TKILL -6
#define SS_ONSTACK 1
#define SS_DISABLE 2

static volatile int hits;
static volatile int last_sig, last_code, last_pid;
static volatile unsigned long last_addr, last_sp;

static void on_signal(int sig, void *info, void *uc)
{
	struct ksiginfo *si = (struct ksiginfo *)info;
	hits = hits + 1;
	last_sig = sig;
	last_code = si->si_code;
	last_pid = si->kill.pid;
	last_addr = si->addr;
	unsigned long sp;
	asm volatile("mov %%rsp, %0" : "=r"(sp));
	last_sp = sp;
}

static void siginfo_from_kill(void)
{
	hits = 0;
	CHECK_RET(rt_sigaction(SIGUSR1, on_signal, SA_SIGINFO), 0);
	CHECK_RET(sys(__NR_kill, sys(__NR_getpid), SIGUSR1), 0);
	CHECK(hits == 1 && last_sig == SIGUSR1, "hits %d sig %d", hits, last_sig);
	CHECK(last_code == SI_USER && last_pid == sys(__NR_getpid), "code %d pid %d", last_code, last_pid);

	CHECK_RET(sys(__NR_tgkill, sys(__NR_getpid), sys(__NR_gettid), SIGUSR1), 0);
	CHECK(hits == 2 && last_code == SI_TKILL, "tgkill: hits %d code %d", hits, last_code);

	// Invalid numbers and targets.
	CHECK_RET(sys(__NR_kill, sys(__NR_getpid), 65), -EINVAL);
	CHECK_RET(sys(__NR_kill, 99999, SIGUSR1), -ESRCH);
	CHECK_RET(sys(__NR_tgkill, 0, 1, SIGUSR1), -EINVAL);
	CHECK_RET(rt_sigaction(SIGKILL, on_signal, 0), -EINVAL);
	CHECK_RET(rt_sigaction(SIGSTOP, on_signal, 0), -EINVAL);
	CHECK_RET(rt_sigaction(0, on_signal, 0), -EINVAL);
	CHECK_RET(rt_sigaction(65, on_signal, 0), -EINVAL);
	struct ksigaction sa;
	CHECK_RET(sys(__NR_rt_sigaction, SIGUSR1, 0, &sa, 4), -EINVAL);
	// Signal 0 only checks that the target exists.
	CHECK_RET(sys(__NR_kill, sys(__NR_getpid), 0), 0);
}

static void masks_and_pending(void)
{
	hits = 0;
	unsigned long old;
	rt_sigaction(SIGUSR2, on_signal, SA_SIGINFO);
	CHECK_RET(rt_sigmask(SIG_BLOCK, 1UL << (SIGUSR2 - 1), &old), 0);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR2);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR2);
	CHECK(hits == 0, "a blocked signal ran its handler");
	unsigned long pending = 0;
	CHECK_RET(sys(__NR_rt_sigpending, &pending, 8), 0);
	CHECK(pending & (1UL << (SIGUSR2 - 1)), "pending set %#lx", pending);
	CHECK_RET(rt_sigmask(SIG_SETMASK, old, nullptr), 0);
	// A standard signal is pending once however often it was sent.
	CHECK(hits == 1, "unblocking delivered %d times", hits);
	CHECK_RET(rt_sigmask(7, 0, nullptr), -EINVAL);
	// SIGKILL and SIGSTOP cannot be blocked.
	rt_sigmask(SIG_BLOCK, (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1)), nullptr);
	rt_sigmask(SIG_BLOCK, 0, &old);
	CHECK(!(old & ((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1)))), "mask %#lx", old);

	// Real-time signals queue every instance.
	hits = 0;
	rt_sigaction(40, on_signal, SA_SIGINFO);
	rt_sigmask(SIG_BLOCK, 1UL << (40 - 1), &old);
	for (int i = 0; i < 3; i++)
		sys(__NR_kill, sys(__NR_getpid), 40);
	rt_sigmask(SIG_SETMASK, old, nullptr);
	CHECK(hits == 3, "real-time signal delivered %d times of 3", hits);
}

// sigsuspend and ppoll install their mask for the call only: a handler
// that interrupts them returns to the mask from before the call, and a
// later signal's handler returns to the mask of its own moment (not to
// the one an earlier call saved).
static void temporary_masks(void)
{
	const unsigned long usr1 = 1UL << (SIGUSR1 - 1), usr2 = 1UL << (SIGUSR2 - 1);
	const unsigned long none = 0;
	unsigned long old, now;
	rt_sigaction(SIGUSR1, on_signal, SA_SIGINFO);
	rt_sigmask(SIG_BLOCK, 0, &old);
	for (int by_ppoll = 0; by_ppoll < 2; by_ppoll++) {
		const char *call = by_ppoll ? "ppoll" : "sigsuspend";
		hits = 0;
		rt_sigmask(SIG_SETMASK, usr1 | usr2, nullptr);
		sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
		struct { long sec, nsec; } forever_ish = {100, 0};
		long r = by_ppoll ? sys(__NR_ppoll, 0, 0, &forever_ish, &none, 8) : sys(__NR_rt_sigsuspend, &none, 8);
		rt_sigmask(SIG_BLOCK, 0, &now);
		CHECK(r == -EINTR && hits == 1 && now == (usr1 | usr2), "%s: returned %ld, hits %d, mask %#lx after",
		      call, r, hits, now);
		rt_sigmask(SIG_SETMASK, 0, nullptr);
		sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
		rt_sigmask(SIG_BLOCK, 0, &now);
		CHECK(hits == 2 && now == 0, "after %s, a later handler returned to mask %#lx", call, now);
	}
	// Without a signal the call's mask goes as the call ends.
	rt_sigmask(SIG_SETMASK, usr2, nullptr);
	struct { long sec, nsec; } zero = {0, 0};
	CHECK_RET(sys(__NR_ppoll, 0, 0, &zero, &none, 8), 0);
	rt_sigmask(SIG_BLOCK, 0, &now);
	CHECK(now == usr2, "mask after a quiet ppoll %#lx", now);
	rt_sigmask(SIG_SETMASK, old, nullptr);
}

static void reset_and_nodefer(void)
{
	hits = 0;
	rt_sigaction(SIGUSR1, on_signal, SA_SIGINFO | SA_RESETHAND);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	struct ksigaction sa;
	sys(__NR_rt_sigaction, SIGUSR1, 0, &sa, 8);
	CHECK(hits == 1 && sa.handler == nullptr, "SA_RESETHAND: hits %d handler %p", hits, (void *)sa.handler);
	// Ignoring a signal discards it.
	struct ksigaction ign = {(void (*)(int, void *, void *))1, 0, nullptr, 0};
	sys(__NR_rt_sigaction, SIGUSR1, &ign, 0, 8);
	CHECK_RET(sys(__NR_kill, sys(__NR_getpid), SIGUSR1), 0);
}

// Waits until the task sleeps (the state letter after the command name in
// /proc/PID/stat), so a signal meant for a blocked reader does not arrive
// while it is still on its way to the read, however slowly it runs.
static void wait_until_asleep(long pid)
{
	char path[48], buf[512];
	snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	for (int i = 0; i < 200000; i++) {
		long fd = sys(__NR_open, path, O_RDONLY, 0);
		long n = fd >= 0 ? sys(__NR_read, fd, buf, sizeof(buf) - 1) : -1;
		if (fd >= 0)
			sys(__NR_close, fd);
		if (n > 0) {
			buf[n] = 0;
			const char *state = 0;
			for (const char *p = buf; *p; p++)
				if (*p == ')')
					state = p + 2;
			if (state && state < buf + n && *state == 'S')
				return;
		}
		sys(__NR_sched_yield);
	}
}

// A reader blocked on a pipe takes a signal: with SA_RESTART the read
// goes on and returns the data, without it fails with EINTR.
static void restart_or_eintr(void)
{
	sys(__NR_mkdir, "/proc", 0555);
	long m = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	CHECK(m == 0 || m == -EBUSY, "mount proc: %ld", m);
	for (int restart = 0; restart < 2; restart++) {
		hits = 0;
		rt_sigaction(SIGUSR1, on_signal, SA_SIGINFO | (restart ? SA_RESTART : 0));
		int fds[2];
		sys(__NR_pipe, fds);
		long parent = sys(__NR_getpid);
		long pid = sys(__NR_fork);
		if (pid == 0) {
			wait_until_asleep(parent);
			sys(__NR_kill, parent, SIGUSR1);
			// Asleep again: back in the restarted read, or in wait4.
			wait_until_asleep(parent);
			char c = 'r';
			sys(__NR_write, fds[1], &c, 1);
			sys(__NR_exit_group, 0);
		}
		char c = 0;
		long r = sys(__NR_read, fds[0], &c, 1);
		if (restart)
			CHECK(r == 1 && c == 'r' && hits == 1, "SA_RESTART: read %ld, hits %d", r, hits);
		else
			CHECK(r == -EINTR && hits == 1, "no SA_RESTART: read %ld, hits %d", r, hits);
		sys(__NR_wait4, pid, 0, 0, 0);
		sys(__NR_close, fds[0]);
		sys(__NR_close, fds[1]);
	}
}

struct stack_u {
	void *sp;
	int flags;
	int pad;
	unsigned long size;
};

static void alternate_stack(void)
{
	static char altstack[16384] __attribute__((aligned(16)));
	struct stack_u ss = {altstack, 0, 0, sizeof(altstack)}, old;
	CHECK_RET(sys(__NR_sigaltstack, &ss, &old), 0);
	CHECK(old.flags == SS_DISABLE, "old flags %d", old.flags);
	hits = 0;
	rt_sigaction(SIGUSR1, on_signal, SA_SIGINFO | SA_ONSTACK);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	CHECK(hits == 1 && last_sp >= (unsigned long)altstack && last_sp < (unsigned long)altstack + sizeof(altstack),
	      "handler stack %#lx outside the alternate stack", last_sp);
	// Without SA_ONSTACK the normal stack is used.
	rt_sigaction(SIGUSR1, on_signal, SA_SIGINFO);
	sys(__NR_kill, sys(__NR_getpid), SIGUSR1);
	CHECK(last_sp < (unsigned long)altstack || last_sp >= (unsigned long)altstack + sizeof(altstack),
	      "SA_ONSTACK not asked for, but ran on the alternate stack");

	struct stack_u tiny = {altstack, 0, 0, 512};
	CHECK_RET(sys(__NR_sigaltstack, &tiny, 0), -ENOMEM);
	struct stack_u badmode = {altstack, 5, 0, sizeof(altstack)};
	CHECK_RET(sys(__NR_sigaltstack, &badmode, 0), -EINVAL);
	struct stack_u off = {nullptr, SS_DISABLE, 0, 0};
	CHECK_RET(sys(__NR_sigaltstack, &off, 0), 0);
	CHECK_RET(sys(__NR_sigaltstack, 0, &old), 0);
	CHECK(old.flags == SS_DISABLE, "flags after disable %d", old.flags);
}

/* ---- FPU and vector registers across a handler ---- */

static void clobber_vectors(int sig, void *info, void *uc)
{
	hits = hits + 1;
	asm volatile("pxor %%xmm0, %%xmm0\n\t"
		     "pxor %%xmm7, %%xmm7\n\t"
		     "pxor %%xmm15, %%xmm15\n\t"
		     "fninit\n\t" ::
			     : "xmm0", "xmm7", "xmm15");
	unsigned int mxcsr = 0x1f80;
	asm volatile("ldmxcsr %0" ::"m"(mxcsr));
}

static bool cpu_has_avx(void)
{
	unsigned int a = 1, b, c = 0, d;
	asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	if (!(c & (1U << 28)) || !(c & (1U << 27)))
		return false;
	unsigned int lo, hi;
	asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	return (lo & 6) == 6;
}

static void vectors_survive_handler(void)
{
	hits = 0;
	rt_sigaction(SIGUSR1, clobber_vectors, SA_SIGINFO);
	alignas(16) unsigned long in0[2] = {0x1111222233334444UL, 0x5555666677778888UL};
	alignas(16) unsigned long in7[2] = {0x0123456789abcdefUL, 0xfedcba9876543210UL};
	alignas(16) unsigned long out0[2], out7[2], out15[2];
	unsigned int mxcsr_in = 0x1f80 | (3 << 13), mxcsr_out = 0;
	unsigned short cw_in = 0x27f, cw_out = 0;
	long pid = sys(__NR_getpid);
	asm volatile("movdqa %[i0], %%xmm0\n\t"
		     "movdqa %[i7], %%xmm7\n\t"
		     "movdqa %[i7], %%xmm15\n\t"
		     "ldmxcsr %[mi]\n\t"
		     "fldcw %[ci]\n\t"
		     "mov %[nr], %%eax\n\t"
		     "mov %[pid], %%rdi\n\t"
		     "mov %[sig], %%esi\n\t"
		     "syscall\n\t"
		     "movdqa %%xmm0, %[o0]\n\t"
		     "movdqa %%xmm7, %[o7]\n\t"
		     "movdqa %%xmm15, %[o15]\n\t"
		     "stmxcsr %[mo]\n\t"
		     "fnstcw %[co]\n\t"
		     : [o0] "=m"(out0), [o7] "=m"(out7), [o15] "=m"(out15), [mo] "=m"(mxcsr_out),
		       [co] "=m"(cw_out)
		     : [i0] "m"(in0), [i7] "m"(in7), [mi] "m"(mxcsr_in), [ci] "m"(cw_in),
		       [nr] "i"(__NR_kill), [pid] "r"(pid), [sig] "i"(SIGUSR1)
		     : "rax", "rdi", "rsi", "rcx", "r11", "xmm0", "xmm7", "xmm15", "memory");
	CHECK(hits == 1, "handler ran %d times", hits);
	CHECK(out0[0] == in0[0] && out0[1] == in0[1], "xmm0 %#lx:%#lx", out0[1], out0[0]);
	CHECK(out7[0] == in7[0] && out7[1] == in7[1], "xmm7 %#lx:%#lx", out7[1], out7[0]);
	CHECK(out15[0] == in7[0] && out15[1] == in7[1], "xmm15 %#lx:%#lx", out15[1], out15[0]);
	CHECK(mxcsr_out == mxcsr_in, "mxcsr %#x, want %#x", mxcsr_out, mxcsr_in);
	CHECK(cw_out == cw_in, "x87 control word %#x, want %#x", cw_out, cw_in);

	if (!cpu_has_avx()) {
		printf("  (no AVX: the upper halves are not checked)\n");
		return;
	}
	alignas(32) unsigned long y_in[4] = {1, 2, 3, 0xdeadbeefcafef00dUL}, y_out[4];
	hits = 0;
	asm volatile("vmovdqu %[yi], %%ymm3\n\t"
		     "mov %[nr], %%eax\n\t"
		     "mov %[pid], %%rdi\n\t"
		     "mov %[sig], %%esi\n\t"
		     "syscall\n\t"
		     "vmovdqu %%ymm3, %[yo]\n\t"
		     : [yo] "=m"(y_out)
		     : [yi] "m"(y_in), [nr] "i"(__NR_kill), [pid] "r"(pid), [sig] "i"(SIGUSR1)
		     : "rax", "rdi", "rsi", "rcx", "r11", "xmm3", "memory");
	CHECK(hits == 1 && y_out[2] == 3 && y_out[3] == y_in[3], "ymm3 upper half %#lx:%#lx", y_out[3], y_out[2]);
}

/* ---- Faults ---- */

static volatile unsigned long fault_page;
static volatile unsigned long last_err, last_trapno, last_cr2;

// The machine context of the signal frame: the instruction pointer and the
// fault record (error code, trap number, fault address).
#define MC_RIP 128
#define MC_ERR 152
#define MC_TRAPNO 160
#define MC_CR2 176

static void fix_fault(int sig, void *info, void *uc)
{
	struct ksiginfo *si = (struct ksiginfo *)info;
	unsigned char *mc = (unsigned char *)uc + 40;
	hits = hits + 1;
	last_sig = sig;
	last_code = si->si_code;
	last_addr = si->addr;
	last_err = *(unsigned long *)(mc + MC_ERR);
	last_trapno = *(unsigned long *)(mc + MC_TRAPNO);
	last_cr2 = *(unsigned long *)(mc + MC_CR2);
	// A kernel address cannot be repaired: step over the two-byte load.
	if (si->addr >= (1UL << 47)) {
		*(unsigned long *)(mc + MC_RIP) += 2;
		return;
	}
	// Make the access succeed when the handler returns.
	if (si->si_code == SEGV_ACCERR)
		sys(__NR_mprotect, fault_page, 4096, PROT_READ | PROT_WRITE);
	else
		rt_mmap((void *)fault_page, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
}

static void segv_codes(void)
{
	rt_sigaction(SIGSEGV, fix_fault, SA_SIGINFO);

	volatile char *ro = (volatile char *)rt_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(!is_err((void *)ro), "mmap");
	fault_page = (unsigned long)ro;
	hits = 0;
	// Read first, so the write meets a present page.
	CHECK(ro[0] == 0, "a new page is not zero");
	ro[123] = 7;
	CHECK(hits == 1 && last_sig == SIGSEGV && last_code == SEGV_ACCERR, "read-only write: hits %d code %d",
	      hits, last_code);
	CHECK(last_addr == (unsigned long)ro + 123, "si_addr %#lx, want %#lx", last_addr, (unsigned long)ro + 123);
	CHECK(ro[123] == 7, "the retried write was lost");
	// The frame's fault record: a user write to a present page.
	CHECK(last_err == 7 && last_trapno == 14 && last_cr2 == (unsigned long)ro + 123,
	      "read-only write: err %#lx trapno %lu cr2 %#lx", last_err, last_trapno, last_cr2);

	// An address with nothing mapped: SEGV_MAPERR.
	volatile char *gone = (volatile char *)rt_mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
						       MAP_PRIVATE | MAP_ANONYMOUS);
	sys(__NR_munmap, gone, 4096);
	fault_page = (unsigned long)gone;
	hits = 0;
	gone[8] = 1;
	CHECK(hits == 1 && last_code == SEGV_MAPERR && last_addr == (unsigned long)gone + 8,
	      "unmapped write: hits %d code %d addr %#lx", hits, last_code, last_addr);
	CHECK(last_err == 6 && last_trapno == 14 && last_cr2 == (unsigned long)gone + 8,
	      "unmapped write: err %#lx trapno %lu cr2 %#lx", last_err, last_trapno, last_cr2);

	// The kernel half, mapped or not, reads as a protection fault to a program.
	static const unsigned long kernel_addrs[] = {0xffff800000000000UL, 0xffffffff81000000UL};
	for (unsigned long k : kernel_addrs) {
		hits = 0;
		unsigned long v = k;
		asm volatile("movb (%%rax), %%al" : "+a"(v) : : "memory");
		CHECK(hits == 1 && last_code == SEGV_MAPERR && last_addr == k,
		      "read of %#lx: hits %d code %d addr %#lx", k, hits, last_code, last_addr);
		CHECK(last_err == 5 && last_trapno == 14 && last_cr2 == k,
		      "read of %#lx: err %#lx trapno %lu cr2 %#lx", k, last_err, last_trapno, last_cr2);
	}
	sys(__NR_munmap, gone, 4096);
	sys(__NR_munmap, ro, 4096);
	// Back to the default action: later children must die of their faults,
	// not loop in a handler that repairs some other page.
	rt_sigaction(SIGSEGV, nullptr, 0);
}

static int divide(void *arg)
{
	volatile int zero = (int)(long)arg;
	return 10 / zero;
}

static int bad_instruction(void *)
{
	asm volatile("ud2");
	return 0;
}

static int write_to_text(void *)
{
	*(volatile char *)(void *)&write_to_text = 0;
	return 0;
}

static void fatal_faults(void)
{
	int st = run_child(divide, nullptr);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGFPE, "division by zero: status %#x", st);
	st = run_child(bad_instruction, nullptr);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGILL, "ud2: status %#x", st);
	st = run_child(write_to_text, nullptr);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "write to text: status %#x", st);
}

struct pollfd_u {
	int fd;
	short events, revents;
};

static volatile int hup_seen;
static void on_hup(int sig, void *info, void *uc) { hup_seen = 1; }

// Forks the member of a stopped job: it takes SIGHUP with a handler, stops
// itself, and once continued says on the pipe whether SIGHUP came first.
static long fork_stopped_member(int out, bool own_group)
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		if (own_group)
			sys(__NR_setpgid, 0, 0);
		rt_sigaction(SIGHUP, on_hup, SA_SIGINFO);
		sys(__NR_kill, sys(__NR_getpid), SIGSTOP);
		char c = hup_seen ? 'H' : 'c';
		sys(__NR_write, out, &c, 1);
		sys(__NR_exit_group, 0);
	}
	int st = 0;
	sys(__NR_wait4, pid, &st, WUNTRACED, 0);
	return pid;
}

// A stopped job whose last link to a parent in its session goes away gets
// SIGHUP and then SIGCONT: once when the job's own parent process in the
// group exits, once when a parent in another group exits and the job is
// handed to init.
static void orphaned_stopped_job(void)
{
	for (int by_exit = 0; by_exit < 2; by_exit++) {
		int fds[2];
		sys(__NR_pipe, fds);
		long mid = sys(__NR_fork);
		if (mid == 0) {
			if (by_exit)
				sys(__NR_setpgid, 0, 0);
			fork_stopped_member(fds[1], !by_exit);
			sys(__NR_exit_group, 0);
		}
		sys(__NR_wait4, mid, 0, 0, 0);
		struct pollfd_u pfd = {fds[0], 1, 0};
		long n = sys(__NR_poll, &pfd, 1, 10000);
		char c = 0;
		if (n == 1)
			sys(__NR_read, fds[0], &c, 1);
		CHECK(c == 'H', "%s: the stopped job said '%c' (poll %ld)", by_exit ? "group's parent exits" : "job reparented", c ? c : '-', n);
		sys(__NR_close, fds[0]);
		sys(__NR_close, fds[1]);
	}
	// A stopped job whose parent is still there keeps waiting for it.
	int fds[2];
	sys(__NR_pipe, fds);
	long pid = fork_stopped_member(fds[1], true);
	struct pollfd_u pfd = {fds[0], 1, 0};
	CHECK_RET(sys(__NR_poll, &pfd, 1, 200), 0);
	sys(__NR_kill, pid, SIGCONT);
	char c = 0;
	sys(__NR_read, fds[0], &c, 1);
	CHECK(c == 'c', "continued by its parent: '%c'", c);
	sys(__NR_wait4, pid, 0, 0, 0);
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);
}

int main(int argc, char **argv, char **envp)
{
	siginfo_from_kill();
	masks_and_pending();
	temporary_masks();
	reset_and_nodefer();
	restart_or_eintr();
	alternate_stack();
	vectors_survive_handler();
	segv_codes();
	fatal_faults();
	orphaned_stopped_job();
	return rt_report();
}

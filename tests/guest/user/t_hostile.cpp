/*
 * Hostile arguments: bad user addresses in every form (NULL, kernel
 * addresses, unmapped pages, a buffer that runs into an unmapped page)
 * return EFAULT; out-of-range numbers and flags return EINVAL or ENOSYS;
 * and a bounded loop of random arguments over the built calls, each run
 * in a child, leaves the kernel running.
 */
#include "rt/rt.h"

static const unsigned long PAGE = 4096;

static void crossing_buffers(void)
{
	// Two pages, the second unmapped: a buffer that starts in the first
	// and runs into the second.
	char *p = (char *)rt_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	if (is_err(p)) {
		CHECK(false, "mmap");
		return;
	}
	sys(__NR_munmap, p + PAGE, PAGE);
	char *edge = p + PAGE - 8;
	memcpy(edge, "/tests/", 8);

	int fds[2];
	CHECK_RET(sys(__NR_pipe, fds), 0);
	CHECK_RET(sys(__NR_write, fds[1], "0123456789abcdef", 16), 16);
	// A read whose buffer crosses into the hole fails or stops short,
	// never succeeds in full.
	long r = sys(__NR_read, fds[0], edge, 16);
	CHECK(r == -EFAULT || (r >= 0 && r <= 8), "read across the hole: %ld", r);
	CHECK_RET(sys(__NR_write, fds[1], edge, 16), -EFAULT);
	// A name with no NUL before the hole.
	CHECK_RET(sys(__NR_open, edge, O_RDONLY, 0), -EFAULT);
	CHECK_RET(sys(__NR_uname, p + PAGE - 100), -EFAULT);
	CHECK_RET(sys(__NR_pipe, p + PAGE - 4), -EFAULT);
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);
	sys(__NR_munmap, p, PAGE);
}

static void bad_pointers(void)
{
	static const unsigned long bad[] = {0, 1, 4096, 0xffff800000000000UL, 0xffffffff80000000UL,
					    0xfffffffffffff000UL, 0x00007ffffffff000UL, 0x0000800000000000UL};
	// A pipe with data waiting: the read gets as far as the copy out.
	// (Descriptor 0 may be a terminal, where a read waits for input.)
	int fds[2];
	CHECK_RET(sys(__NR_pipe, fds), 0);
	CHECK_RET(sys(__NR_write, fds[1], "01234567", 8), 8);
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		unsigned long a = bad[i];
		CHECK_RET(sys(__NR_read, fds[0], a, 8), -EFAULT);
		CHECK_RET(sys(__NR_getresuid, a, a, a), -EFAULT);
		// For these calls a null pointer means "none given", not a fault.
		long none_ok = a == 0 ? 0 : -EFAULT;
		CHECK_RET(sys(__NR_rt_sigaction, SIGUSR1, a, 0, 8), none_ok);
		CHECK_RET(sys(__NR_rt_sigprocmask, SIG_BLOCK, a, 0, 8), none_ok);
		CHECK_RET(sys(__NR_wait4, -1, a, WNOHANG, 0), -ECHILD);
		CHECK_RET(sys(__NR_sysinfo, a), -EFAULT);
		CHECK_RET(sys(__NR_getrlimit, 0, a), -EFAULT);
		if (a != 0)
			CHECK_RET(sys(__NR_times, a), -EFAULT);
		CHECK_RET(sys(__NR_execve, a, 0, 0), -EFAULT);
		CHECK_RET(sys(__NR_stat, a, a), -EFAULT);
		CHECK_RET(sys(__NR_sigaltstack, a, 0), none_ok);
		CHECK_RET(sys(__NR_clone3, a, 88), -EFAULT);
	}
	sys(__NR_close, fds[0]);
	sys(__NR_close, fds[1]);
}

static void bad_numbers(void)
{
	CHECK_RET(sys(__NR_rt_sigprocmask, 3, 0, 0, 8), 0); // no set: how is not looked at
	unsigned long set = 0;
	CHECK_RET(sys(__NR_rt_sigprocmask, 3, &set, 0, 8), -EINVAL);
	CHECK_RET(sys(__NR_clone3, &set, 8), -EINVAL);
	CHECK_RET(sys(__NR_wait4, -1, 0, 0x100, 0), -EINVAL);
	CHECK_RET(sys(__NR_setpgid, -1, 0), -EINVAL); // the group defaults to the pid, negative
	CHECK_RET(sys(__NR_setpgid, 999999, 0), -ESRCH);
	CHECK_RET(sys(__NR_prlimit64, 0, 1000, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_dup2, 1, -1), -EBADF);
	CHECK_RET(sys(__NR_close, -1), -EBADF);
	for (long nr = 336; nr < 424; nr += 7)
		CHECK_RET(sys(nr), -ENOSYS);
	CHECK_RET(sys(1000), -ENOSYS);
	CHECK_RET(sys(-2L), -ENOSYS);
}

/* ---- Random arguments ---- */

static unsigned long rng = 0x9e3779b97f4a7c15UL;

static unsigned long next_random(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return rng;
}

// Interesting values more often than plain noise.
static unsigned long random_arg(void)
{
	static const unsigned long special[] = {0, 1, (unsigned long)-1, 4096, 0x7ffffffff000UL,
						0xffff800000000000UL, 0x80000000UL, (unsigned long)-4096,
						2, 3, 0x10000, 0xffffffffUL};
	unsigned long r = next_random();
	if (r & 1)
		return special[(r >> 1) % (sizeof(special) / sizeof(special[0]))];
	return next_random() >> (r % 64);
}

// Calls that would end the child's usefulness at once or reach outside
// it are left out: exit, fork-likes, exec, kill, reboot and the like.
static const int random_calls[] = {
	__NR_read, __NR_write, __NR_open, __NR_close, __NR_stat, __NR_fstat, __NR_lstat, __NR_lseek,
	__NR_mmap, __NR_mprotect, __NR_munmap, __NR_brk, __NR_rt_sigaction, __NR_rt_sigprocmask,
	__NR_pread64, __NR_pwrite64, __NR_pipe, __NR_mremap, __NR_dup, __NR_dup2, __NR_getpid,
	__NR_wait4, __NR_uname, __NR_getcwd, __NR_chdir, __NR_getuid, __NR_getgid, __NR_getppid,
	__NR_getpgrp, __NR_getgroups, __NR_getresuid, __NR_getresgid, __NR_getpgid, __NR_getsid,
	__NR_rt_sigpending, __NR_sigaltstack, __NR_getrlimit, __NR_getrusage, __NR_sysinfo,
	__NR_times, __NR_arch_prctl, __NR_gettid, __NR_futex, __NR_set_tid_address,
	__NR_get_robust_list, __NR_set_robust_list, __NR_getdents64, __NR_openat, __NR_newfstatat,
	__NR_dup3, __NR_pipe2, __NR_prlimit64, __NR_statx, __NR_umask, __NR_waitid, __NR_mkdir,
	__NR_unlink, __NR_rename, __NR_sched_yield, __NR_personality,
};

static int random_child(void *arg)
{
	rng ^= (unsigned long)arg * 0x2545F4914F6CDD1DUL;
	// Faults from bad addresses the calls hand back stay in this child.
	for (int i = 0; i < 300; i++) {
		int nr = random_calls[next_random() % (sizeof(random_calls) / sizeof(random_calls[0]))];
		// Never block forever: reads and waits get a descriptor or
		// flags that return at once, most of the time.
		unsigned long a[6];
		for (int j = 0; j < 6; j++)
			a[j] = random_arg();
		if (nr == __NR_wait4 || nr == __NR_waitid)
			a[2] |= WNOHANG, a[3] |= WNOHANG;
		if (nr == __NR_futex)
			a[1] = 1; // wake: never sleeps
		if (nr == __NR_read || nr == __NR_pread64)
			a[0] = 99;
		if (nr == __NR_rt_sigaction && a[0] == SIGSEGV)
			a[0] = SIGUSR2;
		if (nr == __NR_munmap || nr == __NR_mremap || nr == __NR_mprotect || nr == __NR_mmap) {
			// Keep the program's own text, data and stack.
			if (a[0] < 0x1000000UL || a[0] >= 0x7f0000000000UL)
				a[0] = 0x100000000000UL + (a[0] & 0xffff000UL);
			if (nr == __NR_mmap)
				a[3] &= ~(unsigned long)MAP_FIXED;
		}
		if (nr == __NR_brk)
			continue;
		raw_syscall6(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
	}
	return 0;
}

static void random_loop(void)
{
	int killed = 0, finished = 0;
	for (int round = 0; round < 20; round++) {
		int st = run_child(random_child, (void *)(long)(round + 1));
		if (wifexited(st))
			finished++;
		else if (wifsignaled(st))
			killed++;
	}
	CHECK(finished + killed == 20, "children lost: %d finished, %d killed", finished, killed);
	// The kernel still answers.
	CHECK(sys(__NR_getpid) > 0, "getpid after the loop");
	printf("  random loop: %d children finished, %d ended by a signal\n", finished, killed);
}

int main(int argc, char **argv, char **envp)
{
	crossing_buffers();
	bad_pointers();
	bad_numbers();
	random_loop();
	return rt_report();
}

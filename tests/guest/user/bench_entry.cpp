/*
 * Costs of the kernel's entry paths, in TSC cycles (under QEMU's -icount
 * the TSC counts guest instructions): a system-call round trip, a pipe
 * ping-pong between two processes, fork+exit+wait, and an anonymous page
 * fault. A benchmark, not a test: it prints, it does not judge.
 */
#include "rt/rt.h"

static unsigned long median(unsigned long *v, int n)
{
	for (int i = 1; i < n; i++) {
		unsigned long x = v[i];
		int j = i;
		for (; j > 0 && v[j - 1] > x; j--)
			v[j] = v[j - 1];
		v[j] = x;
	}
	return v[n / 2];
}

static void report(const char *what, unsigned long cycles)
{
	printf("bench: %s: %lu cycles\n", what, cycles);
}

int main(int argc, char **argv, char **envp)
{
	unsigned long samples[64];

	// getpid round trip: the whole entry and exit with no work.
	for (int s = 0; s < 64; s++) {
		unsigned long t0 = rdtsc();
		for (int i = 0; i < 100; i++)
			sys(__NR_getpid);
		samples[s] = (rdtsc() - t0) / 100;
	}
	report("getpid round trip", median(samples, 64));

	// Pipe ping-pong: one byte each way, two processes.
	int to_child[2], to_parent[2];
	sys(__NR_pipe, to_child);
	sys(__NR_pipe, to_parent);
	long pid = sys(__NR_fork);
	if (pid == 0) {
		char c;
		while (sys(__NR_read, to_child[0], &c, 1) == 1)
			sys(__NR_write, to_parent[1], &c, 1);
		sys(__NR_exit_group, 0);
	}
	for (int s = 0; s < 16; s++) {
		unsigned long t0 = rdtsc();
		for (int i = 0; i < 20; i++) {
			char c = 'p';
			sys(__NR_write, to_child[1], &c, 1);
			sys(__NR_read, to_parent[0], &c, 1);
		}
		samples[s] = (rdtsc() - t0) / 20;
	}
	report("pipe ping-pong round trip", median(samples, 16));
	sys(__NR_close, to_child[1]);
	sys(__NR_wait4, pid, 0, 0, 0);

	// fork + exit + wait.
	for (int s = 0; s < 16; s++) {
		unsigned long t0 = rdtsc();
		long p = sys(__NR_fork);
		if (p == 0)
			sys(__NR_exit_group, 0);
		sys(__NR_wait4, p, 0, 0, 0);
		samples[s] = rdtsc() - t0;
	}
	report("fork+exit+wait", median(samples, 16));

	// Anonymous page faults: first touch of each page.
	const int pages = 256;
	char *m = (char *)rt_mmap(nullptr, pages * 4096UL, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	if (!is_err(m)) {
		unsigned long t0 = rdtsc();
		for (int i = 0; i < pages; i++)
			m[i * 4096] = 1;
		report("anonymous page fault", (rdtsc() - t0) / pages);
		sys(__NR_munmap, m, pages * 4096UL);
	}
	return 0;
}

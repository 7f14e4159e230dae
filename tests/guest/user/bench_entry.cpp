/*
 * Costs of the kernel's entry paths, in TSC cycles (under QEMU's -icount
 * the TSC counts guest instructions): a system-call round trip, a pipe
 * ping-pong between two processes, fork+exit+wait, and an anonymous page
 * fault, a local-socket stream ping-pong beside the pipe's and a 64 MiB
 * transfer over a local stream socket, and on tmpfs: open+close of an
 * existing file, stat of a five-component path and a 64 MiB sequential
 * write and read. A benchmark, not a test: it prints, it does not judge.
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
		// Only the parent writes to the child: its close is the child's end
		// of input.
		sys(__NR_close, to_child[1]);
		sys(__NR_close, to_parent[0]);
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

	// Local stream socket ping-pong, the same exchange as the pipe's.
	int sv[2];
	if (sys(__NR_socketpair, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, sv) == 0) {
		long child = sys(__NR_fork);
		if (child == 0) {
			char c;
			while (sys(__NR_read, sv[1], &c, 1) == 1)
				sys(__NR_write, sv[1], &c, 1);
			sys(__NR_exit_group, 0);
		}
		for (int s = 0; s < 16; s++) {
			unsigned long t0 = rdtsc();
			for (int i = 0; i < 20; i++) {
				char c = 'p';
				sys(__NR_write, sv[0], &c, 1);
				sys(__NR_read, sv[0], &c, 1);
			}
			samples[s] = (rdtsc() - t0) / 20;
		}
		report("local stream socket ping-pong round trip", median(samples, 16));
		sys(__NR_shutdown, sv[0], 1 /* SHUT_WR */);
		sys(__NR_wait4, child, 0, 0, 0);
		sys(__NR_close, sv[0]);
		sys(__NR_close, sv[1]);
	}

	// 64 MiB through a local stream socket, written in 64 KiB pieces.
	if (sys(__NR_socketpair, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, sv) == 0) {
		static char chunk[65536];
		const unsigned long total = 64UL << 20;
		long child = sys(__NR_fork);
		if (child == 0) {
			unsigned long got = 0;
			long n;
			while (got < total && (n = sys(__NR_read, sv[1], chunk, sizeof(chunk))) > 0)
				got += (unsigned long)n;
			sys(__NR_exit_group, got == total ? 0 : 1);
		}
		unsigned long t0 = rdtsc(), sent = 0;
		while (sent < total) {
			long n = sys(__NR_write, sv[0], chunk, sizeof(chunk));
			if (n <= 0)
				break;
			sent += (unsigned long)n;
		}
		sys(__NR_wait4, child, 0, 0, 0);
		report("64 MiB over a local stream socket", rdtsc() - t0);
		sys(__NR_close, sv[0]);
		sys(__NR_close, sv[1]);
	}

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

	// File-system paths on a tmpfs of their own.
	sys(__NR_mkdir, "/bench-fs", 0755);
	if (sys(__NR_mount, "bench", "/bench-fs", "tmpfs", 0, 0) == 0) {
		sys(__NR_mkdir, "/bench-fs/a", 0755);
		sys(__NR_mkdir, "/bench-fs/a/b", 0755);
		sys(__NR_mkdir, "/bench-fs/a/b/c", 0755);
		long fd = sys(__NR_open, "/bench-fs/a/b/c/file", O_WRONLY | O_CREAT, 0644);
		sys(__NR_close, fd);

		// open+close of an existing file.
		for (int s = 0; s < 16; s++) {
			unsigned long t0 = rdtsc();
			for (int i = 0; i < 20; i++)
				sys(__NR_close, sys(__NR_open, "/bench-fs/a/b/c/file", O_RDONLY, 0));
			samples[s] = (rdtsc() - t0) / 20;
		}
		report("open+close of an existing file", median(samples, 16));

		// stat of a five-component path.
		static char st[144];
		for (int s = 0; s < 16; s++) {
			unsigned long t0 = rdtsc();
			for (int i = 0; i < 20; i++)
				sys(__NR_stat, "/bench-fs/a/b/c/file", st);
			samples[s] = (rdtsc() - t0) / 20;
		}
		report("stat of a 5-component path", median(samples, 16));

		// 64 MiB written and read back sequentially in 64 KiB pieces.
		static char chunk[65536];
		const unsigned long total = 64UL << 20;
		fd = sys(__NR_open, "/bench-fs/big", O_RDWR | O_CREAT | O_TRUNC, 0644);
		unsigned long t0 = rdtsc(), done = 0;
		while (done < total) {
			long n = sys(__NR_write, fd, chunk, sizeof(chunk));
			if (n <= 0)
				break;
			done += (unsigned long)n;
		}
		report("64 MiB sequential tmpfs write", rdtsc() - t0);
		sys(__NR_lseek, fd, 0, 0 /* SEEK_SET */);
		t0 = rdtsc();
		done = 0;
		while (done < total) {
			long n = sys(__NR_read, fd, chunk, sizeof(chunk));
			if (n <= 0)
				break;
			done += (unsigned long)n;
		}
		report("64 MiB sequential tmpfs read", rdtsc() - t0);
		sys(__NR_close, fd);
		sys(__NR_umount, "/bench-fs", 2 /* MNT_DETACH */);
	}
	return 0;
}

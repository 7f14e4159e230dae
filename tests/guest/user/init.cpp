/*
 * The guest test runner, started by the kernel as pid 1: runs every
 * program in /tests in name order, each in its own child process, prints
 * one result line per program and a closing "N passed, N failed" line,
 * then ends the run.
 */
#include "rt/rt.h"

#define MAX_TESTS 128
#define NAME_MAX_LEN 64

static char names[MAX_TESTS][NAME_MAX_LEN];
static int count;

static void collect(const char *dir)
{
	int fd = (int)sys(__NR_open, dir, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0) {
		printf("user: cannot open %s: %d\n", dir, fd);
		return;
	}
	static char buf[4096];
	for (;;) {
		long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);
			off += d->d_reclen;
			if (d->d_name[0] == '.' || count == MAX_TESTS || strlen(d->d_name) >= NAME_MAX_LEN)
				continue;
			strcpy(names[count++], d->d_name);
		}
	}
	sys(__NR_close, fd);

	// Insertion sort: a few dozen names.
	for (int i = 1; i < count; i++) {
		char tmp[NAME_MAX_LEN];
		strcpy(tmp, names[i]);
		int j = i;
		for (; j > 0 && strcmp(names[j - 1], tmp) > 0; j--)
			strcpy(names[j], names[j - 1]);
		strcpy(names[j], tmp);
	}
}

// Runs one program; returns its wait status, or a negative error number
// when it could not be started.
// Whether name is one of the comma-separated names in list.
static bool name_listed(const char *name, const char *list)
{
	size_t n = strlen(name);
	for (const char *p = list; *p;) {
		if (!strncmp(p, name, n) && (p[n] == ',' || p[n] == 0))
			return true;
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
	return false;
}

static long run(const char *path, const char *name)
{
	long pid = sys(__NR_fork);
	if (pid < 0)
		return pid;
	if (pid == 0) {
		const char *argv[] = {name, nullptr};
		const char *envp[] = {"PATH=/tests", "KAVRO_TEST=1", nullptr};
		long err = sys(__NR_execve, path, argv, envp);
		printf("user: %s: execve failed: %ld\n", name, err);
		exit(127);
	}
	int status = 0;
	long r = sys(__NR_wait4, pid, &status, 0, 0);
	if (r < 0)
		return r;
	return status;
}

int main(int argc, char **argv, char **envp)
{
	int passed = 0, failed = 0;

	// Like any init: lead a session and a process group of its own, which
	// every program it starts inherits.
	sys(__NR_setsid);
	printf("user: init running as pid %ld\n", sys(__NR_getpid));
	collect("/tests");
	// "user_only=NAME[,NAME...]" on the kernel command line (passed on
	// as an environment variable) runs those programs: a boot with
	// options only a few programs check need not run them all again.
	bool only = false;
	for (char **e = envp; *e; e++) {
		if (strncmp(*e, "user_only=", 10) != 0)
			continue;
		only = true;
		int kept = 0;
		for (int i = 0; i < count; i++)
			if (name_listed(names[i], *e + 10)) {
				if (kept != i)
					strcpy(names[kept], names[i]);
				kept++;
			}
		count = kept;
	}
	printf("user: running %d programs\n", count);
	for (int i = 0; i < count; i++) {
		char path[96];
		snprintf(path, sizeof(path), "/tests/%s", names[i]);
		long st = run(path, names[i]);
		if (st == 0) {
			passed++;
			printf("user: %s: ok\n", names[i]);
		} else {
			failed++;
			if (st < 0)
				printf("user: %s: FAILED (not started: %ld)\n", names[i], st);
			else if ((st & 0x7f) == 0)
				printf("user: %s: FAILED (exit status %ld)\n", names[i], (st >> 8) & 0xff);
			else
				printf("user: %s: FAILED (signal %ld)\n", names[i], st & 0x7f);
		}
	}
	printf("user: %d passed, %d failed\n", passed, failed);

	// Benchmarks print their own lines; they pass or fail nothing. A run
	// of one chosen program leaves them out.
	count = 0;
	if (!only)
		collect("/bench");
	for (int i = 0; i < count; i++) {
		char path[96];
		snprintf(path, sizeof(path), "/bench/%s", names[i]);
		run(path, names[i]);
	}

	// The end of the run: a restart, which ends the emulator.
	long r = sys(__NR_reboot, 0xfee1dead, 672274793, 0x01234567, 0);
	printf("user: reboot failed: %ld\n", r);
	return failed ? 1 : 0;
}

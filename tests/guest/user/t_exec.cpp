/*
 * Program execution: ELF programs and "#!" scripts with their argument
 * and environment vectors, the argument limits, files that are not
 * programs, missing interpreters, and what an exec keeps and drops.
 *
 * Run with "child" as its first argument it reports what it was given.
 */
#include "rt/rt.h"

#define AT_NULL 0
#define AT_PAGESZ 6
#define AT_ENTRY 9
#define AT_RANDOM 25
#define AT_EXECFN 31

static int child_mode(int argc, char **argv, char **envp)
{
	// argv[1] is "child"; the rest says what to expect.
	if (argc >= 3 && strcmp(argv[2], "args") == 0) {
		if (argc != 5 || strcmp(argv[3], "one") != 0 || strcmp(argv[4], "two words") != 0)
			return 10;
		if (!envp[0] || strcmp(envp[0], "A=1") != 0 || !envp[1] || strcmp(envp[1], "B=") != 0 || envp[2])
			return 11;
		// The auxiliary vector follows the environment.
		unsigned long *aux = (unsigned long *)(envp + 3);
		bool pagesz = false, entry = false, random = false;
		for (; aux[0] != AT_NULL; aux += 2) {
			if (aux[0] == AT_PAGESZ)
				pagesz = aux[1] == 4096;
			if (aux[0] == AT_ENTRY)
				entry = aux[1] != 0;
			if (aux[0] == AT_RANDOM)
				random = aux[1] != 0;
		}
		if (!pagesz || !entry || !random)
			return 12;
		// The stack is 16-byte aligned at entry: argv sits 8 above it.
		if (((unsigned long)argv - 8) & 15)
			return 13;
		return 0;
	}
	if (argc >= 3 && strcmp(argv[2], "fds") == 0) {
		// Descriptor 5 survived, 6 was close-on-exec.
		if (sys(__NR_close, 5) != 0)
			return 20;
		if (sys(__NR_close, 6) != -EBADF)
			return 21;
		return 0;
	}
	if (argc >= 3 && strcmp(argv[2], "signals") == 0) {
		// Handlers are reset; ignored signals stay ignored; the mask stays.
		struct ksigaction sa;
		sys(__NR_rt_sigaction, SIGUSR1, 0, &sa, 8);
		if (sa.handler != nullptr)
			return 30;
		sys(__NR_rt_sigaction, SIGUSR2, 0, &sa, 8);
		if ((unsigned long)sa.handler != 1)
			return 31;
		unsigned long mask = 0;
		rt_sigmask(SIG_BLOCK, 0, &mask);
		if (!(mask & (1UL << (SIGTERM - 1))))
			return 32;
		return 0;
	}
	if (argc == 2)
		return 50; // an empty argv becomes [""], which never says "child"
	return 99;
}

static int exec_status(const char *path, const char *const *argv, const char *const *envp)
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		long err = sys(__NR_execve, path, argv, envp);
		sys(__NR_exit_group, 100 + (int)(-err));
	}
	int st = -1;
	sys(__NR_wait4, pid, &st, 0, 0);
	return st;
}

static long write_file(const char *path, const void *data, size_t len, int mode)
{
	long fd = sys(__NR_open, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return fd;
	long n = sys(__NR_write, fd, data, len);
	sys(__NR_close, fd);
	return n == (long)len ? 0 : -EIO;
}

static void elf_programs(void)
{
	const char *argv[] = {"/tests/t_exec", "child", "args", "one", "two words", nullptr};
	const char *envp[] = {"A=1", "B=", nullptr};
	int st = exec_status("/tests/t_exec", argv, envp);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "argument passing: status %#x", st);

	// A relative name, from the program's directory.
	long pid = sys(__NR_fork);
	if (pid == 0) {
		sys(__NR_chdir, "/tests");
		long err = sys(__NR_execve, "./t_exec", argv, envp);
		sys(__NR_exit_group, 100 + (int)(-err));
	}
	st = -1;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "relative path: status %#x", st);
}

static void exec_keeps_and_drops(void)
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		long fd = sys(__NR_open, "/init", O_RDONLY, 0);
		sys(__NR_dup2, fd, 5);
		sys(__NR_dup3, fd, 6, O_CLOEXEC);
		const char *argv[] = {"t_exec", "child", "fds", nullptr};
		long err = sys(__NR_execve, "/tests/t_exec", argv, nullptr);
		sys(__NR_exit_group, 100 + (int)(-err));
	}
	int st = -1;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "descriptors across exec: status %#x", st);

	pid = sys(__NR_fork);
	if (pid == 0) {
		rt_sigaction(SIGUSR1, (void (*)(int, void *, void *))0x1000, 0);
		struct ksigaction ign = {(void (*)(int, void *, void *))1, 0, nullptr, 0};
		sys(__NR_rt_sigaction, SIGUSR2, &ign, 0, 8);
		rt_sigmask(SIG_BLOCK, 1UL << (SIGTERM - 1), nullptr);
		const char *argv[] = {"t_exec", "child", "signals", nullptr};
		long err = sys(__NR_execve, "/tests/t_exec", argv, nullptr);
		sys(__NR_exit_group, 100 + (int)(-err));
	}
	st = -1;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "signal state across exec: status %#x", st);

	// A NULL argv runs the program with one empty argument.
	st = exec_status("/tests/t_exec", nullptr, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 99, "NULL argv: status %#x", st);
}

static void scripts(void)
{
	sys(__NR_mkdir, "/tmp", 0755);
	static const char script[] = "#! /tests/t_exec script  opt  \necho never\n";
	CHECK_RET(write_file("/tmp/script", script, sizeof(script) - 1, 0755), 0);
	const char *argv[] = {"/tmp/script", "extra", nullptr};
	int st = exec_status("/tmp/script", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "script: status %#x", st);

	static const char missing[] = "#!/nonexistent/interpreter\n";
	CHECK_RET(write_file("/tmp/missing", missing, sizeof(missing) - 1, 0755), 0);
	st = exec_status("/tmp/missing", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + ENOENT, "missing interpreter: status %#x", st);

	// A script that names itself loops until the depth limit.
	static const char loop[] = "#!/tmp/loop\n";
	CHECK_RET(write_file("/tmp/loop", loop, sizeof(loop) - 1, 0755), 0);
	st = exec_status("/tmp/loop", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + ELOOP, "interpreter loop: status %#x", st);
}

static void bad_files(void)
{
	const char *argv[] = {"x", nullptr};
	int st;

	st = exec_status("/nonexistent", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + ENOENT, "missing file: status %#x", st);

	static const char junk[] = "\x7f" "ELF garbage that is not a program header";
	CHECK_RET(write_file("/tmp/junk", junk, sizeof(junk) - 1, 0755), 0);
	st = exec_status("/tmp/junk", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + ENOEXEC, "bad ELF header: status %#x", st);

	static const char text[] = "plain text\n";
	CHECK_RET(write_file("/tmp/text", text, sizeof(text) - 1, 0755), 0);
	st = exec_status("/tmp/text", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + ENOEXEC, "text file: status %#x", st);

	CHECK_RET(write_file("/tmp/noexec", text, sizeof(text) - 1, 0644), 0);
	st = exec_status("/tmp/noexec", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + EACCES, "no execute bit: status %#x", st);

	st = exec_status("/tmp", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + EACCES, "directory: status %#x", st);

	st = exec_status(nullptr, argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + EFAULT, "NULL name: status %#x", st);
	const char *bad_argv[] = {"x", (const char *)8, nullptr};
	st = exec_status("/tests/t_exec", bad_argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + EFAULT, "bad argv pointer: status %#x", st);
	st = exec_status("/tests/t_exec", (const char *const *)0xffff800000000000UL, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + EFAULT, "kernel argv: status %#x", st);
}

static void argument_limits(void)
{
	// One string of exactly 32 pages with its NUL is accepted; one byte
	// more is E2BIG.
	const size_t max = 32 * 4096;
	char *s = (char *)rt_mmap(nullptr, max + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(!is_err(s), "mmap");
	if (is_err(s))
		return;
	memset(s, 'a', max + 1);
	s[max] = 0;
	const char *argv[] = {"t_exec", s, nullptr};
	s[max - 1] = 0;
	int st = exec_status("/tests/t_exec", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 99, "a string of 32 pages: status %#x", st);
	s[max - 1] = 'a';
	st = exec_status("/tests/t_exec", argv, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + E2BIG, "a string over 32 pages: status %#x", st);

	// Many strings past the stack's share: E2BIG.
	const int n = 40;
	const char **many = (const char **)rt_mmap(nullptr, (n + 2) * sizeof(char *), PROT_READ | PROT_WRITE,
						   MAP_PRIVATE | MAP_ANONYMOUS);
	s[max - 1] = 0;
	many[0] = "t_exec";
	for (int i = 1; i <= n; i++)
		many[i] = s;
	many[n + 1] = nullptr;
	st = exec_status("/tests/t_exec", many, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 100 + E2BIG, "5 MiB of arguments: status %#x", st);
	sys(__NR_munmap, s, max + 4096);
}

int main(int argc, char **argv, char **envp)
{
	if (argc >= 2 && strcmp(argv[1], "child") == 0)
		return child_mode(argc, argv, envp);
	// Run through "#!/tests/t_exec script  opt": argv is the interpreter,
	// the rest of its line as one argument, the script path, the rest.
	if (argc >= 2 && strncmp(argv[1], "script", 6) == 0) {
		if (argc != 4 || strcmp(argv[0], "/tests/t_exec") != 0 || strcmp(argv[1], "script  opt") != 0 ||
		    strcmp(argv[2], "/tmp/script") != 0 || strcmp(argv[3], "extra") != 0)
			return 40;
		return 0;
	}
	if (argc == 1 && argv[0][0] == '\0')
		return 99;
	if (argc >= 2 && argv[1][0] == 'a')
		return 99;
	elf_programs();
	exec_keeps_and_drops();
	scripts();
	bad_files();
	argument_limits();
	return rt_report();
}

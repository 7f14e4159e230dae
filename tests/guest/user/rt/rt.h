/*
 * The runtime of the guest test programs: raw system calls (results are
 * the kernel's own, a negative error number on failure, so tests compare
 * exact error numbers), a small formatted print, string helpers, and the
 * check macros the tests report through.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <uapi/asm/unistd_64.h>
#include <uapi/asm/signal.h>
#include <uapi/asm-generic/errno.h>
#include <uapi/kavro/fcntl.h>

typedef long ssize_t;
typedef int pid_t;

/* One record of getdents64. */
struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static inline long raw_syscall6(long n, long a1, long a2, long a3, long a4, long a5, long a6)
{
	long ret;
	register long r10 asm("r10") = a4;
	register long r8 asm("r8") = a5;
	register long r9 asm("r9") = a6;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "a"(n), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
		     : "rcx", "r11", "memory");
	return ret;
}

template <typename... A> static inline long sys(long n, A... a)
{
	long v[6] = {(long)a...};
	static_assert(sizeof...(A) <= 6, "six arguments at most");
	return raw_syscall6(n, v[0], v[1], v[2], v[3], v[4], v[5]);
}
static inline long sys(long n)
{
	return raw_syscall6(n, 0, 0, 0, 0, 0, 0);
}

extern "C" {
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *d, const char *s);
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* Formatted output to descriptor 1, one write per call. */
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void exit(int code);

/* The program's entry after the runtime set up argv and envp. */
int main(int argc, char **argv, char **envp);
}

extern char **environ;
extern int rt_failures;
extern const char *rt_prog;

/* ---- Signals ---- */

struct ksigaction {
	void (*handler)(int, void *, void *);
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask;
};

#define SA_SIGINFO 0x00000004UL
#define SA_ONSTACK 0x08000000UL
#define SA_RESTART 0x10000000UL
#define SA_NODEFER 0x40000000UL
#define SA_RESETHAND 0x80000000UL
#define SA_RESTORER 0x04000000UL
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

struct ksiginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad;
	union {
		struct {
			int pid;
			unsigned int uid;
			int status;
		} kill;
		unsigned long addr;
	};
	char rest[128 - 24];
};

extern "C" void rt_restore_rt(void);
extern "C" long rt_clone(unsigned long flags, void *stack, int *ptid, int *ctid, unsigned long tls,
			 int (*fn)(void *), void *arg);

/* Installs a handler taking (sig, info, ucontext); returns 0 or an error. */
static inline long rt_sigaction(int sig, void (*handler)(int, void *, void *), unsigned long flags,
				unsigned long mask = 0)
{
	struct ksigaction sa = {handler, flags | SA_RESTORER, rt_restore_rt, mask};
	return sys(__NR_rt_sigaction, sig, &sa, 0, 8);
}

static inline long rt_sigmask(int how, unsigned long set, unsigned long *old)
{
	return sys(__NR_rt_sigprocmask, how, &set, old, 8);
}

/* ---- Memory ---- */

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_FIXED_NOREPLACE 0x100000
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2

static inline void *rt_mmap(void *addr, size_t len, int prot, int flags, int fd = -1, long off = 0)
{
	return (void *)sys(__NR_mmap, addr, len, prot, flags, fd, off);
}

static inline bool is_err(const void *p)
{
	return (unsigned long)p >= (unsigned long)-4095;
}

/* ---- Processes ---- */

#define WNOHANG 1
#define WUNTRACED 2
#define WEXITED 4
#define WCONTINUED 8
#define WNOWAIT 0x01000000
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

#define CLONE_VM 0x00000100UL
#define CLONE_FS 0x00000200UL
#define CLONE_FILES 0x00000400UL
#define CLONE_SIGHAND 0x00000800UL
#define CLONE_VFORK 0x00004000UL
#define CLONE_THREAD 0x00010000UL
#define CLONE_SYSVSEM 0x00040000UL
#define CLONE_SETTLS 0x00080000UL
#define CLONE_PARENT_SETTID 0x00100000UL
#define CLONE_CHILD_CLEARTID 0x00200000UL
#define CLONE_CHILD_SETTID 0x01000000UL
#define CLONE_THREAD_FLAGS                                                                         \
	(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |       \
	 CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID)

static inline bool wifexited(int st) { return (st & 0x7f) == 0; }
static inline int wexitstatus(int st) { return (st >> 8) & 0xff; }
static inline bool wifsignaled(int st) { return (st & 0x7f) != 0 && (st & 0x7f) != 0x7f; }
static inline int wtermsig(int st) { return st & 0x7f; }
static inline bool wifstopped(int st) { return (st & 0xff) == 0x7f; }
static inline int wstopsig(int st) { return (st >> 8) & 0xff; }

/* A robust-list entry whose futex word follows its link, and the list head
 * set_robust_list takes. */
struct robust_entry {
	struct robust_entry *next;
	int lock;
};

struct robust_head {
	struct robust_entry *next;
	long futex_offset;
	struct robust_entry *pending;
};

/* Runs fn in a forked child; returns the child's wait status. */
static inline int run_child(int (*fn)(void *), void *arg)
{
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit_group, fn(arg));
	if (pid < 0)
		return -1;
	int st = 0;
	sys(__NR_wait4, pid, &st, 0, 0);
	return st;
}

static inline unsigned long rdtsc(void)
{
	unsigned int lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long)hi << 32) | lo;
}

/* A check: on failure prints what went wrong and counts it; never stops. */
#define CHECK(cond, ...)                                                       \
	do {                                                                   \
		if (!(cond)) {                                                 \
			rt_failures++;                                         \
			printf("  %s:%d: check failed: %s: ", rt_prog, __LINE__, #cond); \
			printf(__VA_ARGS__);                                   \
			printf("\n");                                          \
		}                                                              \
	} while (0)

/* The call returned exactly `want` (a value or a negative error number). */
#define CHECK_RET(call, want)                                                  \
	do {                                                                   \
		long __got = (long)(call);                                     \
		long __want = (long)(want);                                    \
		CHECK(__got == __want, "got %ld, want %ld", __got, __want);    \
	} while (0)

/* One line per case: the runner shows the program's own summary. */
static inline int rt_report(void)
{
	return rt_failures ? 1 : 0;
}

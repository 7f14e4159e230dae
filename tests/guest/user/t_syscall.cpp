/*
 * The system-call entry: number rules (only the low 32 bits select, the
 * numbers without a call return -ENOSYS), register preservation across a
 * call, and hostile pointers returning -EFAULT.
 */
#include "rt/rt.h"
#include <uapi/kavro/socket.h>

static long syscall_raw_rax(unsigned long rax)
{
	long ret;
	asm volatile("syscall" : "=a"(ret) : "a"(rax) : "rcx", "r11", "memory");
	return ret;
}

// Whether the kernel was started with the word on its command line.
static bool cmdline_has(const char *word)
{
	static char cmdline[2048];
	sys(__NR_mkdir, "/proc", 0555);
	long m = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	CHECK(m == 0 || m == -EBUSY, "mount proc: %ld", m);
	long fd = sys(__NR_open, "/proc/cmdline", O_RDONLY, 0);
	CHECK(fd >= 0, "cannot open /proc/cmdline: %ld", fd);
	if (fd < 0)
		return false;
	long n = 0, r;
	while (n < (long)sizeof(cmdline) - 1 && (r = sys(__NR_read, fd, cmdline + n, sizeof(cmdline) - 1 - n)) > 0)
		n += r;
	cmdline[n] = 0;
	sys(__NR_close, fd);
	size_t len = strlen(word);
	for (const char *p = cmdline; *p; p++)
		if ((p == cmdline || p[-1] == ' ') && !strncmp(p, word, len) &&
		    (p[len] == ' ' || p[len] == 0 || p[len] == '\n'))
			return true;
	return false;
}

#define X32_BIT 0x40000000UL

// The 32-bit message layouts of x32 tasks: headers of 28 bytes, control
// headers of 12, entries of 32; every pointer below 4 GiB (static data).
struct x32_msghdr {
	uint32_t name;
	int32_t namelen;
	uint32_t iov;
	uint32_t iovlen;
	uint32_t control;
	uint32_t controllen;
	uint32_t flags;
};
struct x32_mmsghdr {
	struct x32_msghdr hdr;
	uint32_t len;
};
struct x32_iovec {
	uint32_t base;
	uint32_t len;
};
struct x32_cmsg {
	uint32_t len;
	int32_t level;
	int32_t type;
	int fds[4];
};

static uint32_t low(const void *p)
{
	return (uint32_t)(uintptr_t)p;
}

static char x32_data[16];
static struct x32_iovec x32_iov;
static struct x32_cmsg x32_ctl;
static struct x32_msghdr x32_msg;
static struct x32_mmsghdr x32_mmsg[2];

static void x32_prepare(void *data, uint32_t len, uint32_t ctllen)
{
	x32_iov = {low(data), len};
	x32_msg = {};
	x32_msg.iov = low(&x32_iov);
	x32_msg.iovlen = 1;
	x32_msg.control = ctllen ? low(&x32_ctl) : 0;
	x32_msg.controllen = ctllen;
}

static void x32_messages(void)
{
	static int sv[2];
	CHECK_RET(sys(__NR_socketpair, AF_UNIX, SOCK_DGRAM, 0, sv), 0);
	int pipefd[2];
	CHECK_RET(sys(__NR_pipe, pipefd), 0);

	// Three descriptors go over; a receiver with room for two gets two.
	static char hello[] = "hello";
	x32_prepare(hello, 5, 24);
	x32_ctl = {24, SOL_SOCKET, SCM_RIGHTS, {pipefd[0], pipefd[1], pipefd[0], 0}};
	CHECK_RET(sys(X32_BIT + 518, sv[0], &x32_msg, 0), 5);
	x32_prepare(x32_data, sizeof(x32_data), 20);
	x32_ctl = {};
	CHECK_RET(sys(X32_BIT + 519, sv[1], &x32_msg, 0), 5);
	CHECK(!memcmp(x32_data, "hello", 5), "x32 recvmsg data");
	CHECK(x32_ctl.len == 20 && x32_ctl.level == SOL_SOCKET && x32_ctl.type == SCM_RIGHTS,
	      "x32 control message %u/%d/%d", x32_ctl.len, x32_ctl.level, x32_ctl.type);
	CHECK(x32_msg.controllen == 20, "x32 control length written back %u", x32_msg.controllen);
	CHECK(x32_msg.flags & MSGF_CTRUNC, "two of three descriptors without MSG_CTRUNC");
	for (int i = 0; i < 2; i++) {
		CHECK(x32_ctl.fds[i] > pipefd[1], "passed descriptor %d is %d", i, x32_ctl.fds[i]);
		sys(__NR_close, x32_ctl.fds[i]);
	}

	// A control header shorter than itself is refused; none at all is no conversion.
	x32_prepare(hello, 5, 12);
	x32_ctl = {11, SOL_SOCKET, SCM_RIGHTS, {}};
	CHECK_RET(sys(X32_BIT + 518, sv[0], &x32_msg, 0), -EINVAL);
	x32_prepare(hello, 5, 0);
	CHECK_RET(sys(X32_BIT + 518, sv[0], &x32_msg, 0), 5);
	CHECK_RET(sys(X32_BIT + 517, sv[1], x32_data, sizeof(x32_data), 0, 0, 0), 5);

	// Two messages each way through the vector calls, their lengths at offset 28.
	static char one[] = "one", three[] = "three";
	static struct x32_iovec iovs[2];
	iovs[0] = {low(one), 3};
	iovs[1] = {low(three), 5};
	for (int i = 0; i < 2; i++) {
		x32_mmsg[i] = {};
		x32_mmsg[i].hdr.iov = low(&iovs[i]);
		x32_mmsg[i].hdr.iovlen = 1;
	}
	CHECK_RET(sys(X32_BIT + 538, sv[0], x32_mmsg, 2, 0), 2);
	CHECK(x32_mmsg[0].len == 3 && x32_mmsg[1].len == 5, "x32 sendmmsg lengths %u %u",
	      x32_mmsg[0].len, x32_mmsg[1].len);
	static char in[2][8];
	static struct x32_iovec ins[2];
	ins[0] = {low(in[0]), 8};
	ins[1] = {low(in[1]), 8};
	for (int i = 0; i < 2; i++) {
		x32_mmsg[i] = {};
		x32_mmsg[i].hdr.iov = low(&ins[i]);
		x32_mmsg[i].hdr.iovlen = 1;
	}
	CHECK_RET(sys(X32_BIT + 537, sv[1], x32_mmsg, 2, MSGF_DONTWAIT, 0), 2);
	CHECK(x32_mmsg[0].len == 3 && x32_mmsg[1].len == 5 && !memcmp(in[1], "three", 5),
	      "x32 recvmmsg lengths %u %u", x32_mmsg[0].len, x32_mmsg[1].len);

	// The 64-bit calls still refuse the 32-bit flag.
	CHECK_RET(sys(__NR_recvmsg, sv[1], &x32_msg, MSGF_CMSG_COMPAT), -EINVAL);
	int fds[] = {sv[0], sv[1], pipefd[0], pipefd[1]};
	for (int fd : fds)
		sys(__NR_close, fd);
}

// x32 numbers come through the same SYSCALL instruction with bit 30 set;
// they reach their calls only when "syscall.x32" turned them on.
static void x32_numbers(long pid)
{
	bool on = cmdline_has("syscall.x32=1");
	long want = on ? pid : -ENOSYS;
	CHECK_RET(syscall_raw_rax(X32_BIT + __NR_getpid), want);
	CHECK_RET(syscall_raw_rax(0x100000000UL + X32_BIT + __NR_getpid), want);
	long tid = sys(__NR_gettid);
	CHECK_RET(syscall_raw_rax(X32_BIT + __NR_gettid), on ? tid : -ENOSYS);
	// The calls whose layouts differ have x32 rows of their own; their
	// 64-bit numbers, the gap and the numbers past the table have none.
	static const unsigned long none[] = {13, 15, 59, 247, 273, 463, 511, 548, 0x3fffffff};
	for (unsigned long nr : none) {
		long r = syscall_raw_rax(X32_BIT + nr);
		CHECK(r == -ENOSYS, "x32 number %lu returned %ld, want -ENOSYS", nr, r);
	}
	// An argument travels as in the 64-bit ABI: uname through x32.
	static char uts[6 * 65];
	CHECK_RET(sys(X32_BIT + __NR_uname, uts), on ? 0 : -ENOSYS);
	if (on)
		CHECK(!strcmp(uts, "Kavro"), "x32 uname sysname %s", uts);
	if (on)
		CHECK_RET(sys(X32_BIT + __NR_uname, (void *)8), -EFAULT);
	if (on)
		x32_messages();
}

static void numbers(void)
{
	long pid = sys(__NR_getpid);
	CHECK(pid > 0, "getpid returned %ld", pid);
	// Only the low 32 bits of RAX select the call.
	CHECK_RET(syscall_raw_rax(0x100000000UL + __NR_getpid), pid);

	static const unsigned long none[] = {
		463, 0x3fffffff, 0x40000000UL + 548, 336, 400, 423, 134, 0xffffffffUL,
		0x40000000UL + 13,
	};
	for (unsigned i = 0; i < sizeof(none) / sizeof(none[0]); i++) {
		long r = syscall_raw_rax(none[i]);
		CHECK(r == -ENOSYS, "number %#lx returned %ld, want -ENOSYS", none[i], r);
	}
	x32_numbers(pid);
}

// Every register but rax, rcx and r11 comes back as it went in.
static void registers_survive(void)
{
	unsigned long in[12], out[12];
	for (int i = 0; i < 12; i++)
		in[i] = 0x1111111111111111UL * (i + 1);
	// The input pointer travels in rax and the output pointer on the stack,
	// so loading rbx and rbp cannot overwrite either.
	unsigned long *inp = in;
	asm volatile("push %%rbp\n\t"
		     "push %%rbx\n\t"
		     "push %%r12\n\t"
		     "push %%r13\n\t"
		     "push %%r14\n\t"
		     "push %%r15\n\t"
		     "push %1\n\t"
		     "mov 0(%%rax), %%rbx\n\t"
		     "mov 8(%%rax), %%rbp\n\t"
		     "mov 16(%%rax), %%rdi\n\t"
		     "mov 24(%%rax), %%rsi\n\t"
		     "mov 32(%%rax), %%rdx\n\t"
		     "mov 40(%%rax), %%r8\n\t"
		     "mov 48(%%rax), %%r9\n\t"
		     "mov 56(%%rax), %%r10\n\t"
		     "mov 64(%%rax), %%r12\n\t"
		     "mov 72(%%rax), %%r13\n\t"
		     "mov 80(%%rax), %%r14\n\t"
		     "mov 88(%%rax), %%r15\n\t"
		     "mov $39, %%eax\n\t"
		     "syscall\n\t"
		     "pop %%rax\n\t"
		     "mov %%rbx, 0(%%rax)\n\t"
		     "mov %%rbp, 8(%%rax)\n\t"
		     "mov %%rdi, 16(%%rax)\n\t"
		     "mov %%rsi, 24(%%rax)\n\t"
		     "mov %%rdx, 32(%%rax)\n\t"
		     "mov %%r8, 40(%%rax)\n\t"
		     "mov %%r9, 48(%%rax)\n\t"
		     "mov %%r10, 56(%%rax)\n\t"
		     "mov %%r12, 64(%%rax)\n\t"
		     "mov %%r13, 72(%%rax)\n\t"
		     "mov %%r14, 80(%%rax)\n\t"
		     "mov %%r15, 88(%%rax)\n\t"
		     "pop %%r15\n\t"
		     "pop %%r14\n\t"
		     "pop %%r13\n\t"
		     "pop %%r12\n\t"
		     "pop %%rbx\n\t"
		     "pop %%rbp\n\t"
		     : "+a"(inp)
		     : "r"(out)
		     : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory");
	for (int i = 0; i < 12; i++)
		CHECK(in[i] == out[i], "register %d: %#lx became %#lx", i, in[i], out[i]);
}

// A bad address is refused with -EFAULT and never brings the kernel down.
static void bad_pointers(void)
{
	static const unsigned long bad[] = {
		0, 8, 0xffff800000000000UL, 0xffffffff81000000UL, 0x0000800000000000UL,
		0x00007ffffffff000UL, 0xdead0000UL,
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		long r = sys(__NR_write, 1, bad[i], 16);
		CHECK(r == -EFAULT, "write from %#lx returned %ld", bad[i], r);
		r = sys(__NR_uname, bad[i]);
		CHECK(r == -EFAULT, "uname to %#lx returned %ld", bad[i], r);
		r = sys(__NR_open, bad[i], O_RDONLY, 0);
		CHECK(r == -EFAULT, "open of a name at %#lx returned %ld", bad[i], r);
	}
}

int main(int argc, char **argv, char **envp)
{
	numbers();
	registers_survive();
	bad_pointers();
	return rt_report();
}

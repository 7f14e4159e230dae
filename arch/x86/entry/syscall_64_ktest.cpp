// The system-call dispatch tables: rows reach their wrappers, numbers
// without a call and calls left out of the x32 table return -ENOSYS, and
// the tracing table mirrors the 64-bit rows.

#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <asm/ptrace.h>
#include <uapi/asm/unistd_64.h>

extern "C" long __x64_sys_newuname(const struct pt_regs *regs);

KTEST(syscall, numbers_without_a_call_return_enosys)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	// Rows marked not implemented, and the hole between the tables.
	static const unsigned int none[] = {134, 156, 174, 177, 180, 185, 205, 211, 214, 236, 336, 400, 423};
	for (unsigned int nr : none)
		KEXPECT_EQ(x64_sys_call(&regs, nr), -ENOSYS, "64-bit number %u", nr);
	// x32 leaves out the calls whose layouts differ, and 463 to 511.
	static const unsigned int x32_none[] = {13, 15, 16, 59, 101, 247, 273, 322, 328, 463, 511};
	for (unsigned int nr : x32_none)
		KEXPECT_EQ(x32_sys_call(&regs, nr), -ENOSYS, "x32 number %u", nr);
}

KTEST(syscall, rows_reach_their_wrappers)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	// uname into a kernel address: the wrapper ran and refused it.
	regs.di = 0xffff800000000000UL;
	KEXPECT_EQ(x64_sys_call(&regs, __NR_uname), -EFAULT);
	KEXPECT_EQ(x32_sys_call(&regs, __NR_uname), -EFAULT);
	// A write to a descriptor that does not exist.
	regs.di = 12345;
	KEXPECT_EQ(x64_sys_call(&regs, __NR_write), -EBADF);
}

KTEST(syscall, tracing_table_mirrors_the_dispatch)
{
	KEXPECT_TRUE(arch_syscall_addr(__NR_uname) == (void *)__x64_sys_newuname);
	KEXPECT_TRUE(arch_syscall_addr(134) == (void *)__x64_sys_ni_syscall);
	KEXPECT_TRUE(arch_syscall_addr(463) == nullptr);
	KEXPECT_TRUE(arch_syscall_addr(-1) == nullptr);
}

/*
 * The 64-bit and x32 system-call tables: the two dispatch switches and the
 * address table that tracing set-up reads.
 *
 * Dispatch is a switch whose arms call the wrappers directly: no table of
 * function pointers, no indirect call on the path. The wrappers are
 * referred to weakly, so a number whose call no subsystem has defined yet
 * reaches the not-implemented wrapper.
 */
#include <kavro/compiler.h>
#include <kavro/syscalls.h>
#include <asm/ptrace.h>

#define __SYSCALL(nr, sym) extern "C" long __x64_##sym(const struct pt_regs *) __attribute__((weak));
#include "syscall_64_rows.h"
#include "syscall_x32_rows.h"
#undef __SYSCALL

static long __do_sys_ni_syscall(void)
{
	return -ENOSYS;
}

extern "C" long __x64_sys_ni_syscall(const struct pt_regs *regs)
{
	(void)regs;
	return __do_sys_ni_syscall();
}

// A row whose wrapper is not linked in behaves like a row without a call.
#define __SYSCALL(nr, sym)                                                     \
	case nr:                                                               \
		return __x64_##sym ? __x64_##sym(regs) : __x64_sys_ni_syscall(regs);

extern "C" long x64_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	switch (nr) {
#include "syscall_64_rows.h"
	default:
		return __x64_sys_ni_syscall(regs);
	}
}

extern "C" long x32_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	switch (nr) {
#include "syscall_x32_rows.h"
	default:
		return __x64_sys_ni_syscall(regs);
	}
}
#undef __SYSCALL

typedef long (*sys_call_ptr_t)(const struct pt_regs *);

// Row for row the 64-bit table, for tracing set-up only; the dispatcher
// never reads it. A wrapper that is not linked in reads as null here and
// as the not-implemented wrapper through arch_syscall_addr.
#define __SYSCALL(nr, sym)                                                     \
	".org sys_call_table + " #nr " * 8\n.quad __x64_" #sym "\n"
asm(".pushsection .rodata, \"a\"\n"
    ".balign 8\n"
    ".globl sys_call_table\n"
    "sys_call_table:\n"
#include "syscall_64_rows.h"
    ".org sys_call_table + 463 * 8\n"
    ".popsection\n");
#undef __SYSCALL
extern "C" const sys_call_ptr_t sys_call_table[NR_syscalls];

extern "C" void *arch_syscall_addr(int nr)
{
	if (nr < 0 || nr >= NR_syscalls)
		return nullptr;
	sys_call_ptr_t fn = sys_call_table[nr];
	return (void *)(fn ? fn : __x64_sys_ni_syscall);
}

/* Reading a system call out of the saved user registers. */
#pragma once

#include <kavro/types.h>
#include <asm/ptrace.h>

/* The number saved at entry, -1 when the task is not in a system call. */
static inline int syscall_get_nr(const struct pt_regs *regs)
{
	return (int)regs->orig_ax;
}

/*
 * The six arguments in the calling convention of the call the task made:
 * ebx, ecx, edx, esi, edi, ebp for a 32-bit compatibility call, otherwise
 * rdi, rsi, rdx, r10, r8, r9.
 */
static inline void syscall_get_arguments(const struct pt_regs *regs, bool compat,
					 unsigned long *args)
{
	if (compat) {
		args[0] = (u32)regs->bx;
		args[1] = (u32)regs->cx;
		args[2] = (u32)regs->dx;
		args[3] = (u32)regs->si;
		args[4] = (u32)regs->di;
		args[5] = (u32)regs->bp;
	} else {
		args[0] = regs->di;
		args[1] = regs->si;
		args[2] = regs->dx;
		args[3] = regs->r10;
		args[4] = regs->r8;
		args[5] = regs->r9;
	}
}

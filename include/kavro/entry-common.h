/*
 * The generic halves of every transition between user mode and the
 * kernel: what runs after a system call enters from user mode, and the
 * work that must be done before any return to it.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/ptrace.h>

extern "C" {
/* Entry work of a system call: the number to run, or -1 to skip it. */
long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work);
/* Context-tracking user exit, then interrupts on. */
void syscall_enter_from_user_mode_prepare(struct pt_regs *regs);
/* The same, then the entry work; returns the number to run or -1. */
long syscall_enter_from_user_mode(struct pt_regs *regs, long syscall);

void syscall_exit_to_user_mode(struct pt_regs *regs);
void syscall_exit_to_user_mode_work(struct pt_regs *regs);
void syscall_exit_to_user_mode_prepare(struct pt_regs *regs);
unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work);

void irqentry_enter_from_user_mode(struct pt_regs *regs);
void irqentry_exit_to_user_mode(struct pt_regs *regs);
/* Return to kernel code: the preemption check of the chosen model. */
void irqentry_exit_to_kernel_mode(struct pt_regs *regs);

/* Architecture hooks. */
void arch_do_signal_or_restart(struct pt_regs *regs);
void arch_exit_to_user_mode_prepare(struct pt_regs *regs, unsigned long ti_work);
/* The user register frame at the top of the running task's kernel stack. */
struct pt_regs *current_pt_regs(void);
/* Per-CPU random kernel-stack offset for the next system call (10 bits). */
u32 kstack_offset_this_cpu(void);
}

/*
 * Moves the stack pointer of the calling function down by the per-CPU
 * random offset (8 to 1016 bytes, 16-byte aligned) for the rest of the
 * call, so a system call's stack layout is not the same twice.
 */
#define add_random_kstack_offset()                                             \
	do {                                                                   \
		u32 __off = (kstack_offset_this_cpu() & 0x3ff) | 8;            \
		u8 *__ptr = (u8 *)__builtin_alloca(__off);                     \
		asm volatile("" : : "r"(__ptr) : "memory");                    \
	} while (0)

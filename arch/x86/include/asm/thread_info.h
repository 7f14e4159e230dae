/*
 * The work bits of the thread-information word that the entry and exit
 * paths test, and the system-call work bits. The word itself heads every
 * task (struct thread_info, <kavro/sched.h>).
 */
#pragma once

#include <kavro/sched.h>

#define TIF_NOTIFY_RESUME TIF_RESUME_WORK
#define TIF_NEED_FPU_LOAD TIF_FPU_RELOAD
#define TIF_USER_RETURN_NOTIFY 11
#define TIF_UPROBE 12
#define TIF_PATCH_PENDING 13
#define TIF_IO_BITMAP 22

#define THREAD_WORK_RESUME (1UL << TIF_RESUME_WORK)
#define THREAD_WORK_SIGPENDING (1UL << TIF_SIGPENDING)
#define THREAD_WORK_RESCHED (1UL << TIF_NEED_RESCHED)
#define THREAD_WORK_USER_RETURN (1UL << TIF_USER_RETURN_NOTIFY)
#define THREAD_WORK_UPROBE (1UL << TIF_UPROBE)
#define THREAD_WORK_LIVEPATCH (1UL << TIF_PATCH_PENDING)
#define THREAD_WORK_NEED_FPU_LOAD (1UL << TIF_FPU_RELOAD)
#define THREAD_WORK_SIGNAL_NOTIFY (1UL << TIF_NOTIFY_SIGNAL)
#define THREAD_WORK_IO_BITMAP (1UL << TIF_IO_BITMAP)

/* A return to user mode enters the work loop while one of these is set. */
#define USER_EXIT_WORK_MASK                                                    \
	(THREAD_WORK_RESUME | THREAD_WORK_SIGPENDING | THREAD_WORK_RESCHED |   \
	 THREAD_WORK_UPROBE | THREAD_WORK_LIVEPATCH | THREAD_WORK_SIGNAL_NOTIFY)

/* thread_info.status */
#define TS_COMPAT 0x0002
#define TS_I386_REGS_POKED 0x0004

enum syscall_work_bit {
	SYSCALL_WORK_BIT_SECCOMP = 0,
	SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT = 1,
	SYSCALL_WORK_BIT_SYSCALL_TRACE = 2,
	SYSCALL_WORK_BIT_SYSCALL_EMU = 3,
	SYSCALL_WORK_BIT_SYSCALL_AUDIT = 4,
	SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH = 5,
	SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP = 6,
};

#define SYSCALL_WORK_ENTER 0x3fUL
#define SYSCALL_WORK_EXIT 0x76UL

/*
 * The architecture's part of a task: the saved kernel stack pointer and
 * segment state of a task that is not running, and the frame a switched
 * out task leaves on its stack.
 */
#pragma once

#include <kavro/types.h>
#include <asm/fpu.h>

/* Kernel stacks are 16 KiB; the user register set sits at their top. */
#ifndef THREAD_SIZE
#define THREAD_SIZE (16 * 1024)
#endif

struct desc_struct_tls {
	u64 raw;
};

struct thread_struct {
	/* The task's three TLS descriptors. */
	struct desc_struct_tls tls_array[3];
	/* Kernel stack pointer saved by the switch while the task is off the CPU. */
	unsigned long sp;
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fsbase;
	unsigned long gsbase;
	void *ptrace_bps[4];
	unsigned long virtual_dr6;
	unsigned long ptrace_dr7;
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	void *io_bitmap;
	unsigned long iopl_emul;
	unsigned int iopl_warn : 1;
	u32 pkru;
	unsigned long features;
	unsigned long features_locked;
	/* FPU and vector state; last, as the task record's last member. */
	struct fpu fpu;
};

/*
 * What __switch_to_asm pushes on the outgoing task's stack, lowest address
 * first; a new task's first frame has the same shape with its return
 * address pointing at ret_from_fork_asm.
 */
struct inactive_task_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bx;
	unsigned long bp;
	unsigned long ret_addr;
};
static_assert(sizeof(struct inactive_task_frame) == 56, "the switch frame is seven words");

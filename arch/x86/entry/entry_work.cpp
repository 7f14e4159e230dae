/*
 * The architecture's side of the return to user mode: the last step
 * before the registers are restored, and the per-CPU random offset of the
 * kernel stack for system calls.
 */
#include <kavro/compiler.h>
#include <kavro/entry-common.h>
#include <kavro/percpu-defs.h>
#include <kavro/sched.h>
#include <asm/thread_info.h>
#include <asm/percpu.h>
#include <asm/tsc.h>

// Changed on every return to user mode; starts at 0 on every CPU.
static DEFINE_PER_CPU(u32, kstack_offset);

extern "C" unsigned long current_top_of_stack(void);
extern "C" void switch_fpu_return(void);

extern "C" {

u32 kstack_offset_this_cpu(void)
{
	return this_cpu_read(kstack_offset);
}

struct pt_regs *current_pt_regs(void)
{
	return reinterpret_cast<struct pt_regs *>(current_top_of_stack()) - 1;
}

void arch_exit_to_user_mode_prepare(struct pt_regs *regs, unsigned long ti_work)
{
	(void)regs;
	if (unlikely(ti_work & THREAD_WORK_NEED_FPU_LOAD))
		switch_fpu_return();

	current_thread_info()->status &= ~(TS_COMPAT | TS_I386_REGS_POKED);

	// Rotate and mix in the TSC: the next call's stack layout cannot be
	// predicted from this one's.
	u32 off = this_cpu_read(kstack_offset);
	off = (off >> 5) | (off << 27);
	off ^= (u32)rdtsc();
	this_cpu_write(kstack_offset, off);
}

} // extern "C"

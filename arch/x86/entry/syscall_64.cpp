/*
 * 64-bit and x32 system-call dispatch: the number rules, the two dispatch
 * switches, and the decision whether the return may use SYSRET.
 *
 * Dispatch is a switch whose arms call the wrappers directly: no table of
 * function pointers, no indirect call on the path. The wrappers are
 * referred to weakly, so a number whose call no subsystem has defined yet
 * reaches the not-implemented wrapper.
 */
#include <kavro/bitops.h>
#include <kavro/compiler.h>
#include <kavro/context_tracking.h>
#include <kavro/entry-common.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jump_label.h>
#include <kavro/kstrtox.h>
#include <kavro/moduleparam.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/syscalls.h>
#include <asm/processor-flags.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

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

// A row whose wrapper is not linked in behaves like a row without a call,
// but says once which call a program needed that is not built yet.
static long __cold missing_row(unsigned int nr, const char *name)
{
	static unsigned long warned[1024 / BITS_PER_LONG];

	if (!test_and_set_bit(nr % 1024, warned))
		pr_warn("standin: system call %u (%s) reached: not built yet, it returns -ENOSYS\n", nr, name);
	return -ENOSYS;
}

#define __SYSCALL(nr, sym)                                                     \
	case nr:                                                               \
		return __x64_##sym ? __x64_##sym(regs) : missing_row(nr, #sym);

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

/* ---- x32 switch ---- */

DEFINE_STATIC_KEY_FALSE(x32_enabled_skey);

extern "C" int x32_param_set(const char *val, const struct kernel_param *kp)
{
	bool enabled;
	int ret = kstrtobool(val, &enabled);

	if (ret)
		return ret;
	// Once on, nothing turns it off again.
	if (enabled) {
		static_branch_enable(&x32_enabled_skey);
		pr_info("Enabled x32 syscalls\n");
	}
	return 0;
}

extern "C" int x32_param_get(char *buffer, const struct kernel_param *kp)
{
	buffer[0] = static_key_enabled(&x32_enabled_skey) ? 'Y' : 'N';
	buffer[1] = '\n';
	buffer[2] = '\0';
	return 2;
}

static const struct kernel_param_ops x32_param_ops = {
	.flags = 0,
	.set = x32_param_set,
	.get = x32_param_get,
};

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "syscall."
module_param_cb(x32, &x32_param_ops, nullptr, 0444);

// Whether the running call came in through the x32 numbers.
extern "C" bool in_x32_syscall(void)
{
	struct pt_regs *regs = current_pt_regs();

	return (regs->orig_ax & __X32_SYSCALL_BIT) != 0;
}

/* ---- Dispatch ---- */

// The index forced to 0 unless it is below size, without a branch that a
// misprediction could run past.
static __always_inline unsigned int array_index_nospec(unsigned int index, unsigned int size)
{
	unsigned long mask;

	asm("cmp %2, %1\n\tsbb %0, %0" : "=r"(mask) : "r"((unsigned long)index), "r"((unsigned long)size) : "cc");
	return index & (unsigned int)mask;
}

static __always_inline bool do_syscall_x64(struct pt_regs *regs, int nr)
{
	unsigned int unr = nr;

	if (likely(unr < NR_syscalls)) {
		unr = array_index_nospec(unr, NR_syscalls);
		regs->ax = x64_sys_call(regs, unr);
		return true;
	}
	return false;
}

static __always_inline bool do_syscall_x32(struct pt_regs *regs, int nr)
{
	unsigned int xnr = (unsigned int)nr - __X32_SYSCALL_BIT;

	if (static_branch_unlikely(&x32_enabled_skey) && likely(xnr < X32_NR_syscalls)) {
		xnr = array_index_nospec(xnr, X32_NR_syscalls);
		regs->ax = x32_sys_call(regs, xnr);
		return true;
	}
	return false;
}

// The highest user address plus one: SYSRET to or above it would fault in
// kernel mode with the user's stack pointer loaded.
static inline unsigned long sysret_addr_limit(void)
{
	return pgtable_l5_enabled() ? 0xfffffffffff000UL : 0x7ffffffff000UL;
}

extern "C" bool do_syscall_64(struct pt_regs *regs, int nr)
{
	add_random_kstack_offset();
	nr = syscall_enter_from_user_mode(regs, nr);

	if (!do_syscall_x64(regs, nr) && !do_syscall_x32(regs, nr) && nr != -1)
		regs->ax = -ENOSYS;

	syscall_exit_to_user_mode(regs);

	// SYSRET reloads RIP from RCX and RFLAGS from R11.
	if (unlikely(regs->cx != regs->ip || regs->r11 != regs->flags))
		return false;
	if (unlikely(regs->cs != __USER_CS || regs->ss != __USER_DS))
		return false;
	if (unlikely(regs->ip >= sysret_addr_limit()))
		return false;
	// SYSRET cannot restore RF, and TF restored by it traps at once.
	if (unlikely(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF)))
		return false;
	return true;
}

/*
 * The architecture process-control call: the FS and GS bases of 64-bit
 * threads (thread-local storage), CPUID access, and the codes this
 * kernel does not offer.
 */
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <kavro/mutex.h>
#include <asm/desc_defs.h>
#include <asm/fpu.h>
#include <asm/fsgsbase.h>
#include <asm/irqflags.h>
#include <asm/ldt.h>
#include <asm/mmu.h>
#include <asm/segment.h>
#include <asm/vdso.h>
#include <kavro/mm_types_vm.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <uapi/asm/prctl.h>

#define MSR_FS_BASE 0xc0000100
#define MSR_KERNEL_GS_BASE 0xc0000102

static unsigned long user_addr_limit(void)
{
	return pgtable_l5_enabled() ? 0xfffffffffff000UL : 0x7ffffffff000UL;
}

static unsigned long desc_base(const struct desc_struct *d)
{
	return d->base0 | ((unsigned long)d->base1 << 16) | ((unsigned long)d->base2 << 24);
}

extern "C" {

// The base of the descriptor a selector names: an LDT entry of the task's
// address space, or one of its TLS slots in the GDT; anything else has none.
unsigned long x86_fsgsbase_read_task(struct task_struct *task, unsigned short selector)
{
	unsigned int idx = selector >> 3;

	if (selector & SEGMENT_TI_MASK) {
		struct mm_struct *mm = task->mm;
		if (!mm)
			return 0;
		MutexGuard g(&mm->context.lock);
		struct ldt_struct *ldt = mm->context.ldt;
		if (!ldt || idx >= ldt->nr_entries)
			return 0;
		return desc_base(&ldt->entries[idx]);
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return 0;
	struct desc_struct d;
	__builtin_memcpy(&d, &task->thread.tls_array[idx - GDT_ENTRY_TLS_MIN], sizeof(d));
	return desc_base(&d);
}

// Another task's base: the context switch saves a base only while the
// selector is null (it never reads a base through FSGSBASE), so with a
// real selector the descriptor it names holds the base.
static unsigned long saved_base(struct task_struct *task, unsigned short selector,
				unsigned long base)
{
	return selector ? x86_fsgsbase_read_task(task, selector) : base;
}

unsigned long x86_fsbase_read_task(struct task_struct *task)
{
	if (task == current)
		return native_read_msr(MSR_FS_BASE);
	return saved_base(task, task->thread.fsindex, task->thread.fsbase);
}

// The user's GS base sits in the inactive slot while the kernel runs.
unsigned long x86_gsbase_read_task(struct task_struct *task)
{
	if (task == current)
		return native_read_msr(MSR_KERNEL_GS_BASE);
	return saved_base(task, task->thread.gsindex, task->thread.gsbase);
}

void asm_load_gs_index(unsigned int selector);

long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_SET_GS:
		if (unlikely(arg2 >= user_addr_limit()))
			return -EPERM;
		preempt_disable();
		if (task == current) {
			asm_load_gs_index(0);
			native_write_msr(MSR_KERNEL_GS_BASE, arg2);
			task->thread.gsbase = arg2;
		} else {
			task->thread.gsindex = 0;
			task->thread.gsbase = arg2;
		}
		preempt_enable();
		return 0;
	case ARCH_SET_FS:
		if (unlikely(arg2 >= user_addr_limit()))
			return -EPERM;
		preempt_disable();
		if (task == current) {
			asm volatile("movw %w0, %%fs" ::"r"(0));
			native_write_msr(MSR_FS_BASE, arg2);
			task->thread.fsbase = arg2;
		} else {
			task->thread.fsindex = 0;
			task->thread.fsbase = arg2;
		}
		preempt_enable();
		return 0;
	case ARCH_GET_FS:
		return put_user(x86_fsbase_read_task(task), UserPtr<unsigned long>::from_addr(arg2));
	case ARCH_GET_GS:
		return put_user(x86_gsbase_read_task(task), UserPtr<unsigned long>::from_addr(arg2));
	case ARCH_MAP_VDSO_64:
		// For checkpoint/restore: a process without a vDSO maps one at arg2.
		return map_vdso_once(&vdso_image_64, arg2);
	}
	return -EINVAL;
}

long do_arch_prctl_common(int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_GET_CPUID:
		return 1;
	case ARCH_SET_CPUID:
		// Processors that fault on CPUID are not driven by this kernel.
		return -ENODEV;
	case ARCH_XCOMP_GET_SUPPORTED:
	case ARCH_XCOMP_GET_PERMITTED:
	case ARCH_XCOMP_REQUEST:
	case ARCH_XCOMP_GET_GUEST_PERMITTED:
	case ARCH_XCOMP_REQUEST_GUEST:
		return fpu_xstate_prctl(option, arg2);
	}
	return -EINVAL;
}

} // extern "C"

SYSCALL_DEFINE2(arch_prctl, int, option, unsigned long, arg2)
{
	long ret = do_arch_prctl_64(current, option, arg2);
	if (ret == -EINVAL)
		ret = do_arch_prctl_common(option, arg2);
	return ret;
}

extern "C" {

// exec: no TLS descriptors, the initial FPU state.
void flush_thread(void)
{
	struct task_struct *tsk = current;
	__builtin_memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	fpu_flush_thread();
}

// The stack top a new program starts below, 16-byte aligned; no
// randomisation without an entropy pool.
unsigned long arch_align_stack(unsigned long sp)
{
	return sp & ~0xfUL;
}

} // extern "C"

// A 64-bit program: the personality's execution domain is the native one.
extern "C" void set_personality_64bit(void)
{
	current->personality &= ~0xffU;
	// Only 64-bit programs may use the legacy vsyscall page.
	if (current->mm)
		current->mm->context.flags = MM_CONTEXT_HAS_VSYSCALL;
}

#include <asm/cpufeature.h>
#include <asm/cpuinfo.h>
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

extern "C" {

// The registers a freshly executed program starts with.
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	// Where loading the null selector keeps the old base, a user data
	// selector first clears it.
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG)) {
		loadsegment(fs, __USER_DS);
		asm_load_gs_index(__USER_DS);
	}
	loadsegment(fs, 0);
	// ES and DS may still hold the old program's LDT selectors.
	loadsegment(es, 0);
	loadsegment(ds, 0);
	asm_load_gs_index(0);
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->flags = X86_EFLAGS_IF | X86_EFLAGS_FIXED;
}

// The boot CPU's first capability word (CPUID leaf 1, EDX).
unsigned long elf_hwcap(void)
{
	return boot_cpu_data.x86_capability[0];
}

} // extern "C"

/*
 * Exception and interrupt entry.
 *
 * Each IDT gate points at a stub here that completes the processor's
 * interrupt frame into a struct pt_regs, gets the kernel GS base, calls one
 * C handler with the frame and returns with IRETQ. Entries from user mode
 * move to the task stack before the handler runs. Entries that may
 * interrupt any kernel state at all (#DB and #MC from kernel mode, #DF,
 * NMI) arrive on their own IST stacks and decide the GS base by reading
 * it, not by trusting the saved CS.
 *
 * Before calling a handler the stubs set %rbp to the frame's address with
 * bit 0 set, so a frame-pointer walk that reaches it knows that a register
 * frame, not a caller's frame, lies there.
 */
#include <asm/processor-flags.h>
#include <asm/segment.h>

/* Offsets into struct pt_regs. */
#define R15		0*8
#define R14		1*8
#define R13		2*8
#define R12		3*8
#define RBP		4*8
#define RBX		5*8
#define R11		6*8
#define R10		7*8
#define R9		8*8
#define R8		9*8
#define RAX		10*8
#define RCX		11*8
#define RDX		12*8
#define RSI		13*8
#define RDI		14*8
#define ORIG_RAX	15*8
#define RIP		16*8
#define CS		17*8
#define EFLAGS		18*8
#define RSP		19*8
#define SS		20*8
#define PTREGS_SIZE	21*8

#define FIRST_EXTERNAL_VECTOR	0x20
#define FIRST_SYSTEM_VECTOR	0xeb
#define NR_VECTORS		256

	.section .entry.text, "ax"

/*
 * Completes pt_regs below the error-code word. Called, so the caller's
 * return address sits where `di` goes: it is swapped with %rdi, and pushed
 * again below the frame so the routine can return.
 */
.macro PUSH_AND_CLEAR_REGS_CALLED
	pushq	%rsi
	movq	8(%rsp), %rsi
	movq	%rdi, 8(%rsp)
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi
	/* Values the interrupted context chose must not steer speculation. */
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
.endm

.macro POP_REGS
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
.endm

/* %rbp names the register frame at %rsp for the unwinder. */
.macro ENCODE_FRAME_POINTER
	leaq	1(%rsp), %rbp
.endm

/*
 * The frame's registers are saved and cleared; returns in %rax the frame
 * the stub continues on: the task stack's top for an entry from user mode.
 */
	.p2align 4
	.globl error_entry
	.type error_entry, @function
error_entry:
	PUSH_AND_CLEAR_REGS_CALLED
	testb	$3, CS+8(%rsp)
	jz	.Lerror_kernelspace

	swapgs
	leaq	8(%rsp), %rdi
	/* Returns the frame's copy at the top of the task stack. */
	jmp	sync_regs

.Lerror_kernelspace:
	/*
	 * A fault on the IRET back to user mode comes in with a kernel CS but
	 * the user GS base already loaded; so does one on the GS load in
	 * asm_load_gs_index.
	 */
	leaq	native_irq_return_iret(%rip), %rcx
	cmpq	%rcx, RIP+8(%rsp)
	je	.Lerror_bad_iret
	movl	%ecx, %eax
	cmpq	%rax, RIP+8(%rsp)
	je	.Lbstep_iret
	leaq	asm_load_gs_index_gs_change(%rip), %rcx
	cmpq	%rcx, RIP+8(%rsp)
	jne	.Lerror_entry_done
	swapgs
.Lerror_entry_done:
	leaq	8(%rsp), %rax
	ret

.Lbstep_iret:
	/* Some processors report the IRET's address cut to 32 bits. */
	movq	%rcx, RIP+8(%rsp)
.Lerror_bad_iret:
	/*
	 * The failed IRET had restored the user GS base. The fault becomes one
	 * in user mode at the IRET's target, on the task stack.
	 */
	swapgs
	leaq	8(%rsp), %rdi
	call	fixup_bad_iret
	movq	%rax, %rdi
	jmp	sync_regs
	.size error_entry, . - error_entry

/*
 * Entry that may interrupt anything, even the entry code itself. Returns
 * with %ebx = 1 when the GS base was already the kernel's (nothing to undo)
 * and 0 when SWAPGS was done and must be undone on exit.
 */
	.p2align 4
	.globl paranoid_entry
	.type paranoid_entry, @function
paranoid_entry:
	PUSH_AND_CLEAR_REGS_CALLED
	movl	$1, %ebx
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	1f			/* negative: the kernel's GS base */
	swapgs
	xorl	%ebx, %ebx
1:	ret
	.size paranoid_entry, . - paranoid_entry

	.p2align 4
	.globl paranoid_exit
	.type paranoid_exit, @function
paranoid_exit:
	testl	%ebx, %ebx
	jnz	restore_regs_and_return_to_kernel
	swapgs
	jmp	restore_regs_and_return_to_kernel
	.size paranoid_exit, . - paranoid_exit

	.p2align 4
	.globl error_return
	.type error_return, @function
error_return:
	testb	$3, CS(%rsp)
	jz	.Lerror_return_kernel
	/* Rescheduling, signals and task work before user code runs again. */
	cli
	movq	%rsp, %rdi
	call	irqentry_exit_to_user_mode
	jmp	swapgs_restore_regs_and_return_to_usermode
.Lerror_return_kernel:
	/* The model's preemption check, for code that ran with interrupts on. */
	cli
	movq	%rsp, %rdi
	call	irqentry_exit_to_kernel_mode
	jmp	restore_regs_and_return_to_kernel
	.size error_return, . - error_return

	.p2align 4
	.globl swapgs_restore_regs_and_return_to_usermode
	.type swapgs_restore_regs_and_return_to_usermode, @function
	.globl common_interrupt_return
swapgs_restore_regs_and_return_to_usermode:
common_interrupt_return:
	POP_REGS
	addq	$8, %rsp		/* orig_ax */
	swapgs
	/* This path never returns to the kernel. */
	testb	$3, 8(%rsp)
	jnz	.Lnative_iret
	ud2
	.size swapgs_restore_regs_and_return_to_usermode, . - swapgs_restore_regs_and_return_to_usermode

	.p2align 4
	.globl restore_regs_and_return_to_kernel
	.type restore_regs_and_return_to_kernel, @function
restore_regs_and_return_to_kernel:
	POP_REGS
	addq	$8, %rsp		/* orig_ax */
.Lnative_iret:
	.globl native_irq_return_iret
native_irq_return_iret:
	iretq
	.size restore_regs_and_return_to_kernel, . - restore_regs_and_return_to_kernel

/*
 * Loads a user GS selector without losing the kernel's GS base. A bad
 * selector faults on the load; the fix-up loads the null selector.
 */
	.p2align 4
	.globl asm_load_gs_index
	.type asm_load_gs_index, @function
asm_load_gs_index:
	swapgs
	.globl asm_load_gs_index_gs_change
asm_load_gs_index_gs_change:
	movl	%edi, %gs
2:	swapgs
	ret
.Lbad_gs:
	swapgs
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
	.size asm_load_gs_index, . - asm_load_gs_index
	.pushsection __ex_table, "a"
	.balign 4
	.long asm_load_gs_index_gs_change - .
	.long .Lbad_gs - .
	.long 1			/* plain jump to the fix-up */
	.popsection

/* ---- System calls ---- */

/* Offsets into the per-CPU TSS (packed: sp0 follows a 32-bit word). */
#define TSS_sp0		4
#define TSS_sp2		20
#define ENOSYS		38

/*
 * The SYSCALL target. The processor left the return address in %rcx, the
 * user flags in %r11, and cleared IF, DF, TF and AC (the flag mask), but
 * did not switch stacks: until the kernel stack is loaded nothing here may
 * touch the stack. sp2 of this CPU's TSS holds the user stack pointer
 * meanwhile; interrupts are off, so nothing else can use the slot.
 */
	.p2align 4
	.globl entry_SYSCALL_64
	.type entry_SYSCALL_64, @function
entry_SYSCALL_64:
	endbr64
	swapgs
	movq	%rsp, %gs:cpu_tss_rw+TSS_sp2
	movq	%gs:cpu_tss_rw+TSS_sp0, %rsp
	.globl entry_SYSCALL_64_safe_stack
entry_SYSCALL_64_safe_stack:
	pushq	$__USER_DS
	pushq	%gs:cpu_tss_rw+TSS_sp2
	pushq	%r11
	pushq	$__USER_CS
	pushq	%rcx
	.globl entry_SYSCALL_64_after_hwframe
entry_SYSCALL_64_after_hwframe:
	pushq	%rax			/* orig_ax: the full number */
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	$-ENOSYS		/* ax until a call stores its result */
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	/* Values the user chose must not steer speculation in the kernel. */
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d

	movq	%rsp, %rdi
	movslq	%eax, %rsi		/* only the low 32 bits select the call */
	ENCODE_FRAME_POINTER
	call	do_syscall_64
	testb	%al, %al
	jz	swapgs_restore_regs_and_return_to_usermode

	/*
	 * SYSRET: do_syscall_64 checked that the frame's %rcx and %r11 are
	 * the return address and flags, that the selectors are the ones STAR
	 * implies and that the address is below the user limit. Interrupts
	 * stay off from here to the user.
	 */
	.globl syscall_return_via_sysret
syscall_return_via_sysret:
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	/* orig_ax, ip, cs, flags lie between here and the user stack pointer. */
	movq	4*8(%rsp), %rsp
	.globl entry_SYSRETQ_unsafe_stack
entry_SYSRETQ_unsafe_stack:
	swapgs
	sysretq
	.globl entry_SYSRETQ_end
entry_SYSRETQ_end:
	.size entry_SYSCALL_64, . - entry_SYSCALL_64

/*
 * The compatibility-mode SYSCALL target while there is no 32-bit system-
 * call layer: the call fails with -ENOSYS.
 */
	.p2align 4
	.globl entry_SYSCALL32_ignore
	.type entry_SYSCALL32_ignore, @function
entry_SYSCALL32_ignore:
	endbr64
	movl	$-ENOSYS, %eax
	sysretl
	.size entry_SYSCALL32_ignore, . - entry_SYSCALL32_ignore

/* ---- Exception stubs ---- */

/* The common body: the frame is complete up to orig_ax. */
.macro idtentry_body cfunc has_error_code
	call	error_entry
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	.if \has_error_code
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	.endif
	call	\cfunc
	jmp	error_return
.endm

.macro idtentry asmsym cfunc has_error_code
	.p2align 4
	.globl \asmsym
	.type \asmsym, @function
\asmsym:
	endbr64
	cld
	.if \has_error_code == 0
	pushq	$-1
	.endif
	idtentry_body \cfunc \has_error_code
	.size \asmsym, . - \asmsym
.endm

/* #DB and #MC: the task stack from user mode, their IST stack from the kernel. */
.macro idtentry_ist asmsym cfunc
	.p2align 4
	.globl \asmsym
	.type \asmsym, @function
\asmsym:
	endbr64
	cld
	pushq	$-1
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	1f
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	\cfunc
	jmp	paranoid_exit
1:	idtentry_body noist_\cfunc 0
	.size \asmsym, . - \asmsym
.endm

idtentry asm_exc_divide_error exc_divide_error 0
idtentry asm_exc_overflow exc_overflow 0
idtentry asm_exc_bounds exc_bounds 0
idtentry asm_exc_device_not_available exc_device_not_available 0
idtentry asm_exc_coproc_segment_overrun exc_coproc_segment_overrun 0
idtentry asm_exc_spurious_interrupt_bug exc_spurious_interrupt_bug 0
idtentry asm_exc_coprocessor_error exc_coprocessor_error 0
idtentry asm_exc_simd_coprocessor_error exc_simd_coprocessor_error 0
idtentry asm_exc_invalid_op exc_invalid_op 0
idtentry asm_exc_virtualization_exception exc_virtualization_exception 0
idtentry asm_int80_emulation int80_emulation 0
idtentry asm_exc_invalid_tss exc_invalid_tss 1
idtentry asm_exc_segment_not_present exc_segment_not_present 1
idtentry asm_exc_stack_segment exc_stack_segment 1
idtentry asm_exc_general_protection exc_general_protection 1
idtentry asm_exc_alignment_check exc_alignment_check 1
idtentry asm_exc_page_fault exc_page_fault 1
idtentry asm_exc_control_protection exc_control_protection 1
idtentry asm_exc_nmi_kvm_vmx exc_nmi_kvm_vmx 0

idtentry_ist asm_exc_debug exc_debug
idtentry_ist asm_exc_machine_check exc_machine_check

/*
 * #BP: from kernel mode the six words orig_ax..ss move six words down, so
 * that the words just below the interrupted stack pointer are free for a
 * handler that emulates a CALL there.
 */
	.p2align 4
	.globl asm_exc_int3
	.type asm_exc_int3, @function
asm_exc_int3:
	endbr64
	cld
	pushq	$-1
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	1f
	.rept 6
	pushq	5*8(%rsp)
	.endr
1:	idtentry_body exc_int3 0
	.size asm_exc_int3, . - asm_exc_int3

/* #DF: always on its IST stack, always the paranoid path. */
	.p2align 4
	.globl asm_exc_double_fault
	.type asm_exc_double_fault, @function
asm_exc_double_fault:
	endbr64
	cld
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	call	exc_double_fault
	jmp	paranoid_exit
	.size asm_exc_double_fault, . - asm_exc_double_fault

/*
 * #VC: from user mode the ordinary path; from the kernel the paranoid one,
 * then onto the stack vc_switch_off_ist picks.
 */
	.p2align 4
	.globl asm_exc_vmm_communication
	.type asm_exc_vmm_communication, @function
asm_exc_vmm_communication:
	endbr64
	cld
	testb	$3, CS-ORIG_RAX(%rsp)
	jnz	1f
	call	paranoid_entry
	movq	%rsp, %rdi
	call	vc_switch_off_ist
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	call	kernel_exc_vmm_communication
	jmp	paranoid_exit
1:	idtentry_body user_exc_vmm_communication 1
	.size asm_exc_vmm_communication, . - asm_exc_vmm_communication

/* ---- NMI ---- */

/*
 * The NMI stack, from the top, while an NMI is handled:
 *
 *	hardware frame (ss, rsp, rflags, cs, rip)	pushed by the CPU
 *	saved %rdx
 *	"NMI executing" word
 *	iret frame (5 words)		what the final IRET consumes
 *	outermost frame (5 words)	copy of the hardware frame
 *	pt_regs
 *
 * A nested NMI (possible once an exception inside the handler has done
 * its IRET) must not run the handler on the same stack: it rewrites the
 * iret frame to return into repeat_nmi and leaves, so the outer NMI runs
 * the handler once more before it returns.
 */
	.p2align 4
	.globl asm_exc_nmi
	.type asm_exc_nmi, @function
asm_exc_nmi:
	endbr64
	pushq	%rdx
	/*
	 * From user mode too the NMI runs here, on its own stack, through the
	 * same protocol: paranoid_entry finds out which GS base is loaded.
	 */
.Lnmi_from_kernel:
	/* Interrupted the repeat sequence: the outer NMI repeats anyway. */
	leaq	repeat_nmi(%rip), %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	leaq	end_repeat_nmi(%rip), %rdx
	cmpq	8(%rsp), %rdx
	ja	.Lnested_nmi_out
1:
	/* The "NMI executing" word: set from repeat_nmi to the final IRET. */
	cmpl	$1, -8(%rsp)
	je	.Lnested_nmi

	/*
	 * After the word is cleared and before the final IRET, the exit sets
	 * DF: an interrupted RSP on this stack with DF set is that window.
	 */
	lea	6*8(%rsp), %rdx
	cmpq	%rdx, 4*8(%rsp)
	ja	.Lfirst_nmi
	subq	$8192, %rdx
	cmpq	%rdx, 4*8(%rsp)
	jb	.Lfirst_nmi
	testl	$0x400, 3*8(%rsp)	/* DF */
	jz	.Lfirst_nmi

.Lnested_nmi:
	/* Make the outer NMI's IRET return to repeat_nmi, in kernel mode. */
	subq	$8, %rsp
	leaq	-10*8(%rsp), %rdx
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	leaq	repeat_nmi(%rip), %rdx
	pushq	%rdx
	addq	$(6*8), %rsp
.Lnested_nmi_out:
	popq	%rdx
	iretq

.Lfirst_nmi:
	movq	(%rsp), %rdx
	pushq	$0			/* the "NMI executing" word */
	subq	$(5*8), %rsp		/* the iret frame */
	/* The outermost frame: a copy of the hardware frame. */
	.rept 5
	pushq	11*8(%rsp)
	.endr

	.globl repeat_nmi
repeat_nmi:
	/*
	 * Entered from the first NMI or, through the iret frame, after a
	 * nested one. Refresh the iret frame from the outermost copy.
	 */
	movq	$1, 10*8(%rsp)
	addq	$(10*8), %rsp
	.rept 5
	pushq	-6*8(%rsp)
	.endr
	subq	$(5*8), %rsp
	.globl end_repeat_nmi
end_repeat_nmi:
	pushq	$-1			/* orig_ax */
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	exc_nmi
	testl	%ebx, %ebx
	jnz	2f
	swapgs
2:	POP_REGS
	/* orig_ax and the outermost frame. */
	addq	$6*8, %rsp
	/*
	 * Clear the "NMI executing" word; from here to the IRET a new NMI is
	 * recognised by DF with an RSP on this stack.
	 */
	std
	movq	$0, 5*8(%rsp)
	iretq
	.size asm_exc_nmi, . - asm_exc_nmi

/* ---- External interrupts and system vectors ---- */

	.p2align 4
	.globl asm_common_interrupt
	.type asm_common_interrupt, @function
asm_common_interrupt:
	idtentry_body common_interrupt 1
	.size asm_common_interrupt, . - asm_common_interrupt

	.p2align 4
	.globl asm_spurious_interrupt
	.type asm_spurious_interrupt, @function
asm_spurious_interrupt:
	idtentry_body spurious_interrupt 1
	.size asm_spurious_interrupt, . - asm_spurious_interrupt

.macro sysvec name
idtentry asm_sysvec_\name sysvec_\name 0
.endm

sysvec error_interrupt
sysvec spurious_apic_interrupt
sysvec apic_timer_interrupt
sysvec x86_platform_ipi
sysvec reschedule_ipi
sysvec reboot
sysvec call_function_single
sysvec call_function
sysvec threshold
sysvec deferred_error
sysvec thermal
sysvec irq_work
sysvec kvm_posted_intr_ipi
sysvec kvm_posted_intr_wakeup_ipi
sysvec kvm_posted_intr_nested_ipi
sysvec hyperv_callback
sysvec hyperv_reenlightenment
sysvec hyperv_stimer0
sysvec xen_hvm_callback
sysvec kvm_asyncpf_interrupt

/*
 * One 16-byte stub per vector: push the vector as a sign-extended byte
 * (handlers use its low 8 bits) and join the common path.
 */
	.section .irqentry.text, "ax"
	.p2align 4
	.globl irq_entries_start
irq_entries_start:
	vector = FIRST_EXTERNAL_VECTOR
	.rept FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR
	endbr64
	.byte	0x6a, vector	/* push $vector: imm8, sign-extended */
	jmp	asm_common_interrupt
	.p2align 4, 0xcc
	vector = vector + 1
	.endr
	.globl irq_entries_end
irq_entries_end:

	.p2align 4
	.globl spurious_entries_start
spurious_entries_start:
	vector = FIRST_SYSTEM_VECTOR
	.rept NR_VECTORS - FIRST_SYSTEM_VECTOR
	endbr64
	.byte	0x6a, vector
	jmp	asm_spurious_interrupt
	.p2align 4, 0xcc
	vector = vector + 1
	.endr
	.globl spurious_entries_end
spurious_entries_end:

	.section .note.GNU-stack, "", @progbits

/*
 * The 64-bit entry of the kernel image and the start path every CPU takes,
 * with the built-in page tables that map the image and the early
 * exception stubs.
 *
 * startup_64 is entered in long mode with paging on, an identity mapping
 * that covers the image, and %rsi holding the physical address of the
 * zero page. Until the jump to common_startup_64 the code runs at its
 * physical address, so it uses only RIP-relative references.
 */
#include <asm/page_types.h>
#include <asm/segment.h>
#include <asm/processor-flags.h>

#define PTREGS_SIZE 168

/*
 * The pt_regs frame below %rdi/%rsi: pushed from %rdx down to %r15, and
 * popped back with the error-code slot dropped.
 */
	.macro SAVE_REGS_FROM_DX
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
	.endm

	.macro RESTORE_REGS_AND_IRET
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
	addq	$8, %rsp		/* error code */
	iretq
	.endm

	.section .head.text, "ax"
	.code64

	.globl startup_64
	.type startup_64, @function
startup_64:
	cld
	/* The zero page survives in a callee-saved register. */
	movq	%rsi, %r15
	leaq	(init_thread_union + THREAD_SIZE - PTREGS_SIZE)(%rip), %rsp

	/* GS base: the boot CPU's per-CPU data, so C code may read %gs:40. */
	leaq	__per_cpu_load(%rip), %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	movl	$MSR_GS_BASE, %ecx
	wrmsr

	call	startup_64_setup_gdt_idt

	/* Reload CS with the kernel code selector. */
	leaq	.Lon_kernel_cs(%rip), %rax
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq
.Lon_kernel_cs:

	/* Memory encryption must be known before any page table changes. */
	movq	%r15, %rdi
	call	sme_enable

	/* Only its MSR fix-ups matter here, not its verdict. */
	call	verify_cpu

	leaq	_text(%rip), %rdi
	movq	%r15, %rsi
	call	__startup_64

	/* CR3 = early_top_pgt + the memory-encryption mask. */
	leaq	early_top_pgt(%rip), %rdi
	addq	%rax, %rdi
	call	sev_verify_cbit
	movq	%rax, %cr3

	/* Continue at the kernel's virtual address. */
	movq	.Lcommon_startup_64(%rip), %rax
	jmp	*%rax
	.size startup_64, . - startup_64

	.section .init.rodata, "a"
	.balign 8
.Lcommon_startup_64:
	.quad	common_startup_64

	.text
/*
 * Secondary CPUs arrive here from the real-mode trampoline, in long mode
 * on the trampoline's page tables.
 */
	.globl secondary_startup_64
	.type secondary_startup_64, @function
secondary_startup_64:
	call	verify_cpu
	.globl secondary_startup_64_no_verify
secondary_startup_64_no_verify:
	xorl	%r15d, %r15d
	movq	sme_me_mask(%rip), %rax
	addq	$(init_top_pgt - __START_KERNEL_map), %rax
	addq	phys_base(%rip), %rax
	movq	%rax, %cr3
	jmp	common_startup_64
	.size secondary_startup_64, . - secondary_startup_64

	.globl common_startup_64
	.type common_startup_64, @function
common_startup_64:
	/*
	 * Keep only PAE, LA57 and MCE; writing CR4 without PGE flushes global
	 * translations, then PGE goes back on.
	 */
	movq	%cr4, %rcx
	andl	$(X86_CR4_PAE | X86_CR4_LA57 | X86_CR4_MCE), %ecx
	orl	$X86_CR4_PSE, %ecx
	movq	%rcx, %cr4
	orl	$X86_CR4_PGE, %ecx
	movq	%rcx, %cr4

	/* Which CPU is this? */
	movl	smpboot_control(%rip), %ecx
	testl	$(1 << 31), %ecx
	jnz	.Lread_apicid
	andl	$0xffffff, %ecx
	jmp	.Lsetup_cpu

.Lread_apicid:
	movl	$MSR_IA32_APICBASE, %ecx
	rdmsr
	testl	$X2APIC_ENABLE, %eax
	jnz	.Lread_apicid_msr
	movl	x2apic_mode(%rip), %edx
	testl	%edx, %edx
	jz	.Lread_apicid_mmio
	orl	$X2APIC_ENABLE, %eax
	xorl	%edx, %edx
	wrmsr
.Lread_apicid_msr:
	movl	$(APIC_BASE_MSR + 2), %ecx
	rdmsr
	jmp	.Llookup_apicid
.Lread_apicid_mmio:
	movq	apic_mmio_base(%rip), %rcx
	testq	%rcx, %rcx
	jz	.Lno_cpu
	movl	0x20(%rcx), %eax
	shrl	$24, %eax
.Llookup_apicid:
	xorl	%ecx, %ecx
	leaq	cpuid_to_apicid(%rip), %rbx
.Lfind_cpunr:
	cmpl	(%rbx, %rcx, 4), %eax
	jz	.Lsetup_cpu
	incl	%ecx
	cmpl	nr_cpu_ids(%rip), %ecx
	jb	.Lfind_cpunr
.Lno_cpu:
	/* An unknown CPU lets the trampoline go and parks itself. */
	movq	trampoline_lock(%rip), %rax
	testq	%rax, %rax
	jz	1f
	movl	$0, (%rax)
1:	cli
	hlt
	jmp	1b

.Lsetup_cpu:
	/* %ecx = CPU number: its per-CPU offset, its stack. */
	movslq	%ecx, %rcx
	leaq	__per_cpu_offset(%rip), %rbx
	movq	(%rbx, %rcx, 8), %rbx
	movq	initial_stack(%rip), %rsp
	testl	$(1 << 31), smpboot_control(%rip)
	jz	2f
	/*
	 * Started together with others: initial_stack is the last kicked
	 * CPU's, so each takes the top of its own idle task's stack, below
	 * the register frame (pcpu_hot.top_of_stack, set before the kick).
	 */
	movq	(pcpu_hot + 16)(%rbx), %rsp
	subq	$PTREGS_SIZE, %rsp
2:

	movq	trampoline_lock(%rip), %rax
	testq	%rax, %rax
	jz	1f
	movl	$0, (%rax)
1:
	/* This CPU's own GDT, in its per-CPU area. */
	subq	$16, %rsp
	movw	$(GDT_ENTRIES * 8 - 1), (%rsp)
	/* gdt_page is its offset in the per-CPU area (the section is at 0). */
	leaq	gdt_page(%rbx), %rax
	movq	%rax, 2(%rsp)
	lgdt	(%rsp)
	addq	$16, %rsp

	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs

	/* GS base = this CPU's per-CPU offset: the start of its area. */
	movq	%rbx, %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	movl	$MSR_GS_BASE, %ecx
	wrmsr

	call	early_setup_idt

	/* System calls on; no-execute if the CPU has it. */
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi
	movl	$MSR_EFER, %ecx
	rdmsr
	movl	%eax, %edx
	btsl	$0, %eax		/* SCE */
	btl	$20, %edi		/* NX present? */
	jnc	1f
	btsl	$11, %eax		/* NXE */
	btsq	$63, early_pmd_flags(%rip)
1:	cmpl	%eax, %edx
	je	1f
	xorl	%edx, %edx
	wrmsr
1:
	movl	$CR0_STATE, %eax
	movq	%rax, %cr0
	pushq	$0
	popfq

	movq	%r15, %rdi
	xorl	%ebp, %ebp
	movq	initial_code(%rip), %rax
	call	*%rax
	ud2
	.size common_startup_64, . - common_startup_64

	/* Another kernel's CPU park (SEV-ES) restarts a CPU here. */
	.globl soft_restart_cpu
	.type soft_restart_cpu, @function
soft_restart_cpu:
	movq	initial_stack(%rip), %rsp
	movq	%r15, %rdi
	xorl	%ebp, %ebp
	movq	initial_code(%rip), %rax
	call	*%rax
	ud2
	.size soft_restart_cpu, . - soft_restart_cpu

/*
 * Early exception stubs, one per vector 0-31, each exactly
 * EARLY_IDT_HANDLER_SIZE bytes: push a zero error code where the processor
 * pushes none, push the vector, go to the common body.
 */
	.section .init.text, "ax"
	.balign 16
	.globl early_idt_handler_array
early_idt_handler_array:
	i = 0
	.rept NUM_EXCEPTION_VECTORS
	endbr64
	.if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	jmp	early_idt_handler_common
	i = i + 1
	.fill early_idt_handler_array + i * EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	.endr

	.type early_idt_handler_common, @function
early_idt_handler_common:
	cld
	/*
	 * An interrupt on a vector whose exceptions push an error code leaves
	 * the frame one word short. Early code runs only in kernel mode, so
	 * that case shows the kernel CS where an exception's saved RIP would
	 * be, and RFLAGS (never equal to it: bit 1 is always set) where its CS
	 * would be; put a code of -1 in.
	 */
	cmpq	$__KERNEL_CS, 16(%rsp)
	jne	1f
	cmpq	$__KERNEL_CS, 24(%rsp)
	je	1f
	pushq	(%rsp)
	movq	$-1, 8(%rsp)
1:
	incl	early_recursion_flag(%rip)

	/* The vector sits in the slot of the saved %rdi; swap it out. */
	pushq	%rsi
	movq	8(%rsp), %rsi
	movq	%rdi, 8(%rsp)
	SAVE_REGS_FROM_DX

	movq	%rsp, %rdi		/* pt_regs; %rsi = vector */
	call	do_early_exception

	decl	early_recursion_flag(%rip)

	RESTORE_REGS_AND_IRET
	.size early_idt_handler_common, . - early_idt_handler_common

/*
 * #VC before a GHCB exists: save the registers, hand the frame and the
 * error code to the handler, restore and return.
 */
	.macro VC_HANDLER name, target
	.globl \name
	.type \name, @function
\name:
	pushq	%rdi
	pushq	%rsi
	SAVE_REGS_FROM_DX
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi	/* error code */
	\target
	RESTORE_REGS_AND_IRET
	.size \name, . - \name
	.endm

	.section .head.text, "ax"
	VC_HANDLER vc_no_ghcb, "call do_vc_no_ghcb"
	.text
	VC_HANDLER vc_boot_ghcb, "movq initial_vc_handler(%rip), %rax; call *%rax"

/* The built-in page tables. */
	.data
	.balign PAGE_SIZE
	.globl early_top_pgt
early_top_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE_NOENC
	/* The user half of a page-table-isolation top level. */
	.fill	512, 8, 0

	.balign PAGE_SIZE
	.globl init_top_pgt
init_top_pgt:
	.fill	512, 8, 0
	.fill	512, 8, 0

	.balign PAGE_SIZE
	.globl level4_kernel_pgt
level4_kernel_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE_NOENC

	.balign PAGE_SIZE
	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.quad	level2_fixmap_pgt - __START_KERNEL_map + _PAGE_TABLE_NOENC

	/* The image, 2 MiB at a time, over the whole 1 GiB kernel window. */
	.balign PAGE_SIZE
	.globl level2_kernel_pgt
level2_kernel_pgt:
	i = 0
	.rept PTRS_PER_PMD
	.quad	(i << PMD_SHIFT) + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr

	.balign PAGE_SIZE
	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill	506, 8, 0
	.quad	level1_fixmap_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.quad	level1_fixmap_pgt + PAGE_SIZE - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.fill	4, 8, 0

	.balign PAGE_SIZE
	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill	1024, 8, 0

	.balign 8
	.globl initial_code
initial_code:
	.quad	x86_64_start_kernel
	.globl initial_vc_handler
initial_vc_handler:
	.quad	handle_vc_boot_ghcb
	.globl initial_stack
initial_stack:
	.quad	init_thread_union + THREAD_SIZE - PTREGS_SIZE
	.globl early_pmd_flags
early_pmd_flags:
	.quad	EARLY_PMD_FLAGS
	.globl phys_base
phys_base:
	.quad	0
	.globl early_recursion_flag
early_recursion_flag:
	.long	0

	/* The initial task's stack: the boot CPU runs on it until pid 1. */
	.section .data..page_aligned, "aw"
	.balign THREAD_SIZE
	.globl init_thread_union
init_thread_union:
	.fill	THREAD_SIZE, 1, 0
	.globl __end_init_stack
__end_init_stack:

	/* Early page tables handed out on demand; kept out of the BSS. */
	.section .init.data, "aw"
	.balign PAGE_SIZE
	.globl early_dynamic_pgts
early_dynamic_pgts:
	.fill	64 * 512, 8, 0

	.section .note.GNU-stack, "", @progbits

/*
 * The real-mode blob: what a secondary CPU runs between its startup IPI
 * and the kernel's 64-bit secondary start routine, copied at boot to a
 * page below 1 MiB and relocated there.
 *
 * Offsets are relative to the blob's start. The code is position
 * dependent in two ways, both fixed up by init_real_mode from the
 * relocation list that follows the blob: 16-bit segment words that must
 * hold the copy's segment (physical base >> 4), and 32-bit linear
 * addresses that must have the copy's physical base added.
 *
 * Layout:
 *   0x0000  real_mode_header (44 bytes)
 *   0x1000  trampoline_start: 16-bit AP entry (the startup IPI's page)
 *   0x1050  sev_es_trampoline_start: the same without WBINVD
 *   0x1200  wakeup_start: S3 wakeup entry
 *   0x20a0  machine_real_restart_asm: real-mode reboot code
 *   0x2100  trampoline_start64: entry for a CPU already in long mode
 *   0x215e  end of the read-only part
 *   0x3010  wakeup_header
 *   0x3100  the GDT and the empty IDT
 *   0x4000  trampoline_pgd: the top-level page table
 *   0x5000  trampoline_header
 *   0x6020  top of the shared start-up stack
 */
#include <asm/processor-flags.h>

#define HDR		0x5000
#define HDR_START	(HDR + 0)
#define HDR_EFER	(HDR + 8)
#define HDR_CR4		(HDR + 16)
#define HDR_FLAGS	(HDR + 20)
#define HDR_LOCK	(HDR + 24)
#define PGD		0x4000
#define STACK_TOP	0x6020
#define BLOB_SIZE	25188

#define TR_CODE32	0x08
#define TR_CODE64	0x10
#define TR_DATA		0x18

#define CR0_TRAMPOLINE		0x00050033	/* PE MP ET NE WP AM */
#define CR0_TRAMPOLINE_PG	0x80050033
#define MSR_AMD64_SYSCFG	0xc0010010
#define SYSCFG_MEM_ENCRYPT_BIT	23

#define OFF(x)	((x) - real_mode_blob)

	.section .rodata, "a"
	.balign 4096
	.globl real_mode_blob
real_mode_blob:
	/* real_mode_header: the first ten fields are linear relocations. */
	.long	0x1000			/* text_start */
	.long	0x215e			/* ro_end */
	.long	OFF(trampoline_start)
	.long	HDR			/* trampoline_header */
	.long	OFF(sev_es_trampoline_start)
	.long	OFF(trampoline_start64)
	.long	PGD			/* trampoline_pgd */
	.long	OFF(wakeup_start)
	.long	0x3010			/* wakeup_header */
	.long	OFF(machine_real_restart_asm)
	.long	TR_CODE32		/* machine_real_restart_seg */

	.org	real_mode_blob + 0x1000
	.code16
trampoline_start:
	cli
	wbinvd
	/* CS = the blob's segment, so that offsets are blob offsets. */
.Lseg_rel1:
	ljmpw	$0, $OFF(.Lrm_common)	/* segment word at +3: relocated */

	.org	real_mode_blob + 0x1050
sev_es_trampoline_start:
	cli
.Lseg_rel2:
	ljmpw	$0, $OFF(.Lrm_common)

.Lrm_common:
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss

	/* One CPU at a time on the shared stack: the kernel lets go of it. */
1:	lock btsl $0, HDR_LOCK
	jnc	2f
	pause
	jmp	1b
2:
	movl	$STACK_TOP, %esp

	/* The base, for the 32-bit stage: segment * 16. */
	movzwl	%ax, %ebx
	shll	$4, %ebx

	lidtl	OFF(tr_idt)
	lgdtl	OFF(tr_gdt_desc)

	movl	$CR0_TRAMPOLINE, %eax
	movl	%eax, %cr0
.Llin_rel1:
	ljmpl	$TR_CODE32, $OFF(.Lstartup_32)	/* offset at +2: relocated */

	.code32
.Lstartup_32:
	movl	$TR_DATA, %edx
	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %ss
	movl	%edx, %fs
	movl	%edx, %gs
	addl	%ebx, %esp

	/* Host memory encryption: the CPU must have it switched on too. */
	testl	$1, HDR_FLAGS(%ebx)
	jz	1f
	movl	$MSR_AMD64_SYSCFG, %ecx
	rdmsr
	btsl	$SYSCFG_MEM_ENCRYPT_BIT, %eax
	jc	1f
	wrmsr
1:
	movl	HDR_CR4(%ebx), %eax
	movl	%eax, %cr4
	leal	PGD(%ebx), %eax
	movl	%eax, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	cmpl	HDR_EFER(%ebx), %eax
	jne	1f
	cmpl	(HDR_EFER + 4)(%ebx), %edx
	je	2f
1:	movl	HDR_EFER(%ebx), %eax
	movl	(HDR_EFER + 4)(%ebx), %edx
	wrmsr
2:
	movl	$CR0_TRAMPOLINE_PG, %eax
	movl	%eax, %cr0
.Llin_rel2:
	ljmpl	$TR_CODE64, $OFF(.Lstartup_64)	/* offset at +1: relocated */

	.code64
.Lstartup_64:
	/* In long mode on the trampoline's page table: on to the kernel. */
	movl	%ebx, %ebx
	jmpq	*HDR_START(%rbx)

	.org	real_mode_blob + 0x1200
	.code16
	/* Nothing resumes from S3 through here yet: park the CPU. */
wakeup_start:
	cli
1:	hlt
	jmp	1b

	.org	real_mode_blob + 0x20a0
	/* The BIOS reboot method does not come this way yet: park the CPU. */
machine_real_restart_asm:
	cli
1:	hlt
	jmp	1b

	.org	real_mode_blob + 0x2100
	.code64
	/*
	 * A CPU woken already in long mode (a firmware mailbox) comes here
	 * with identity-mapped code; it needs the same paging mode as the
	 * kernel, which only a 5-level mismatch would break: then park it.
	 */
trampoline_start64:
	lidt	tr_idt(%rip)
	lgdt	tr_gdt_desc(%rip)
	movq	%cr4, %rax
	xorl	tr_header_cr4(%rip), %eax
	testl	$X86_CR4_LA57, %eax
	jnz	3f
	leaq	real_mode_blob(%rip), %rbx
1:	lock btsl $0, HDR_LOCK(%rbx)
	jnc	2f
	pause
	jmp	1b
2:	leaq	STACK_TOP(%rbx), %rsp
	movl	$TR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	leaq	PGD(%rbx), %rax
	movq	%rax, %cr3
	pushq	$TR_CODE64
	pushq	HDR_START(%rbx)
	lretq
3:	cli
	hlt
	jmp	3b
.Lro_end:
	/* Fails to assemble if the code above ran past the read-only part. */
	.org	real_mode_blob + 0x215e

	.org	real_mode_blob + 0x3010
	/* wakeup_header: filled by the S3 code once it exists. */
	.fill	0x40, 1, 0

	.org	real_mode_blob + 0x3100
tr_gdt:
	.quad	0
	.quad	0x00cf9b000000ffff	/* 0x08: 32-bit code, flat, accessed */
	.quad	0x00af9b000000ffff	/* 0x10: 64-bit code, accessed */
	.quad	0x00cf93000000ffff	/* 0x18: data, flat, accessed */
tr_gdt_end:

	.balign	8
tr_gdt_desc:
	.word	tr_gdt_end - tr_gdt - 1
.Llin_rel3:
	.long	OFF(tr_gdt)		/* linear: relocated */
	.word	0
tr_idt:
	.word	0
	.quad	0

	.org	real_mode_blob + PGD
	.fill	4096, 1, 0

	.org	real_mode_blob + HDR
	.quad	0			/* start */
	.quad	0			/* efer */
tr_header_cr4:
	.long	0			/* cr4 */
	.long	0			/* flags */
	.long	0			/* lock */
	.long	0

	.org	real_mode_blob + BLOB_SIZE
	.globl real_mode_blob_end
real_mode_blob_end:

	/* The relocation list: segment words, then linear addresses. */
	.balign 4
	.globl real_mode_relocs
real_mode_relocs:
	.long	2
	.long	OFF(.Lseg_rel1) + 3
	.long	OFF(.Lseg_rel2) + 3
	.long	13
	.long	0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24
	.long	OFF(.Llin_rel1) + 2
	.long	OFF(.Llin_rel2) + 1
	.long	OFF(.Llin_rel3)

	.section .note.GNU-stack, "", @progbits

/*
 * copy_page: REP MOVSQ where string moves are fast, else 64-byte blocks
 * through eight registers with the source prefetched five blocks ahead.
 */
#include <asm/alternative.h>

	.text
	.p2align 4
	.globl copy_page
	.type copy_page, @function
copy_page:
	ALTERNATIVE "jmp copy_page_regs", "", X86_FEATURE_REP_GOOD
	movl	$4096 / 8, %ecx
	rep movsq
	ret
	.size copy_page, . - copy_page

	.p2align 4
	.globl copy_page_regs
	.type copy_page_regs, @function
copy_page_regs:
	subq	$2 * 8, %rsp
	movq	%rbx, (%rsp)
	movq	%r12, 1 * 8(%rsp)

	/*
	 * The prefetch runs 320 bytes ahead, so the last five blocks go
	 * without it and nothing past the page end is touched.
	 */
	movl	$(4096 / 64) - 5, %ecx
	.p2align 4
.Lloop64:
	decl	%ecx
	movq	0x8 * 0(%rsi), %rax
	movq	0x8 * 1(%rsi), %rbx
	movq	0x8 * 2(%rsi), %rdx
	movq	0x8 * 3(%rsi), %r8
	movq	0x8 * 4(%rsi), %r9
	movq	0x8 * 5(%rsi), %r10
	movq	0x8 * 6(%rsi), %r11
	movq	0x8 * 7(%rsi), %r12

	prefetcht0 5 * 64(%rsi)

	movq	%rax, 0x8 * 0(%rdi)
	movq	%rbx, 0x8 * 1(%rdi)
	movq	%rdx, 0x8 * 2(%rdi)
	movq	%r8, 0x8 * 3(%rdi)
	movq	%r9, 0x8 * 4(%rdi)
	movq	%r10, 0x8 * 5(%rdi)
	movq	%r11, 0x8 * 6(%rdi)
	movq	%r12, 0x8 * 7(%rdi)

	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi

	jnz	.Lloop64

	movl	$5, %ecx
	.p2align 4
.Lloop2:
	decl	%ecx

	movq	0x8 * 0(%rsi), %rax
	movq	0x8 * 1(%rsi), %rbx
	movq	0x8 * 2(%rsi), %rdx
	movq	0x8 * 3(%rsi), %r8
	movq	0x8 * 4(%rsi), %r9
	movq	0x8 * 5(%rsi), %r10
	movq	0x8 * 6(%rsi), %r11
	movq	0x8 * 7(%rsi), %r12

	movq	%rax, 0x8 * 0(%rdi)
	movq	%rbx, 0x8 * 1(%rdi)
	movq	%rdx, 0x8 * 2(%rdi)
	movq	%r8, 0x8 * 3(%rdi)
	movq	%r9, 0x8 * 4(%rdi)
	movq	%r10, 0x8 * 5(%rdi)
	movq	%r11, 0x8 * 6(%rdi)
	movq	%r12, 0x8 * 7(%rdi)

	leaq	64(%rdi), %rdi
	leaq	64(%rsi), %rsi
	jnz	.Lloop2

	movq	(%rsp), %rbx
	movq	1 * 8(%rsp), %r12
	addq	$2 * 8, %rsp
	ret
	.size copy_page_regs, . - copy_page_regs

	.section .note.GNU-stack, "", @progbits

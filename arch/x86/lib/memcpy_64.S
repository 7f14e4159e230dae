/*
 * memcpy: one REP MOVSB where short string moves are fast, else an
 * unrolled copy of 32-byte blocks with overlapping loads for the tail.
 */
#include <asm/alternative.h>

	.text
	.p2align 4
	.globl __memcpy
	.type __memcpy, @function
	.globl memcpy
	.type memcpy, @function
__memcpy:
memcpy:
	ALTERNATIVE "jmp memcpy_orig", "", X86_FEATURE_FSRM
	movq	%rdi, %rax
	movq	%rdx, %rcx
	rep movsb
	ret
	.size memcpy, . - memcpy
	.size __memcpy, . - __memcpy

	.p2align 4
	.globl memcpy_orig
	.type memcpy_orig, @function
memcpy_orig:
	movq	%rdi, %rax
	cmpq	$0x20, %rdx
	jb	.Lhandle_tail

	/*
	 * Which way to walk is chosen on the low address bytes alone: when
	 * the source sits just below the destination in the same 256-byte
	 * window, walking backward keeps loads from hitting just-made stores.
	 */
	cmp	%dil, %sil
	jl	.Lcopy_backward
	subq	$0x20, %rdx
.Lcopy_forward_loop:
	subq	$0x20, %rdx
	movq	0 * 8(%rsi), %r8
	movq	1 * 8(%rsi), %r9
	movq	2 * 8(%rsi), %r10
	movq	3 * 8(%rsi), %r11
	leaq	4 * 8(%rsi), %rsi
	movq	%r8, 0 * 8(%rdi)
	movq	%r9, 1 * 8(%rdi)
	movq	%r10, 2 * 8(%rdi)
	movq	%r11, 3 * 8(%rdi)
	leaq	4 * 8(%rdi), %rdi
	jae	.Lcopy_forward_loop
	addl	$0x20, %edx
	jmp	.Lhandle_tail

.Lcopy_backward:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$0x20, %rdx
.Lcopy_backward_loop:
	subq	$0x20, %rdx
	movq	-1 * 8(%rsi), %r8
	movq	-2 * 8(%rsi), %r9
	movq	-3 * 8(%rsi), %r10
	movq	-4 * 8(%rsi), %r11
	leaq	-4 * 8(%rsi), %rsi
	movq	%r8, -1 * 8(%rdi)
	movq	%r9, -2 * 8(%rdi)
	movq	%r10, -3 * 8(%rdi)
	movq	%r11, -4 * 8(%rdi)
	leaq	-4 * 8(%rdi), %rdi
	jae	.Lcopy_backward_loop
	/* The remaining bytes are at the front. */
	addl	$0x20, %edx
	subq	%rdx, %rsi
	subq	%rdx, %rdi

	/* Fewer than 32 bytes: every load happens before any store. */
.Lhandle_tail:
	cmpl	$16, %edx
	jb	.Lless_16bytes
	movq	0 * 8(%rsi), %r8
	movq	1 * 8(%rsi), %r9
	movq	-2 * 8(%rsi, %rdx), %r10
	movq	-1 * 8(%rsi, %rdx), %r11
	movq	%r8, 0 * 8(%rdi)
	movq	%r9, 1 * 8(%rdi)
	movq	%r10, -2 * 8(%rdi, %rdx)
	movq	%r11, -1 * 8(%rdi, %rdx)
	ret
	.p2align 4
.Lless_16bytes:
	cmpl	$8, %edx
	jb	.Lless_8bytes
	movq	0 * 8(%rsi), %r8
	movq	-1 * 8(%rsi, %rdx), %r9
	movq	%r8, 0 * 8(%rdi)
	movq	%r9, -1 * 8(%rdi, %rdx)
	ret
	.p2align 4
.Lless_8bytes:
	cmpl	$4, %edx
	jb	.Lless_3bytes
	movl	(%rsi), %ecx
	movl	-4(%rsi, %rdx), %r8d
	movl	%ecx, (%rdi)
	movl	%r8d, -4(%rdi, %rdx)
	ret
	.p2align 4
.Lless_3bytes:
	subl	$1, %edx
	jb	.Lend
	/* Byte 0, byte 1 and the last byte cover every length from 1 to 3. */
	movzbl	(%rsi), %ecx
	jz	.Lstore_1byte
	movzbq	1(%rsi), %r8
	movzbq	(%rsi, %rdx), %r9
	movb	%r8b, 1(%rdi)
	movb	%r9b, (%rdi, %rdx)
.Lstore_1byte:
	movb	%cl, (%rdi)
.Lend:
	ret
	.size memcpy_orig, . - memcpy_orig

	.section .note.GNU-stack, "", @progbits

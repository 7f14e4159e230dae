/*
 * memmove: forward when the source is at or above the destination or the
 * regions are disjoint, backward otherwise. Large copies whose source and
 * destination share the low address byte move 8-byte words with REP MOVSQ;
 * the rest goes in 32-byte blocks and an overlapping tail.
 */
#include <asm/alternative.h>

	.text
	.p2align 4
	.globl __memmove
	.type __memmove, @function
	.globl memmove
	.type memmove, @function
__memmove:
memmove:
	movq	%rdi, %rax

	/* Decide forward/backward copy mode */
	cmpq	%rdi, %rsi
	jge	.Lmemmove_begin_forward
	movq	%rsi, %r8
	addq	%rdx, %r8
	cmpq	%rdi, %r8
	jg	.Lbackward

.Lmemmove_begin_forward:
	/*
	 * With fast short string moves every length is one REP MOVSB; with
	 * enhanced ones, lengths from 32 up.
	 */
	ALTERNATIVE "cmp $0x20, %rdx; jb .Ltail", "", X86_FEATURE_FSRM
	ALTERNATIVE_2 "", "movq %rdx, %rcx; rep movsb; ret", X86_FEATURE_ERMS, "movq %rdx, %rcx; rep movsb; ret", X86_FEATURE_FSRM

	cmpq	$680, %rdx
	jb	.Lforward_blocks
	cmpb	%dil, %sil
	je	.Lforward_movsq

.Lforward_blocks:
	subq	$0x20, %rdx
.Lforward_loop:
	subq	$0x20, %rdx
	movq	0 * 8(%rsi), %r11
	movq	1 * 8(%rsi), %r10
	movq	2 * 8(%rsi), %r9
	movq	3 * 8(%rsi), %r8
	leaq	4 * 8(%rsi), %rsi
	movq	%r11, 0 * 8(%rdi)
	movq	%r10, 1 * 8(%rdi)
	movq	%r9, 2 * 8(%rdi)
	movq	%r8, 3 * 8(%rdi)
	leaq	4 * 8(%rdi), %rdi
	jae	.Lforward_loop
	addq	$0x20, %rdx
	jmp	.Ltail

	/*
	 * The source's last word is read before the string move may
	 * overwrite it, and covers the n mod 8 bytes the move leaves.
	 */
.Lforward_movsq:
	movq	-8(%rsi, %rdx), %r11
	leaq	-8(%rdi, %rdx), %r10
	movq	%rdx, %rcx
	shrq	$3, %rcx
	rep movsq
	movq	%r11, (%r10)
	ret

.Lbackward:
	cmpq	$0x20, %rdx
	jb	.Ltail
	cmpq	$680, %rdx
	jb	.Lbackward_blocks
	cmpb	%dil, %sil
	je	.Lbackward_movsq

.Lbackward_blocks:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$0x20, %rdx
.Lbackward_loop:
	subq	$0x20, %rdx
	movq	-1 * 8(%rsi), %r11
	movq	-2 * 8(%rsi), %r10
	movq	-3 * 8(%rsi), %r9
	movq	-4 * 8(%rsi), %r8
	leaq	-4 * 8(%rsi), %rsi
	movq	%r11, -1 * 8(%rdi)
	movq	%r10, -2 * 8(%rdi)
	movq	%r9, -3 * 8(%rdi)
	movq	%r8, -4 * 8(%rdi)
	leaq	-4 * 8(%rdi), %rdi
	jae	.Lbackward_loop
	/* The remaining bytes are at the front. */
	addq	$0x20, %rdx
	subq	%rdx, %rsi
	subq	%rdx, %rdi
	jmp	.Ltail

	/*
	 * Backward string move: the source's first word is read first and
	 * covers the n mod 8 bytes at the front; the direction flag is set
	 * only across the move.
	 */
.Lbackward_movsq:
	movq	(%rsi), %r11
	movq	%rdi, %r10
	leaq	-8(%rsi, %rdx), %rsi
	leaq	-8(%rdi, %rdx), %rdi
	movq	%rdx, %rcx
	shrq	$3, %rcx
	std
	rep movsq
	cld
	movq	%r11, (%r10)
	ret

	/* Fewer than 32 bytes: all loads before any store, so overlap is safe. */
.Ltail:
	cmpq	$16, %rdx
	jb	.Lless_16
	movq	0 * 8(%rsi), %r11
	movq	1 * 8(%rsi), %r10
	movq	-2 * 8(%rsi, %rdx), %r9
	movq	-1 * 8(%rsi, %rdx), %r8
	movq	%r11, 0 * 8(%rdi)
	movq	%r10, 1 * 8(%rdi)
	movq	%r9, -2 * 8(%rdi, %rdx)
	movq	%r8, -1 * 8(%rdi, %rdx)
	ret
.Lless_16:
	cmpq	$8, %rdx
	jb	.Lless_8
	movq	0 * 8(%rsi), %r11
	movq	-1 * 8(%rsi, %rdx), %r10
	movq	%r11, 0 * 8(%rdi)
	movq	%r10, -1 * 8(%rdi, %rdx)
	ret
.Lless_8:
	cmpq	$4, %rdx
	jb	.Lless_4
	movl	(%rsi), %r11d
	movl	-4(%rsi, %rdx), %r10d
	movl	%r11d, (%rdi)
	movl	%r10d, -4(%rdi, %rdx)
	ret
.Lless_4:
	cmpq	$2, %rdx
	jb	.Lless_2
	movw	(%rsi), %r11w
	movw	-2(%rsi, %rdx), %r10w
	movw	%r11w, (%rdi)
	movw	%r10w, -2(%rdi, %rdx)
	ret
.Lless_2:
	cmpq	$1, %rdx
	jb	.Ldone
	movb	(%rsi), %r11b
	movb	%r11b, (%rdi)
.Ldone:
	ret
	.size memmove, . - memmove
	.size __memmove, . - __memmove

	.section .note.GNU-stack, "", @progbits

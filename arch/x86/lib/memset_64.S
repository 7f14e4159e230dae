/*
 * memset: one REP STOSB where short string stores are fast, else the value
 * replicated into a word and stored 64 bytes per iteration.
 */
#include <asm/alternative.h>

	.text
	.p2align 4
	.globl __memset
	.type __memset, @function
	.globl memset
	.type memset, @function
__memset:
memset:
	ALTERNATIVE "jmp memset_orig", "", X86_FEATURE_FSRS
	movq	%rdi, %r9
	movb	%sil, %al
	movq	%rdx, %rcx
	rep stosb
	movq	%r9, %rax
	ret
	.size memset, . - memset
	.size __memset, . - __memset

	.p2align 4
	.globl memset_orig
	.type memset_orig, @function
memset_orig:
	movq	%rdi, %r10

	/* The byte in all eight bytes of %rax. */
	movzbl	%sil, %ecx
	movabs	$0x0101010101010101, %rax
	imulq	%rcx, %rax

	movl	%edi, %r9d
	andl	$7, %r9d
	jnz	.Lbad_alignment
.Lafter_bad_alignment:
	movq	%rdx, %rcx
	shrq	$6, %rcx
	jz	.Lhandle_tail

	.p2align 4
.Lloop_64:
	decq	%rcx
	movq	%rax, 0 * 8(%rdi)
	movq	%rax, 1 * 8(%rdi)
	movq	%rax, 2 * 8(%rdi)
	movq	%rax, 3 * 8(%rdi)
	movq	%rax, 4 * 8(%rdi)
	movq	%rax, 5 * 8(%rdi)
	movq	%rax, 6 * 8(%rdi)
	movq	%rax, 7 * 8(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lloop_64

.Lhandle_tail:
	movl	%edx, %ecx
	andl	$63, %ecx
	shrl	$3, %ecx
	jz	.Lhandle_7
.Lloop_8:
	decl	%ecx
	movq	%rax, (%rdi)
	leaq	8(%rdi), %rdi
	jnz	.Lloop_8

.Lhandle_7:
	andl	$7, %edx
	jz	.Lende
.Lloop_1:
	decl	%edx
	movb	%al, (%rdi)
	leaq	1(%rdi), %rdi
	jnz	.Lloop_1

.Lende:
	movq	%r10, %rax
	ret

	/*
	 * An unaligned start: one unaligned word covers the bytes up to the
	 * next 8-byte boundary, the aligned stores then overlap its end.
	 */
.Lbad_alignment:
	cmpq	$7, %rdx
	jbe	.Lhandle_7
	movq	%rax, (%rdi)
	movq	$8, %r8
	subq	%r9, %r8
	addq	%r8, %rdi
	subq	%r8, %rdx
	jmp	.Lafter_bad_alignment
	.size memset_orig, . - memset_orig

	.section .note.GNU-stack, "", @progbits

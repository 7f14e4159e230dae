/*
 * Software population count for call sites that boot-time patching turns
 * into POPCNT where the CPU has it. The sites assume that only %rax
 * changes, so every other register is preserved.
 */

	.text
	.p2align 4
	.globl __sw_hweight32
	.type __sw_hweight32, @function
__sw_hweight32:
	pushq	%rdx
	movl	%edi, %eax			/* w */
	shrl	%eax
	andl	$0x55555555, %eax		/* (w >> 1) & 0x5555... */
	movl	%edi, %edx
	subl	%eax, %edx			/* w - ((w >> 1) & 0x5555...) */
	movl	%edx, %eax
	shrl	$2, %edx
	andl	$0x33333333, %eax
	andl	$0x33333333, %edx
	addl	%edx, %eax			/* pairs */
	movl	%eax, %edx
	shrl	$4, %edx
	addl	%edx, %eax
	andl	$0x0f0f0f0f, %eax		/* nibbles */
	imull	$0x01010101, %eax, %eax
	shrl	$24, %eax			/* the top byte holds the sum */
	popq	%rdx
	ret
	.size __sw_hweight32, . - __sw_hweight32

	.p2align 4
	.globl __sw_hweight64
	.type __sw_hweight64, @function
__sw_hweight64:
	pushq	%rdi
	pushq	%rdx
	movq	%rdi, %rdx
	shrq	%rdx
	movabsq	$0x5555555555555555, %rax
	andq	%rdx, %rax
	subq	%rax, %rdi			/* w - ((w >> 1) & 0x5555...) */
	movabsq	$0x3333333333333333, %rdx
	movq	%rdi, %rax
	shrq	$2, %rdi
	andq	%rdx, %rax
	andq	%rdx, %rdi
	addq	%rdi, %rax			/* pairs */
	movq	%rax, %rdx
	shrq	$4, %rdx
	addq	%rdx, %rax
	movabsq	$0x0f0f0f0f0f0f0f0f, %rdx
	andq	%rdx, %rax			/* nibbles */
	movabsq	$0x0101010101010101, %rdx
	imulq	%rdx, %rax
	shrq	$56, %rax			/* the top byte holds the sum */
	popq	%rdx
	popq	%rdi
	ret
	.size __sw_hweight64, . - __sw_hweight64

	.section .note.GNU-stack, "", @progbits

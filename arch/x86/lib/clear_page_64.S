/*
 * Page clearing in three forms. Callers name clear_page_orig at an
 * alternative call site that boot-time patching retargets to the string
 * forms where the CPU runs them fast.
 */

	.text
	.p2align 4
	.globl clear_page_rep
	.type clear_page_rep, @function
clear_page_rep:
	movl	$4096 / 8, %ecx
	xorl	%eax, %eax
	rep stosq
	ret
	.size clear_page_rep, . - clear_page_rep

	.p2align 4
	.globl clear_page_orig
	.type clear_page_orig, @function
clear_page_orig:
	xorl	%eax, %eax
	movl	$4096 / 64, %ecx
	.p2align 4
.Lloop:
	decl	%ecx
	movq	%rax, 0 * 8(%rdi)
	movq	%rax, 1 * 8(%rdi)
	movq	%rax, 2 * 8(%rdi)
	movq	%rax, 3 * 8(%rdi)
	movq	%rax, 4 * 8(%rdi)
	movq	%rax, 5 * 8(%rdi)
	movq	%rax, 6 * 8(%rdi)
	movq	%rax, 7 * 8(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lloop
	ret
	.size clear_page_orig, . - clear_page_orig

	.p2align 4
	.globl clear_page_erms
	.type clear_page_erms, @function
clear_page_erms:
	movl	$4096, %ecx
	xorl	%eax, %eax
	rep stosb
	ret
	.size clear_page_erms, . - clear_page_erms

	.section .note.GNU-stack, "", @progbits

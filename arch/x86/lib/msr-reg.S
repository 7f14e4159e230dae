/*
 * RDMSR/WRMSR with every general register loaded from, and stored back to,
 * an array of eight 32-bit values: EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI.
 * The ESP slot is ignored; EBP is carried through without reaching the
 * instruction. Returns 0, or -EIO (-5) when the instruction faulted; the
 * array is written back in both cases.
 */
#include <asm/asm.h>

.macro op_safe_regs op
	.p2align 4
	.globl \op\()_safe_regs
	.type \op\()_safe_regs, @function
\op\()_safe_regs:
	pushq	%rbx
	pushq	%r12
	movq	%rdi, %r10		/* the array */
	xorl	%r11d, %r11d		/* the result */
	movl	(%rdi), %eax
	movl	4(%rdi), %ecx
	movl	8(%rdi), %edx
	movl	12(%rdi), %ebx
	movl	20(%rdi), %r12d
	movl	24(%rdi), %esi
	movl	28(%rdi), %edi
1:	\op
2:	movl	%eax, (%r10)
	movl	%r11d, %eax		/* the result */
	movl	%ecx, 4(%r10)
	movl	%edx, 8(%r10)
	movl	%ebx, 12(%r10)
	movl	%r12d, 20(%r10)
	movl	%esi, 24(%r10)
	movl	%edi, 28(%r10)
	popq	%r12
	popq	%rbx
	ret
3:
	movl	$-5, %r11d
	jmp	2b
	_ASM_EXTABLE(1b, 3b)
	.size \op\()_safe_regs, . - \op\()_safe_regs
.endm

op_safe_regs rdmsr
op_safe_regs wrmsr

	.section .note.GNU-stack, "", @progbits

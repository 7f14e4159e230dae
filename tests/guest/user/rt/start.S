/*
 * Program entry: the kernel starts a program with the stack pointer at
 * argc, followed by the argument and environment vectors and the
 * auxiliary vector. The frame pointer is cleared so stack walks end here.
 */
	.text
	.globl _start
	.type _start, @function
_start:
	xorl	%ebp, %ebp
	movq	%rsp, %rdi
	andq	$-16, %rsp
	call	rt_start
	hlt
	.size _start, . - _start

	.section .note.GNU-stack, "", @progbits

/* The return path of every signal handler: the kernel's rt_sigreturn. */
	.text
	.globl rt_restore_rt
	.type rt_restore_rt, @function
rt_restore_rt:
	movq	$15, %rax
	syscall
	hlt
	.size rt_restore_rt, . - rt_restore_rt

/*
 * long rt_clone(unsigned long flags, void *stack, int *ptid, int *ctid,
 *               unsigned long tls, int (*fn)(void *), void *arg)
 * The child starts on `stack` with fn(arg) and exits with its result;
 * the parent gets the child's id or an error.
 */
	.globl rt_clone
	.type rt_clone, @function
rt_clone:
	/* fn and arg travel on the child's stack. */
	movq	8(%rsp), %rax		/* arg */
	subq	$16, %rsi
	movq	%r9, 0(%rsi)		/* fn */
	movq	%rax, 8(%rsi)		/* arg */
	movq	%rcx, %r10		/* ctid */
	movq	%r8, %r8		/* tls stays in r8 */
	movq	$56, %rax		/* clone(flags, stack, ptid, ctid, tls) */
	syscall
	testq	%rax, %rax
	jnz	1f
	/* Child: fn and arg are at the stack pointer. */
	xorl	%ebp, %ebp
	popq	%rax
	popq	%rdi
	call	*%rax
	movl	%eax, %edi
	movq	$60, %rax		/* exit: this thread only */
	syscall
	hlt
1:	ret
	.size rt_clone, . - rt_clone

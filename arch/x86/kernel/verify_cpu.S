/*
 * verify_cpu: does this processor have what a 64-bit kernel needs?
 * Returns 0 in %eax when it does, 1 otherwise. On the way it undoes two
 * firmware settings that would hide required features: the Intel
 * "execute-disable disable" bit and AMD's SSE disable.
 */
#define MSR_IA32_MISC_ENABLE 0x1a0
#define MSR_K7_HWCR 0xc0010015
#define REQUIRED_EDX_MASK 0x07008161	/* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
#define SSE_MASK ((1 << 25) | (1 << 26))

	.text
	.code64
	.globl verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfq
	pushq	%rbx
	pushq	%rcx
	pushq	%rdx
	pushq	$0
	popfq

	xorl	%edi, %edi		/* %edi = 1 for AMD */
	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_cpu_no_longmode

	cmpl	$0x68747541, %ebx	/* "AuthenticAMD" */
	jnz	.Lnot_amd
	cmpl	$0x69746e65, %edx
	jnz	.Lnot_amd
	cmpl	$0x444d4163, %ecx
	jnz	.Lnot_amd
	movl	$1, %edi
	jmp	.Lcheck_features
.Lnot_amd:
	cmpl	$0x756e6547, %ebx	/* "GenuineIntel" */
	jnz	.Lcheck_features
	cmpl	$0x49656e69, %edx
	jnz	.Lcheck_features
	cmpl	$0x6c65746e, %ecx
	jnz	.Lcheck_features

	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax
	cmpl	$6, %eax
	ja	.Lclear_xd
	jb	.Lcheck_features
	andl	$0x000f00f0, %ebx
	shrl	$4, %ebx
	cmpl	$0x0d, %ebx
	jb	.Lcheck_features
.Lclear_xd:
	movl	$MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl	$2, %edx		/* bit 34: execute-disable disable */
	jnc	.Lcheck_features
	wrmsr

.Lcheck_features:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_EDX_MASK, %edx
	xorl	$REQUIRED_EDX_MASK, %edx
	jnz	.Lcheck_sse

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_cpu_no_longmode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lverify_cpu_no_longmode
	jmp	.Lverify_cpu_ok

.Lcheck_sse:
	/* Only SSE/SSE2 missing on AMD: try once to turn them back on. */
	testl	%edi, %edi
	jz	.Lverify_cpu_no_longmode
	movl	$1, %eax
	cpuid
	andl	$SSE_MASK, %edx
	cmpl	$SSE_MASK, %edx
	je	.Lverify_cpu_no_longmode
	cmpl	$2, %edi
	je	.Lverify_cpu_no_longmode
	movl	$MSR_K7_HWCR, %ecx
	rdmsr
	btrl	$15, %eax
	wrmsr
	movl	$2, %edi
	jmp	.Lcheck_features

.Lverify_cpu_ok:
	popq	%rdx
	popq	%rcx
	popq	%rbx
	popfq
	xorl	%eax, %eax
	ret
.Lverify_cpu_no_longmode:
	popq	%rdx
	popq	%rcx
	popq	%rbx
	popfq
	movl	$1, %eax
	ret
	.size verify_cpu, . - verify_cpu

	.section .note.GNU-stack, "", @progbits

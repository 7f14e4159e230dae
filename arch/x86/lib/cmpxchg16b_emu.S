/*
 * The per-CPU 16-byte compare-and-exchange for processors without
 * CMPXCHG16B, with the instruction's register use: RSI the per-CPU address
 * (relative to this CPU's GS base), RDX:RAX the expected pair, RCX:RBX the
 * new pair. Equal: the pair is stored and ZF is set. Different: RDX:RAX
 * receive the pair found and ZF is clear. Interrupts are off meanwhile,
 * which is enough because only this CPU's own per-CPU data is passed.
 * Every other register is preserved: the call sites are patched to the
 * instruction itself where the processor has it.
 */
#include <asm/processor-flags.h>

	.text
	.p2align 4
	.globl this_cpu_cmpxchg16b_emu
	.type this_cpu_cmpxchg16b_emu, @function
this_cpu_cmpxchg16b_emu:
	/* The saved flags carry the result: ZF is set or cleared in them. */
	pushfq
	cli
	cmpq	%gs:(%rsi), %rax
	jne	.Lnot_same
	cmpq	%gs:8(%rsi), %rdx
	jne	.Lnot_same
	movq	%rbx, %gs:(%rsi)
	movq	%rcx, %gs:8(%rsi)
	orl	$X86_EFLAGS_ZF, (%rsp)
	popfq
	ret
.Lnot_same:
	movq	%gs:(%rsi), %rax
	movq	%gs:8(%rsi), %rdx
	andl	$~X86_EFLAGS_ZF, (%rsp)
	popfq
	ret
	.size this_cpu_cmpxchg16b_emu, . - this_cpu_cmpxchg16b_emu

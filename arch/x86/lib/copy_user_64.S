/*
 * The raw user-memory primitives. Each runs inside the user-access window
 * (STAC/CLAC where the processor has SMAP) and uses one string
 * instruction: a fault stops it with %rcx counting the bytes not yet
 * moved, and the exception-table entry resumes after it, so the return
 * value is exactly what was not transferred.
 */
#include <asm/asm.h>

/*
 * STAC and CLAC fault on processors without SMAP; the flag says whether
 * the processor has it and the kernel enabled it.
 */
.macro ASM_STAC
	testb	$1, uaccess_uses_stac(%rip)
	jz	.Lno_stac_\@
	stac
.Lno_stac_\@:
.endm
.macro ASM_CLAC
	testb	$1, uaccess_uses_stac(%rip)
	jz	.Lno_clac_\@
	clac
.Lno_clac_\@:
.endm

	.data
	.globl uaccess_uses_stac
uaccess_uses_stac:
	.byte 0

	.text

/* unsigned long copy_user_generic(void *to, const void *from, unsigned long len) */
	.p2align 4
	.globl copy_user_generic
	.type copy_user_generic, @function
copy_user_generic:
	ASM_STAC
	movq	%rdx, %rcx
1:	rep movsb
2:	ASM_CLAC
	movq	%rcx, %rax
	ret
	_ASM_EXTABLE(1b, 2b)
	.size copy_user_generic, . - copy_user_generic

/* unsigned long __clear_user(void *mem, unsigned long len) */
	.p2align 4
	.globl __clear_user
	.type __clear_user, @function
__clear_user:
	ASM_STAC
	movq	%rsi, %rcx
	xorl	%eax, %eax
1:	rep stosb
2:	ASM_CLAC
	movq	%rcx, %rax
	ret
	_ASM_EXTABLE(1b, 2b)
	.size __clear_user, . - __clear_user

/*
 * unsigned long copy_mc_to_user(void *dst, const void *src, unsigned int len)
 * No machine-check recovery of the source here: it is kernel memory the
 * caller owns, so only the user side can fault.
 */
	.p2align 4
	.globl copy_mc_to_user
	.type copy_mc_to_user, @function
copy_mc_to_user:
	movl	%edx, %edx
	jmp	copy_user_generic
	.size copy_mc_to_user, . - copy_mc_to_user

/* long __copy_user_nocache(void *dst, const void *src, unsigned int size) */
	.p2align 4
	.globl __copy_user_nocache
	.type __copy_user_nocache, @function
__copy_user_nocache:
	movl	%edx, %edx
	jmp	copy_user_generic
	.size __copy_user_nocache, . - __copy_user_nocache

/*
 * The PVH entry: a hypervisor (or QEMU's direct kernel boot) starts the
 * image here in 32-bit protected mode with paging off and %ebx holding the
 * physical address of the hvm_start_info record. This code switches to
 * long mode on its own small page tables, lets xen_prepare_pvh turn the
 * start record into a zero page, and joins the normal 64-bit entry.
 *
 * The image may run at another physical address than it was linked for,
 * so every reference below is relative to %ebp/%rbp, the run-time address
 * of pvh_start_xen.
 */
#include <asm/page_types.h>
#include <asm/segment.h>
#include <asm/processor-flags.h>

#define rva(x) ((x) - pvh_start_xen)
#define PVH_GDT_ENTRY_CS 1
#define PVH_GDT_ENTRY_DS 2
#define PVH_CS_SEL (PVH_GDT_ENTRY_CS * 8)
#define PVH_DS_SEL (PVH_GDT_ENTRY_DS * 8)
#define HVM_START_INFO_SIZE 56

	.section .head.text, "ax"
	.code32
	.globl pvh_start_xen
	.type pvh_start_xen, @function
pvh_start_xen:
	cld
	/*
	 * Find where we run: a call pushes our address. The only memory known
	 * to be writable is the start record itself, so its first word is the
	 * stack slot for a moment.
	 */
	movl	(%ebx), %eax
	leal	4(%ebx), %esp
	call	1f
1:	popl	%ebp
	movl	%eax, (%ebx)
	subl	$rva(1b), %ebp

	/* A flat GDT of our own, its base patched to where we run. */
	leal	rva(gdt_start)(%ebp), %ecx
	movl	%ecx, (rva(gdt) + 2)(%ebp)
	lgdt	rva(gdt)(%ebp)
	movl	$PVH_DS_SEL, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss

	/* Keep the start record: its memory may be reused. */
	leal	rva(pvh_start_info)(%ebp), %edi
	movl	%ebx, %esi
	movl	$(HVM_START_INFO_SIZE / 4), %ecx
	rep	movsl

	leal	rva(early_stack_end)(%ebp), %esp

	/* PAE, then long mode. */
	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$8, %eax
	wrmsr

	/*
	 * Loaded elsewhere than linked: shift the physical addresses in our
	 * page tables by the difference (kept in %edx for the 64-bit part).
	 */
	movl	%ebp, %edx
	subl	$(pvh_start_xen - __START_KERNEL_map), %edx
	jz	.Lpagetables_ok

	leal	rva(pvh_init_top_pgt)(%ebp), %edi
	movl	$PTRS_PER_PMD, %ecx
2:	testl	$_PAGE_PRESENT, (%edi)
	jz	3f
	addl	%edx, (%edi)
3:	addl	$8, %edi
	decl	%ecx
	jnz	2b

	addl	%edx, rva(pvh_level3_ident_pgt)(%ebp)
	testl	$_PAGE_PRESENT, (rva(pvh_level3_kernel_pgt) + 510 * 8)(%ebp)
	jz	4f
	addl	%edx, (rva(pvh_level3_kernel_pgt) + 510 * 8)(%ebp)
4:	testl	$_PAGE_PRESENT, (rva(pvh_level3_kernel_pgt) + 511 * 8)(%ebp)
	jz	5f
	addl	%edx, (rva(pvh_level3_kernel_pgt) + 511 * 8)(%ebp)
5:
	leal	rva(pvh_level2_kernel_pgt)(%ebp), %edi
	movl	$PTRS_PER_PMD, %ecx
6:	testl	$_PAGE_PRESENT, (%edi)
	jz	7f
	addl	%edx, (%edi)
7:	addl	$8, %edi
	decl	%ecx
	jnz	6b
.Lpagetables_ok:

	leal	rva(pvh_init_top_pgt)(%ebp), %eax
	movl	%eax, %cr3
	movl	$(X86_CR0_PG | X86_CR0_PE), %eax
	movl	%eax, %cr0

	pushl	$PVH_CS_SEL
	leal	rva(1f)(%ebp), %eax
	pushl	%eax
	lretl

	.code64
1:
	/* %rdx still holds the load offset (zero-extended by the 32-bit ops). */
	movl	%edx, %edx
	movq	%rdx, %r12

	/* GS base: the per-CPU load area, so %gs:40 is readable from C. */
	leaq	__per_cpu_load(%rip), %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	movl	$MSR_GS_BASE, %ecx
	wrmsr

	/* __pa() of image symbols must be right while the record is read. */
	movq	%r12, phys_base(%rip)
	call	xen_prepare_pvh
	movq	$0, phys_base(%rip)

	leaq	pvh_bootparams(%rip), %rsi
	jmp	startup_64
	.size pvh_start_xen, . - pvh_start_xen

	.section .init.data, "aw"
	.balign 8
gdt:
	.word	gdt_end - gdt_start - 1
	.long	0
	.word	0
gdt_start:
	.quad	0x0000000000000000	/* null */
	.quad	0x00af9a000000ffff	/* 64-bit code, selector 0x8 */
	.quad	0x00cf92000000ffff	/* data, selector 0x10 */
gdt_end:

	.balign 16
early_stack:
	.fill	512, 1, 0
early_stack_end:

	.data
	.balign PAGE_SIZE
pvh_init_top_pgt:
	.quad	pvh_level3_ident_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.fill	510, 8, 0
	.quad	pvh_level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE_NOENC

	/* The first 1 GiB, identity mapped. */
	.balign PAGE_SIZE
pvh_level3_ident_pgt:
	.quad	pvh_level2_ident_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.fill	511, 8, 0

	.balign PAGE_SIZE
pvh_level2_ident_pgt:
	i = 0
	.rept PTRS_PER_PMD
	.quad	(i << PMD_SHIFT) + EARLY_PMD_FLAGS
	i = i + 1
	.endr

	.balign PAGE_SIZE
pvh_level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	pvh_level2_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE_NOENC
	.quad	0

	.balign PAGE_SIZE
pvh_level2_kernel_pgt:
	i = 0
	.rept PTRS_PER_PMD
	.quad	(i << PMD_SHIFT) + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr

	/* Announce the 32-bit entry to whoever starts us. */
	.section .note.Xen, "a", @note
	.balign 4
	.long	2f - 1f
	.long	4f - 3f
	.long	18
1:	.asciz	"Xen"
2:	.balign 4
3:	.long	pvh_start_xen - __START_KERNEL_map
4:	.balign 4

	.section .note.GNU-stack, "", @progbits

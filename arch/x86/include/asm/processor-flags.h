/* Control register, EFLAGS and MSR bits used by the start-up code. */
#pragma once

#include <kavro/const.h>

#define X86_CR0_PE 0x00000001
#define X86_CR0_MP 0x00000002
#define X86_CR0_ET 0x00000010
#define X86_CR0_NE 0x00000020
#define X86_CR0_WP 0x00010000
#define X86_CR0_AM 0x00040000
#define X86_CR0_PG 0x80000000
#define CR0_STATE 0x80050033

#define X86_CR4_PSE 0x00000010
#define X86_CR4_PAE 0x00000020
#define X86_CR4_MCE 0x00000040
#define X86_CR4_PGE 0x00000080
#define X86_CR4_LA57 0x00001000
#define X86_CR4_PCIDE 0x00020000

#define X86_EFLAGS_ZF 0x00000040

#define MSR_EFER 0xc0000080
#define EFER_SCE (1 << 0)
#define EFER_LME (1 << 8)
#define EFER_NX (1 << 11)
#define MSR_GS_BASE 0xc0000101
#define MSR_IA32_APICBASE 0x1b
#define X2APIC_ENABLE (1 << 10)
#define APIC_BASE_MSR 0x800
#define MSR_IA32_MISC_ENABLE 0x1a0

#define _PAGE_PRESENT 0x001
#define _PAGE_RW 0x002
#define _PAGE_USER 0x004
#define _PAGE_ACCESSED 0x020
#define _PAGE_DIRTY 0x040
#define _PAGE_PSE 0x080
#define _PAGE_GLOBAL 0x100
#define _PAGE_NX (_AC(1, UL) << 63)
#define _KERNPG_TABLE_NOENC 0x063
#define _PAGE_TABLE_NOENC 0x067
#define __PAGE_KERNEL_LARGE_EXEC 0x1e3
#define EARLY_PMD_FLAGS 0x0e3

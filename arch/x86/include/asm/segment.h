/* GDT layout and the fixed segment selectors. */
#pragma once

#define GDT_ENTRY_KERNEL32_CS 1
#define GDT_ENTRY_KERNEL_CS 2
#define GDT_ENTRY_KERNEL_DS 3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS 5
#define GDT_ENTRY_DEFAULT_USER_CS 6
#define GDT_ENTRY_TSS 8
#define GDT_ENTRY_LDT 10
#define GDT_ENTRY_TLS_MIN 12
#define GDT_ENTRY_TLS_MAX 14
#define GDT_ENTRY_CPUNODE 15
#define GDT_ENTRIES 16

/* Selector bit: the entry is in the LDT, not the GDT. */
#define SEGMENT_TI_MASK 0x4

#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS (GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)
#define __CPUNODE_SEG (GDT_ENTRY_CPUNODE * 8 + 3)

#define NUM_EXCEPTION_VECTORS 32
/* Vectors for which the processor pushes an error code. */
#define EXCEPTION_ERRCODE_MASK 0x20027d00
#define EARLY_IDT_HANDLER_SIZE 13

#ifndef __ASSEMBLY__
#include <asm/asm.h>

#define savesegment(seg, value) asm("mov %%" #seg ",%k0" : "=r"(value) : : "memory")

/*
 * A data segment register loaded from a selector user space chose: the
 * descriptor may have gone (a cleared LDT entry, a new program's empty
 * table), and then the load faults. The fix-up puts the null selector in
 * the register and retries, so the task goes on with no segment there.
 */
#define loadsegment(seg, value)                                                \
	do {                                                                   \
		unsigned int __sel = (value);                                  \
		asm volatile("1: movl %k0, %%" #seg "\n" _ASM_EXTABLE_TYPE(   \
				     1b, 1b, EX_TYPE_IMM_REG | EX_DATA_REG(EX_REG_AX)) \
			     : "+a"(__sel)                                     \
			     :                                                 \
			     : "memory");                                      \
	} while (0)
#endif

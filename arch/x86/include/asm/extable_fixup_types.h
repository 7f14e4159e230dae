/*
 * What an exception-table fix-up does, kept in the entry's data word:
 * bits 0-7 the type, bits 8-11 a register (x86 numbering: 0 %rax, 1 %rcx,
 * 2 %rdx, 3 %rbx, 4 %rsp, 5 %rbp, 6 %rsi, 7 %rdi, 8-15 %r8-%r15), bits
 * 16-31 a signed immediate.
 */
#pragma once

#define EX_DATA_TYPE_MASK 0x000000ff
#define EX_DATA_REG_MASK 0x00000f00
#define EX_DATA_IMM_MASK 0xffff0000
#define EX_DATA_REG_SHIFT 8
#define EX_DATA_IMM_SHIFT 16

#define EX_DATA_REG(reg) ((reg) << EX_DATA_REG_SHIFT)
#define EX_DATA_IMM(imm) ((imm) << EX_DATA_IMM_SHIFT)

#define EX_TYPE_NONE 0
/* Continue at the fix-up. */
#define EX_TYPE_DEFAULT 1
/* Continue at the fix-up with the trap number in %rax. */
#define EX_TYPE_FAULT 2
/* Continue at the fix-up with the immediate in the register. */
#define EX_TYPE_IMM_REG 3
/* A safe MSR access faulted: %rax and %rdx read 0, the register -EIO. */
#define EX_TYPE_RDMSR_SAFE 4
#define EX_TYPE_WRMSR_SAFE 5

#define EX_REG_AX 0
#define EX_REG_CX 1
#define EX_REG_DX 2
#define EX_REG_BX 3
#define EX_REG_SI 6
#define EX_REG_DI 7

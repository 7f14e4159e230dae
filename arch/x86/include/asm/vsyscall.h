/* The legacy vsyscall page at 0xffffffffff600000. */
#pragma once

#include <kavro/types.h>

struct pt_regs;
struct mm_struct;
struct vm_area_struct;

extern "C" {

void map_vsyscall(void);
/* A user fault in the page: true when it was emulated or answered with a signal. */
bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address);
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
bool in_gate_area(struct mm_struct *mm, unsigned long addr);
bool in_gate_area_no_mm(unsigned long addr);

} // extern "C"

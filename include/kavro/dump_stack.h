/*
 * Stack dumps: one information block about the current task and kernel,
 * then the architecture's call trace, kept together against other CPUs.
 * Safe in any context, NMI included: no sleeping lock, no allocation.
 */
#pragma once

#include <kavro/compiler.h>

struct task_struct;
struct pt_regs;

/* Length of the hardware description printed as "Hardware name". */
#define DUMP_STACK_ARCH_DESC_LEN 128

extern "C" {
extern char dump_stack_arch_desc_str[DUMP_STACK_ARCH_DESC_LEN];

/* Boot-time only: the hardware description, cut at 127 characters. */
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_lvl(const char *log_lvl);
void dump_stack(void);

/* The architecture's printers. */
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl);
void show_regs(struct pt_regs *regs);
}
